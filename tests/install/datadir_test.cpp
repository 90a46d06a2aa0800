// A KORVANE that names a directory that does not exist: every program that
// reads the data directory says so in its detail line, naming the variable,
// instead of naming a missing file of it.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "runner.h"

using namespace kvt;

TEST(DataDirectory, AMissingDirectoryNamedByKorvaneIsSaidToBeMissing) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* message;  // the program's own line before the detail line
  } cases[] = {
      {"kvprune2", {"-d30", "-kd1"}, 1, "Error: Unable to find/open config.bbs\n"},
      {"kvcrunch2", {"-p"}, 1, "Error: Unable to find/open msghead.bbs\n"},
      {"kvthread2", {}, 1, "Error: Unable to open msgarea.bbs.\n"},
      {"kvrepair", {"-y"}, 1, "Fatal Error: Unable to find/open MSGAREA.BBS!\n"},
      {"kvcalls", {"20"}, 1, "Fatal Error: Unable to find/open config.bbs!\n"},
      {"kvhours", {"-G"}, 1, "Fatal Error: Unable to find/open config.bbs!\n"},
      {"kvcheck", {}, 2, "Error: Unable to find/open msghead.bbs\n"},
  };
  TempDir tmp;
  const std::string missing = tmp.path + "/no/such/data";
  for (const auto& c : cases) {
    RunOptions o;
    o.args = c.args;
    o.korvane = missing;
    o.cwd = tmp.path;
    RunResult r = run_tool(c.program, tmp.path, o);
    EXPECT_EQ(r.status, c.status) << c.program;
    EXPECT_NE((r.out + r.err).find(std::string(c.message) + "  " + missing +
                                   "/: the data directory does not exist (named by KORVANE)\n"),
              std::string::npos)
        << c.program << ": " << r.out << r.err;
  }
  // A directory that is there but lacks the file keeps the file's own line.
  RunOptions o;
  o.args = {"-p"};
  RunResult r = run_tool("kvcrunch2", tmp.path, o);
  EXPECT_NE(r.out.find("  " + tmp.path + "/msghead.bbs: No such file or directory\n"), std::string::npos) << r.out;
}
