// A base that belongs to the BBS's own user, readable by its group only,
// worked on by the system operator's runs: every file a writer replaces
// keeps its owner, group and permission bits, and no file a run makes (a
// journal, a lock file, a temporary or backup file, left by a run cut
// short too) is open to more users than the base files are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

// The BBS's user and group: nobody's, when the tests run as root (only root
// may give files away); else the tester's own.
constexpr uid_t kOther = 65534;
constexpr mode_t kBaseMode = 0640;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner wanted_owner() {
  if (::geteuid() == 0) return {kOther, kOther, kBaseMode};
  return {::geteuid(), ::getegid(), kBaseMode};
}

// Every regular file under `dir` (the screens' folder too), by path.
std::map<std::string, Owner> owners(const std::string& dir) {
  std::map<std::string, Owner> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().string()] = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  }
  return out;
}

void give_away(const std::string& dir, const Owner& o) {
  for (const auto& [path, was] : owners(dir)) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
  }
}

// Each file of `dir`: a file of `before` keeps its owner and bits; any
// other (made by the run) has the base's owner and no bit the base lacks.
void expect_kept(const std::string& dir, const std::map<std::string, Owner>& before, const Owner& base,
                 const std::string& what) {
  for (const auto& [path, now] : owners(dir)) {
    auto was = before.find(path);
    std::string name = path.substr(dir.size());
    if (was != before.end()) {
      EXPECT_EQ(now.mode, was->second.mode) << what << ": " << name;
      EXPECT_EQ(now.uid, was->second.uid) << what << ": " << name;
      EXPECT_EQ(now.gid, was->second.gid) << what << ": " << name;
    } else {
      EXPECT_EQ(now.mode & ~base.mode, 0u) << what << ": new file " << name << " mode 0" << std::oct << now.mode;
      EXPECT_EQ(now.uid, base.uid) << what << ": new file " << name;
    }
  }
}

struct Step {
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

RunResult run_step(const Step& s, const std::string& dir, long kill_at = 0, bool log = false) {
  RunOptions opts;
  opts.args = s.args;
  opts.input = s.input;
  opts.fault_at = kill_at;
  opts.fault_kill = kill_at > 0;
  opts.log_operations = log;
  if (s.program == "kvquips" || s.program.starts_with("kvconv")) opts.set_korvane = false;
  return run_tool(s.program, dir, opts);
}

// A sample base with every file the writers replace already there.
void prepare(const std::string& dir) {
  SampleOptions o;
  o.messages = 80;
  o.areas = 4;
  generate_sample_base(dir, o);
  std::filesystem::create_directories(dir + "screens");
  write_text(dir + "quotes.q", "One quote\r\nAnother\r\n");
  for (const Step& s : std::vector<Step>{{"kvcalls", {"10"}, ""}, {"kvhours", {"-G"}, ""}, {"kvquips", {"quotes"}, ""}})
    ASSERT_EQ(run_step(s, dir).status, 0) << s.program;
}

const std::vector<Step>& writers() {
  static const std::vector<Step> list = {
      {"kvrepair", {"-y"}, ""},
      {"kvthread2", {}, ""},
      {"kvprune2", {"-q", "-d30", "-kd1", "-n5", "-kn2"}, ""},
      {"kvcrunch2", {"-p", "-q"}, ""},
      {"kvprune2", {"-q", "-ka3"}, ""},
      {"kvcrunch2", {"-p", "-q", "-w"}, ""},
      {"kvcalls", {"10"}, ""},
      {"kvhours", {"-G"}, ""},
      {"kvquips", {"quotes"}, ""},
  };
  return list;
}

}  // namespace

TEST(Ownership, EveryWriterKeepsTheOwnerAndModeOfTheBase) {
  TempDir tmp;
  prepare(tmp.dir());
  const Owner base = wanted_owner();
  give_away(tmp.dir(), base);
  ::chmod(tmp.path.c_str(), 0755);
  for (const Step& s : writers()) {
    auto before = owners(tmp.dir());
    RunResult r = run_step(s, tmp.dir());
    EXPECT_EQ(r.status, 0) << s.program << "\n" << r.out << r.err;
    expect_kept(tmp.dir(), before, base, s.program);
  }
}

// Cut short anywhere, a run leaves journals, temporary files and backups
// no more open than the base; its next run keeps the owners too.
TEST(Ownership, FilesLeftByARunCutShortAreNoMoreOpenThanTheBase) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  const Owner base = wanted_owner();
  for (const Step& s :
       {Step{"kvcrunch2", {"-p", "-q"}, ""}, Step{"kvrepair", {"-y"}, ""},
        Step{"kvprune2", {"-q", "-d30", "-kd1", "-n5", "-kn2"}, ""}, Step{"kvcrunch2", {"-p", "-q", "-w"}, ""}}) {
    TempDir probe;
    prepare(probe.dir());
    long points = static_cast<long>(run_step(s, probe.dir(), 0, true).operations.size());
    ASSERT_GT(points, 4) << s.program;
    for (long at : {points / 4, points / 2, 3 * points / 4, points - 1}) {
      std::string what = s.program + " killed at " + std::to_string(at) + " of " + std::to_string(points);
      TempDir tmp;
      prepare(tmp.dir());
      give_away(tmp.dir(), base);
      auto before = owners(tmp.dir());
      EXPECT_EQ(run_step(s, tmp.dir(), at).signal, SIGKILL) << what;
      expect_kept(tmp.dir(), before, base, what);
      run_step(s, tmp.dir());
      expect_kept(tmp.dir(), before, base, what + ", then run again");
    }
  }
}

// The converters keep each file's owner and bits in the converted file and
// in its backup.
TEST(Ownership, ConvertersKeepTheOwnerAndModeOfEachFile) {
  TempDir tmp;
  Bytes config(1723, 0x41);
  write_file(tmp.dir() + "config.bbs", config);
  write_file(tmp.dir() + "msgcomb.bbs", Bytes(2 * 1252, 0x42));
  write_file(tmp.dir() + "msgarea.bbs", Bytes(2 * 115, 0x43));
  write_file(tmp.dir() + "filearea.bbs", Bytes(2 * 167, 0x44));
  const Owner base = wanted_owner();
  give_away(tmp.dir(), base);
  auto before = owners(tmp.dir());
  RunResult r = run_step({"kvconv3", {}, ""}, tmp.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [path, now] : owners(tmp.dir())) {
    EXPECT_EQ(now.mode, base.mode) << path;
    EXPECT_EQ(now.uid, base.uid) << path;
    EXPECT_EQ(now.gid, base.gid) << path;
  }
  size_t data_files = 0;
  for (const auto& [path, now] : owners(tmp.dir())) data_files += !path.ends_with(".lck");
  EXPECT_EQ(data_files, 2 * before.size());  // each file and its backup
}
