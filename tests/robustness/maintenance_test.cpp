// The whole maintenance run of a nightly batch file on generated bases:
// clean, repair, thread, pack. After it the checker finds no error, and a
// second run of each program that rebuilds something changes nothing.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

// The message base files only (the screens and lists of other programs aside).
std::map<std::string, Bytes> message_base(const std::map<std::string, Bytes>& files) {
  std::map<std::string, Bytes> base;
  for (const char* n : {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgbody.bbs", "msgread.bbs"}) {
    auto it = files.find(n);
    if (it != files.end()) base[n] = it->second;
  }
  return base;
}

}  // namespace

TEST(Maintenance, NightlyRunLeavesASoundBaseAndRepeatsChangeNothing) {
  struct Case { int messages, areas, subjects, deleted; unsigned seed; bool in_place; } cases[] = {
      {300, 6, 40, 5, 1, false}, {300, 6, 40, 5, 1, true}, {800, 3, 0, 20, 2, false}, {120, 12, 5, 50, 3, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    SampleOptions o;
    o.messages = c.messages;
    o.areas = c.areas;
    o.subjects = c.subjects;
    o.deleted_percent = c.deleted;
    o.seed = c.seed;
    generate_sample_base(tmp.dir(), o);
    std::string what = "seed " + std::to_string(c.seed) + (c.in_place ? " in place" : "");

    ASSERT_EQ(run_tool("kvcheck", tmp.dir(), {"-q"}).status, 0) << what;
    EXPECT_EQ(run_tool("kvprune2", tmp.dir(), {"-q", "-d30", "-kd1", "-n5", "-kn2", "-kr3"}).status, 0) << what;
    EXPECT_EQ(run_tool("kvrepair", tmp.dir(), {}, "y").status, 0) << what;
    EXPECT_EQ(run_tool("kvthread2", tmp.dir()).status, 0) << what;
    std::vector<std::string> pack = {"-q", "-p"};
    if (c.in_place) pack.push_back("-w");
    RunResult packed = run_tool("kvcrunch2", tmp.dir(), pack);
    EXPECT_EQ(packed.status, 0) << what;
    EXPECT_NE(packed.out.find("Packing operation was successful."), std::string::npos) << what << packed.out;

    RunResult check = run_tool("kvcheck", tmp.dir());
    EXPECT_EQ(check.status, 0) << what << "\n" << check.out;
    EXPECT_EQ(check.out.find("error "), std::string::npos) << what << "\n" << check.out;

    // A packed, renumbered and threaded base is a fixed point of every
    // program that rebuilds it.
    auto settled = message_base(read_all_files(tmp.path));
    EXPECT_EQ(message_base(run_tool("kvrepair", tmp.dir(), {}, "y").files), settled) << what << ": kvrepair again";
    EXPECT_EQ(message_base(run_tool("kvthread2", tmp.dir()).files), settled) << what << ": kvthread2 again";
    EXPECT_EQ(message_base(run_tool("kvcrunch2", tmp.dir(), pack).files), settled) << what << ": kvcrunch2 again";
  }
}
