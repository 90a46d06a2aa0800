// The locks of the suite's runs as the programs take them: the message
// base's lock file, the texts of a refused run and the statuses it ends with.
// The lock itself is RunLock (lock.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "console.h"
#include "data_dir.h"
#include "lock.h"

namespace kv {

// The lock file of the message base (also taken by the converters).
constexpr std::string_view kBaseLockName = "kvbase.lck";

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
Outcome take_lock(RunLock& lock, const Directory& dir, std::string_view name, LockMode mode, int wait_ms,
                  std::string_view program, std::string_view refusal, bool optional = false);

// The base lock (kvbase.lck) of a maintenance run, without waiting.
inline Outcome take_base_lock(RunLock& lock, const DataDir& dir, LockMode mode, std::string_view program) {
  return take_lock(lock, dir, kBaseLockName, mode, 0, program, kBaseLockedText, mode == LockMode::Shared);
}

// What becomes of an in-place pack that an earlier run left unfinished.
enum class InPlacePack { kRefuse, kLeave };

// What a run of `program` that writes the message base does once its data
// directory `dir` is open: takes the base lock, exclusive; finishes a pack or
// repair that a crash cut short and says so; then refuses an unfinished
// in-place pack, unless `unfinished` is kLeave (kvcrunch2 finishes it
// itself). The lock's refusal, a swap that cannot be finished and the line
// of a finished one go to `stream`, the stream the program reports on; the
// refusal of the in-place pack to standard output. Ends the run (die) on a
// refusal or a failure.
void take_base_for_writing_or_die(RunLock& lock, DataDir& dir, std::string_view program, std::FILE* stream,
                                  InPlacePack unfinished = InPlacePack::kRefuse);

}  // namespace kv
