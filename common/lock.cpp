/*
 * Takes a named flock run lock in a directory, retrying non-blocking tries with doubling pauses
 * until wait_ms is spent, and has an exclusive holder write its program, process id and local time
 * as the file's one line. When KV_LOCK_FD names a descriptor of the same file, the lock counts as
 * already held: the new descriptor is closed and nothing is locked. On a busy lock, read_holder
 * returns that line only while its process still exists, and lock_holder_line turns it into a
 * message. RunLock keeps the descriptor, and release closes it, letting the lock go.
 */
#include "lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The descriptor named by KV_LOCK_FD when it is an open descriptor of the
// same file as `lock_fd`; -1 otherwise.
int handed_down_descriptor(int lock_fd) {
  const char* text = std::getenv("KV_LOCK_FD");
  if (!text || !*text) return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  // Trailing text, negatives and implausibly large numbers are refused before the number is used
  // as a descriptor.
  if (*end != '\0' || fd < 0 || fd > 1000000) return -1;
  struct stat handed, ours;
  if (::fstat(static_cast<int>(fd), &handed) != 0 || ::fstat(lock_fd, &ours) != 0) return -1;
  // Same device and inode: the descriptor is open on this lock file.
  if (handed.st_dev != ours.st_dev || handed.st_ino != ours.st_ino) return -1;
  return static_cast<int>(fd);
}

void pause_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the unslept rest in ts, so after a signal only the remainder of the pause is
  // slept.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_holder(int fd) {
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::string();
  std::string line(buf, static_cast<size_t>(n));
  size_t eol = line.find('\n');
  if (eol != std::string::npos) line.resize(eol);
  // A line left by a run that has ended names the wrong run: leave it out.
  size_t a = line.find(' ');
  // The pid is the second field; with no space it is 0 and the line is dropped.
  long pid = a == std::string::npos ? 0 : std::strtol(line.c_str() + a + 1, nullptr, 10);
  // Signal 0 only probes; EPERM still means the process exists, so only ESRCH drops the line.
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return std::string();
  return line;
}

void write_holder(int fd, std::string_view program) {
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local;
  if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(program);
  line += " " + std::to_string(static_cast<long>(::getpid())) + " " + when + "\n";
  // Truncating first keeps an older, longer line from leaving its tail behind.
  if (::ftruncate(fd, 0) != 0) return;
  ssize_t ignored = ::pwrite(fd, line.data(), line.size(), 0);
  (void)ignored;
}

}  // namespace

RunLock::~RunLock() { release(); }

void RunLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inherited_ = false;
}

LockResult RunLock::acquire(int dir_fd, const std::string& dir_path, std::string_view name, LockMode mode,
                            int wait_ms, std::string_view program, std::string* holder, std::string* err) {
  // Any lock this object held before is let go first.
  release();
  std::string file(name);
  int fd;
  if (dir_fd >= 0) {
    fd = ::openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } else {
    std::string path = dir_path;
    if (!path.empty() && path.back() != '/') path += '/';
    path += file;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) {
    if (err) *err = std::strerror(errno);
    return LockResult::Failed;
  }
  if (handed_down_descriptor(fd) >= 0) {
    ::close(fd);
    inherited_ = true;
    return LockResult::Taken;
  }
  int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int waited = 0, pause = 10;
  for (;;) {
    if (::flock(fd, op) == 0) break;
    if (errno == EINTR) continue;
    // Gives up on an error other than a held lock, or once the pauses add up to wait_ms; with
    // wait_ms 0 the first refusal returns Busy.
    if (errno != EWOULDBLOCK || waited >= wait_ms) {
      bool busy = errno == EWOULDBLOCK;
      if (busy && holder) *holder = read_holder(fd);
      if (!busy && err) *err = std::strerror(errno);
      ::close(fd);
      return busy ? LockResult::Busy : LockResult::Failed;
    }
    // Pauses run 10, 20, 40, 80, 160, then 250 ms each, the last cut to what is left: wait_ms 100
    // sleeps 10+20+40+30.
    int step = std::min(pause, wait_ms - waited);
    pause_ms(step);
    waited += step;
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  fd_ = fd;
  // Only an exclusive holder writes its line; shared holders leave the file as it is.
  if (mode == LockMode::Exclusive) write_holder(fd, program);
  return LockResult::Taken;
}

std::string lock_holder_line(const std::string& holder) {
  // "<program> <pid> <date> <time>"
  size_t a = holder.find(' ');
  // No space, or a leading one, means no program name, so there is no message.
  if (a == std::string::npos || a == 0) return std::string();
  size_t b = holder.find(' ', a + 1);
  std::string program = holder.substr(0, a);
  std::string pid = holder.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  std::string line = "  held by " + program + " (process " + pid;
  // The date and time are added only when something follows the pid.
  if (b != std::string::npos && b + 1 < holder.size()) line += ", since " + holder.substr(b + 1);
  return line + ")\n";
}

}  // namespace kv
