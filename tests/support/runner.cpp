/*
 * Runs the built programs for end-to-end tests and reports what they did. run_tool forks a child
 * whose standard streams are files in a temporary directory and whose environment holds only a few
 * kept variables plus the options' own. The child sets resource limits, may drop to the
 * unprivileged user, and then execs the tool. The parent waits, then reads back the output, every
 * file of the data directory and the operations log. calls_while_locked holds a run lock on the
 * directory and uses inotify on userinfo.bbs to pace background runs, one node at a time.
 */
#include "runner.h"

#include "data_dir.h"
#include "lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

namespace kvt {

namespace {

// The user and group an unprivileged run runs as.
constexpr uid_t kNobody = 65534;

}  // namespace

bool unprivileged_run_possible(const std::string& program, const std::string& dir) {
  // A run that is not root never switches user, so nothing needs checking.
  if (::geteuid() != 0) return true;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child tries the same drop as run_tool, in the same order: supplementary groups and the
  // group must go before setuid, which takes away the right to change them. Then it tests access
  // as that user.
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
              ::access(tool_path(program).c_str(), X_OK) == 0 && ::access(dir.c_str(), R_OK | W_OK | X_OK) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  // Retries until the child is reaped, so an interrupted wait does not lose its status.
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  // Only a normal exit with 0 counts; a crash or an exit of 1 gives false.
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

void give_to_unprivileged_user(const std::string& dir) {
  // Only root can hand files to another user.
  if (::geteuid() != 0) return;
  // A file left to root shows in the test that needs it; the calls' own
  // results add nothing.
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return;
  // lchown changes a symbolic link itself, not what it points to.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) continue;
}

std::string tool_path(const std::string& name) {
  // Absolute names pass through unchanged; any other name is taken from the bin folder the build
  // compiled in.
  return name.starts_with('/') ? name : std::string(KV_BIN_DIR) + "/" + name;
}

bool fault_hooks_built() {
#ifdef KV_FAULT_HOOKS_BUILT
  return true;
#else
  return false;
#endif
}

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

RunResult run_tool(const std::string& program, const std::string& data_dir, const RunOptions& opts) {
  // The temporary directory and the captured streams in it are removed when run_tool returns,
  // after they have been read into the result.
  TempDir io;
  std::string in_path = io.path + "/stdin", out_path = io.path + "/stdout", err_path = io.path + "/stderr",
              log_path = io.path + "/operations";
  // Standard input comes from a file, so the tool reads the given text and then end of file.
  write_text(in_path, opts.input);

  // The environment starts empty: only these variables are inherited, and only if they are set, so
  // nothing else from the test's own environment reaches the tool.
  std::vector<std::string> env;
  for (const char* keep : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  if (opts.set_korvane) env.push_back("KORVANE=" + (opts.korvane.empty() ? data_dir : opts.korvane));
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  // The fault variables are set only when fault_at is positive; otherwise fault_kill and
  // fault_error have no effect.
  if (opts.fault_at > 0) {
    env.push_back("KV_FAULT_AT=" + std::to_string(opts.fault_at));
    if (opts.fault_kill) env.push_back("KV_FAULT_MODE=kill");
    if (!opts.fault_error.empty()) env.push_back("KV_FAULT_ERROR=" + opts.fault_error);
  }
  if (opts.log_operations) env.push_back("KV_FAULT_LOG=" + log_path);

  // argv[0] is the full path, because execve does not search PATH.
  std::vector<std::string> argv_s{tool_path(program)};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // The pointer arrays are built in the parent, so the child does only system calls between fork
  // and execve. They point into argv_s and env, which must stay alive until then.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // If both cwd and data_dir are empty, the child keeps the current directory.
  std::string cwd = opts.cwd.empty() ? data_dir : opts.cwd;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child's own exit codes tell its failures apart in status: 126 for a stream or chdir
  // failure, 125 for a failed user switch, 127 for a failed execve.
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // With SIGXFSZ ignored, a write past the limit fails with an error the tool can report,
    // instead of the signal ending the process.
    if (opts.file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The soft and hard limits are the same, so the tool cannot raise them.
      rlimit rl{static_cast<rlim_t>(opts.file_size_limit), static_cast<rlim_t>(opts.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (opts.address_space_limit > 0) {
      rlimit rl{static_cast<rlim_t>(opts.address_space_limit), static_cast<rlim_t>(opts.address_space_limit)};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    // The user switch comes last, after the files are open and the limits are set.
    if (opts.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult r;
  // A signalled run keeps status at -1 and records the signal instead.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = text_of(read_file(out_path));
  r.err = text_of(read_file(err_path));
  if (!data_dir.empty()) r.files = read_all_files(data_dir);
  if (opts.log_operations) {
    std::string log = text_of(read_file(log_path));
    size_t start = 0;
    // Splits the log into lines. "a\nb\n" gives "a" and "b", with no empty entry for the final
    // newline, while an empty line in the middle is kept.
    while (start < log.size()) {
      size_t nl = log.find('\n', start);
      if (nl == std::string::npos) nl = log.size();
      r.operations.push_back(log.substr(start, nl - start));
      start = nl + 1;
    }
  }
  return r;
}

RunResult run_tool(const std::string& program, const std::string& data_dir, std::vector<std::string> args,
                   const std::string& input) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.input = input;
  return run_tool(program, data_dir, opts);
}

NodeRuns calls_while_locked(const std::string& dir, const std::string& lock, int nodes,
                            const std::function<void(int)>& write_call, const std::function<RunResult()>& run) {
  NodeRuns out;
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return out;
  kv::DataDir base;
  // The lock is held through a pointer so that it can be let go before the runs are waited for.
  // Runs still waiting for the lock would otherwise never finish.
  auto held = std::make_unique<kv::RunLock>();
  std::string holder;
  int err = 0;
  // Any failure here returns before ready is set, with no node written and no run started.
  if (::inotify_add_watch(watch, (dir + "userinfo.bbs").c_str(), IN_CLOSE_NOWRITE) < 0 || !base.open(dir) ||
      held->acquire(base, lock, kv::LockMode::Exclusive, 0, "kvtest", &holder, &err) != kv::LockResult::Taken) {
    ::close(watch);
    return out;
  }
  out.ready = true;
  std::vector<std::future<RunResult>> runs;
  for (int node = 0; node < nodes; ++node) {
    write_call(node);
    // Each run gets its own thread at once, so it can block on the held lock.
    runs.push_back(std::async(std::launch::async, run));
    // The bound only keeps a faulty build from hanging the test.
    pollfd p{watch, POLLIN, 0};
    // Waits until the run has opened userinfo.bbs and closed it unwritten. Reading the events
    // drains the queue, so the next node's wait sees only new ones. A timeout leaves false for
    // that node.
    bool read = ::poll(&p, 1, 20000) == 1;
    char events[4096];
    if (read) read = ::read(watch, events, sizeof events) > 0;
    out.read_at_once.push_back(read);
  }
  held.reset();
  // Results are collected in node order, each get waiting for its run.
  for (auto& r : runs) out.results.push_back(r.get());
  ::close(watch);
  return out;
}

}  // namespace kvt
