// kvnightly: the order of the steps, when kvrepair runs, where the job stops
// and with which status, the lock handed down to every step, the log; then
// the real programs on a damaged base and on a step that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "fixtures.h"
#include "header.h"
#include "msglink.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every file of the data directory and of its attach/ (the lock file
// aside): its bytes and its modification time.
std::map<std::string, FileState> snapshot(const std::string& dir) { return file_states(dir, {"attach/"}); }

// The names of the files that differ between two snapshots (bytes or time),
// or are in only one of them.
std::vector<std::string> changed(const std::map<std::string, FileState>& a, const std::map<std::string, FileState>& b) {
  std::vector<std::string> out;
  for (const auto& [name, file] : a)
    if (!b.count(name) || b.at(name) != file) out.push_back(name);
  for (const auto& [name, file] : b)
    if (!a.count(name)) out.push_back(name);
  return out;
}

// The step lines of a log, times left out; the previews, the first line and
// the end line (which says whether it was a dry run) aside.
std::vector<std::string> step_lines(const std::string& log) {
  static const std::regex time(R"(status (\S+) +[0-9.]+ s)");
  std::vector<std::string> lines = lines_of(log), out;
  for (size_t i = 1; i + 1 < lines.size(); ++i)
    if (!lines[i].starts_with("  > ")) out.push_back(std::regex_replace(lines[i], time, "status $1"));
  return out;
}

// The text after PREFIX on each line that has it.
std::vector<std::string> after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(text))
    if (size_t at = l.find(prefix); at != std::string::npos) out.push_back(l.substr(at + prefix.size()));
  return out;
}

// A bin folder with kvnightly and stand-ins for the five programs it runs.
// Each stand-in records its name, arguments, standard input and whether the
// lock is held (by another open of the lock file, and through descriptor 9),
// then ends with the status of STUB_<name>_<n> (its n-th call) or STUB_<name>;
// a value "S|TEXT" also prints "Verdict: TEXT", and "S|TEXT|PROGRAMS" then
// "Mend: PROGRAMS" (what kvcheck -m adds). A file STUB_<name>_OUT is printed
// first; with STUB_<name>_HANG the stub makes the file that value names and
// sleeps until it is killed. A run with --dry-run prints the steps that have
// run for real on its data directory so far (kvcheck aside), which every
// other run adds itself to (the file "trace" there).
struct StubBin {
  TempDir bin, data;
  std::string record;
  StubBin() {
    record = bin.path + "/record";
    std::string copy = bin.path + "/kvnightly";
    write_file(copy, read_file(tool_path("kvnightly")));
    ::chmod(copy.c_str(), 0755);
    const char* stub =
        "#!/bin/sh\n"
        "name=${0##*/}\n"
        "if flock -n \"${KORVANE%/}/kvbase.lck\" true; then held=no; else held=yes; fi\n"
        "if [ \"${KV_LOCK_FD:-}\" = 9 ] && flock -n 9; then fd=yes; else fd=no; fi\n"
        "input=$(cat)\n"
        "case \" $* \" in *' --dry-run '*) echo \"$name preview: trace=$(cat \"${KORVANE%/}/trace\" 2>/dev/null)\" ;;\n"
        "  *) [ $name = kvcheck ] || printf '%s ' $name >>\"${KORVANE%/}/trace\" ;;\n"
        "esac\n"
        "echo \"$name $* | input=$input lock=$held fd=$fd\" >>\"$STUB_RECORD\"\n"
        "n=$(grep -c \"^$name \" \"$STUB_RECORD\")\n"
        "eval \"stub=\\${STUB_${name}_$n:-\\${STUB_${name}:-0}}\"\n"
        "case $stub in *'|'*) rest=${stub#*|}; echo \"Verdict: ${rest%%|*}\"\n"
        "  case $rest in *'|'*) echo \"Mend: ${rest#*|}\" ;; esac ;; esac\n"
        "[ ! -f \"$STUB_RECORD.$name\" ] || cat \"$STUB_RECORD.$name\"\n"
        "echo \"$name output line\"\n"
        "eval \"hang=\\${STUB_${name}_HANG:-}\"\n"
        "if [ -n \"$hang\" ]; then : >\"$hang\"; exec sleep 600; fi\n"
        "exit \"${stub%%|*}\"\n";
    for (const char* p : {"kvcheck", "kvprune2", "kvrepair", "kvthread2", "kvcrunch2"}) {
      std::string path = bin.path + "/" + p;
      write_text(path, stub);
      ::chmod(path.c_str(), 0755);
    }
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["STUB_RECORD"] = record;
    return run_tool(bin.path + "/kvnightly", data.dir(), o);
  }
  std::vector<std::string> calls() { return lines_of(text_of(read_file(record))); }
};

const std::string kSound = "0|0 errors, 1 notice: the message base is sound.|none";

}  // namespace

TEST(Nightly, StepsRunInOrderUnderTheLockAndStopAtTheFirstFailure) {
  const std::string full = "kvcheck -q -m,kvprune2 -q -d60 -kd1,kvthread2,kvcrunch2 -q -p,kvcheck";
  const std::string repaired = "kvcheck -q -m,kvrepair -q,kvprune2 -q -d60 -kd1,kvthread2,kvcrunch2 -q -p,kvcheck";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int status;
    std::string calls;        // the programs run, with their arguments
    bool unfinished = false;  // a pack in place was left unfinished
  } cases[] = {
      {"a sound base", {{"STUB_kvcheck", kSound}}, 0, full},
      {"errors kvrepair mends: the repair comes before the clean",
       {{"STUB_kvcheck_1", "1|2 errors, 0 notices; run kvrepair, then kvthread2.|kvrepair kvthread2"},
        {"STUB_kvcheck_2", kSound}},
       0,
       repaired},
      {"errors only kvthread2 mends",
       {{"STUB_kvcheck_1", "1|1 error, 0 notices; run kvthread2.|kvthread2"}, {"STUB_kvcheck_2", kSound}},
       0,
       full},
      // The mend line decides, whatever the verdict's words.
      {"a verdict worded otherwise, kvrepair named",
       {{"STUB_kvcheck_1", "1|1 error; mend it with the header repair.|kvrepair"}, {"STUB_kvcheck_2", kSound}},
       0,
       repaired},
      {"a verdict that names kvrepair in passing",
       {{"STUB_kvcheck_1", "1|1 error; kvrepair cannot mend it, run kvthread2.|kvthread2"},
        {"STUB_kvcheck_2", kSound}},
       0,
       full},
      {"kvcheck gives no mend line", {{"STUB_kvcheck", "1|1 error, 0 notices; run kvrepair."}}, 1, "kvcheck -q -m"},
      {"kvcheck cannot check", {{"STUB_kvcheck", "2|the check could not be made."}}, 1, "kvcheck -q -m"},
      {"files to convert first",
       {{"STUB_kvcheck", "1|1 error, 0 notices; run kvconv3.|kvconv3"}},
       1,
       "kvcheck -q -m"},
      {"the clean fails",
       {{"STUB_kvcheck", kSound}, {"STUB_kvprune2", "1"}},
       1,
       "kvcheck -q -m,kvprune2 -q -d60 -kd1"},
      {"kvrepair not confirmed",
       {{"STUB_kvcheck", "1|1 error, 0 notices; run kvrepair.|kvrepair"}, {"STUB_kvrepair", "3"}},
       3,
       "kvcheck -q -m,kvrepair -q"},
      {"kvthread2 fails",
       {{"STUB_kvcheck", kSound}, {"STUB_kvthread2", "1"}},
       1,
       "kvcheck -q -m,kvprune2 -q -d60 -kd1,kvthread2"},
      {"the pack is short of space",
       {{"STUB_kvcheck", kSound}, {"STUB_kvcrunch2", "3"}},
       3,
       "kvcheck -q -m,kvprune2 -q -d60 -kd1,kvthread2,kvcrunch2 -q -p"},
      {"errors left at the end",
       {{"STUB_kvcheck_1", kSound}, {"STUB_kvcheck_2", "1|1 error, 0 notices; run kvcrunch2.|kvcrunch2"}},
       1,
       full},
      {"a pack in place left unfinished",
       {{"STUB_kvcheck_1", "1|1 error, 0 notices; run kvcrunch2.|kvcrunch2"}, {"STUB_kvcheck", kSound}},
       0,
       "kvcheck -q -m,kvcrunch2 -q -p,kvcheck -q -m,kvprune2 -q -d60 -kd1,kvthread2,kvcrunch2 -q -p,kvcheck",
       true},
      {"an unfinished pack that cannot be finished",
       {{"STUB_kvcheck", "1|1 error, 0 notices; run kvcrunch2.|kvcrunch2"}, {"STUB_kvcrunch2", "1"}},
       1,
       "kvcheck -q -m,kvcrunch2 -q -p",
       true},
  };
  for (const auto& c : cases) {
    StubBin s;
    if (c.unfinished) write_text(s.data.dir() + "kvinplace.jnl", "");
    RunResult r = s.run({"--", "-q", "-d60", "-kd1"}, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    std::string ran;
    for (const std::string& call : s.calls()) {
      std::string prog = call.substr(0, call.find(" | "));
      ran += (ran.empty() ? "" : ",") + (prog.back() == ' ' ? prog.substr(0, prog.size() - 1) : prog);
      // Every step runs under the job's lock, handed down on descriptor 9,
      // and only kvrepair gets an answer on its input.
      EXPECT_TRUE(has(call, "lock=yes fd=yes")) << c.what << ": " << call;
      EXPECT_TRUE(has(call, prog.starts_with("kvrepair") ? "input=y " : "input= ")) << c.what << ": " << call;
    }
    EXPECT_EQ(ran, c.calls) << c.what;
    // One log line per step run, then the end line with the status.
    std::vector<std::string> log = lines_of(r.out);
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_TRUE(has(log.back(), "(status " + std::to_string(c.status) + ")")) << c.what << ": " << log.back();
    EXPECT_TRUE(has(r.out, "before: ")) << c.what;
    if (c.status == 0) {
      EXPECT_TRUE(has(r.out, "after: 0 errors, 1 notice: the message base is sound.")) << r.out;
      EXPECT_TRUE(r.err.empty()) << r.err;
    } else {
      // The failing step's output follows its line.
      EXPECT_TRUE(has(r.out, "  | ")) << c.what << "\n" << r.out;
    }
  }
}

TEST(Nightly, LogLinesAndQuietRuns) {
  StubBin s;
  std::map<std::string, std::string> env = {{"STUB_kvcheck", kSound}};

  // Without clean options the clean is skipped; the log names each step, its
  // status and time.
  RunResult r = s.run({}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> log = lines_of(r.out);
  ASSERT_EQ(log.size(), 8u) << r.out;
  EXPECT_TRUE(log[0].starts_with("kvnightly 1.3.0: ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("check   kvcheck -q -m")) << log[1];
  EXPECT_TRUE(has(log[1], "status 0")) << log[1];
  EXPECT_TRUE(has(log[1], " s  before: 0 errors, 1 notice")) << log[1];
  EXPECT_TRUE(log[2].starts_with("repair  kvrepair                 skipped")) << log[2];
  EXPECT_TRUE(log[3].starts_with("clean   kvprune2                 skipped")) << log[3];
  EXPECT_TRUE(log[4].starts_with("thread  kvthread2")) << log[4];
  EXPECT_TRUE(log[5].starts_with("pack    kvcrunch2 -q -p")) << log[5];
  EXPECT_TRUE(has(log[6], "after: ")) << log[6];
  EXPECT_EQ(log[7], "kvnightly: done, the message base is sound (status 0)");

  // -q: nothing on success; the log on failure. -l: appended to the file,
  // a failure also on standard error. kvnightly's -q before the clean
  // options is its own; the clean's options are passed as they are.
  r = s.run({"-q", "-d30", "-kd1", "-q"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.calls()[5], "kvprune2 -d30 -kd1 -q | input= lock=yes fd=yes");
  env["STUB_kvthread2"] = "1";
  r = s.run({"-q"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "thread  kvthread2")) << r.out;
  EXPECT_TRUE(has(r.out, "  | kvthread2 output line")) << r.out;

  std::string logfile = s.data.path + "/nightly.log";
  r = s.run({"-l", logfile, "-q", "--dir", s.data.path}, env);
  EXPECT_EQ(r.status, 1);
  env.erase("STUB_kvthread2");
  r = s.run({"-l", logfile, "-q", "--dir", s.data.path}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  std::string text = text_of(read_file(logfile));
  EXPECT_TRUE(has(text, "stopped: thread failed (status 1)")) << text;
  EXPECT_TRUE(has(text, "done, the message base is sound (status 0)")) << text;
  EXPECT_EQ(lines_of(text).size(), 6u + 1u + 8u) << text;  // the failed run with one output line, then a full one
}

// The clean's line gives the messages killed per area and the pack's what
// it removed, as the programs' own output says them.
TEST(Nightly, LogLinesSayWhatTheCleanAndThePackDid) {
  StubBin s;
  write_text(s.record + ".kvprune2",
             "Killing messages older than 60 days in message area 1\n"
             "\r  * Killed 12 messages in area 1.....\n"
             "\r  * Killed 0 messages in area 4.....\n"
             "\r  * Killed 1 message in area 1.....\n");
  write_text(s.record + ".kvcrunch2",
             "\r   Message base should contain 68525 bytes.\n"
             "   Message base contains 37353 bytes in 163 valid messages.\n"
             "   Message base contains 31172 bytes in 137 deleted messages.\n"
             "Packing operation was successful.\n");
  RunResult r = s.run({"--", "-q", "-d60", "-kd1", "-kd4"}, {{"STUB_kvcheck", kSound}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, " s  killed 13 messages: area 1 13, area 4 0\n")) << r.out;
  EXPECT_TRUE(has(r.out, " s  removed 137 messages, 31172 bytes of bodies reclaimed\n")) << r.out;

  write_text(s.record + ".kvcrunch2", "   Message base does not need packing.  Exiting.\n");
  r = s.run({"--", "-q", "-d60", "-kd1"}, {{"STUB_kvcheck", kSound}});
  EXPECT_TRUE(has(r.out, " s  nothing to pack\n")) << r.out;
  // A pack that failed claims nothing.
  write_text(s.record + ".kvcrunch2",
             "   Message base contains 31172 bytes in 137 deleted messages.\n"
             "Packing operation was NOT successful.\n");
  r = s.run({"--", "-q", "-d60", "-kd1"}, {{"STUB_kvcheck", kSound}, {"STUB_kvcrunch2", "3"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(has(r.out, "removed")) << r.out;
}

// A dry run: each step's preview, then the step run on a copy of the data
// directory, so that the next preview sees it; the data directory keeps
// every byte and time, the scratch directory under TMPDIR goes, the job ends
// with the status the real one would.
TEST(Nightly, ADryRunPreviewsEveryStepOnACopy) {
  const std::string repair_first = "1|1 error, 0 notices; run kvrepair.|kvrepair";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int status;
    std::string calls;  // the programs run, with their arguments, the scratch directory as S
    std::string end;
    bool cut_short = false;  // a clean cut short left kvprune2.jnl
  } cases[] = {
      {"every step",
       {{"STUB_kvcheck_1", repair_first}, {"STUB_kvcheck_2", kSound}},
       0,
       "kvcheck -q -m,kvrepair -q --dry-run,kvrepair -q,kvprune2 -d60 -kd1 --dry-run,kvprune2 -d60 -kd1,"
       "kvthread2 --dry-run,kvthread2,kvcrunch2 -q -p --archive arc --dry-run,kvcrunch2 -q -p --archive S/archive,"
       "kvcheck",
       "kvnightly: dry run: done, the message base would be sound (status 0)"},
      {"a preview that foresees a failure ends the job there",
       {{"STUB_kvcheck", kSound}, {"STUB_kvthread2_1", "3"}},
       3,
       "kvcheck -q -m,kvprune2 -d60 -kd1 --dry-run,kvprune2 -d60 -kd1,kvthread2 --dry-run",
       "kvnightly: dry run: stopped: thread failed (status 3)"},
      {"a step that fails on the copy after all",
       {{"STUB_kvcheck", kSound}, {"STUB_kvcrunch2_2", "3"}},
       3,
       "kvcheck -q -m,kvprune2 -d60 -kd1 --dry-run,kvprune2 -d60 -kd1,kvthread2 --dry-run,kvthread2,"
       "kvcrunch2 -q -p --archive arc --dry-run,kvcrunch2 -q -p --archive S/archive",
       "kvnightly: dry run: stopped: pack failed on the copy of the base (status 3)"},
      {"errors left at the end",
       {{"STUB_kvcheck_1", kSound}, {"STUB_kvcheck_2", "1|1 error, 0 notices; run kvthread2.|kvthread2"}},
       1,
       "kvcheck -q -m,kvprune2 -d60 -kd1 --dry-run,kvprune2 -d60 -kd1,kvthread2 --dry-run,kvthread2,"
       "kvcrunch2 -q -p --archive arc --dry-run,kvcrunch2 -q -p --archive S/archive,kvcheck",
       "kvnightly: dry run: stopped: check failed (status 1)"},
      // The job's first step would finish it, by renames a copy cannot
      // show: the dry run, like each program's, does not look past it.
      {"a clean cut short", {{"STUB_kvcheck", kSound}}, 1, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StubBin s;
    TempDir tmp;
    write_text(s.data.dir() + "msghead.bbs", "headers");
    if (c.cut_short) write_text(s.data.dir() + "kvprune2.jnl", "journal");
    struct stat st_before;
    ASSERT_EQ(::stat((s.data.dir() + "msghead.bbs").c_str(), &st_before), 0);
    auto env = c.env;
    env["TMPDIR"] = tmp.path;
    // --dry-run and --archive are kvnightly's wherever they stand.
    RunResult r = s.run({"-d60", "--dry-run", "-kd1", "--archive", "arc"}, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string ran, scratch;
    for (const std::string& call : s.calls()) {
      std::string prog = call.substr(0, call.find(" | "));
      if (prog.back() == ' ') prog.pop_back();
      size_t at = prog.find("--archive /");
      if (at != std::string::npos) {
        size_t from = at + std::string("--archive ").size(), to = prog.rfind("/archive");
        scratch = prog.substr(from, to - from);
        prog.replace(from, to - from, "S");
      }
      ran += (ran.empty() ? "" : ",") + prog;
    }
    EXPECT_EQ(ran, c.calls);
    if (!scratch.empty()) {
      EXPECT_TRUE(scratch.starts_with(tmp.path + "/kvnightly.")) << scratch;
    }
    // The data directory as it was (the lock file aside); nothing left in TMPDIR.
    auto files = read_all_files(s.data.path);
    EXPECT_EQ(files.size(), c.cut_short ? 2u : 1u);
    EXPECT_EQ(text_of(files["msghead.bbs"]), "headers");
    struct stat st_after;
    ASSERT_EQ(::stat((s.data.dir() + "msghead.bbs").c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    EXPECT_FALSE(std::filesystem::exists(s.data.dir() + "kvnightly.tmp"));

    if (c.cut_short) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "kvnightly: an interrupted clean of the message base is recorded in kvprune2.jnl; a dry run does not "
                "finish it\n  run kvnightly without --dry-run to finish it first; nothing was changed\n");
      continue;
    }
    std::vector<std::string> log = lines_of(r.out);
    ASSERT_GE(log.size(), 2u) << r.out;
    EXPECT_TRUE(has(log.front(), "; a dry run, on a copy: nothing is changed")) << log.front();
    EXPECT_EQ(log.back(), c.end) << r.out;
    if (c.status == 0) {
      // Each preview after its step's line, seeing the steps before it.
      EXPECT_TRUE(has(r.out, "\n  > kvrepair preview: trace=\n")) << r.out;
      EXPECT_TRUE(has(r.out, "\n  > kvthread2 preview: trace=kvrepair kvprune2 \n")) << r.out;
      size_t pack = r.out.find("\npack    kvcrunch2 -q -p --archive arc ");
      ASSERT_NE(pack, std::string::npos) << r.out;
      EXPECT_TRUE(has(r.out.substr(pack), "\n  > kvcrunch2 preview: trace=kvrepair kvprune2 kvthread2 \n")) << r.out;
    }
  }
}

// A job stopped by SIGTERM (systemd's time-out) mid-pack: every step that
// started has its line in the log, written as it ended; the running program
// is stopped too, and the work directory goes.
TEST(Nightly, AJobStoppedBySigtermLeavesALineForEveryStep) {
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "a dry run" : "the job");
    StubBin s;
    TempDir tmp;
    std::string logfile = s.data.path + "/nightly.log";
    std::string started = s.bin.path + "/pack-started";
    std::string driver = s.bin.path + "/driver";
    // Starts kvnightly, waits (at most a minute) until the pack runs, then
    // stops kvnightly alone, as a time-out does.
    write_text(driver,
               "#!/bin/sh\n"
               "\"$1\" $4 -l \"$2\" -- -d60 -kd1 &\n"
               "pid=$!\n"
               "n=0\n"
               "while [ ! -e \"$3\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done\n"
               "kill -TERM $pid\n"
               "wait $pid\n"
               "echo \"status $?\"\n");
    ::chmod(driver.c_str(), 0755);
    RunOptions o;
    o.args = {s.bin.path + "/kvnightly", logfile, started, dry ? "--dry-run" : ""};
    o.env = {{"STUB_RECORD", s.record},
             {"STUB_kvcheck", kSound},
             {"STUB_kvcrunch2_HANG", started},
             {"TMPDIR", tmp.path}};
    RunResult r = run_tool(driver, s.data.dir(), o);
    EXPECT_EQ(r.out, "status 143\n") << r.err;
    std::vector<std::string> log;
    for (const std::string& l : lines_of(text_of(read_file(logfile))))
      if (!l.starts_with("  > ")) log.push_back(l);  // a dry run's previews
    ASSERT_EQ(log.size(), 7u) << text_of(read_file(logfile));
    EXPECT_TRUE(log[1].starts_with("check   kvcheck -q -m")) << log[1];
    EXPECT_TRUE(log[3].starts_with("clean   kvprune2 -d60 -kd1")) << log[3];
    EXPECT_TRUE(log[4].starts_with("thread  kvthread2")) << log[4];
    EXPECT_TRUE(log[5].starts_with("pack    kvcrunch2 -q -p")) << log[5];
    EXPECT_TRUE(has(log[5], "stopped by SIGTERM")) << log[5];
    EXPECT_EQ(log[6], std::string("kvnightly: ") + (dry ? "dry run: " : "") + "stopped: SIGTERM during pack (status 143)");
    // The pack's program was stopped with the job; nothing is left behind.
    EXPECT_FALSE(std::filesystem::exists(s.data.dir() + "kvnightly.tmp"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    EXPECT_TRUE(has(r.err, "stopped: SIGTERM during pack")) << r.err;
  }
}

// A killed job's work directory is in the data directory under a fixed
// name; the next job removes it before it makes its own.
TEST(Nightly, TheNextJobRemovesTheWorkDirectoryOfAKilledOne) {
  StubBin s;
  std::string left = s.data.dir() + "kvnightly.tmp";
  ASSERT_TRUE(std::filesystem::create_directories(left + "/deeper"));
  write_text(left + "/out", "left by a killed job");
  RunResult r = s.run({"-q"}, {{"STUB_kvcheck", kSound}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(Nightly, CommandLineAndLock) {
  StubBin s;
  RunResult r = s.run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: kvnightly")) << r.out;
  r = s.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kvnightly (Korvane BBS maintenance suite) 1.3.0\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"--dir"},
                                        {"-q", "-l"},
                                        {"--bogus"},
                                        {"--archive"},
                                        {"--archive="},
                                        {"--dry-run", "-d30", "-kd1", "--archive"},
                                        {"--dir", "/nonexistent/x"}}) {
    r = s.run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_TRUE(has(r.err, "kvnightly: ")) << r.err;
  }
  EXPECT_TRUE(has(r.err, "  /nonexistent/x: not a directory")) << r.err;
  // A log that cannot be written is found before anything runs.
  for (const std::string& logfile : {std::string("/nonexistent/nightly.log"), s.data.path}) {
    r = s.run({"-l", logfile, "-d30"}, {{"STUB_kvcheck", kSound}});
    EXPECT_EQ(r.status, 2) << logfile;
    EXPECT_TRUE(has(r.err, "kvnightly: cannot write the log\n  " + logfile + ": ")) << r.err;
  }
  EXPECT_TRUE(has(r.err, ": Is a directory\n")) << r.err;
  // KORVANE naming a missing directory says so.
  RunOptions missing;
  missing.args = {"-q"};
  missing.korvane = "/nonexistent/data";
  missing.env = {{"STUB_RECORD", s.record}};
  r = run_tool(s.bin.path + "/kvnightly", s.data.dir(), missing);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "  /nonexistent/data: not a directory (named by KORVANE)")) << r.err;
  EXPECT_TRUE(s.calls().empty());

  // A lock file that cannot be made: kvnightly's own message with the
  // system's reason (no shell error), under the /bin/sh it runs with.
  {
    StubBin d;
    ASSERT_TRUE(std::filesystem::create_directory(d.data.dir() + "kvbase.lck"));
    r = d.run({"-q"}, {{"STUB_kvcheck", kSound}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvnightly: cannot open the lock file\n  " + d.data.dir() + "kvbase.lck: Is a directory\n");
    EXPECT_TRUE(d.calls().empty());
  }

  // Another run holds the lock: nothing runs.
  int fd = ::open((s.data.path + "/kvbase.lck").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  r = s.run({"-d30", "-kd1"}, {{"STUB_kvcheck", kSound}});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(has(r.err, "another maintenance run holds the lock")) << r.err;
  EXPECT_TRUE(s.calls().empty());
  ::close(fd);
  EXPECT_EQ(s.run({"-q"}, {{"STUB_kvcheck", kSound}}).status, 0);
}

TEST(Nightly, RealProgramsMendADamagedBase) {
  TempDir tmp;
  SampleOptions o;
  o.messages = 300;
  o.areas = 6;
  generate_sample_base(tmp.dir(), o);
  // Damage: a wrong message total (kvrepair mends it), a misnumbered message
  // (kvrepair) and a reply link into nowhere (kvthread2).
  Bytes data = read_file(tmp.dir() + "msgdata.bbs");
  data[0] = 7;
  data[1] = 0;
  write_file(tmp.dir() + "msgdata.bbs", data);
  Bytes head = read_file(tmp.dir() + "msghead.bbs");
  for (size_t n : {10u, 20u}) {
    kv::HeaderRecord h;
    std::copy(head.begin() + static_cast<long>(n * kv::kHeaderSize),
              head.begin() + static_cast<long>((n + 1) * kv::kHeaderSize), h.begin());
    if (n == 10) kv::set_header_local_number(h, 999);
    if (n == 20) kv::set_header_next_reply(h, 5000);
    std::copy(h.begin(), h.end(), head.begin() + static_cast<long>(n * kv::kHeaderSize));
  }
  write_file(tmp.dir() + "msghead.bbs", head);
  ASSERT_EQ(run_tool("kvcheck", tmp.dir(), {"-q"}).status, 1);

  RunResult r = run_tool("kvnightly", tmp.dir(), {"-q", "-d30", "-kd1", "-kd2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  RunResult check = run_tool("kvcheck", tmp.dir());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_FALSE(has(check.out, "error ")) << check.out;

  // The log of a run on the mended base: kvrepair is skipped now.
  r = run_tool("kvnightly", tmp.dir(), {"-d30", "-kd1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "repair  kvrepair                 skipped")) << r.out;
}

// Link records that name another area than their headers: kvcheck names
// kvrepair, which runs before the clean, so that area 3's keep-newest rule
// kills no message of area 2.
TEST(Nightly, RealProgramsRepairBeforeTheClean) {
  TempDir tmp;
  SampleOptions o;
  o.messages = 200;
  o.areas = 4;
  o.deleted_percent = 0;
  generate_sample_base(tmp.dir(), o);
  auto live_in = [&](int16_t area) {
    Bytes head = read_file(tmp.dir() + "msghead.bbs");
    long n = 0;
    for (size_t at = 0; at + kv::kHeaderSize <= head.size(); at += kv::kHeaderSize)
      if (kv::header_area(head.data() + at) == area && !kv::header_deleted(head.data() + at)) ++n;
    return n;
  };
  long area2 = live_in(2);
  ASSERT_GT(area2, 3);
  Bytes head = read_file(tmp.dir() + "msghead.bbs");
  Bytes link = read_file(tmp.dir() + "msglink.bbs");
  int moved = 0;
  for (size_t i = 0; moved < 3 && (i + 1) * kv::kHeaderSize <= head.size(); ++i)
    if (kv::header_area(head.data() + i * kv::kHeaderSize) == 2) {
      kv::put_s16le(link.data() + i * kv::kLinkSize, kv::kLnkAreaNumber, 3);
      ++moved;
    }
  write_file(tmp.dir() + "msglink.bbs", link);

  RunResult r = run_tool("kvnightly", tmp.dir(), {"--", "-q", "-n5", "-kn3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(r.out.find("repair  kvrepair "), r.out.find("clean   kvprune2 ")) << r.out;
  EXPECT_EQ(live_in(2), area2) << r.out;
  EXPECT_EQ(live_in(3), 5) << r.out;
}

TEST(Nightly, RealProgramsStopAtAFailingClean) {
  TempDir tmp;
  SampleOptions o;
  o.messages = 100;
  generate_sample_base(tmp.dir(), o);
  ::unlink((tmp.dir() + "config.bbs").c_str());
  auto before = read_all_files(tmp.path);
  RunResult r = run_tool("kvnightly", tmp.dir(), {"-q", "-d30", "-kd1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "  | Error: Unable to find/open config.bbs")) << r.out;
  EXPECT_TRUE(has(r.out, "stopped: clean failed (status 1)")) << r.out;
  // Nothing after the clean ran: the deleted messages are still there.
  auto after = read_all_files(tmp.path);
  after.erase("kvbase.lck");
  EXPECT_EQ(after, before);
}

// A pack in place killed half way: the job finishes it first, then does
// its work, and the base comes out sound.
TEST(Nightly, RealProgramsFinishAPackInPlaceFirst) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  TempDir tmp;
  SampleOptions o;
  o.messages = 200;
  o.deleted_percent = 20;
  generate_sample_base(tmp.dir(), o);
  // Killed at the first write after its journal is in place.
  RunOptions probe;
  probe.args = {"-q", "-p", "-w"};
  probe.log_operations = true;
  TempDir copy;
  generate_sample_base(copy.dir(), o);
  RunResult clean = run_tool("kvcrunch2", copy.dir(), probe);
  ASSERT_EQ(clean.status, 0) << clean.out;
  long at = 0;
  for (size_t k = 0; k < clean.operations.size() && at == 0; ++k)
    if (has(clean.operations[k], "rename") && has(clean.operations[k], "kvinplace.jnl")) at = static_cast<long>(k) + 3;
  ASSERT_GT(at, 0);
  RunOptions kill = probe;
  kill.log_operations = false;
  kill.fault_at = at;
  kill.fault_kill = true;
  ASSERT_NE(run_tool("kvcrunch2", tmp.dir(), kill).status, 0);
  ASSERT_TRUE(std::filesystem::exists(tmp.dir() + "kvinplace.jnl"));

  // A dry run finishes it on its copy only, and foretells the job.
  auto before = snapshot(tmp.dir());
  RunResult dry = run_tool("kvnightly", tmp.dir(), {"--dry-run", "-d3000"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_TRUE(has(dry.out, "\n  > no preview: the step first finishes the change recorded in kvinplace.jnl")) << dry.out;
  EXPECT_EQ(changed(before, snapshot(tmp.dir())), std::vector<std::string>{});

  RunResult r = run_tool("kvnightly", tmp.dir(), {"-d3000"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "resume  kvcrunch2 -q -p")) << r.out;
  EXPECT_EQ(step_lines(dry.out), step_lines(r.out));
  EXPECT_FALSE(std::filesystem::exists(tmp.dir() + "kvinplace.jnl"));
  EXPECT_EQ(run_tool("kvcheck", tmp.dir(), {"-q"}).status, 0);
}

// A dry run of the real programs on a few bases: the data directory and the
// directory of attached files keep every byte and time (however config.bbs
// names the latter), and the real job then does what the dry run showed:
// the same steps with the same results, the messages the previews would
// kill, the attached files they would delete.
TEST(Nightly, RealProgramsDryRunForetellsTheJob) {
  auto sample = [](unsigned seed, int messages, int attach_percent, int deleted_percent) {
    SampleOptions o;
    o.seed = seed;
    o.messages = messages;
    o.attach_percent = attach_percent;
    o.deleted_percent = deleted_percent;
    return o;
  };
  struct Case {
    const char* what;
    SampleOptions base;
    std::vector<std::string> args;
    bool drive = false;   // attach_path C:\ATTACH\ through KORVANE_DRIVES, run from elsewhere
    bool damage = false;  // a wrong message total: kvrepair runs first
    bool attached = false;  // attached files go
  } cases[] = {
      {"a sample base", sample(1992, 300, 10, 4), {"--", "-q", "-d60", "-kd1", "-n5", "-kn2", "-ka4"}, false, false, true},
      {"attached files on a mapped drive", sample(7, 200, 20, 4), {"--", "-q", "-ka3", "-kr2"}, true, false, true},
      {"nothing to do", sample(11, 80, 5, 0), {}},
      {"a base that needs kvrepair", sample(33, 200, 10, 4), {"-d30", "-kd2"}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t, tmp, elsewhere;
    generate_sample_base(t.dir(), c.base);
    RunOptions o;
    o.env["TMPDIR"] = tmp.path;
    if (c.drive) {
      write_file(t.dir() + "config.bbs", to_bytes(make_config("The Sample Board", "screens", "C:\\ATTACH\\", "")));
      o.env["KORVANE_DRIVES"] = "C=" + t.path;
      o.cwd = elsewhere.path;
    }
    if (c.damage) {
      Bytes data = read_file(t.dir() + "msgdata.bbs");
      data[0] = 7;
      data[1] = 0;
      write_file(t.dir() + "msgdata.bbs", data);
    }
    auto before = snapshot(t.dir());

    o.args = {"--dry-run"};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    RunResult dry = run_tool("kvnightly", t.dir(), o);
    EXPECT_EQ(changed(before, snapshot(t.dir())), std::vector<std::string>{}) << dry.out << dry.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    EXPECT_TRUE(has(dry.out, c.damage ? "\nrepair  kvrepair -q " : "\nrepair  kvrepair                 skipped"))
        << dry.out;

    o.args = c.args;
    RunResult real = run_tool("kvnightly", t.dir(), o);
    EXPECT_EQ(real.status, 0) << real.out << real.err;
    EXPECT_EQ(dry.status, real.status) << dry.out << dry.err;
    EXPECT_EQ(step_lines(dry.out), step_lines(real.out)) << dry.out << real.out;

    // The messages the clean's preview would kill: as many as the real
    // clean's line says it killed.
    std::vector<std::string> clean = after(real.out, "clean   kvprune2");
    ASSERT_EQ(clean.size(), 1u) << real.out;
    size_t kills = after(dry.out, "  >   Kill message ").size();
    if (c.args.empty())
      EXPECT_EQ(kills, 0u);
    else
      EXPECT_TRUE(has(clean[0], "killed " + std::to_string(kills) + " message")) << clean[0] << "\n" << dry.out;
    // The messages the pack's preview would remove: as many as the real
    // pack's line says it removed.
    std::vector<std::string> pack = after(real.out, "pack    kvcrunch2 -q -p"), removing = after(dry.out, "  >   Remove ");
    ASSERT_EQ(pack.size(), 1u) << real.out;
    if (removing.empty())
      EXPECT_TRUE(has(pack[0], "nothing to pack")) << pack[0] << "\n" << dry.out;
    else
      EXPECT_TRUE(has(pack[0], "removed " + removing[0].substr(0, removing[0].find(':')))) << pack[0] << "\n" << dry.out;
    // The attached files its preview would delete are those the job deleted.
    std::set<std::string> foretold, deleted;
    for (const std::string& f : after(dry.out, "  >   Delete attached file ")) foretold.insert(f);
    auto now = snapshot(t.dir());
    for (const auto& [name, file] : before)
      if (name.starts_with("attach/") && !now.count(name)) deleted.insert(name.substr(7));
    EXPECT_EQ(foretold, deleted);
    EXPECT_EQ(deleted.empty(), !c.attached) << dry.out;
  }
}

// --archive DIR goes to the pack: what it removes is in the archive; an
// archive that cannot be written packs nothing and the job ends with the
// pack's status 3, its error in the log.
TEST(Nightly, RealProgramsHandTheArchiveToThePack) {
  auto deleted_headers = [](const std::string& dir) {
    Bytes head = read_file(dir + "msghead.bbs");
    long n = 0;
    for (size_t at = 0; at + kv::kHeaderSize <= head.size(); at += kv::kHeaderSize)
      if (kv::header_deleted(head.data() + at)) ++n;
    return n;
  };
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "an archive directory" : "a missing archive directory");
    TempDir t, archive;
    SampleOptions o;
    o.messages = 200;
    o.deleted_percent = 10;
    generate_sample_base(t.dir(), o);
    std::string to = writable ? archive.path : archive.path + "/missing";
    RunResult r = run_tool("kvnightly", t.dir(), {"--archive", to, "--", "-q", "-d30", "-kd1"});
    EXPECT_TRUE(has(r.out, "pack    kvcrunch2 -q -p --archive " + to + " ")) << r.out;
    if (writable) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(deleted_headers(t.dir()), 0);
      EXPECT_FALSE(std::filesystem::is_empty(archive.path));
    } else {
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "  | ") && has(r.out, "stopped: pack failed (status 3)")) << r.out;
      EXPECT_GT(deleted_headers(t.dir()), 0);
      EXPECT_TRUE(std::filesystem::is_empty(archive.path));
    }
  }
}
