// Advisory locks that keep two maintenance runs apart.
//
// A lock is flock(2) on a file of our own in a directory (the programs name
// theirs: kvbase.lck for the message base, see base_lock.h; kvcalls.lck and
// kvhours.lck for the screen data; kvquips.lck beside a quote file), never a
// lock on a BBS data file: the BBS's files are opened and closed as before,
// and closing any descriptor of a data file cannot drop the lock, as it would
// drop a POSIX record lock.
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

namespace kv {

enum class LockMode { Shared, Exclusive };

// Outcome of an attempt to take a lock.
enum class LockResult {
  Taken,  // held by this run (or handed down by its parent)
  Busy,   // another run holds it; `holder` says which, when it is known
  Failed  // the lock file cannot be opened or locked; `reason` is why (errno)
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
  LockResult acquire(const Directory& dir, std::string_view name, LockMode mode, int wait_ms, std::string_view program,
                     std::string* holder, int* reason);

  // Lets go of the lock at once.
  void release();

  bool inherited() const { return inherited_; }

 private:
  int fd_ = -1;
  bool inherited_ = false;
};

}  // namespace kv
