// Runs that overlap: a run that finds the base (or kvcalls.dat) taken is
// turned away with status 4 and changes nothing, a run under kvnightly's
// lock works, and two runs started together end as one run after the other
// or as one run with the other refused, never as a mix of both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base_lock.h"
#include "data_dir.h"
#include "fixtures.h"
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
    std::string holder;
    int err = 0;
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

// A lock file that cannot be made (a directory the run may read but not
// write) is reported with the system's reason for that, never as a file
// that is not there.
TEST(Locking, ALockFileThatCannotBeMadeNamesTheRealReason) {
  TempDir tmp;
  sample(tmp.dir());
  give_to_unprivileged_user(tmp.path);
  if (!unprivileged_run_possible("kvcrunch2", tmp.path)) GTEST_SKIP() << "user nobody cannot run the programs here";
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0555), 0);
  auto before = read_all_files(tmp.path);
  RunOptions opts;
  opts.args = {"-p", "-q"};
  opts.unprivileged = true;
  RunResult r = run_tool("kvcrunch2", tmp.dir(), opts);
  ::chmod(tmp.path.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Unable to lock kvbase.lck\n  " + tmp.dir() + "kvbase.lck: Permission denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(read_all_files(tmp.path) == before);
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

namespace {

// Patterned bytes for files of an older layout.
Bytes filled(size_t size, unsigned seed) {
  Bytes out(size, 0);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return out;
}

// The files of an installation that each converter reads, two records each.
std::map<std::string, Bytes> old_installation(const std::string& program) {
  if (program == "kvconv1") {
    Bytes config = filled(1565, 9);
    std::fill(config.begin() + 510, config.begin() + 571, 0);  // menu_path empty: the current directory
    return {{"config.bbs", config}, {"userlist.bbs", filled(304, 1)}};
  }
  if (program == "kvconv2")
    return {{"config.bbs", filled(1567, 9)}, {"userlist.bbs", filled(304, 1)}, {"msgarea.bbs", filled(228, 3)}};
  return {{"config.bbs", filled(1723, 9)},
          {"msgcomb.bbs", filled(2504, 2)},
          {"msgarea.bbs", filled(230, 3)},
          {"filearea.bbs", filled(334, 4)}};
}

}  // namespace

// A FIFO or a link to /dev/zero in place of a data file: the program's
// error naming the file, at once, and nothing changed.
TEST(OddFiles, AFifoOrADeviceAsAnInputIsAnErrorNeverAHang) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<const char*> inputs;
  } cases[] = {
      {"kvprune2",
       {"-q", "-d30"},
       {"config.bbs", "msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgread.bbs", "userlist.bbs"}},
      {"kvcrunch2", {"-q", "-p"}, {"msghead.bbs", "msgbody.bbs", "msglink.bbs", "msgdata.bbs"}},
      {"kvthread2", {}, {"msgarea.bbs", "msghead.bbs", "msglink.bbs", "kvthread.bbs"}},
      {"kvrepair", {}, {"msgarea.bbs", "msghead.bbs", "msgread.bbs", "userlist.bbs"}},
      {"kvcheck",
       {"-q"},
       {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgarea.bbs", "msgbody.bbs", "userlist.bbs", "msgread.bbs",
        "config.bbs"}},
      {"kvcalls", {"10"}, {"config.bbs", "userinfo.bbs", "kvcalls.dat", "kvcalls.cfg"}},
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
        EXPECT_NE((r.out + r.err).find(": not a regular file (a FIFO, a device or a socket)\n"), std::string::npos)
            << what << "\n"
            << r.out << r.err;
        EXPECT_TRUE(read_all_files(tmp.path) == before) << what;
      }
    }
  }
  // The converters look at every file they will convert before the first:
  // an odd one late in the list leaves the earlier ones unconverted too.
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) {
    for (const auto& [input, bytes] : old_installation(program)) {
      for (bool fifo : {true, false}) {
        TempDir tmp;
        for (const auto& [name, content] : old_installation(program)) write_file(tmp.dir() + name, content);
        std::filesystem::remove(tmp.dir() + input);
        if (fifo)
          ASSERT_EQ(::mkfifo((tmp.dir() + input).c_str(), 0644), 0);
        else
          std::filesystem::create_symlink("/dev/zero", tmp.dir() + input);
        auto before = read_all_files(tmp.path);
        RunOptions opts;
        opts.cwd = tmp.dir();
        RunResult r = run_tool(program, tmp.dir(), opts);
        std::string what = std::string(program) + " with " + input + (fifo ? " a FIFO" : " a link to /dev/zero");
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("Error: Unable to open old " + input), std::string::npos) << what << "\n" << r.err;
        EXPECT_TRUE(read_all_files(tmp.path) == before) << what;
      }
    }
  }
}

namespace {

// A data directory whose files are symbolic links: `data` gets a link to
// every entry of `store` (msgread.bbs by its absolute path, the rest
// relative to the data directory). Returns the names linked.
std::vector<std::string> link_every_file(const std::string& store, const std::string& data) {
  std::filesystem::create_directories(data);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store)) names.push_back(e.path().filename().string());
  for (const std::string& name : names) {
    std::string target = name == "msgread.bbs" ? store + name : "../store/" + name;
    std::filesystem::create_symlink(target, data + name);
  }
  return names;
}

// Writes `files` into a new `store` and links them from `data`.
std::vector<std::string> linked_copy(const std::map<std::string, Bytes>& files, const std::string& store,
                                     const std::string& data) {
  std::filesystem::create_directories(store);
  for (const auto& [name, bytes] : files) write_file(store + name, bytes);
  return link_every_file(store, data);
}

// The data directory holds nothing but its links (and the lock file), and
// no temporary file is left beside the targets.
void expect_only_links(const std::string& data, const std::string& store, const std::string& after) {
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_TRUE(e.is_symlink() || e.path().extension() == ".lck") << e.path() << " is not a link, " << after;
  for (const auto& e : std::filesystem::directory_iterator(store))
    EXPECT_NE(e.path().extension(), ".kvtmp") << e.path() << " was left beside the targets, " << after;
}

}  // namespace

// A data directory whose files are symbolic links to another directory:
// every program changes the files the links point to and leaves the links
// as they are, so the base is never split between the two directories.
TEST(LinkedFiles, EveryProgramChangesTheTargetsAndKeepsTheLinks) {
  TempDir tmp;
  std::string store = tmp.dir() + "store/", data = tmp.dir() + "data/";
  std::filesystem::create_directory(store);
  sample(store);
  link_every_file(store, data);
  auto links_kept = [&](const std::string& data_dir, const std::string& store_dir, const std::string& after) {
    for (const auto& e : std::filesystem::directory_iterator(store_dir)) {
      std::string name = e.path().filename().string();
      if (e.path().extension() == ".lck") continue;
      EXPECT_TRUE(std::filesystem::is_symlink(data_dir + name)) << name << " after " << after;
    }
    EXPECT_EQ(run("kvcheck", store_dir, {"-q"}).status, 0) << "after " << after;
    EXPECT_EQ(run("kvcheck", data_dir, {"-q"}).status, 0) << "after " << after;
    expect_only_links(data_dir, store_dir, after);
  };
  auto head_before = read_file(store + "msghead.bbs");

  RunResult r = run("kvprune2", data, {"-q", "-d30", "-kd1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept(data, store, "kvprune2");
  r = run("kvrepair", data, {}, "y");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept(data, store, "kvrepair");
  r = run("kvthread2", data, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept(data, store, "kvthread2");

  // Both packs, each on its own copy of the linked base, pack the targets
  // alike.
  std::string store_w = tmp.dir() + "w/store/", data_w = tmp.dir() + "w/data/";
  linked_copy(read_all_files(store), store_w, data_w);
  r = run("kvcrunch2", data, {"-q", "-p"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept(data, store, "kvcrunch2 -p");
  r = run("kvcrunch2", data_w, {"-q", "-p", "-w"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  links_kept(data_w, store_w, "kvcrunch2 -p -w");
  EXPECT_LT(read_file(store + "msghead.bbs").size(), head_before.size()) << "the targets were not packed";
  EXPECT_TRUE(read_all_files(store) == read_all_files(store_w)) << "the two packs differ";
}

// A pack through backup files, or a repair, of linked files, killed at
// every counted operation and run again: the targets come out as a clean
// run makes them, the links stay links, and nothing is left beside the
// targets.
TEST(LinkedFiles, ASwapKilledAnywhereIsFinishedBesideTheTargets) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  TempDir probe;
  generate_sample_base(probe.dir(), small_sample(5));
  std::map<std::string, Bytes> original = read_all_files(probe.path);

  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"kvcrunch2", {"-q", "-p"}}, {"kvrepair", {"-y", "-q"}}}) {
    SCOPED_TRACE(program);
    TempDir clean_dir;
    linked_copy(original, clean_dir.dir() + "store/", clean_dir.dir() + "data/");
    RunOptions opts;
    opts.args = args;
    opts.log_operations = true;
    RunResult clean = run_tool(program, clean_dir.dir() + "data/", opts);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    std::map<std::string, Bytes> done = read_all_files(clean_dir.dir() + "store/");
    if (program == "kvcrunch2") {
      ASSERT_NE(done["msghead.bbs"], original["msghead.bbs"]);
    }
    long points = static_cast<long>(clean.operations.size());
    ASSERT_GT(points, 8);
    for (long n = 1; n <= points; ++n) {
      std::string where = "killed at " + clean.operations[static_cast<size_t>(n - 1)];
      TempDir tmp;
      std::string store = tmp.dir() + "store/", data = tmp.dir() + "data/";
      std::vector<std::string> names = linked_copy(original, store, data);
      RunOptions kill;
      kill.args = args;
      kill.fault_at = n;
      kill.fault_kill = true;
      ASSERT_EQ(run_tool(program, data, kill).signal, SIGKILL) << where;
      RunResult again = run(program, data, args);
      EXPECT_EQ(again.status, 0) << where << "\n" << again.out << again.err;
      EXPECT_TRUE(read_all_files(store) == done) << where;
      for (const std::string& name : names) EXPECT_TRUE(std::filesystem::is_symlink(data + name)) << where;
      expect_only_links(data, store, where);
    }
  }
}

// A converter on a directory of links converts the files the links name:
// the links stay links and each backup holds the file as it was.
TEST(LinkedFiles, AConverterConvertsTheTargets) {
  TempDir tmp;
  std::string store = tmp.dir() + "store/", data = tmp.dir() + "data/";
  std::map<std::string, Bytes> old_files = old_installation("kvconv2");
  std::vector<std::string> names = linked_copy(old_files, store, data);
  RunOptions opts;
  opts.cwd = data;
  RunResult r = run_tool("kvconv2", data, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::map<std::string, size_t> sizes = {{"config.bbs", 1723}, {"userlist.bbs", 512}, {"msgarea.bbs", 230}};
  for (const auto& [name, size] : sizes) {
    EXPECT_TRUE(std::filesystem::is_symlink(data + name)) << name;
    EXPECT_EQ(read_file(store + name).size(), size) << name;
    std::string backup = name.substr(0, name.size() - 4) + ".bak";
    EXPECT_EQ(read_file(data + backup), old_files[name]) << backup;
  }
  for (const auto& e : std::filesystem::directory_iterator(store))
    EXPECT_NE(e.path().extension(), ".kvtmp") << e.path();
}
