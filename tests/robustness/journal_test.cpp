// The pack journal as the other programs meet it, and the data directory's
// own rules: an unfinished pack is finished first (or left for the operator
// when its files are incomplete), kvcheck names it, only regular files are
// data files, and a data directory of any path length works.
#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base_journals.h"
#include "data_dir.h"
#include "fixtures.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  int status;  // after a run that refuses the journal
};

const std::vector<Program>& programs() {
  static const std::vector<Program> p = {{"kvcrunch2", {"-p", "-q"}, "", 1},
                                         {"kvprune2", {"-q", "-d30", "-kd1"}, "", 1},
                                         {"kvrepair", {}, "y", 1},
                                         {"kvthread2", {}, "", 1}};
  return p;
}

// A base small enough for a data directory of a path near the system's
// limit: no attached files, whose paths would pass it.
void write_base(const std::string& dir) {
  SampleOptions o = small_sample(5);
  o.attach_percent = 0;
  generate_sample_base(dir, o);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A swap of files under a journal: the program that makes it, and its journal.
struct Swap {
  Program program;
  std::string journal, job;
};
const Swap kSwaps[] = {{{"kvcrunch2", {"-p", "-q"}, "", 1}, "kvcrunch2.jnl", "pack"},
                       {{"kvrepair", {}, "y", 1}, "kvrepair.jnl", "repair"}};

// A base whose pack (or repair) was killed just after its journal was
// committed: the journal and its new files wait; nothing is renamed yet.
RunResult interrupted_swap(const std::string& dir, const Swap& swap = kSwaps[0]) {
  write_base(dir);
  TempDir probe;
  write_base(probe.dir());
  RunOptions opts;
  opts.args = swap.program.args;
  opts.input = swap.program.input;
  opts.log_operations = true;
  RunResult clean = run_tool(swap.program.name, probe.dir(), opts);
  long first_rename = 0;
  for (size_t k = 0; k < clean.operations.size(); ++k)
    if (has(clean.operations[k], swap.journal + ".kvtmp") && has(clean.operations[k], " rename "))
      first_rename = static_cast<long>(k) + 3;  // after the journal's rename and directory sync
  RunOptions kill = opts;
  kill.log_operations = false;
  kill.fault_at = first_rename;
  kill.fault_kill = true;
  run_tool(swap.program.name, dir, kill);
  return clean;
}

}  // namespace

TEST(Journal, EachProgramFinishesAnInterruptedPackOrRepairFirst) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  for (const Swap& swap : kSwaps) {
    for (const Program& p : programs()) {
      SCOPED_TRACE(p.name + " after " + swap.program.name);
      TempDir tmp;
      RunResult clean = interrupted_swap(tmp.dir(), swap);
      ASSERT_TRUE(file_exists(tmp.dir() + swap.journal));
      RunResult check = run_tool("kvcheck", tmp.dir());
      EXPECT_EQ(check.status, 1);
      EXPECT_TRUE(has(check.out, "error 1: " + swap.journal + ": a " + swap.job +
                                     " was cut short before its files were all renamed into place [mend: " +
                                     swap.program.name + "]\n"))
          << check.out;

      RunResult r = run_tool(p.name, tmp.dir(), p.args, p.input);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out + r.err, "Finished the interrupted " + swap.job + " named in " + swap.journal + ".\n"))
          << r.out << r.err;
      EXPECT_FALSE(r.files.count(swap.journal));
      EXPECT_FALSE(r.files.count("msghead.bak"));
      EXPECT_FALSE(r.files.count("msgbody.bak"));
      if (p.name == swap.program.name) {
        EXPECT_EQ(r.files, clean.files);
      }
      EXPECT_EQ(run_tool("kvcheck", tmp.dir(), {"-q"}).status, 0);
    }
  }
}

// A pack journal beside files it cannot be applied to. Nothing renamed yet
// and the files it replaces intact: the swap is undone, with a notice.
// Otherwise it is refused, nothing changed, and the refusal and kvcheck name
// the way on.
TEST(Journal, AJournalThatCannotBeAppliedIsUndoneOrRefused) {
  const std::string kSetAside = "Restore the message base from a backup, then run kvcrunch2 --set-aside-journal.\n";
  const std::string kUndone =
      "Notice: kvcrunch2.jnl named an interrupted pack whose new files never all reached the disk; nothing of it was "
      "put in place, and it is undone.\n";
  const std::string kIncomplete =
      "Error: kvcrunch2.jnl names an interrupted pack whose new files are incomplete or missing; it is left for the "
      "operator, nothing changed.\n" +
      kSetAside;
  const std::string kDamaged =
      "Error: kvcrunch2.jnl is damaged; the interrupted pack it names is left for the operator, nothing changed.\n" +
      kSetAside;
  const std::string kOtherBase =
      "Error: kvcrunch2.jnl does not match the message base (the base was restored from a backup, or the journal is "
      "another base's); nothing changed.  With the base restored, run kvcrunch2 --set-aside-journal.\n";
  const std::string kVerdictSetAside =
      ": restore the message base from a backup if it is not, then run kvcrunch2 --set-aside-journal.\n";
  // The new files of a pack and its journal, then what befell them.
  auto journal = [](const std::string& dir, const std::function<void()>& after) {
    write_file(dir + "msghead.bak", Bytes(128, 1));
    write_file(dir + "msgbody.bak", Bytes(50, 2));
    kv::DataDir d;
    ASSERT_TRUE(d.open(dir));
    kv::Journal j;
    j.add("msghead.bak", "msghead.bbs", 128);
    j.add("msgbody.bak", "msgbody.bbs", 50);
    ASSERT_TRUE(j.write(d, kv::kPackJournal));
    after();
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const std::string* said;
    const char* check;  // kvcheck's finding
  };
  const std::vector<Case> cases = {
      {"a new file missing (its name never reached the disk)",
       [&](const std::string& d) { journal(d, [&] { ::unlink((d + "msgbody.bak").c_str()); }); }, &kUndone,
       "error 1: kvcrunch2.jnl: a pack was cut short before its new files all reached the disk; the next run undoes "
       "it [mend: kvcrunch2]\n"},
      {"only a new file one byte short",
       [&](const std::string& d) { journal(d, [&] { write_file(d + "msghead.bak", Bytes(127, 1)); }); }, &kUndone,
       nullptr},
      {"a new file's bytes changed after it was written",
       [&](const std::string& d) { journal(d, [&] { write_file(d + "msgbody.bak", Bytes(50, 3)); }); }, &kUndone,
       nullptr},
      {"half swapped, a new file of the rest short",
       [&](const std::string& d) {
         journal(d, [&] {
           ::rename((d + "msghead.bak").c_str(), (d + "msghead.bbs").c_str());
           write_file(d + "msgbody.bak", Bytes(49, 2));
         });
       },
       &kIncomplete,
       "error 1: kvcrunch2.jnl: a pack was cut short and the new files it names are incomplete or missing "
       "[mend: none]\n"},
      {"damaged",
       [&](const std::string& d) {
         write_text(d + "kvcrunch2.jnl", "KVJOURNAL 2\nmsghead.bak msghead.bbs 127\nEND 00000000\n");
       },
       &kDamaged, "error 1: kvcrunch2.jnl: the journal of a pack cut short is damaged [mend: none]\n"},
      {"a file it replaces restored from a copy",
       [&](const std::string& d) {
         journal(d, [&] {
           write_file(d + "copy", read_file(d + "msghead.bbs"));
           ::rename((d + "copy").c_str(), (d + "msghead.bbs").c_str());
         });
       },
       &kOtherBase,
       "error 1: kvcrunch2.jnl: the journal of a pack cut short does not match the message base [mend: none]\n"},
  };
  for (const Case& c : cases) {
    for (const Program& p : programs()) {
      SCOPED_TRACE(p.name + ": " + c.name);
      TempDir tmp;
      write_base(tmp.dir());
      c.make(tmp.dir());
      auto before = read_all_files(tmp.path);
      if (c.check && p.name == "kvcrunch2") {
        RunResult check = run_tool("kvcheck", tmp.dir());
        EXPECT_EQ(check.status, 1);
        EXPECT_TRUE(has(check.out, c.check)) << check.out;
        EXPECT_EQ(has(check.out, kVerdictSetAside), c.said != &kUndone) << check.out;
      }
      RunResult r = run_tool(p.name, tmp.dir(), p.args, p.input);
      EXPECT_TRUE(has(r.out + r.err, *c.said)) << r.out << r.err;
      if (c.said == &kUndone) {
        EXPECT_EQ(r.status, 0);
        for (const char* gone : {"kvcrunch2.jnl", "msghead.bak", "msgbody.bak"})
          EXPECT_FALSE(r.files.count(gone)) << gone;
        EXPECT_EQ(run_tool("kvcheck", tmp.dir(), {"-q"}).status, 0);
      } else {
        EXPECT_EQ(r.status, p.status);
        EXPECT_EQ(r.files, before);
        if (p.name != "kvcrunch2") continue;
        // The way on it names: with the base restored, the journal is set aside.
        RunResult aside = run_tool("kvcrunch2", tmp.dir(), {"--set-aside-journal"});
        EXPECT_EQ(aside.status, 0) << aside.out;
        EXPECT_EQ(aside.out,
                  "Set kvcrunch2.jnl aside as kvcrunch2.jnl.aside; the message base is taken as it stands.\n");
        EXPECT_FALSE(aside.files.count("kvcrunch2.jnl"));
        EXPECT_EQ(aside.files.at("kvcrunch2.jnl.aside"), before.at("kvcrunch2.jnl"));
      }
    }
  }
}

// The names a swap journal may give: only the base's own files, each once,
// and the temporary names the suite gives their new files. A journal with a
// right checksum naming any other is damaged.
TEST(Journal, OnlyTheBasesFilesAndTheirTemporaryNames) {
  struct Case {
    const char* temp;
    const char* final_name;
    bool ok;
  } cases[] = {
      {"msgdata.bbs.kvtmp", "msgdata.bbs", true},    {"MSGHEAD.BBS.kvtmp", "msghead.bbs", true},
      {"msghead.bak", "msghead.bbs", true},          {"msgdata.bbs.kvtmp", "msgbody.bbs", false},
      {"msghead.bak", "msgbody.bbs", false},         {"msgdata.bbs.kvtmp", "config.bbs", false},
      {"userlist.bbs.kvtmp", "userlist.bbs", false}, {"kvbase.lck", "msgdata.bbs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.temp) + " -> " + c.final_name);
    TempDir tmp;
    write_base(tmp.dir());
    write_file(tmp.dir() + c.temp, Bytes(20, 7));
    kv::DataDir d;
    ASSERT_TRUE(d.open(tmp.path));
    kv::Journal j;
    j.add(c.temp, c.final_name, 20);
    ASSERT_TRUE(j.write(d, kv::kPackJournal));
    kv::Journal back;
    EXPECT_EQ(kv::find_base_journal(d, kv::kPackJournal, &back),
              c.ok ? kv::JournalFound::kFound : kv::JournalFound::kDamaged);
    if (c.ok) continue;
    // The next writer refuses it: the file that name holds stays as it was.
    auto before = read_all_files(tmp.path);
    RunResult r = run_tool("kvthread2", tmp.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.files, before);
  }
  // Two entries for one file.
  TempDir tmp;
  write_base(tmp.dir());
  write_file(tmp.dir() + "msghead.bak", Bytes(20, 7));
  write_file(tmp.dir() + "msghead.bbs.kvtmp", Bytes(20, 7));
  kv::DataDir d;
  ASSERT_TRUE(d.open(tmp.path));
  kv::Journal j;
  j.add("msghead.bak", "msghead.bbs", 20);
  j.add("msghead.bbs.kvtmp", "msghead.bbs", 20);
  ASSERT_TRUE(j.write(d, kv::kPackJournal));
  kv::Journal back;
  EXPECT_EQ(kv::find_base_journal(d, kv::kPackJournal, &back), kv::JournalFound::kDamaged);
}

TEST(Journal, LeftoversWithoutAJournalAreNotices) {
  TempDir tmp;
  write_base(tmp.dir());
  write_file(tmp.dir() + "msgbody.bak", Bytes(10, 'x'));
  write_file(tmp.dir() + "msgdata.bbs.kvtmp", Bytes(4, 0));
  write_file(tmp.dir() + "kvinplace.jnl.kvtmp", Bytes(4, 0));  // a pack in place killed before its journal
  RunResult check = run_tool("kvcheck", tmp.dir());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(has(check.out,
                  "notice 1: msgbody.bak: left by a run cut short before it finished; no program uses it "
                  "[mend: none]\n"))
      << check.out;
  EXPECT_TRUE(has(check.out, "notice 1: msgdata.bbs.kvtmp: left by a run cut short"));
  // The next pack makes its files anew over them; the temporary files
  // nothing names are gone.
  RunResult packed = run_tool("kvcrunch2", tmp.dir(), {"-p", "-q"});
  EXPECT_EQ(packed.out, "Packing operation was successful.\n");
  EXPECT_FALSE(packed.files.count("msgbody.bak"));
  EXPECT_FALSE(packed.files.count("msgdata.bbs.kvtmp"));
  EXPECT_FALSE(packed.files.count("kvinplace.jnl.kvtmp"));
  // Any program that writes the base clears them, before it does its work;
  // another program's temporary file (kvcalls may be at work) stays.
  write_file(tmp.dir() + "msglink.bbs.kvtmp", Bytes(4, 0));
  write_file(tmp.dir() + "MSGDATA.BBS.kvtmp", Bytes(4, 0));  // a name in any letter case
  write_file(tmp.dir() + "kvcalls.dat.kvtmp", Bytes(4, 0));
  EXPECT_EQ(run_tool("kvthread2", tmp.dir()).status, 0);
  EXPECT_FALSE(file_exists(tmp.dir() + "msglink.bbs.kvtmp"));
  EXPECT_FALSE(file_exists(tmp.dir() + "MSGDATA.BBS.kvtmp"));
  EXPECT_TRUE(file_exists(tmp.dir() + "kvcalls.dat.kvtmp"));
}

// A FIFO, device or directory where a data file belongs is reported as the
// file that cannot be opened; no program waits on it.
TEST(DataDirectory, OnlyRegularFilesAreDataFiles) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* input;
    int status;
    const char* message;
  } cases[] = {
      {"kvcrunch2", {"-p"}, "", 1, "Error: Unable to find/open msghead.bbs\n"},
      {"kvprune2", {"-q", "-d30", "-kd1"}, "", 1, "Error: Unable to find/open msghead.bbs\n"},
      {"kvrepair", {}, "y", 1, "Fatal Error: Unable to find/open MSGHEAD.BBS!\n"},
      {"kvthread2", {}, "", 1, "Error: Unable to open msghead.bbs.\n"},
      {"kvcheck", {}, "", 2, "Error: Unable to find/open msghead.bbs\n"},
  };
  for (bool fifo : {true, false}) {
    for (const Case& c : cases) {
      TempDir tmp;
      write_base(tmp.dir());
      ::unlink((tmp.dir() + "msghead.bbs").c_str());
      if (fifo)
        ASSERT_EQ(::mkfifo((tmp.dir() + "msghead.bbs").c_str(), 0644), 0);
      else
        ASSERT_EQ(::mkdir((tmp.dir() + "msghead.bbs").c_str(), 0755), 0);
      RunResult r = run_tool(c.program, tmp.dir(), c.args, c.input);
      EXPECT_EQ(r.status, c.status) << c.program;
      EXPECT_TRUE(has(r.out + r.err, c.message)) << c.program << ": " << r.out << r.err;
    }
  }
}

// A data directory whose path is close to the system's limit: every file
// is reached through the directory's handle, temporary names included.
TEST(DataDirectory, APathOf4080CharactersWorks) {
  TempDir tmp;
  std::string dir = tmp.path;
  while (dir.size() < 4080) {
    dir += "/" + std::string(std::min<size_t>(200, 4080 - dir.size() - 1), 'd');
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir.size();
  }
  ASSERT_EQ(dir.size(), 4080u);
  write_base(dir + "/");
  // Every program of the suite, each on its own files there.
  SampleOptions o;
  o.messages = 40;
  o.areas = 3;
  o.attach_percent = 0;
  o.attach_files = false;
  generate_sample_base(dir + "/", o);
  write_text(dir + "/quips.q", "A quotation.\n");
  struct Step {
    const char* program;
    std::vector<std::string> args;
  } steps[] = {
      {"kvprune2", {"-q", "-d30", "-kd1"}},
      {"kvrepair", {}},
      {"kvthread2", {}},
      {"kvcalls", {"10"}},
      {"kvhours", {"-G"}},
      {"kvquips", {"quips"}},
      {"kvcrunch2", {"-q", "-p"}},
      {"kvprune2", {"-q", "-ka2"}},
      {"kvcrunch2", {"-q", "-p", "-w"}},
  };
  for (const Step& step : steps) {
    RunResult r = run_tool(step.program, dir + "/", step.args, "y");
    EXPECT_EQ(r.status, 0) << step.program << "\n" << r.out << r.err;
    if (std::string(step.program) == "kvcrunch2") {
      EXPECT_TRUE(has(r.out, "Packing operation was successful.\n")) << r.out;
    }
  }
  RunResult check = run_tool("kvcheck", dir + "/", {"-q"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(has(check.out, "Verdict: 0 errors")) << check.out;
}
