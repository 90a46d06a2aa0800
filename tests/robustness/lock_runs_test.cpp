// Runs that overlap: a run that finds the base (or kvcalls.dat) taken is
// turned away with status 4 and changes nothing, a run under kvnightly's
// lock works, and two runs started together end as one run after the other
// or as one run with the other refused, never as a mix of both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "datadir.h"
#include "fixtures.h"
#include "lock.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

void sample(const std::string& dir, unsigned seed = 7) {
  SampleOptions o;
  o.messages = 200;
  o.areas = 4;
  o.subjects = 20;
  o.seed = seed;
  generate_sample_base(dir, o);
}

// Holds a lock of `dir` the way another run would.
struct Holder {
  kv::DataDir dir;
  kv::RunLock lock;
  Holder(const std::string& path, std::string_view name, kv::LockMode mode) {
    EXPECT_TRUE(dir.open(path));
    std::string holder, err;
    EXPECT_EQ(lock.acquire(dir, name, mode, 0, "kvtest", &holder, &err), kv::LockResult::Taken) << err;
  }
};

RunResult run(const std::string& program, const std::string& dir, std::vector<std::string> args,
              const std::string& input = "") {
  return run_tool(program, dir, std::move(args), input);
}

std::string copy_of(const std::string& from, const TempDir& to) {
  std::filesystem::copy(from, to.path,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return to.dir();
}

}  // namespace

TEST(Locking, ARunThatFindsTheBaseTakenChangesNothing) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* input;
    kv::LockMode held;
    bool refused;
  } cases[] = {
      {"kvprune2", {"-q", "-d30", "-kd1"}, "", kv::LockMode::Exclusive, true},
      {"kvcrunch2", {"-q", "-p"}, "", kv::LockMode::Exclusive, true},
      {"kvcrunch2", {"-q", "-p", "-w"}, "", kv::LockMode::Shared, true},
      {"kvthread2", {}, "", kv::LockMode::Exclusive, true},
      {"kvrepair", {}, "y", kv::LockMode::Shared, true},
      {"kvcheck", {"-q"}, "", kv::LockMode::Exclusive, true},
      {"kvcheck", {"-q"}, "", kv::LockMode::Shared, false},  // checks read along
      {"kvconv3", {}, "", kv::LockMode::Exclusive, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    sample(tmp.dir());
    auto before = read_all_files(tmp.path);
    Holder other(tmp.dir(), kv::kBaseLockName, c.held);
    RunResult r = run(c.program, tmp.dir(), c.args, c.input);
    std::string what = std::string(c.program) + (c.held == kv::LockMode::Shared ? " (shared held)" : "");
    if (!c.refused) {
      EXPECT_EQ(r.status, 0) << what << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 4) << what << r.out << r.err;
    std::string said = r.out + r.err;
    std::string refusal = "Error: another maintenance run is using the message base\n  held by kvtest (process " +
                          std::to_string(getpid()) + ", since ";
    EXPECT_NE(said.find(refusal), std::string::npos) << what << "\n" << said;
    EXPECT_TRUE(r.files == before) << what << ": a refused run changed the base";
  }
}

TEST(Locking, ARunUnderTheNightlyBatchWorksUnderItsParentsLock) {
  TempDir tmp;
  sample(tmp.dir());
  // kvnightly holds kvbase.lck on descriptor 9 and names it in KV_LOCK_FD.
  int fd = ::open((tmp.dir() + "kvbase.lck").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunOptions opts;
  opts.env["KV_LOCK_FD"] = std::to_string(fd);
  for (const char* program : {"kvprune2", "kvthread2", "kvcheck"}) {
    opts.args =
        std::string(program) == "kvprune2" ? std::vector<std::string>{"-q", "-d30"} : std::vector<std::string>{};
    EXPECT_EQ(run_tool(program, tmp.dir(), opts).status, 0) << program;
  }
  opts.env["KV_LOCK_FD"] = "1";  // not the lock file: no pass
  opts.args = {};
  EXPECT_EQ(run_tool("kvthread2", tmp.dir(), opts).status, 4);
  ::close(fd);
}

TEST(Locking, ANodeWaitsForAnotherNodesCallAndGivesUpAfterAWhile) {
  TempDir tmp;
  sample(tmp.dir());
  ASSERT_EQ(run("kvcalls", tmp.dir(), {"10"}).status, 0);
  ASSERT_EQ(run("kvhours", tmp.dir(), {"-G"}).status, 0);
  auto before = read_all_files(tmp.path);
  {
    // Held for the whole wait: both give up, changing nothing.
    Holder calls(tmp.dir(), "kvcalls.lck", kv::LockMode::Exclusive);
    Holder hours(tmp.dir(), "kvhours.lck", kv::LockMode::Exclusive);
    auto a = std::async(std::launch::async, [&] { return run("kvcalls", tmp.dir(), {"10"}); });
    auto b = std::async(std::launch::async, [&] { return run("kvhours", tmp.dir(), {"-G"}); });
    RunResult rc = a.get(), rh = b.get();
    EXPECT_EQ(rc.status, 4) << rc.out;
    EXPECT_NE(rc.out.find("Error: another run is using kvcalls.dat\n  held by kvtest"), std::string::npos) << rc.out;
    EXPECT_EQ(rh.status, 4) << rh.out;
    EXPECT_NE(rh.out.find("Error: another run is using kvhours.dat\n  held by kvtest"), std::string::npos) << rh.out;
    EXPECT_TRUE(read_all_files(tmp.path) == before);
  }
  // Let go during the wait: the call is counted.
  auto held = std::make_unique<Holder>(tmp.dir(), "kvcalls.lck", kv::LockMode::Exclusive);
  auto a = std::async(std::launch::async, [&] { return run("kvcalls", tmp.dir(), {"10"}); });
  ::usleep(200 * 1000);
  held.reset();
  RunResult r = a.get();
  EXPECT_EQ(r.status, 0) << r.out;
}

// Two runs started together on copies of one base; the outcome must be one
// of the orders run one after the other, or one run alone with the other
// refused (status 4).
TEST(Locking, ConcurrentRunsEndAsOneAfterTheOtherOrOneRefused) {
  struct Run {
    const char* program;
    std::vector<std::string> args;
  };
  struct Case {
    Run a, b;
  } cases[] = {
      {{"kvprune2", {"-q", "-n20", "-kn1"}}, {"kvprune2", {"-q", "-n10", "-kn2"}}},
      {{"kvprune2", {"-q", "-d30", "-kd1", "-kd2"}}, {"kvcrunch2", {"-q", "-p"}}},
      {{"kvcalls", {"10"}}, {"kvcalls", {"10"}}},
  };
  for (const Case& c : cases) {
    TempDir base;
    sample(base.dir(), 11);
    auto alone = [&](const Run& x) {
      TempDir t;
      return run(x.program, copy_of(base.path, t), x.args).files;
    };
    auto both = [&](const Run& x, const Run& y) {
      TempDir t;
      std::string d = copy_of(base.path, t);
      EXPECT_EQ(run(x.program, d, x.args).status, 0);
      return run(y.program, d, y.args).files;
    };
    auto ab = both(c.a, c.b), ba = both(c.b, c.a), only_a = alone(c.a), only_b = alone(c.b);
    std::string what = std::string(c.a.program) + " + " + c.b.program;
    for (int trial = 0; trial < 3; ++trial) {
      TempDir t;
      std::string d = copy_of(base.path, t);
      auto fa = std::async(std::launch::async, [&] { return run(c.a.program, d, c.a.args); });
      auto fb = std::async(std::launch::async, [&] { return run(c.b.program, d, c.b.args); });
      RunResult ra = fa.get(), rb = fb.get();
      auto result = read_all_files(t.path);
      ASSERT_TRUE(ra.status == 0 || ra.status == 4) << what << ra.out << ra.err;
      ASSERT_TRUE(rb.status == 0 || rb.status == 4) << what << rb.out << rb.err;
      ASSERT_FALSE(ra.status == 4 && rb.status == 4) << what;
      if (ra.status == 4)
        EXPECT_TRUE(result == only_b) << what << ": refused a, then not b alone";
      else if (rb.status == 4)
        EXPECT_TRUE(result == only_a) << what << ": refused b, then not a alone";
      else
        EXPECT_TRUE(result == ab || result == ba) << what << ": a mix of two runs";
      if (std::string(c.a.program) != "kvcalls") {
        RunResult check = run("kvcheck", d, {"-q"});
        EXPECT_EQ(check.status, 0) << what << check.out;
      }
    }
  }
}

TEST(Locking, ACheckDuringAPackSeesTheBaseBeforeOrAfterIt) {
  for (int trial = 0; trial < 3; ++trial) {
    TempDir tmp;
    sample(tmp.dir(), 13);
    ASSERT_EQ(run("kvprune2", tmp.dir(), {"-q", "-d30", "-kd1", "-kd2"}).status, 0);
    auto pack = std::async(std::launch::async, [&] { return run("kvcrunch2", tmp.dir(), {"-q", "-p"}); });
    RunResult check = run("kvcheck", tmp.dir(), {"-q"});
    RunResult packed = pack.get();
    EXPECT_TRUE(check.status == 0 || check.status == 4) << check.out;
    EXPECT_TRUE(packed.status == 0 || packed.status == 4) << packed.out;
    EXPECT_EQ(run("kvcheck", tmp.dir(), {"-q"}).status, 0);
  }
}

// A FIFO or a link to /dev/zero in place of a data file: the program's
// error naming the file, at once, and nothing changed.
TEST(OddFiles, AFifoOrADeviceAsAnInputIsAnErrorNeverAHang) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<const char*> inputs;
  } cases[] = {
      {"kvprune2", {"-q", "-d30"}, {"config.bbs", "msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgread.bbs"}},
      {"kvcrunch2", {"-q", "-p"}, {"msghead.bbs", "msgbody.bbs", "msglink.bbs", "msgdata.bbs"}},
      {"kvthread2", {}, {"msgarea.bbs", "msghead.bbs", "msglink.bbs"}},
      {"kvrepair", {}, {"msgarea.bbs", "msghead.bbs", "msgread.bbs"}},
      {"kvcheck", {"-q"}, {"msghead.bbs", "msglink.bbs", "msgdata.bbs"}},
      {"kvcalls", {"10"}, {"config.bbs", "userinfo.bbs", "kvcalls.dat"}},
      {"kvhours", {"-G"}, {"config.bbs", "userinfo.bbs", "kvhours.dat"}},
      {"kvquips", {"quips"}, {"quips.q"}},
  };
  TempDir sample_dir;
  sample(sample_dir.dir());
  ASSERT_EQ(run("kvcalls", sample_dir.dir(), {"10"}).status, 0);
  ASSERT_EQ(run("kvhours", sample_dir.dir(), {"-G"}).status, 0);
  write_text(sample_dir.dir() + "quips.q", "A quotation.\n");
  for (const Case& c : cases) {
    for (const char* input : c.inputs) {
      for (bool fifo : {true, false}) {
        TempDir tmp;
        std::string d = copy_of(sample_dir.path, tmp);
        std::filesystem::remove(d + input);
        if (fifo)
          ASSERT_EQ(::mkfifo((d + input).c_str(), 0644), 0);
        else
          std::filesystem::create_symlink("/dev/zero", d + input);
        auto before = read_all_files(tmp.path);
        RunResult r = run(c.program, d, c.args, "y");
        std::string what = std::string(c.program) + " with " + input + (fifo ? " a FIFO" : " a link to /dev/zero");
        EXPECT_EQ(r.status, std::string(c.program) == "kvcheck" ? 2 : 1) << what << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(input), std::string::npos) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(read_all_files(tmp.path) == before) << what;
      }
    }
  }
}

// A data directory whose files are symbolic links to another directory:
// every program changes the files the links point to and leaves the links
// as they are, so the base is never split between the two directories.
TEST(LinkedFiles, EveryProgramChangesTheTargetsAndKeepsTheLinks) {
  TempDir tmp;
  std::string store = tmp.dir() + "store/", data = tmp.dir() + "data/";
  std::filesystem::create_directory(store);
  std::filesystem::create_directory(data);
  sample(store);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store)) names.push_back(e.path().filename().string());
  for (const std::string& name : names) {
    // One absolute link, the rest relative to the data directory.
    std::string target = name == "msgread.bbs" ? store + name : "../store/" + name;
    std::filesystem::create_symlink(target, data + name);
  }
  auto links_kept = [&](const std::string& after) {
    for (const std::string& name : names)
      EXPECT_TRUE(std::filesystem::is_symlink(data + name)) << name << " after " << after;
    EXPECT_EQ(run("kvcheck", store, {"-q"}).status, 0) << "after " << after;
  };
  auto head_before = read_file(store + "msghead.bbs");

  RunResult r = run("kvprune2", data, {"-q", "-d30", "-kd1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept("kvprune2");
  r = run("kvrepair", data, {}, "y");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept("kvrepair");
  r = run("kvthread2", data, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept("kvthread2");

  // The pack through backup files swaps whole files under its journal: on
  // linked files it refuses, naming the link, and changes nothing.
  auto store_before = read_all_files(store);
  r = run("kvcrunch2", data, {"-q", "-p"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("msghead.bbs is a symbolic link"), std::string::npos) << r.out;
  EXPECT_TRUE(read_all_files(store) == store_before);
  links_kept("kvcrunch2 -p");

  r = run("kvcrunch2", data, {"-q", "-p", "-w"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept("kvcrunch2 -p -w");
  EXPECT_LT(read_file(store + "msghead.bbs").size(), head_before.size()) << "the targets were not packed";
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_TRUE(e.is_symlink() || e.path().extension() == ".lck") << e.path() << " is not a link";
  for (const auto& e : std::filesystem::directory_iterator(store))
    EXPECT_NE(e.path().extension(), ".kvtmp") << e.path() << " was left beside the targets";
  EXPECT_EQ(run("kvcheck", data, {"-q"}).status, 0);
}
