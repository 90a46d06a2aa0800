// The conversion frame end to end: messages and exit statuses, backups,
// empty and missing files, names in other letter cases, the menu step, the
// refusal of a converted configuration, a disk that fills, and a failure at
// every write point.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "durability.h"
#include "support.h"

using namespace ct;
using kvt::run_tool;
using Files = std::map<std::string, Bytes>;

namespace {

const char* const kNotice = "Korvane BBS maintenance suite: run it only while the BBS is offline.\n\n";

std::string banner(const std::string& program) {
  if (program == "kvconv1") return std::string("KVCONV1: Converts Korvane Files from pre version 1.02.\n") + kNotice;
  if (program == "kvconv2") return std::string("KVCONV2: Converts Korvane Files from pre version 1.05.\n") + kNotice;
  return std::string("KVCONV3: Converts Korvane Files from pre-version 1.05.02.\n") + kNotice;
}

// n patterned records of `size` bytes.
Bytes records(size_t size, int n, unsigned seed = 1) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += pattern(size, seed + static_cast<unsigned>(i));
  return out;
}

// A menu file: its 60-byte header and n entries of 152 bytes.
Bytes menu(int n, unsigned seed = 20) { return pattern(60, seed) + records(152, n, seed + 1); }

// A 1565-byte configuration whose menu_path is `menu_path`.
Bytes config_pre102(const std::string& menu_path) {
  Bytes c = pattern(1565, 9);
  std::fill(c.begin() + 510, c.begin() + 571, 0);
  std::copy(menu_path.begin(), menu_path.end(), c.begin() + 510);
  return c;
}

// A small installation of the layouts that `program` reads, and the pairs
// of data file and backup that a complete run leaves.
struct Installation {
  Files files;
  std::vector<std::pair<std::string, std::string>> pairs;
};

Installation installation(const std::string& program, int n = 2) {
  if (program == "kvconv1")
    return {{{"config.bbs", config_pre102("")},
             {"userlist.bbs", records(152, n)},
             {"main.mnu", menu(n)},
             {"files.mnu", menu(1, 40)}},
            {{"config.bbs", "config.bak"},
             {"userlist.bbs", "userlist.bak"},
             {"files.mnu", "files.bak"},
             {"main.mnu", "main.bak"}}};
  if (program == "kvconv2")
    return {{{"config.bbs", pattern(1567, 9)}, {"userlist.bbs", records(152, n)}, {"msgarea.bbs", records(114, n)}},
            {{"config.bbs", "config.bak"}, {"userlist.bbs", "userlist.bak"}, {"msgarea.bbs", "msgarea.bak"}}};
  return {{{"config.bbs", pattern(1723, 9)},
           {"msgcomb.bbs", records(1252, n)},
           {"msgarea.bbs", records(115, n)},
           {"filearea.bbs", records(167, n)}},
          {{"config.bbs", "config.bak"},
           {"msgcomb.bbs", "msgcomb.bak"},
           {"msgarea.bbs", "msgarea.bak"},
           {"filearea.bbs", "filearea.bak"}}};
}

void write_files(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) kvt::write_file(dir + name, bytes);
}

std::set<std::string> names(const Files& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.first);
  return out;
}

kvt::RunOptions with_args(std::vector<std::string> args) {
  kvt::RunOptions opts;
  opts.args = std::move(args);
  return opts;
}

kvt::RunOptions with_fault(long at, bool log = false) {
  kvt::RunOptions opts;
  opts.fault_at = at;
  opts.log_operations = log;
  return opts;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A complete run of `program` on a fresh copy of `inst`, its operations logged.
kvt::RunResult logged_run(const char* program, const Installation& inst) {
  kvt::TempDir clean;
  write_files(clean.dir(), inst.files);
  return run_tool(program, clean.path, with_fault(0, true));
}

}  // namespace

TEST(Frame, CompleteRunsPrintTheirStepsAndKeepEveryBackup) {
  struct Case {
    const char* program;
    std::string steps;
    std::map<std::string, size_t> sizes;
  };
  const Case cases[] = {
      {"kvconv1",
       "1...Convert CONFIG.BBS.\n\n2...Convert USERLIST.BBS.\nConverting user 1\rConverting user 2\r"
       "\n3...Convert MENUS.\nFound files.mnu   \rFound main.mnu   \r"
       "Converting menu files.mnu    \rConverting menu main.mnu    \r",
       {{"config.bbs", 1567}, {"userlist.bbs", 304}, {"main.mnu", 60 + 2 * 154}, {"files.mnu", 60 + 154}}},
      {"kvconv2",
       "1...Convert CONFIG.BBS.\n\n2...Convert USERLIST.BBS.\nConverting user 1\rConverting user 2\r"
       "\n3...Convert MSGAREA.BBS.\nConverting msg area 1\rConverting msg area 2\r",
       {{"config.bbs", 1723}, {"userlist.bbs", 512}, {"msgarea.bbs", 230}}},
      {"kvconv3",
       "Converting CONFIG.BBS.\nConverting MSGCOMB.BBS.\nConverting MSGAREA.BBS.\nConverting FILEAREA.BBS.\n"
       "\aFinished!\n\n",
       {{"config.bbs", 2043}, {"msgcomb.bbs", 2508}, {"msgarea.bbs", 238}, {"filearea.bbs", 338}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    kvt::TempDir tmp, elsewhere;
    Installation inst = installation(c.program);
    write_files(tmp.dir(), inst.files);
    // KORVANE names another directory: it is not used.
    kvt::RunOptions opts;
    opts.korvane = elsewhere.path;
    kvt::RunResult r = run_tool(c.program, tmp.path, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner(c.program) + c.steps);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.files.size(), 2 * inst.pairs.size());
    for (const auto& [data, backup] : inst.pairs) {
      EXPECT_EQ(r.files[data].size(), c.sizes.at(data)) << data;
      EXPECT_EQ(r.files[backup], inst.files[data]) << backup;
    }
  }
}

TEST(Frame, EmptyRecordFilesBecomeEmptyFiles) {
  kvt::TempDir tmp;
  write_files(tmp.dir(), {{"config.bbs", pattern(1567, 3)}, {"userlist.bbs", {}}, {"msgarea.bbs", {}}});
  kvt::RunResult r = run_tool("kvconv2", tmp.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            banner("kvconv2") + "1...Convert CONFIG.BBS.\n\n2...Convert USERLIST.BBS.\n\n3...Convert MSGAREA.BBS.\n");
  for (const char* name : {"userlist.bbs", "userlist.bak", "msgarea.bbs", "msgarea.bak"}) {
    ASSERT_TRUE(r.files.count(name)) << name;
    EXPECT_TRUE(r.files[name].empty()) << name;
  }
}

TEST(Frame, StaleBackupsAreReplaced) {
  kvt::TempDir tmp;
  Installation inst = installation("kvconv2");
  write_files(tmp.dir(), inst.files);
  write_files(tmp.dir(), {{"config.bak", Bytes(5, 'x')}, {"USERLIST.BAK", Bytes(7, 'y')}});
  kvt::RunResult r = run_tool("kvconv2", tmp.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.files["config.bak"], inst.files["config.bbs"]);
  EXPECT_EQ(r.files["userlist.bak"], inst.files["userlist.bbs"]);
  EXPECT_EQ(r.files.count("USERLIST.BAK"), 0u);
}

// The end of a detail line of the converters when KORVANE is set.
const std::string kNote = " (the converters work in the current directory; KORVANE is not used)\n";

TEST(Frame, AMissingFileStopsTheRunAtItsStep) {
  // kvconv3 without msgcomb.bbs: config.bbs is converted, nothing after it touched.
  {
    kvt::TempDir tmp;
    Installation inst = installation("kvconv3");
    inst.files.erase("msgcomb.bbs");
    write_files(tmp.dir(), inst.files);
    kvt::RunResult r = run_tool("kvconv3", tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner("kvconv3") +
                         "Converting CONFIG.BBS.\nConverting MSGCOMB.BBS.\n"
                         "Error: Unable to find/rename msgcomb.bbs....Exiting.\n"
                         "  " +
                         tmp.dir() + "msgcomb.bbs: No such file or directory" + kNote);
    EXPECT_EQ(r.files["config.bbs"].size(), 2043u);
    EXPECT_EQ(r.files["config.bak"], inst.files["config.bbs"]);
    EXPECT_EQ(names(r.files), (std::set<std::string>{"config.bbs", "config.bak", "msgarea.bbs", "filearea.bbs"}));
    EXPECT_EQ(r.files["msgarea.bbs"], inst.files["msgarea.bbs"]);
    EXPECT_EQ(r.files["filearea.bbs"], inst.files["filearea.bbs"]);
  }
  // A missing userlist.bbs leaves the backup of an earlier run where it is.
  {
    kvt::TempDir tmp;
    Installation inst = installation("kvconv2");
    inst.files.erase("userlist.bbs");
    inst.files["userlist.bak"] = Bytes(152, 'u');
    write_files(tmp.dir(), inst.files);
    kvt::RunResult r = run_tool("kvconv2", tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "\n2...Convert USERLIST.BBS.\nError: Unable to find/rename userlist.bbs....Exiting.\n"));
    EXPECT_EQ(r.files["userlist.bak"], Bytes(152, 'u'));
    EXPECT_EQ(r.files["msgarea.bbs"], inst.files["msgarea.bbs"]);
  }
  // Started in a directory without the files: nothing is created.
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) {
    kvt::TempDir tmp;
    kvt::RunResult r = run_tool(program, tmp.path);
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_TRUE(has(r.err, "Error: Unable to find/rename config.bbs....Exiting.\n")) << program;
    EXPECT_TRUE(r.files.empty()) << program;
  }
}

TEST(Frame, NamesInOtherCaseKeepTheirSpelling) {
  kvt::TempDir tmp;
  Installation inst = installation("kvconv2");
  write_files(tmp.dir(), {{"CONFIG.BBS", inst.files["config.bbs"]},
                          {"USERLIST.BBS", inst.files["userlist.bbs"]},
                          {"MsgArea.Bbs", inst.files["msgarea.bbs"]}});
  kvt::RunResult r = run_tool("kvconv2", tmp.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(r.files), (std::set<std::string>{"CONFIG.BBS", "config.bak", "USERLIST.BBS", "userlist.bak",
                                                   "MsgArea.Bbs", "msgarea.bak"}));
  EXPECT_EQ(r.files["CONFIG.BBS"].size(), 1723u);
  EXPECT_EQ(r.files["userlist.bak"], inst.files["userlist.bbs"]);
  EXPECT_EQ(r.files["MsgArea.Bbs"].size(), 230u);
}

// A second run converts nothing again: a file that is the conversion of
// its backup is left alone (so the original in the backup is never lost);
// a config.bbs in a newer layout that is not that is refused.
TEST(Frame, ConvertedFilesAreNeverConvertedAgain) {
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) {
    SCOPED_TRACE(program);
    kvt::TempDir tmp;
    write_files(tmp.dir(), installation(program).files);
    kvt::RunResult first = run_tool(program, tmp.path);
    ASSERT_EQ(first.status, 0) << first.err;
    kvt::RunResult again = run_tool(program, tmp.path);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.files, first.files);
    EXPECT_TRUE(
        has(again.err, "1...Convert CONFIG.BBS.\nConverted by an earlier run; its backup holds the old file.\n") ||
        has(again.err, "Converting CONFIG.BBS.\nConverted by an earlier run; its backup holds the old file.\n"))
        << again.err;

    // Without the backup that it was made from, config.bbs is simply newer.
    std::filesystem::remove(tmp.dir() + "config.bak");
    kvt::RunResult refused = run_tool(program, tmp.path);
    size_t old_size = program == std::string("kvconv1") ? 1565 : program == std::string("kvconv2") ? 1567 : 1723;
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, banner(program) + "Error: config.bbs is already in a newer layout (longer than " +
                               std::to_string(old_size) + " bytes)....Exiting.\n");
    EXPECT_EQ(refused.files.count("config.bak"), 0u);
  }
}

TEST(Menus, ConvertedUnderTheirOwnNamesInTheMenuDirectory) {
  for (const char* menu_path : {"menus", "menus/"}) {
    SCOPED_TRACE(menu_path);
    kvt::TempDir tmp;
    std::string dir = tmp.dir() + "menus/";
    ASSERT_EQ(std::system(("mkdir " + dir).c_str()), 0);
    write_files(tmp.dir(), {{"config.bbs", config_pre102(menu_path)}, {"userlist.bbs", {}}});
    Bytes main_menu = menu(10) + pattern(20, 77);  // 10 entries and a partial one
    Bytes header_only = pattern(60, 5), too_short = pattern(30, 6), two_dots = menu(1);
    write_files(
        dir, {{"MAIN.MNU", main_menu}, {"header.mnu", header_only}, {"short.mnu", too_short}, {"a.b.mnu", two_dots}});
    kvt::RunResult r = run_tool("kvconv1", tmp.path);
    EXPECT_EQ(r.status, 3);  // two menus could not be converted
    EXPECT_TRUE(has(r.err, "Found MAIN.mnu   \r")) << r.err;
    EXPECT_TRUE(has(r.err, "Converting menu MAIN.mnu    \r"));
    EXPECT_TRUE(has(r.err, "Error: Unable to find/rename a.mnu...\n"));
    EXPECT_TRUE(has(r.err, "Error: short.mnu is shorter than its menu header: left as it was...\n"));
    Files menus = kvt::read_all_files(dir);
    EXPECT_EQ(names(menus),
              (std::set<std::string>{"MAIN.MNU", "MAIN.bak", "header.mnu", "header.bak", "short.mnu", "a.b.mnu"}));
    // 10 entries of 152 bytes become 60 + 10 x 154 = 1600 bytes; the partial entry is dropped.
    Bytes want = main_menu.substr(0, 60);
    for (int i = 0; i < 10; ++i) want += moved(main_menu.substr(60 + 152 * i, 152), 154, menu_item_fields(), 0, 1);
    EXPECT_EQ(menus["MAIN.MNU"].size(), 1600u);
    EXPECT_TRUE(same_bytes(menus["MAIN.MNU"], want));
    EXPECT_EQ(menus["MAIN.bak"], main_menu);
    EXPECT_EQ(menus["header.mnu"], header_only);
    EXPECT_EQ(menus["short.mnu"], too_short);
    EXPECT_EQ(menus["a.b.mnu"], two_dots);
  }
}

TEST(Menus, EmptyMenuPathAndNamesMetTwice) {
  // a.b.mnu and a.mnu (or A.mnu) both give the name "a": the menu is
  // converted once, its backup keeps the original.
  for (std::string menu_name : {"a", "A"}) {
    SCOPED_TRACE(menu_name);
    kvt::TempDir tmp;
    Bytes a = menu(2);
    write_files(
        tmp.dir(),
        {{"config.bbs", config_pre102("")}, {"userlist.bbs", {}}, {menu_name + ".mnu", a}, {"a.b.mnu", menu(1)}});
    kvt::RunResult r = run_tool("kvconv1", tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(r.files), (std::set<std::string>{"config.bbs", "config.bak", "userlist.bbs", "userlist.bak",
                                                     menu_name + ".mnu", menu_name + ".bak", "a.b.mnu"}));
    EXPECT_EQ(r.files[menu_name + ".bak"], a);
    Bytes want = a.substr(0, 60);
    for (int i = 0; i < 2; ++i) want += moved(a.substr(60 + 152 * i, 152), 154, menu_item_fields(), 0, 1);
    EXPECT_TRUE(same_bytes(r.files[menu_name + ".mnu"], want));
    EXPECT_EQ(r.files["a.b.mnu"], menu(1));
  }

  // No menu at all: the step prints its header and the run ends.
  kvt::TempDir none;
  write_files(none.dir(), {{"config.bbs", config_pre102("nowhere")}, {"userlist.bbs", {}}});
  kvt::RunResult n = run_tool("kvconv1", none.path);
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(n.err, banner("kvconv1") + "1...Convert CONFIG.BBS.\n\n2...Convert USERLIST.BBS.\n\n3...Convert MENUS.\n");
}

// Two menus whose names differ only in case are two menus: each is
// converted and keeps its own backup, none is left in the old layout.
TEST(Menus, NamesThatDifferOnlyInCaseAreBothConverted) {
  kvt::TempDir tmp;
  Bytes upper = menu(2, 30), lower = menu(3, 50);
  write_files(tmp.dir(), {{"config.bbs", config_pre102("")},
                          {"userlist.bbs", {}},
                          {"MAIN.MNU", upper},
                          {"main.mnu", lower},
                          {"MAIN.bak", Bytes(7, 1)}});  // a stale backup of one of them
  kvt::RunResult r = run_tool("kvconv1", tmp.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Converting menu MAIN.mnu    \r")) << r.err;
  EXPECT_TRUE(has(r.err, "Converting menu main.mnu    \r")) << r.err;
  EXPECT_EQ(r.files["MAIN.bak"], upper);
  EXPECT_EQ(r.files["main.bak"], lower);
  EXPECT_EQ(r.files["MAIN.MNU"].size(), 60u + 2 * 154);
  EXPECT_EQ(r.files["main.mnu"].size(), 60u + 3 * 154);
  EXPECT_EQ(r.files["MAIN.MNU"].substr(0, 60), upper.substr(0, 60));
  EXPECT_EQ(r.files["main.mnu"].substr(0, 60), lower.substr(0, 60));
}

TEST(Faults, ADiskThatFillsRestoresTheFileOfTheStep) {
  struct Case {
    const char* program;
    Files files;
    int limit;
    std::set<std::string> converted;  // the rest stays exactly as it was, without a backup
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"kvconv1", installation("kvconv1").files, 1566, {}, "Error: Unable to write new config.bbs....Exiting.\n", 1},
      {"kvconv1",
       {{"config.bbs", config_pre102("")}, {"userlist.bbs", records(152, 3)}, {"main.mnu", menu(10)}},
       1580,
       {"config.bbs", "userlist.bbs"},
       "Error: Unable to write main.mnu...\n",
       3},
      {"kvconv2",
       installation("kvconv2", 10).files,
       2000,
       {"config.bbs"},
       "Error: Unable to write new userlist.bbs....Exiting.\n",
       1},
      {"kvconv2",
       {{"config.bbs", pattern(1567, 1)}, {"userlist.bbs", records(152, 2)}, {"msgarea.bbs", records(114, 20)}},
       2000,
       {"config.bbs", "userlist.bbs"},
       "Error: Unable to write new msgarea.bbs....Exiting.\n",
       1},
      {"kvconv3",
       {{"config.bbs", pattern(1723, 1)},
        {"msgcomb.bbs", records(1252, 2)},
        {"msgarea.bbs", records(115, 30)},
        {"filearea.bbs", records(167, 2)}},
       2600,
       {"config.bbs", "msgcomb.bbs"},
       "Error: Unable to write new msgarea.bbs....Exiting.\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.message);
    kvt::TempDir tmp;
    write_files(tmp.dir(), c.files);
    kvt::RunResult r = run_tool("kvfsize", tmp.path, with_args({std::to_string(c.limit), kvt::tool_path(c.program)}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    std::set<std::string> want;
    for (const auto& [name, bytes] : c.files) {
      std::string backup = name.substr(0, name.find('.')) + ".bak";
      want.insert(name);
      if (c.converted.count(name)) {
        want.insert(backup);
        EXPECT_EQ(r.files[backup], bytes) << backup;
      } else {
        EXPECT_EQ(r.files[name], bytes) << name;
      }
    }
    EXPECT_EQ(names(r.files), want);
  }
}

TEST(Faults, EveryWritePointLeavesEachFileConvertedOrAsItWas) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) {
    SCOPED_TRACE(program);
    Installation inst = installation(program);
    kvt::RunResult done = logged_run(program, inst);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(kvt::durability_faults(done.operations), std::vector<std::string>{});
    long points = static_cast<long>(done.operations.size());
    ASSERT_GT(points, 10);
    for (long n = 1; n <= points; ++n) {
      SCOPED_TRACE(done.operations[static_cast<size_t>(n - 1)]);
      kvt::TempDir tmp;
      write_files(tmp.dir(), inst.files);
      kvt::RunResult r = run_tool(program, tmp.path, with_fault(n));
      std::set<std::string> want;
      bool all_converted = true, step_failed = false;
      for (const auto& [data, backup] : inst.pairs) {
        want.insert(data);
        bool converted =
            r.files.count(backup) && r.files[data] == done.files[data] && r.files[backup] == inst.files[data];
        // A step that failed after the backup was made leaves the backup,
        // a copy of the untouched data file.
        bool backed_up = r.files.count(backup) && r.files[backup] == inst.files[data];
        bool as_it_was = r.files[data] == inst.files[data] && (backed_up || !r.files.count(backup));
        EXPECT_TRUE(converted || as_it_was) << data;
        if (backed_up) want.insert(backup);
        all_converted = all_converted && converted;
        if (!converted && (data == "config.bbs" || data == "userlist.bbs" || program != std::string("kvconv1")))
          step_failed = true;
      }
      EXPECT_EQ(names(r.files), want);
      // A directory sync that fails is reported even after its rename went
      // through: the step's file is converted, the run says it failed.
      bool sync_failed = has(done.operations[static_cast<size_t>(n - 1)], " dirsync ");
      if (all_converted && !sync_failed) {
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        // The failure is reported; only a menu of kvconv1 fails without ending
        // the run, which then says that not all was done.
        EXPECT_TRUE(has(r.err, "Error: ")) << r.err;
        int status = sync_failed ? (has(r.err, "....Exiting.\n") ? 1 : 3) : (step_failed ? 1 : 3);
        EXPECT_EQ(r.status, status) << r.err;
      }
    }
    std::printf("%s: %ld write points tried, each failing once\n", program, points);
  }
}

// Killed at every counted operation, then run again as it was: the second
// run finishes the conversion (the steps the first one did are not done
// again), every file ends converted with the original bytes in its backup.
TEST(Faults, AKillAtEveryPointThenARerunLosesNothing) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) {
    SCOPED_TRACE(program);
    Installation inst = installation(program);
    kvt::RunResult done = logged_run(program, inst);
    ASSERT_EQ(done.status, 0) << done.err;
    long points = static_cast<long>(done.operations.size());
    // Every 4th point only under the sanitizers.
    for (long n = 1; n <= points; n += kvt::sweep_stride(4)) {
      SCOPED_TRACE(done.operations[static_cast<size_t>(n - 1)]);
      kvt::TempDir tmp;
      write_files(tmp.dir(), inst.files);
      kvt::RunOptions kill = with_fault(n);
      kill.fault_kill = true;
      ASSERT_EQ(run_tool(program, tmp.path, kill).signal, SIGKILL);
      kvt::RunResult r = run_tool(program, tmp.path, with_fault(0));
      EXPECT_EQ(r.status, 0) << r.err;
      for (const auto& [data, backup] : inst.pairs) {
        EXPECT_EQ(r.files[data], done.files[data]) << data;
        EXPECT_EQ(r.files[backup], inst.files[data]) << backup;
      }
    }
  }
}
