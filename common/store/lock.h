// Advisory locks that keep two maintenance runs apart.
//
// A lock is flock(2) on a file of our own in the data directory (kvbase.lck
// for the message base, kvcalls.lck and kvhours.lck for the screen data,
// kvquips.lck beside a quote file), never a lock on a BBS data file: the
// BBS's files are opened and closed as before, and closing any descriptor of
// a data file cannot drop the lock, as it would drop a POSIX record lock.
//
// A run that takes the lock writes one line into the lock file
// naming itself ("kvcrunch2 12345 2026-12-12 03:00:01"), so that a run
// turned away can say which run holds the base. The line is only a note for
// the operator: the lock itself is the flock, and a line left by a run that
// died means nothing once its lock is gone.
//
// A parent that holds the lock for a whole sequence of runs (kvnightly)
// hands it down as an inherited descriptor named in the environment variable
// KV_LOCK_FD; a run whose KV_LOCK_FD is an open descriptor of the same lock
// file works under its parent's lock instead of taking its own.
#pragma once

#include <string>
#include <string_view>

#include "datadir.h"
#include "frame.h"

namespace kv {

// The lock file of the message base (also taken by the converters).
constexpr std::string_view kBaseLockName = "kvbase.lck";

enum class LockMode { Shared, Exclusive };

// Outcome of an attempt to take a lock.
enum class LockResult {
  Taken,  // held by this run (or handed down by its parent)
  Busy,   // another run holds it; `holder` says which, when it is known
  Failed  // the lock file cannot be opened or locked; `err` says why
};

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();  // closing the descriptor releases the lock

  // Takes the lock `name` in the open data directory `dir`, retrying with
  // a growing pause for up to `wait_ms` milliseconds (0: one try).
  // `program` is written into the lock file.
  LockResult acquire(const DataDir& dir, std::string_view name, LockMode mode, int wait_ms, std::string_view program,
                     std::string* holder, std::string* err);

  // Lets go of the lock at once.
  void release();

  bool inherited() const { return inherited_; }

 private:
  int fd_ = -1;
  bool inherited_ = false;
};

// The line a refused run prints after its own message, naming the holder:
// "  held by kvcrunch2 (process 12345, since 2026-12-12 03:00:01)\n", or
// empty when the lock file names no one.
std::string lock_holder_line(const std::string& holder);

// The refusal of the base lock, the first line of a refused run.
constexpr std::string_view kBaseLockedText = "Error: another maintenance run is using the message base\n";

// Takes lock `name` for a run of `program`. Go on (kExitOk) when it is
// held; when another run holds it, kExitLocked with `refusal` and the holder
// line; when the lock file cannot be opened or locked, kExitFatal with
// "Error: Unable to lock <file>" and a detail line, unless `optional` (a
// read-only run in a directory it cannot write), which then goes on without
// a lock. The program prints the text and ends (die_unless_ok).
Outcome take_lock(RunLock& lock, const DataDir& dir, std::string_view name, LockMode mode, int wait_ms,
                  std::string_view program, std::string_view refusal, bool optional = false);

// The base lock (kvbase.lck) of a maintenance run, without waiting.
inline Outcome take_base_lock(RunLock& lock, const DataDir& dir, LockMode mode, std::string_view program) {
  return take_lock(lock, dir, kBaseLockName, mode, 0, program, kBaseLockedText, mode == LockMode::Shared);
}

// How long kvcalls and kvhours wait for another node's call to finish.
constexpr int kScreenDataWaitMs = 5000;

}  // namespace kv
