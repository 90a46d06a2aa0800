#include "lock.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kv {

namespace {

// The pause between two tries starts short and doubles up to this bound, so
// a lock let go a moment later is found soon and a long wait costs little.
constexpr int kLongestPauseMs = 250;

// True when KV_LOCK_FD names an open descriptor of the same file as
// `lock_fd`.
bool handed_down(int lock_fd) {
  const char* text = std::getenv("KV_LOCK_FD");
  if (!text || !*text) return false;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1000000) return false;
  return os::same_file(static_cast<int>(fd), lock_fd);
}

void pause_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_holder(int fd) {
  std::string line = os::read_first_line(fd);
  // A line left by a run that has ended names the wrong run: leave it out.
  size_t a = line.find(' ');
  long pid = a == std::string::npos ? 0 : std::strtol(line.c_str() + a + 1, nullptr, 10);
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return std::string();
  return line;
}

void write_holder(int fd, std::string_view program) {
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local;
  if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // Appended piece by piece: `" " + std::to_string(...)` here draws a false
  // -Wrestrict warning from GCC 12 in optimised builds.
  std::string line(program);
  line.append(" ").append(std::to_string(static_cast<long>(::getpid()))).append(" ").append(when).append("\n");
  os::replace_note(fd, line);
}

}  // namespace

RunLock::~RunLock() { release(); }

void RunLock::release() {
  os::close_descriptor(fd_);
  fd_ = -1;
  inherited_ = false;
}

LockResult RunLock::acquire(const Directory& dir, std::string_view name, LockMode mode, int wait_ms,
                            std::string_view program, std::string* holder, int* reason) {
  release();
  int fd = os::open_lock_file(dir.fd(), std::string(name), dir.new_file_ownership(std::string(name)));
  if (fd < 0) {
    if (reason) *reason = errno;
    return LockResult::Failed;
  }
  if (handed_down(fd)) {
    os::close_descriptor(fd);
    inherited_ = true;
    return LockResult::Taken;
  }
  int waited = 0, pause = 10;
  for (;;) {
    int error = os::try_flock(fd, mode == LockMode::Exclusive);
    if (error == 0) break;
    if (error != EWOULDBLOCK || waited >= wait_ms) {
      bool busy = error == EWOULDBLOCK;
      if (busy && holder) *holder = read_holder(fd);
      if (!busy && reason) *reason = error;
      os::close_descriptor(fd);
      return busy ? LockResult::Busy : LockResult::Failed;
    }
    int step = std::min(pause, wait_ms - waited);
    pause_ms(step);
    waited += step;
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  fd_ = fd;
  // A shared holder names itself too (the last one to come): a run turned
  // away then learns which check it waits for.
  write_holder(fd, program);
  return LockResult::Taken;
}

}  // namespace kv
