/*
 * Takes the suite's lock files and turns a refused or failed lock into an Outcome for
 * die_unless_ok. take_base_for_writing_or_die adds the recovery of interrupted swaps, which runs
 * only once the exclusive base lock is held.
 */
#include "base_lock.h"

#include "base_journals.h"
#include "exit_status.h"
#include "messages.h"

namespace kv {

std::string lock_holder_line(const std::string& holder) {
  // "<program> <pid> <date> <time>"
  size_t a = holder.find(' ');
  // A note with no space, or one that starts with a space, names no holder, and the line is then
  // empty. For "prog 42 x y" the program is "prog", the process is "42" and the time is "x y".
  if (a == std::string::npos || a == 0) return std::string();
  size_t b = holder.find(' ', a + 1);
  std::string program = holder.substr(0, a);
  std::string pid = holder.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  // The note is the lock file's content: whatever is in it reaches the
  // terminal only printable.
  std::string line = "  held by " + printable(program) + " (process " + printable(pid);
  if (b != std::string::npos && b + 1 < holder.size()) line += ", since " + printable(holder.substr(b + 1));
  return line + ")\n";
}

Outcome take_lock(RunLock& lock, const Directory& dir, std::string_view name, LockMode mode, int wait_ms,
                  std::string_view program, std::string_view refusal, bool optional) {
  std::string holder;
  int error = 0;
  switch (lock.acquire(dir, name, mode, wait_ms, program, &holder, &error)) {
    case LockResult::Taken:
      break;
    case LockResult::Busy:
      return Outcome{kExitLocked, std::string(refusal) + lock_holder_line(holder)};
    case LockResult::Failed:
      // An optional lock that cannot be taken lets the run go on unlocked instead of failing.
      if (optional) break;
      return Outcome{kExitFatal, "Error: Unable to lock " + std::string(name) + "\n" +
                                     file_detail(dir.label(std::string(name)), os::reason_text(error))};
  }
  return Outcome{};
}

void take_base_for_writing_or_die(RunLock& lock, DataDir& dir, std::string_view program, std::FILE* stream,
                                  InPlacePack unfinished) {
  die_unless_ok(stream, take_base_lock(lock, dir, LockMode::Exclusive, program));
  std::string said, err;
  if (!finish_unfinished_swap(dir, &said, &err)) die(stream, err, kExitFatal);
  // The line goes through tell when reporting on standard output, so buffered progress on standard
  // error comes first.
  if (stream == stdout)
    tell(said);
  else
    put_text(stream, said);
  if (unfinished == InPlacePack::kRefuse && in_place_pack_unfinished(dir))
    die(stdout, kUnfinishedPackRefusal, kExitFatal);
}

}  // namespace kv
