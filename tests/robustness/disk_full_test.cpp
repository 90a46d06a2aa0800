// A disk that fills, or a file that grows past its limit: every counted
// write operation of kvrepair, kvcrunch2 -w and the converters fails once
// with ENOSPC, then with EFBIG. Each run says so with the system's reason,
// leaves every file as it was, as a clean run leaves it, or in the hands of
// its journal, and the next run of the same command ends as a clean run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "durability.h"
#include "fixtures.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

using Files = std::map<std::string, Bytes>;

// `size` bytes in which a byte moved to another place shows.
Bytes pattern(size_t size, unsigned seed) {
  Bytes b(size, 0);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed * 13 + 1) & 0xFF);
  return b;
}

Bytes records(size_t size, int n, unsigned seed) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += pattern(size, seed + static_cast<unsigned>(i));
  return out;
}

// The files of a small installation in the layouts the converter reads.
Files old_installation(const std::string& program) {
  if (program == "kvconv1") {
    Bytes config = pattern(1565, 9);
    std::fill(config.begin() + 510, config.begin() + 571, 0);  // menu_path: the current directory
    return {{"config.bbs", config},
            {"userlist.bbs", records(152, 2, 1)},
            {"main.mnu", pattern(60, 20) + records(152, 2, 21)}};
  }
  if (program == "kvconv2")
    return {
        {"config.bbs", pattern(1567, 9)}, {"userlist.bbs", records(152, 2, 1)}, {"msgarea.bbs", records(114, 2, 3)}};
  return {{"config.bbs", pattern(1723, 9)},
          {"msgcomb.bbs", records(1252, 2, 1)},
          {"msgarea.bbs", records(115, 2, 3)},
          {"filearea.bbs", records(167, 2, 5)}};
}

struct Job {
  std::string program;
  std::vector<std::string> args;
  std::string input;
  bool converter = false;
  // The line that says the run failed, when it does not name the system's
  // reason (the packer's own failure line); else the reason must be there.
  const char* failure_line = nullptr;
};

void prepare(const Job& job, const std::string& dir) {
  if (job.converter) {
    for (const auto& [name, bytes] : old_installation(job.program)) write_file(dir + name, bytes);
    return;
  }
  // Made once (the sample's dates follow the clock) and copied for each case.
  static Files base;
  if (base.empty()) {
    TempDir first;
    generate_sample_base(first.dir(), small_sample());
    // Link records that are all wrong: kvrepair has them to rebuild.
    write_file(first.dir() + "msglink.bbs", Bytes(read_file(first.dir() + "msglink.bbs").size(), 0));
    base = read_all_files(first.path);
  }
  for (const auto& [name, bytes] : base) write_file(dir + name, bytes);
}

RunOptions options(const Job& job, const std::string& dir) {
  RunOptions opts;
  opts.args = job.args;
  opts.input = job.input;
  // The converters work in the current directory.
  if (job.converter) opts.cwd = dir;
  return opts;
}

bool is_journal(const std::string& name) { return name.ends_with(".jnl"); }

void sweep(const Job& job) {
  SCOPED_TRACE(job.program);
  TempDir probe;
  prepare(job, probe.dir());
  const Files before = read_all_files(probe.path);
  RunOptions logged = options(job, probe.dir());
  logged.log_operations = true;
  RunResult clean = run_tool(job.program, probe.dir(), logged);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  ASSERT_NE(clean.files, before);
  const long points = static_cast<long>(clean.operations.size());
  ASSERT_GT(points, 3);

  struct Error {
    const char* name;
    const char* reason;
  } errors[] = {{"ENOSPC", ": No space left on device"}, {"EFBIG", ": File too large"}};
  long unfinished = 0;
  for (const Error& e : errors) {
    // Every 4th point only under the sanitizers.
    for (long n = 1; n <= points; n += sweep_stride(4)) {
      std::string where = std::string(e.name) + " at " + clean.operations[static_cast<size_t>(n - 1)];
      TempDir tmp;
      prepare(job, tmp.dir());
      RunOptions full = options(job, tmp.dir());
      full.fault_at = n;
      full.fault_error = e.name;
      RunResult failed = run_tool(job.program, tmp.dir(), full);
      if (failed.status == 0) {
        // Only a second name the file system refuses has another way: the
        // backup is then made as a copy.
        EXPECT_NE(where.find(" link "), std::string::npos) << where << "\n" << failed.out << failed.err;
        EXPECT_EQ(failed.files, clean.files) << where;
        continue;
      }
      EXPECT_NE((failed.out + failed.err).find(job.failure_line ? job.failure_line : e.reason), std::string::npos)
          << where << ": the reason is named\n"
          << failed.out << failed.err;

      bool journal_left = false;
      for (const auto& [name, bytes] : failed.files) journal_left = journal_left || is_journal(name);
      if (journal_left) {
        ++unfinished;  // the next run finishes the change the journal holds
      } else {
        // Every file as it was or as the clean run left it; nothing else left behind.
        for (const auto& [name, bytes] : failed.files) {
          auto old_file = before.find(name);
          auto new_file = clean.files.find(name);
          bool as_before = old_file != before.end() && old_file->second == bytes;
          bool as_after = new_file != clean.files.end() && new_file->second == bytes;
          EXPECT_TRUE(as_before || as_after) << where << ": " << name << " is neither old nor new";
        }
        EXPECT_EQ(temporary_files(failed.files), std::vector<std::string>{}) << where;
      }

      RunResult again = run_tool(job.program, tmp.dir(), options(job, tmp.dir()));
      EXPECT_EQ(again.status, 0) << where << "\n" << again.out << again.err;
      EXPECT_EQ(again.files, clean.files) << where;
    }
  }
  std::printf("[ sweep    ] %s: %ld points, each failing with ENOSPC and EFBIG; %ld left to a journal\n",
              job.program.c_str(), points, unfinished);
}

}  // namespace

TEST(DiskFull, KvrepairAtEveryWrite) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  sweep({"kvrepair", {}, "y"});
}

TEST(DiskFull, KvcrunchInPlaceAtEveryWrite) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  sweep({"kvcrunch2", {"-p", "-q", "-w"}, "", false, "Packing operation was NOT successful.\n"});
}

TEST(DiskFull, ConvertersAtEveryWrite) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  for (const char* program : {"kvconv1", "kvconv2", "kvconv3"}) sweep({program, {}, "", true});
}
