// The end-to-end runner: runs a built program on a data directory with a
// given environment and standard input, and returns what it did.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace kvt {

struct RunOptions {
  std::vector<std::string> args;
  std::string input;                       // standard input
  bool set_korvane = true;                 // KORVANE = the data directory
  std::string korvane;                     // overrides the data directory as KORVANE's value
  std::string cwd;                         // working directory; default: the data directory
  std::map<std::string, std::string> env;  // further variables
  long fault_at = 0;                       // make the Nth file operation fail
  bool fault_kill = false;                 // ... or kill the process there
  std::string fault_error;                 // the failure's errno by name ("EFBIG", "EIO"); default ENOSPC
  bool log_operations = false;             // fill RunResult::operations
  long long file_size_limit = 0;           // > 0: writes past this many bytes of a file fail (SIGXFSZ ignored)
  long long address_space_limit = 0;       // > 0: the process gets no more memory than this
  bool unprivileged = false;               // run as user nobody when the tests run as root
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
  std::map<std::string, Bytes> files;   // every file of the data directory afterwards
  std::vector<std::string> operations;  // "N op path" lines, with log_operations
};

// Path of a built program (a name in the build's bin folder), or `name` when it is absolute.
std::string tool_path(const std::string& name);
// True when the programs were built with the fault hooks.
bool fault_hooks_built();

// Gives `dir` and everything in it to the user an unprivileged run runs as
// (nobody), when the tests run as root; so that a file's permission bits
// count for the program as they would for a system operator's account.
void give_to_unprivileged_user(const std::string& dir);
// True when an unprivileged run of `program` can work in `dir`: the tests
// do not run as root, or user nobody can run the program and reach the
// directory (a checkout under a private home cannot).
bool unprivileged_run_possible(const std::string& program, const std::string& dir);

// Runs `program` (a name in the build's bin folder) on `data_dir`.
RunResult run_tool(const std::string& program, const std::string& data_dir, const RunOptions& opts = {});

// The same with only arguments and standard input.
RunResult run_tool(const std::string& program, const std::string& data_dir, std::vector<std::string> args,
                   const std::string& input = "");

// Text of a file map entry, for comparisons with expected text.
std::string text_of(const Bytes& b);

// Nodes ending calls while another run holds lock `lock` of data directory
// `dir`: for each node `write_call(node)` writes its userinfo.bbs and `run`
// is started in the background; the next node writes only once that run has
// read the file (closed it unwritten, as inotify reports) or 20 seconds
// have passed. Then the lock is let go and every run waited for. `ready` is
// false when the watch or the lock could not be had.
struct NodeRuns {
  bool ready = false;
  std::vector<bool> read_at_once;  // per node: the call was read before the lock was waited for
  std::vector<RunResult> results;
};
NodeRuns calls_while_locked(const std::string& dir, const std::string& lock, int nodes,
                            const std::function<void(int)>& write_call, const std::function<RunResult()>& run);

}  // namespace kvt
