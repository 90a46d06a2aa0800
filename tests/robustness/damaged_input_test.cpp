// Every program on damaged input: each data file it reads cut to lengths
// around its record boundaries, and bytes of the records overwritten with
// noise. A program may refuse or report, but it must end by itself with a
// status of its own (no signal: under the sanitizers any bad read aborts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "area.h"
#include "data_dir.h"
#include "fixtures.h"
#include "base_lock.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

struct Program {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  std::vector<const char*> files;  // the data files it reads
};

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"kvrepair", {"-date"}, "y", {"msgarea.bbs", "msghead.bbs", "msgdata.bbs", "msglink.bbs"}},
      {"kvprune2", {"-q", "-d5", "-kd1", "-n3", "-kn2", "-ka3", "-kr4"}, "",
       {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgread.bbs", "userlist.bbs", "config.bbs"}},
      {"kvthread2", {}, "", {"msgarea.bbs", "msghead.bbs", "msglink.bbs"}},
      {"kvcrunch2", {"-q", "-k", "-p"}, "", {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgbody.bbs"}},
      {"kvcrunch2", {"-q", "-p", "-w"}, "", {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgbody.bbs"}},
      {"kvcheck", {}, "",
       {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgbody.bbs", "msgarea.bbs", "msgread.bbs", "userlist.bbs",
        "config.bbs"}},
      {"kvcalls", {"5"}, "", {"config.bbs", "userinfo.bbs", "kvcalls.dat"}},
      {"kvhours", {"-G"}, "", {"config.bbs", "userinfo.bbs", "kvhours.dat"}},
  };
  return list;
}

std::string label(const Program& p) {
  std::string s = p.name;
  for (const auto& a : p.args) s += " " + a;
  return s;
}

// The files of a small sample base, with the callers' own files made by a
// first run; made once and copied into each case's directory.
void make_base(const std::string& dir) {
  static std::map<std::string, Bytes> files;
  if (files.empty()) {
    TempDir first;
    SampleOptions o;
    o.messages = 40;
    o.areas = 4;
    o.users = 3;
    o.attach_files = false;
    generate_sample_base(first.dir(), o);
    run_tool("kvcalls", first.dir(), {"5"});
    run_tool("kvhours", first.dir(), {"-G"});
    files = read_all_files(first.path);
  }
  for (const auto& [name, bytes] : files) write_file(dir + name, bytes);
}

void expect_ends_by_itself(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.signal, 0) << what << "\nstdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_GE(r.status, 0) << what;
  EXPECT_LE(r.status, 3) << what;  // 3: not all done (attached files kept, a screen not written)
}

}  // namespace

TEST(DamagedInput, FilesCutAtEveryBoundary) {
  for (const Program& p : programs()) {
    for (const char* file : p.files) {
      TempDir probe;
      make_base(probe.dir());
      long full = static_cast<long>(read_file(probe.dir() + file).size());
      ASSERT_GT(full, 0) << file;
      std::vector<long> cuts = {0, 1, 2, 3, 4, 5, 7, 8, 9, 44, 45, 64, 65, 118, 119, 120, 188, 189, 190,
                                full / 2, full - 1};
      for (long cut : cuts) {
        if (cut < 0 || cut >= full) continue;
        TempDir tmp;
        make_base(tmp.dir());
        Bytes b = read_file(tmp.dir() + file);
        write_file(tmp.dir() + file, b.substr(0, static_cast<size_t>(cut)));
        expect_ends_by_itself(run_tool(p.name, tmp.dir(), p.args, p.input),
                              label(p) + " with " + file + " cut to " + std::to_string(cut) + " bytes");
      }
    }
  }
}

TEST(DamagedInput, RecordsOverwrittenWithNoise) {
  std::mt19937 rng(4711);
  for (const Program& p : programs()) {
    for (const char* file : p.files) {
      for (int round = 0; round < 6; ++round) {
        TempDir tmp;
        make_base(tmp.dir());
        Bytes b = read_file(tmp.dir() + file);
        if (b.empty()) continue;
        // A few runs of random bytes, or every 16-bit word set to an extreme.
        if (round < 4) {
          for (int k = 0; k < 1 + round * 3; ++k) {
            size_t at = rng() % b.size();
            size_t len = 1 + rng() % 8;
            for (size_t i = at; i < at + len && i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
          }
        } else {
          uint16_t value = round == 4 ? 0x7FFF : 0x8000;
          for (size_t i = 0; i + 1 < b.size() && i < 400; i += 2) {
            b[i] = static_cast<uint8_t>(value);
            b[i + 1] = static_cast<uint8_t>(value >> 8);
          }
        }
        write_file(tmp.dir() + file, b);
        expect_ends_by_itself(run_tool(p.name, tmp.dir(), p.args, p.input),
                              label(p) + " with noise in " + file + " (round " + std::to_string(round) + ")");
      }
    }
  }
}

// Text of the data files that reaches the terminal (area names, directory
// fields of config.bbs, the note of a lock file) shows its control bytes in
// caret form: no escape sequence of a damaged or forged file reaches the
// operator's terminal, and the programs' own texts around it stay as they are.
TEST(DamagedInput, ControlBytesOfFileTextAreShownEscaped) {
  const std::string evil = "Ev\x1b[2Jil\x07";
  const std::string shown = "Ev^[[2Jil^G";
  auto prepare = [&](const std::string& dir) {
    make_base(dir);
    Bytes areas = read_file(dir + "msgarea.bbs");
    kv::AreaRecord first;
    std::copy_n(areas.begin(), first.size(), first.begin());
    kv::AreaRecord renamed = make_area(kv::area_number(first), evil);
    std::copy(renamed.begin(), renamed.end(), areas.begin());
    write_file(dir + "msgarea.bbs", areas);
    write_file(dir + "config.bbs", to_bytes(make_config("Test BBS", "no" + evil + "dir", "Q:\\" + evil)));
  };
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* input;
    std::string expected;  // in standard output and error together
  } cases[] = {
      {"kvrepair", {}, "y", "Found area 1: \"" + shown + "\".\n"},
      {"kvthread2", {}, "", "Building reply links for area 1: \"" + shown + "\"...\n"},
      {"kvcalls", {"5"}, "", "no" + shown + "dir"},
      {"kvhours", {"-G"}, "", "no" + shown + "dir"},
      {"kvprune2", {"-q", "-ka1", "-ka2", "-ka3", "-ka4"}, "", "  Q:\\" + shown + ": "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    prepare(tmp.dir());
    RunOptions opts;
    opts.args = c.args;
    opts.input = c.input;
    RunResult r = run_tool(c.program, tmp.dir(), opts);
    std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.expected), std::string::npos) << c.program << "\n" << all;
    // (kvrepair's own texts ring the bell: only the escape byte is never there)
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << c.program << "\n" << all;
  }

  // The note of a lock file, as a run turned away prints it.
  TempDir tmp;
  make_base(tmp.dir());
  kv::DataDir dir;
  ASSERT_TRUE(dir.open(tmp.dir()));
  kv::RunLock held;
  std::string holder;
  int err = 0;
  ASSERT_EQ(held.acquire(dir, kv::kBaseLockName, kv::LockMode::Exclusive, 0, "kvtest", &holder, &err),
            kv::LockResult::Taken);
  write_text(tmp.dir() + std::string(kv::kBaseLockName),
             evil + " " + std::to_string(::getpid()) + " 2026-12-12 " + evil + "\n");
  RunResult r = run_tool("kvcrunch2", tmp.dir(), {"-p", "-q"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("  held by " + shown + " (process " + std::to_string(::getpid()) + ", since 2026-12-12 " +
                       shown + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}
