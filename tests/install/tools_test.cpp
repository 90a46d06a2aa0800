// The test tools kvsample and kvdump: the suite's command-line conventions,
// an existing base kept, and bases up to the formats' limits.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "runner.h"

using namespace kvt;

// Each case runs kvsample in a fresh directory and expects three things: status 2, its message on
// standard error after the "kvsample: " prefix, and no "base" directory. Messages are matched as
// substrings, so some cases check only the start, as the -1 case does without the range text.
TEST(Kvsample, CommandLineErrorsEndWithStatus2AndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"base", "-m", "abc"}, "invalid number \"abc\" for -m (0 to 32767)"},
      {{"base", "-m", "40000"}, "invalid number \"40000\" for -m"},
      {{"base", "-m", "-1"}, "invalid number \"-1\""},
      {{"base", "-m", "12x"}, "invalid number \"12x\""},
      {{"base", "-a", "0"}, "invalid number \"0\" for -a (1 to 9999)"},
      {{"base", "-p", "101"}, "invalid number \"101\" for -p"},
      {{"base", "-r", "4294967296"}, "invalid number \"4294967296\" for -r"},
      {{"base", "-u"}, "-u needs a number"},
      {{"base", "-x"}, "unknown option \"-x\""},
      {{"base", "other"}, "one data directory only"},
      {{}, "no data directory given"},
  };
  for (const auto& c : cases) {
    // A new TempDir per case, so a base left by one case cannot decide the next.
    TempDir tmp;
    RunOptions o;
    o.args = c.args;
    o.set_korvane = false;
    RunResult r = run_tool("kvsample", tmp.path, o);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find("kvsample: " + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(tmp.path + "/base")) << c.message;
  }
  TempDir tmp;
  // --help prints the usage with status 0 and is not taken for a data directory: no "--help" entry
  // appears.
  RunResult help = run_tool("kvsample", tmp.path, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kvsample")) << help.out;
  EXPECT_FALSE(file_exists(tmp.path + "/--help"));
}

TEST(Kvsample, KeepsAnExistingBaseCreatesParentsAndReachesTheLimits) {
  TempDir tmp;
  // Missing parents are created; a file in the way is reported.
  ASSERT_EQ(run_tool("kvsample", tmp.path, {"a/b/base", "-m", "20"}).status, 0);
  std::string base = tmp.path + "/a/b/base/";
  Bytes head = read_file(base + "msghead.bbs");
  // -m 20 gives 20 header records of kv::kHeaderSize bytes each, in a directory whose parents a/b
  // did not exist before the run.
  EXPECT_EQ(head.size(), 20u * kv::kHeaderSize);

  // An existing base (any case) is kept without --force.
  ASSERT_EQ(std::rename((base + "msghead.bbs").c_str(), (base + "MSGHEAD.BBS").c_str()), 0);
  RunResult again = run_tool("kvsample", tmp.path, {"a/b/base", "-m", "5"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("already holds a message base"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(base + "MSGHEAD.BBS"), head);
  EXPECT_EQ(run_tool("kvsample", tmp.path, {"--force", "a/b/base", "-m", "5"}).status, 0);
  // With --force the base is rebuilt under the lower-case name and holds 5 headers.
  EXPECT_EQ(read_file(base + "msghead.bbs").size(), 5u * kv::kHeaderSize);

  write_text(tmp.path + "/file", "x");
  RunResult blocked = run_tool("kvsample", tmp.path, {"file/base"});
  // Status 1, not 2: the command line is valid and the failure is in creating file/base, reported
  // indented by two spaces.
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("  file/base: "), std::string::npos) << blocked.err;

  // The largest base the formats hold, and the smallest.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"max", "-m", "32767", "-a", "9999", "-s", "0", "-u", "3"},
        {"min", "-m", "0", "-a", "1", "-u", "0"}}) {
    // "max" takes the upper bounds of -m and -a named in the first test's messages, and "min" the
    // lower ones. Each must be built and then pass kvcheck -q.
    RunResult r = run_tool("kvsample", tmp.path, args);
    ASSERT_EQ(r.status, 0) << args[0] << r.err;
    RunResult check = run_tool("kvcheck", tmp.path + "/" + args[0], {"-q"});
    EXPECT_EQ(check.status, 0) << args[0] << check.out;
  }
  EXPECT_EQ(read_file(tmp.path + "/max/msghead.bbs").size(), 32767u * kv::kHeaderSize);
}

// -h gives the usage with status 0, and no argument gives status 2. An unknown file name is
// refused with 2, and a known but absent file gives 1 with the system's error text. The four
// 16-bit values dump as two totals followed by one record at byte offset 4.
TEST(Kvdump, UsageUnknownNamesAndUnreadableFiles) {
  TempDir tmp;
  RunResult r = run_tool("kvdump", tmp.path, {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: kvdump FILE")) << r.out;
  EXPECT_EQ(run_tool("kvdump", tmp.path, std::vector<std::string>{}).status, 2);
  r = run_tool("kvdump", tmp.path, {"notes.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("  notes.txt: unknown file name"), std::string::npos) << r.err;
  r = run_tool("kvdump", tmp.path, {"MSGHEAD.BBS"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  MSGHEAD.BBS: No such file or directory"), std::string::npos) << r.err;
  write_file(tmp.path + "/MSGDATA.BBS", u16s({3, 1, 1, 2}));
  r = run_tool("kvdump", tmp.path, {"MSGDATA.BBS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "total_messages=3 deleted_messages=1\n@4 area=1 count=2\n");
}
