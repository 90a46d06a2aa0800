// kvrepair end to end: the prompt, the five phases, messages, files and
// the behaviour under a failure at any write point.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "dates.h"
#include "durability.h"
#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

const char* const kIntro =
    "KVREPAIR (v 1.07 of Mar 16 1992): Korvane BBS Mail Header Repair Utility\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n"
    "Prior to running this utility, Korvane must be offline.  This\n"
    "utility will fix the numbering of message headers in the headers\n"
    "file.  It is imperative that you do not stop this program until\n"
    "it has finished its work.  Since the message files can be\n"
    "corrupted, it is strongly advised that you back up MSG*.BBS files.\n\n"
    "\aAre you SURE that you want to run this program now? ";

Msg msg(int16_t area, uint16_t flags = 0, int16_t local = 0, unsigned pattern = 0) {
  Msg m;
  m.area = area;
  m.flags = flags;
  m.local = local;
  m.pattern = pattern;
  m.date = days_ago(3);
  return m;
}

// Area 5 with two live messages, a deleted one and a live one; area 9
// unknown; area 7 listed with a skip flag.
Base sample_base() {
  Base b;
  b.renumber = false;
  b.areas = {make_area(5, "Local Chat"), make_area(7, "Skipped Area", 1), make_area(6, "Echo Mail")};
  b.messages = {msg(5, 0, 9, 1), msg(5, 0x0004, 9, 2), msg(5, 0x0001, 4, 3), msg(9, 0, 1, 4),
                msg(5, 0x0080, 1, 5), msg(7, 0, 1, 6), msg(6, 0, 3, 7)};
  return b;
}

RunResult repair(const std::string& dir, const std::string& keys = "y", std::vector<std::string> args = {},
                 long fault_at = 0, bool kill = false) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.input = keys;
  opts.fault_at = fault_at;
  opts.fault_kill = kill;
  return run_tool("kvrepair", dir, opts);
}

}  // namespace

TEST(Repair, RenumbersDeletesUnknownAreasAndRebuildsDerivedFiles) {
  TempDir tmp;
  std::string dir = tmp.dir() + "bbs%s%n/";  // a percent sign is never read as a format
  ::mkdir(dir.c_str(), 0755);
  write_base(dir, sample_base());
  auto before = read_headers(dir + "msghead.bbs");

  RunResult r = repair(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kIntro) +
                       "Yes\n\n"
                       "Remember that YOU asked for it!!  Well let's get to work....\n\n"
                       "\n1....Opening MSGAREA.BBS and getting numbers of message boards...\n"
                       "    Found area 5: \"Local Chat\".\n"
                       "    Found area 6: \"Echo Mail\".\n"
                       "\n2....Opening MSGHEAD.BBS and renumbering messages...\n"
                       "    System message #0: Area 5.               \r"
                       "    System message #0: Area 5.  Local #1\r"
                       "    System message #1: Area 5.               \r"
                       "    System message #1: Area 5.  Local #2\r"
                       "    System message #2: Area 5.               \r"
                       "    System message #3: Area 9.               \r"
                       "    Deleting system message #3: Area 9 unknown.\n"
                       "    System message #4: Area 5.               \r"
                       "    System message #4: Area 5.  Local #3\r"
                       "    System message #5: Area 7.               \r"
                       "    Deleting system message #5: Area 7 unknown.\n"
                       "    System message #6: Area 6.               \r"
                       "    System message #6: Area 6.  Local #1\r"
                       "\n    No USERLIST.BBS or MSGREAD.BBS: there are no read pointers to move.\n"
                       "\n3....Opening MSGDATA.BBS and updating information...\n"
                       "\n4....Opening MSGLINK.BBS and rebuilding header link information...\n"
                       "\n5....Mail statistics gathered during this process...\n"
                       "    Total Message Areas:        2\n"
                       "    Total Messages in Database: 7\n"
                       "    Total Active Messages:      4\n"
                       "    Total Deleted Messages:     3  (Run KVCRUNCH to compress database!)\n\n"
                       "\aFinished....Please run KVTHREAD to rebuild message links!\n");

  auto after = read_headers(dir + "msghead.bbs");
  ASSERT_EQ(after.size(), before.size());
  struct Want { int local; uint16_t flags; } want[] = {
      {1, 0}, {2, 0x0004}, {4, 0x0001}, {0, 0x0001}, {3, 0x0080}, {0, 0x0001}, {1, 0}};
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(kv::header_local_number(after[i]), want[i].local) << "message " << i + 1;
    EXPECT_EQ(kv::header_flags(after[i]), want[i].flags) << "message " << i + 1;
    // Only local_number and flags may change; the BBS's own bytes survive.
    kv::HeaderRecord expect = before[i];
    kv::set_header_local_number(expect, static_cast<int16_t>(want[i].local));
    kv::set_header_flags(expect, want[i].flags);
    EXPECT_EQ(after[i], expect) << "message " << i + 1;
  }
  EXPECT_EQ(r.files["msgdata.bbs"], u16s({7, 3, 5, 3, 6, 1}));
  Bytes links;
  for (const auto& h : after) links += to_bytes(kv::link_from_header(h));
  EXPECT_EQ(r.files["msglink.bbs"], links);
  EXPECT_FALSE(r.files.count("msgdata.bbs.kvtmp"));
}

// The progress lines of a base far larger than one block of them: every
// byte as one printf a line would make it, each "Deleting" line in its
// place among them, and nothing but progress left out by -q.
TEST(Repair, ProgressLinesOfALargeBaseInOrder) {
  Base base;
  base.renumber = false;
  base.areas = {make_area(5, "Local Chat"), make_area(-300, "Negative")};
  for (int i = 0; i < 4000; ++i) base.messages.push_back(msg(i % 1700 == 1699 ? 9 : (i % 3 ? 5 : -300)));
  std::string want = "\n2....Opening MSGHEAD.BBS and renumbering messages...\n";
  std::string quiet = want;
  int local5 = 0, local_neg = 0;
  for (int i = 0; i < 4000; ++i) {
    int16_t area = base.messages[static_cast<size_t>(i)].area;
    char line[128];
    std::snprintf(line, sizeof line, "    System message #%d: Area %d.               \r", i, area);
    want += line;
    if (area == 9) {
      std::snprintf(line, sizeof line, "    Deleting system message #%d: Area 9 unknown.\n", i);
      want += line;
      quiet += line;
      continue;
    }
    int local = area == 5 ? ++local5 : ++local_neg;
    std::snprintf(line, sizeof line, "    System message #%d: Area %d.  Local #%d\r", i, area, local);
    want += line;
  }
  const char* const kNext = "\n    No USERLIST.BBS";
  for (bool q : {false, true}) {
    TempDir run;
    write_base(run.dir(), base);
    RunResult r = repair(run.dir(), "y", q ? std::vector<std::string>{"-q"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0);
    size_t from = r.err.find("\n2....");
    size_t to = r.err.find(kNext);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(r.err.substr(from, to - from), q ? quiet : want) << (q ? "-q" : "");
  }
}

TEST(Repair, PromptIgnoresOtherKeysAndNoTouchesNothing) {
  // Input that ends before Y or N is no answer: nothing is done, status 3.
  const char* kNoAnswer =
      "Error: Standard input ended before an answer; nothing was changed (use -y in a batch job).\n";
  struct Case {
    const char* keys;
    bool yes;
    int status;
  } cases[] = {
      {"n", false, 0}, {"N", false, 0},  {"x?\r\nn", false, 0}, {"q", false, 3},
      {"", false, 3},  {"zzY", true, 0}, {"y", true, 0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_base(tmp.dir(), sample_base());
    auto files = read_all_files(tmp.path);
    RunResult r = repair(tmp.dir(), c.keys);
    EXPECT_EQ(r.status, c.status) << c.keys;
    if (c.yes) {
      EXPECT_NE(r.files, files) << c.keys;
    } else {
      EXPECT_EQ(r.err, std::string(kIntro) + "No\n\n" + (c.status == 3 ? kNoAnswer : "")) << c.keys;
      EXPECT_EQ(r.files, files) << c.keys;
    }
  }
}

TEST(Repair, DateOptionDeletesMessagesDatedTodayOrLater) {
  // Arguments that are not an option of kvrepair stop the run (status 2).
  struct Case {
    std::vector<std::string> args;
    bool on;
    int status = 0;
  } cases[] = {
      {{"-date"}, true},      {{"/DATE"}, true},    {{"-q", "-Date"}, true}, {{}, false},
      {{"-dates"}, false, 2}, {{"date"}, false, 2}, {{"-dat"}, false, 2},    {{"x", "-date"}, false, 2},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Base b;
    b.areas = {make_area(1, "Main")};
    Msg yesterday = msg(1), today = msg(1), future = msg(1);
    yesterday.date = days_ago(1);
    today.date = days_ago(0);
    future.date = static_cast<uint16_t>(days_ago(0) + (1 << 9));
    b.messages = {yesterday, today, future};
    write_base(tmp.dir(), b);
    auto files = read_all_files(tmp.path);
    RunResult r = repair(tmp.dir(), "y", c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(r.files, files);
      EXPECT_EQ(r.err.find("KVREPAIR"), std::string::npos);  // stopped before the banner
      continue;
    }
    auto h = read_headers(tmp.dir() + "msghead.bbs");
    EXPECT_FALSE(kv::header_deleted(h[0]));
    EXPECT_EQ(kv::header_deleted(h[1]), c.on) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(kv::header_deleted(h[2]), c.on);
    if (c.on) {
      EXPECT_NE(r.err.find("    Deleting system message #1: Area 1.  Invalid date.\n"), std::string::npos);
      EXPECT_EQ(r.files["msgdata.bbs"], u16s({3, 2, 1, 1}));
    }
  }
}

TEST(Repair, EmptyHeaderFileAndDuplicateAreas) {
  TempDir tmp;
  Base b;
  b.areas = {make_area(3, "One"), make_area(4, "Two"), make_area(3, "One again")};
  write_base(tmp.dir(), b);
  RunResult r = repair(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files["msgdata.bbs"], u16s({0, 0, 3, 0, 4, 0, 3, 0}));
  EXPECT_EQ(r.files["msglink.bbs"], Bytes());
  EXPECT_NE(r.err.find("    Total Message Areas:        3\n"
                       "    Total Messages in Database: 0\n"
                       "    Total Active Messages:      0\n"
                       "    Total Deleted Messages:     0  \n\n"),
            std::string::npos);

  // All messages of a duplicated area count in its first entry.
  b.messages = {msg(3), msg(4), msg(3)};
  write_base(tmp.dir(), b);
  r = repair(tmp.dir());
  EXPECT_EQ(r.files["msgdata.bbs"], u16s({3, 0, 3, 2, 4, 1, 3, 0}));
}

TEST(Repair, FatalErrors) {
  struct Case { const char* name; const char* remove; Bytes areas; const char* message; } cases[] = {
      {"no area file", "msgarea.bbs", {}, "Fatal Error: Unable to find/open MSGAREA.BBS!\n"},
      {"empty area file", nullptr, Bytes(), "Sorry, but I cannot continue.  There are NO message areas!\n"},
      {"only skipped areas", nullptr, to_bytes(make_area(1, "Off", 2)) + Bytes(50, 1),
       "Sorry, but I cannot continue.  There are NO message areas!\n"},
      {"no header file", "msghead.bbs", to_bytes(make_area(1, "Main")),
       "Fatal Error: Unable to find/open MSGHEAD.BBS!\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Base b;
    b.messages = {msg(1)};
    write_base(tmp.dir(), b);
    write_file(tmp.dir() + "msgarea.bbs", c.areas);
    if (c.remove) ::unlink((tmp.dir() + c.remove).c_str());
    auto files = read_all_files(tmp.path);
    RunResult r = repair(tmp.dir());
    // A file that cannot be opened is named with the system's reason.
    std::string message = c.message;
    if (c.remove) message += "  " + tmp.dir() + c.remove + ": No such file or directory\n";
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    ASSERT_GE(r.err.size(), message.size());
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << c.name;
    EXPECT_EQ(r.files, files) << c.name;
  }
}

TEST(Repair, FilesInAnyLetterCaseAreRewrittenInPlace) {
  TempDir tmp;
  write_base(tmp.dir(), sample_base());
  for (const char* n : {"msghead.bbs", "msgarea.bbs", "msgdata.bbs", "msglink.bbs"}) {
    std::string upper = kv::ascii_lower(n);
    for (char& ch : upper) ch = kv::ascii_upper(ch);
    ::rename((tmp.dir() + n).c_str(), (tmp.dir() + upper).c_str());
  }
  RunResult r = repair(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.files.count("msgdata.bbs"));
  EXPECT_FALSE(r.files.count("msglink.bbs"));
  EXPECT_EQ(r.files["MSGDATA.BBS"], u16s({7, 3, 5, 3, 6, 1}));
  EXPECT_EQ(r.files["MSGLINK.BBS"].size(), 7u * 8u);
  EXPECT_EQ(kv::header_local_number(read_headers(tmp.dir() + "MSGHEAD.BBS")[4]), 3);
}

TEST(Repair, KorvaneOrCurrentDirectory) {
  TempDir tmp;
  write_base(tmp.dir(), sample_base());
  RunOptions opts;
  opts.input = "y";
  opts.set_korvane = false;  // the current directory
  RunResult r = run_tool("kvrepair", tmp.dir(), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files["msgdata.bbs"], u16s({7, 3, 5, 3, 6, 1}));
  TempDir other;
  opts.set_korvane = true;
  opts.korvane = tmp.path;  // without a trailing separator
  opts.cwd = other.path;
  write_base(tmp.dir(), sample_base());
  r = run_tool("kvrepair", tmp.dir(), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files["msgdata.bbs"], u16s({7, 3, 5, 3, 6, 1}));
  EXPECT_TRUE(read_all_files(other.path).empty());
}

// A run stopped at any write point (failing as a full disk would, or
// killed there) followed by a normal run leaves exactly the files of one
// clean run; a failing run never reports success.
TEST(Repair, EveryWritePointFailsSafely) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  TempDir clean;
  write_base(clean.dir(), sample_base());
  RunOptions opts;
  opts.input = "y";
  opts.log_operations = true;
  RunResult reference = run_tool("kvrepair", clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 10);
  EXPECT_EQ(durability_faults(reference.operations), std::vector<std::string>{});
  for (bool kill : {false, true}) {
    for (long n = 1; n <= points; ++n) {
      TempDir tmp;
      write_base(tmp.dir(), sample_base());
      RunResult failed = repair(tmp.dir(), "y", {}, n, kill);
      std::string where = (kill ? "killed at " : "failed at ") + reference.operations[static_cast<size_t>(n - 1)];
      if (kill) {
        EXPECT_EQ(failed.signal, 9) << where;
      } else {
        EXPECT_EQ(failed.status, 1) << where;
        EXPECT_EQ(failed.err.find("\aFinished"), std::string::npos) << where;
        EXPECT_NE(failed.err.find("Fatal Error: Unable to "), std::string::npos) << where;
        // The detail line gives the reason of the failed operation (the
        // fault fails it as a full disk would), not that of a later call.
        EXPECT_NE(failed.err.find(": No space left on device\n"), std::string::npos) << where << "\n" << failed.err;
        // New files stay only where the journal names them for the next run.
        if (!failed.files.count("kvrepair.jnl")) {
          EXPECT_EQ(temporary_files(failed.files), std::vector<std::string>{}) << where;
        }
      }
      RunResult again = repair(tmp.dir());
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_EQ(again.files, reference.files) << where;
    }
  }
  std::printf("kvrepair: %ld write points tried, each failed and killed\n", points);
}

// Every user's pointer of each area with a lastread slot follows the
// renumbering: to the new number of the newest live message whose old
// number is not above it, 0 if none. A second run changes no byte.
TEST(Repair, ReadPointersFollowTheRenumbering) {
  struct Case {
    const char* name;
    Base base;
    std::vector<int> slots;
    std::vector<std::vector<int>> before, after;  // one row per user
    const char* line;
  };
  Base gaps;
  gaps.renumber = false;
  gaps.areas = {make_area(1, "One")};
  gaps.messages = {msg(1, 0, 1), msg(1, 0x0001, 2), msg(1, 0, 3), msg(1, 0, 6)};
  const Case cases[] = {
      // Old 1, 3, 6 become 1, 2, 3; 2 was deleted by the BBS.
      {"gaps",
       gaps,
       {1},
       {{0}, {1}, {2}, {3}, {5}, {6}, {7}, {-2}},
       {{0}, {1}, {1}, {2}, {2}, {3}, {0}, {0}},
       "    MSGREAD.BBS: 6 read pointers of 8 users moved.\n"},
      // Area 5: old 9, 9, 1 become 1, 2, 3 (the third is the newest at every
      // pointer from 1); area 6: old 3 becomes 1; areas 9 and 7 lose their
      // messages; area 8 has none. Slot 4 repeats area 5 and is left alone.
      {"duplicates and deleted areas",
       sample_base(),
       {5, 6, 9, 7, 5, 8},
       {{0, 2, 1, 1, 9, 0}, {1, 3, 0, 0, 9, 3}, {9, 7, 0, 0, 9, 0}, {10, 8, 0, 0, 9, 0}},
       {{0, 0, 0, 0, 9, 0}, {3, 1, 0, 0, 9, 0}, {3, 1, 0, 0, 9, 0}, {0, 0, 0, 0, 9, 0}},
       "    MSGREAD.BBS: 10 read pointers of 4 users moved.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_base(tmp.dir(), c.base);
    write_file(tmp.dir() + "userlist.bbs", Bytes(c.before.size() * 256, 0x20));
    write_file(tmp.dir() + "msgread.bbs", make_lastread(c.slots, c.before));
    RunResult r = repair(tmp.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(std::string("\r\n") + c.line + "\n3...."), std::string::npos) << r.err;
    EXPECT_EQ(r.files["msgread.bbs"], make_lastread(c.slots, c.after));
    EXPECT_FALSE(r.files.count("msgread.bbs.kvtmp"));

    RunResult again = repair(tmp.dir());
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find(" 0 read pointers of "), std::string::npos) << again.err;
    EXPECT_EQ(again.files, r.files);
  }
}

// Without userlist.bbs or msgread.bbs there is nothing to move; a
// msgread.bbs that cannot be read ends the run before any header changes.
TEST(Repair, ReadPointerFilesMissingOrUnreadable) {
  for (const char* missing : {"userlist.bbs", "msgread.bbs"}) {
    TempDir tmp;
    write_base(tmp.dir(), sample_base());
    write_file(tmp.dir() + "userlist.bbs", Bytes(256, 0x20));
    write_file(tmp.dir() + "msgread.bbs", make_lastread({5}, {{9}}));
    ::unlink((tmp.dir() + missing).c_str());
    RunResult r = repair(tmp.dir());
    EXPECT_EQ(r.status, 0) << missing;
    EXPECT_NE(r.err.find("\n    No USERLIST.BBS or MSGREAD.BBS: there are no read pointers to move.\n"),
              std::string::npos)
        << missing;
  }
  TempDir tmp;
  write_base(tmp.dir(), sample_base());
  write_file(tmp.dir() + "userlist.bbs", Bytes(256, 0x20));
  ::mkdir((tmp.dir() + "msgread.bbs").c_str(), 0755);  // there, but no file to open
  auto files = read_all_files(tmp.path);
  RunResult r = repair(tmp.dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Fatal Error: Unable to find/open MSGREAD.BBS!\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.files, files);
}

// The read pointers change with the headers or not at all: a failure or a
// kill at any point leaves every file as it was, or the repair recorded in
// its journal; the next run then gives the result of a clean run, with each
// pointer moved once.
TEST(Repair, ReadPointersChangeWithTheHeadersOrNotAtAll) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  auto setup = [](const std::string& dir) {
    write_base(dir, sample_base());
    write_file(dir + "userlist.bbs", Bytes(2 * 256, 0x20));
    write_file(dir + "msgread.bbs", make_lastread({5, 6}, {{9, 3}, {1, 7}}));
  };
  TempDir clean;
  setup(clean.dir());
  auto before = read_all_files(clean.path);
  RunOptions opts;
  opts.input = "y";
  opts.log_operations = true;
  RunResult reference = run_tool("kvrepair", clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  ASSERT_NE(reference.files["msgread.bbs"], before["msgread.bbs"]);
  for (size_t i = 0; i < reference.operations.size(); ++i) {
    for (bool kill : {false, true}) {
      TempDir tmp;
      setup(tmp.dir());
      RunResult failed = repair(tmp.dir(), "y", {}, static_cast<long>(i + 1), kill);
      std::string where = (kill ? "killed at " : "failed at ") + reference.operations[i];
      EXPECT_NE(failed.status, 0) << where;
      if (!failed.files.count("kvrepair.jnl")) {
        int old_files = 0, new_files = 0;
        for (const char* name : {"msghead.bbs", "msgread.bbs", "msgdata.bbs", "msglink.bbs"}) {
          old_files += failed.files[name] == before[name];
          new_files += failed.files[name] == reference.files[name];
        }
        EXPECT_TRUE(old_files == 4 || new_files == 4) << where << ": a mix of old and new files";
      }
      RunResult again = repair(tmp.dir());
      EXPECT_EQ(again.status, 0) << where << "\n" << again.err;
      EXPECT_EQ(again.files, reference.files) << where;
    }
  }
}

// A directory where msgdata.bbs or msglink.bbs belongs is found before the
// commit: nothing changed, no journal, and the detail line names it.
TEST(Repair, ADirectoryInPlaceOfAFileStopsTheRunBeforeTheCommit) {
  for (const char* name : {"msgdata.bbs", "msglink.bbs"}) {
    TempDir tmp;
    write_base(tmp.dir(), sample_base());
    ::unlink((tmp.dir() + name).c_str());
    ASSERT_EQ(::mkdir((tmp.dir() + name).c_str(), 0755), 0);
    auto before = read_all_files(tmp.path);
    RunResult r = repair(tmp.dir());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(r.err.ends_with("Fatal Error: Unable to rename the repaired files into place!\n  " + tmp.dir() + name +
                                ": Is a directory\nNothing was changed.\n"))
        << r.err;
    EXPECT_EQ(r.files, before) << name;
    EXPECT_FALSE(file_exists(tmp.dir() + "kvrepair.jnl"));
  }
}
