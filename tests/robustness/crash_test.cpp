// A crash or power cut at any instant: each program of the message base is
// killed at every counted operation of one run (the directory syncs among
// them), then the next step is taken as a user would (the same command
// again, then whatever kvcheck's verdict names). Afterwards kvcheck finds
// no error, every live message of a clean run's result is there (subject,
// sender and body bytes), and none is there twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "durability.h"
#include "fixtures.h"
#include "header.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

using Message = std::tuple<std::string, std::string, Bytes>;  // subject, sender, body
using Messages = std::map<Message, int>;                      // how often each is there

// The live messages of a data directory's files.
Messages live_messages(const std::map<std::string, Bytes>& files) {
  Messages out;
  auto head = files.find("msghead.bbs");
  auto body = files.find("msgbody.bbs");
  if (head == files.end() || body == files.end()) return out;
  const Bytes& b = body->second;
  for (const kv::HeaderRecord& h : kvt::headers_in(head->second)) {
    if (kv::header_deleted(h)) continue;
    size_t offset = std::min<size_t>(kv::header_body_offset(h), b.size());
    size_t length = std::min<size_t>(kv::header_body_length(h), b.size() - offset);
    ++out[Message{kv::header_subject(h), kv::header_name(h), b.substr(offset, length)}];
  }
  return out;
}

struct Step {
  std::string program;
  std::vector<std::string> args;
  std::string input;
  bool unthreaded = false;  // reply links cut first, so that there is threading to do
};

// The programs kvcheck's verdict names, with the arguments a user gives them.
std::vector<Step> steps_named_by(const std::string& verdict) {
  std::vector<Step> out;
  size_t run = verdict.find("; run ");
  if (run == std::string::npos) return out;
  std::string names = verdict.substr(run + 6);
  for (const char* p : {"kvrepair", "kvthread2", "kvcrunch2"}) {
    if (names.find(p) == std::string::npos) continue;
    if (std::string(p) == "kvrepair") out.push_back({p, {}, "y"});
    if (std::string(p) == "kvthread2") out.push_back({p, {}, ""});
    if (std::string(p) == "kvcrunch2") out.push_back({p, {"-p", "-q"}, ""});
  }
  return out;
}

std::string verdict_of(const RunResult& check) {
  size_t at = check.out.find("Verdict: ");
  return at == std::string::npos ? check.out : check.out.substr(at);
}

void write_small_base(const std::string& dir, bool unthreaded = false) {
  generate_sample_base(dir, small_sample());
  if (!unthreaded) return;
  Bytes head = read_file(dir + "msghead.bbs");
  for (size_t at = 0; at + kv::kHeaderSize <= head.size(); at += kv::kHeaderSize) {
    kv::put_s16le(head.data(), at + kv::kHdrPrevReply, 0);
    kv::put_s16le(head.data(), at + kv::kHdrNextReply, 0);
  }
  write_file(dir + "msghead.bbs", head);
}

void sweep(const Step& step) {
  SCOPED_TRACE(step.program);
  TempDir probe;
  write_small_base(probe.dir(), step.unthreaded);
  Messages original = live_messages(read_all_files(probe.path));
  RunOptions opts;
  opts.args = step.args;
  opts.input = step.input;
  opts.log_operations = true;
  RunResult clean = run_tool(step.program, probe.dir(), opts);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  Messages wanted = live_messages(clean.files);
  ASSERT_FALSE(wanted.empty());
  long points = static_cast<long>(clean.operations.size());
  ASSERT_GT(points, 3);
  std::printf("[ sweep    ] %s: %ld points\n", step.program.c_str(), points);

  // Every 4th point only under the sanitizers.
  for (long n = 1; n <= points; n += kvt::sweep_stride(4)) {
    std::string where = "killed at " + clean.operations[static_cast<size_t>(n - 1)];
    TempDir tmp;
    write_small_base(tmp.dir(), step.unthreaded);
    RunOptions kill = opts;
    kill.log_operations = false;
    kill.fault_at = n;
    kill.fault_kill = true;
    ASSERT_EQ(run_tool(step.program, tmp.dir(), kill).signal, SIGKILL) << where;

    RunOptions again = kill;
    again.fault_at = 0;
    again.fault_kill = false;
    RunResult rerun = run_tool(step.program, tmp.dir(), again);
    EXPECT_EQ(rerun.status, 0) << where << "\n" << rerun.out << rerun.err;
    RunResult check = run_tool("kvcheck", tmp.dir(), {"-q"});
    for (const Step& next : steps_named_by(verdict_of(check))) run_tool(next.program, tmp.dir(), next.args, next.input);
    check = run_tool("kvcheck", tmp.dir(), {"-q"});
    EXPECT_EQ(check.status, 0) << where << "\n" << check.out;

    Messages got = live_messages(check.files);
    for (const auto& [m, count] : wanted)
      EXPECT_GE(got[m], count) << where << ": lost \"" << std::get<0>(m) << "\" from " << std::get<1>(m);
    for (const auto& [m, count] : got)
      EXPECT_LE(count, original[m]) << where << ": \"" << std::get<0>(m) << "\" is there more than once";
  }
}

}  // namespace

TEST(Crash, KvcrunchBackupFileModeKilledAnywhere) { sweep({"kvcrunch2", {"-p", "-q"}, ""}); }
TEST(Crash, KvrepairKilledAnywhere) { sweep({"kvrepair", {}, "y"}); }
TEST(Crash, KvprunKilledAnywhere) { sweep({"kvprune2", {"-q", "-d30", "-kd1", "-n3", "-kn2", "-kr3"}, ""}); }
TEST(Crash, KvthreadKilledAnywhere) { sweep({"kvthread2", {}, "", true}); }

// A successful run syncs the data directory after its last rename or
// removal, before it ends.
TEST(Crash, EveryRunEndsWithTheDirectorySynced) {
  const Step steps[] = {{"kvcrunch2", {"-p", "-q"}, ""}, {"kvrepair", {}, "y"}, {"kvthread2", {}, ""}};
  for (const Step& step : steps) {
    TempDir tmp;
    write_small_base(tmp.dir());
    write_file(tmp.dir() + "kvthread.bbs", u16s({1, 2}));
    RunOptions opts;
    opts.args = step.args;
    opts.input = step.input;
    opts.log_operations = true;
    RunResult r = run_tool(step.program, tmp.dir(), opts);
    ASSERT_EQ(r.status, 0) << step.program;
    long last_change = -1, last_sync = -1;
    for (size_t k = 0; k < r.operations.size(); ++k) {
      const std::string& op = r.operations[k];
      if (op.find(" rename ") != std::string::npos || op.find(" remove ") != std::string::npos)
        last_change = static_cast<long>(k);
      if (op.find(" dirsync ") != std::string::npos) last_sync = static_cast<long>(k);
    }
    EXPECT_GE(last_change, 0) << step.program;
    EXPECT_GT(last_sync, last_change) << step.program;
  }
}
