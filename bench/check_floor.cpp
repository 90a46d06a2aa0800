// check_floor: the byte floor of a kvcheck run, its baseline in
// bench/cases/kvcheck.sh. It does only what a check of the whole base
// cannot do without, with plain system calls: msghead.bbs, msglink.bbs,
// msgdata.bbs, msgarea.bbs and msgread.bbs each read once, start to end, in
// reads of 256 KiB into one buffer, and the lengths of msgbody.bbs,
// userlist.bbs and config.bbs (kvcheck reads no body and no user record).
// No lock, no decision, no console: a bench tool, not a program of the
// suite. Built as the suite's programs are (C++, the same runtime), so that
// the start of the process weighs the same in both columns.
//   check_floor DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Reads the file once to its end; returns the bytes read.
long long read_through(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail(path);
  long long total = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) fail(path);
    if (got == 0) break;
    total += got;
  }
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_floor DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::vector<char> buffer(size_t{1} << 18);
  long long bytes = 0;
  for (const char* name : {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgarea.bbs", "msgread.bbs"})
    bytes += read_through(dir + name, buffer);
  for (const char* name : {"msgbody.bbs", "userlist.bbs", "config.bbs"}) {
    struct stat st;
    if (::stat((dir + name).c_str(), &st) != 0) fail(dir + name);
  }
  std::printf("%lld bytes read\n", bytes);
  return 0;
}
