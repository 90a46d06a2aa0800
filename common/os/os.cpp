#include "os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bytes.h"

namespace kv::os {

std::string reason_text(int error) {
  if (error == kNotRegularFile) return "not a regular file (a FIFO, a device or a socket)";
  return std::strerror(error);
}

namespace {

#ifdef KV_FAULT_HOOKS
struct FaultHooks {
  long fail_at = 0;
  bool kill = false;
  int error = ENOSPC;
  std::string log_path;
  long count = 0;
  bool loaded = false;
};

FaultHooks& hooks() {
  static FaultHooks h;
  if (!h.loaded) {
    h.loaded = true;
    if (const char* at = std::getenv("KV_FAULT_AT")) h.fail_at = std::strtol(at, nullptr, 10);
    if (const char* mode = std::getenv("KV_FAULT_MODE")) h.kill = std::strcmp(mode, "kill") == 0;
    if (const char* log = std::getenv("KV_FAULT_LOG")) h.log_path = log;
    if (const char* error = std::getenv("KV_FAULT_ERROR")) {
      if (std::strcmp(error, "EFBIG") == 0) h.error = EFBIG;
      if (std::strcmp(error, "EIO") == 0) h.error = EIO;
    }
  }
  return h;
}

// Counts one operation; false when it is the one that must fail.
bool operation(const char* op, const std::string& path) {
  FaultHooks& h = hooks();
  ++h.count;
  if (!h.log_path.empty()) {
    int fd = ::open(h.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      std::string line = std::to_string(h.count) + " " + op + " " + path + "\n";
      ssize_t ignored = ::write(fd, line.data(), line.size());
      (void)ignored;
      ::close(fd);
    }
  }
  if (h.fail_at != h.count) return true;
  if (h.kill) ::kill(::getpid(), SIGKILL);
  errno = h.error;
  return false;
}
#else
inline bool operation(const char*, const std::string&) { return true; }
#endif

std::vector<std::string> list_directory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::string> names = list_at(fd);
  ::close(fd);
  return names;
}

// The descriptor-level work under File: every call retried on EINTR, a
// short transfer continued.

// Reads up to n bytes at `offset`; the number read, short only at the end
// of the file; -1 when a read failed.
ssize_t pread_some(int fd, void* buf, size_t n, int64_t offset) {
  auto* at = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, at + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Writes all n bytes at `offset`; false (errno set) when that failed.
bool pwrite_all(int fd, const void* buf, size_t n, int64_t offset) {
  const auto* at = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, at, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    at += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

// Writes out the bytes gathered in the buffer; false when that failed (the
// failure is remembered and the bytes dropped).
bool write_out(File& f) {
  if (!f.dirty) return true;
  f.dirty = false;
  size_t n = f.filled;
  f.filled = 0;
  if (pwrite_all(f.fd, f.buffer, n, f.start)) return true;
  if (f.write_error == 0) f.write_error = errno;
  return false;
}

// Forgets what the buffer read ahead, after the file changed under it.
void drop_read_ahead(File& f) {
  if (!f.dirty) f.filled = 0;
}

// Copies bytes into the buffer behind those gathered (the buffer holds no
// read-ahead); returns how many fitted.
size_t gather(File& f, const char* in, size_t n) {
  if (!f.dirty) {
    f.dirty = true;
    f.start = f.pos;
    f.filled = 0;
  }
  size_t take = std::min(n, f.capacity - f.filled);
  std::memcpy(f.buffer + f.filled, in, take);
  f.filled += take;
  f.pos += static_cast<int64_t>(take);
  return take;
}

// The open flags of a mode as fopen names it: 'r' an existing file, 'w' a
// file created or cut to nothing, '+' read and write, 'x' with 'w' only a
// file that does not exist yet; 'b' means nothing here.
int open_flags(const char* mode) {
  bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC | O_NOCTTY;
  if (mode[0] == 'w') {
    flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT;
    flags |= std::strchr(mode, 'x') ? O_EXCL : O_TRUNC;
  } else {
    flags |= update ? O_RDWR : O_RDONLY;
  }
  return flags;
}

FileHandle make_file(int fd, const std::string& path, const char* mode) {
  FileHandle f(new File);
  f->fd = fd;
  f->path = path;
  f->writable = mode[0] == 'w' || std::strchr(mode, '+') != nullptr;
  return f;
}

}  // namespace

void FileCloser::operator()(File* f) const {
  if (f->fd >= 0) {
    write_out(*f);
    ::close(f->fd);
  }
  delete f;
}

FileHandle open_file(const std::string& path, const char* mode) {
  if (mode[0] == 'w' && !operation("create", path)) return nullptr;
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(mode), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return make_file(fd, path, mode);
}

size_t read(File& f, void* buf, size_t n) {
  if (n == 0) return 0;
  if (!write_out(f)) {
    f.read_error = true;
    return 0;
  }
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    int64_t end = f.start + static_cast<int64_t>(f.filled);
    if (f.filled > 0 && f.pos >= f.start && f.pos < end) {
      size_t take = std::min(n - done, static_cast<size_t>(end - f.pos));
      std::memcpy(out + done, f.buffer + (f.pos - f.start), take);
      done += take;
      f.pos += static_cast<int64_t>(take);
      continue;
    }
    size_t want = n - done;
    if (want >= f.capacity) {  // no buffer, or a read as large as it: straight into the caller's
      ssize_t got = pread_some(f.fd, out + done, want, f.pos);
      if (got < 0) f.read_error = true;
      if (got > 0) {
        done += static_cast<size_t>(got);
        f.pos += got;
      }
      break;
    }
    ssize_t got = pread_some(f.fd, f.buffer, f.capacity, f.pos);
    f.start = f.pos;
    f.filled = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0) f.read_error = true;
    if (got <= 0) break;
  }
  return done;
}

bool read_exact(File& f, void* buf, size_t n) { return read(f, buf, n) == n; }

bool write(File& f, const void* buf, size_t n) {
  if (!operation("write", f.path)) {
    // As a write the system refused: remembered like one.
    if (f.write_error == 0) f.write_error = errno;
    return false;
  }
  if (n == 0) return true;
  drop_read_ahead(f);
  // Bytes that do not follow those gathered send those out first.
  if (f.dirty && f.pos != f.start + static_cast<int64_t>(f.filled) && !write_out(f)) return false;
  const auto* in = static_cast<const char*>(buf);
  // As a stream does: the buffer is topped up and sent out full, whole
  // buffers' worth go straight to the file and the rest is gathered, so
  // that a file written front to back gets writes of the buffer's size at
  // multiples of it.
  if (f.capacity > 0 && (f.filled > 0 || n < f.capacity)) {
    size_t took = gather(f, in, n);
    in += took;
    n -= took;
    if (f.filled == f.capacity && !write_out(f)) return false;
  }
  size_t direct = f.capacity > 0 ? n - n % f.capacity : n;
  if (direct > 0) {
    if (!pwrite_all(f.fd, in, direct, f.pos)) {
      if (f.write_error == 0) f.write_error = errno;
      return false;
    }
    f.pos += static_cast<int64_t>(direct);
    in += direct;
    n -= direct;
  }
  if (n > 0) gather(f, in, n);
  return true;
}

bool seek(File& f, int64_t offset, int whence) {
  if (!write_out(f)) return false;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = f.pos;
  } else if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return false;
    base = static_cast<int64_t>(st.st_size);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return false;
  }
  if (offset < -base) {
    errno = EINVAL;
    return false;
  }
  f.pos = base + offset;
  return true;
}

int64_t tell(File& f) { return f.pos; }

bool flush(File& f) {
  if (!operation("flush", f.path)) {
    if (f.write_error == 0) f.write_error = errno;
    return false;
  }
  return write_out(f) && f.write_error == 0;
}

bool sync(File& f) {
  if (!flush(f)) return false;
  if (!operation("sync", f.path)) return false;
  return ::fsync(f.fd) == 0;
}

bool close(FileHandle& f) {
  if (!f) return true;
  bool ok = true;
  if (f->writable && !operation("close", f->path)) ok = false;
  if (!write_out(*f) || f->write_error != 0) ok = false;
  if (::close(f->fd) != 0) ok = false;
  f->fd = -1;
  f.reset();
  return ok;
}

bool truncate(File& f, int64_t length) {
  if (!write_out(f)) return false;
  if (!operation("truncate", f.path)) return false;
  drop_read_ahead(f);
  return ::ftruncate(f.fd, static_cast<off_t>(length)) == 0;
}

bool read_failed(File& f) { return f.read_error; }

void use_buffer(File& f, std::vector<char>& buffer) {
  write_out(f);
  f.buffer = buffer.empty() ? nullptr : buffer.data();
  f.capacity = buffer.size();
  f.filled = 0;
}

int64_t length(File& f) {
  struct stat st;
  if (!write_out(f)) return -1;
  if (::fstat(f.fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string find_file(const std::string& dir, const std::string& name) {
  std::string exact = dir + name;
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  for (const std::string& entry : list_directory(dir))
    if (equal_ignore_case(entry, name)) return dir + entry;
  return dir + ascii_lower(name);
}

std::string current_directory() {
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

int read_key() {
  unsigned char c;
  if (::isatty(STDIN_FILENO)) {
    termios old_mode;
    if (::tcgetattr(STDIN_FILENO, &old_mode) == 0) {
      termios raw = old_mode;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
      return n == 1 ? c : -1;
    }
  }
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : -1;
}

int open_directory(const std::string& path) {
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void close_directory(int dirfd) {
  if (dirfd >= 0) ::close(dirfd);
}

bool resolve_links_at(int dirfd, const std::string& name, const std::string& dir_label, int& out_dirfd,
                      std::string& out_name, std::string& out_dir) {
  int cur = dirfd;
  std::string entry = name, label = dir_label;
  auto fail = [&](int error) {
    if (cur != dirfd) ::close(cur);
    errno = error;
    return false;
  };
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::fstatat(cur, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && hops == 0) break;  // a file still to be made
      return fail(errno);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops >= 32) return fail(ELOOP);
    std::vector<char> buf(256);
    ssize_t n;
    for (;;) {
      n = ::readlinkat(cur, entry.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(errno);
      if (static_cast<size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    if (slash == target.size() - 1 && !target.empty()) return fail(EISDIR);
    if (slash == std::string::npos) {
      entry = target;
      continue;
    }
    std::string dir_part = slash == 0 ? std::string("/") : target.substr(0, slash);
    int next = ::openat(cur, dir_part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return fail(errno);
    if (cur != dirfd) ::close(cur);
    cur = next;
    label = (target[0] == '/' ? std::string() : label) + target.substr(0, slash + 1);
    entry = target.substr(slash + 1);
  }
  out_dirfd = cur == dirfd ? -1 : cur;
  out_name = entry;
  out_dir = label;
  return true;
}

FileHandle open_at(int dirfd, const std::string& name, const char* mode, const std::string& label,
                   const Ownership& like) {
  bool creates = mode[0] == 'w';
  if (creates && !operation("create", label)) return nullptr;
  // With an ownership to take, the file is the owner's alone until it has it.
  mode_t perms = creates && like.known ? 0600 : 0644;
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), open_flags(mode) | O_NONBLOCK, perms);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Only a regular file is a data file; O_NONBLOCK above kept a FIFO from
  // holding the run up, and is dropped again for the file itself.
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (creates) give_ownership(fd, like);
  return make_file(fd, label, mode);
}

int64_t length_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool stamp_at(int dirfd, const std::string& name, uint64_t& inode, int64_t& modified) {
  struct stat st;
  if (dirfd < 0 || ::fstatat(dirfd, name.c_str(), &st, 0) != 0) return false;
  inode = static_cast<uint64_t>(st.st_ino);
  modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool exists_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool rename_at(int dirfd, const std::string& from, const std::string& to, const std::string& label) {
  if (!operation("rename", label)) return false;
  return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
}

bool link_at(int dirfd, const std::string& from, const std::string& to, const std::string& label) {
  if (!operation("link", label)) return false;
  // A link among the data files lends the second name to its final file.
  return ::linkat(dirfd, from.c_str(), dirfd, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool remove_at(int dirfd, const std::string& name, const std::string& label) {
  if (!operation("remove", label)) return false;
  return ::unlinkat(dirfd, name.c_str(), 0) == 0;
}

bool sync_directory(int dirfd, const std::string& label) {
  if (!operation("dirsync", label)) return false;
  return ::fsync(dirfd) == 0;
}

std::vector<std::string> list_at(int dirfd) {
  std::vector<std::string> names;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_link_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool same_file_at(int dirfd, const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::fstatat(dirfd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dirfd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool device_of_directory(int dirfd, uint64_t& device) {
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  return true;
}

bool may_write_directory(int dirfd) { return ::faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) == 0; }

bool is_directory_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool free_space_at(int dirfd, uint64_t& bytes) {
#ifdef KV_FAULT_HOOKS
  // Test builds can stand in a figure ("fail" for a failed query).
  if (const char* figure = std::getenv("KV_TEST_FREE_SPACE")) {
    if (std::strcmp(figure, "fail") == 0) return false;
    bytes = std::strtoull(figure, nullptr, 10);
    return true;
  }
#endif
  struct statvfs vfs;
  if (::fstatvfs(dirfd, &vfs) != 0) return false;
  bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

Ownership ownership_at(int dirfd, const std::string& name) {
  struct stat st;
  Ownership o;
  if (::fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return o;
  o.known = true;
  o.mode = static_cast<uint32_t>(st.st_mode & 07777);
  o.uid = static_cast<uint32_t>(st.st_uid);
  o.gid = static_cast<uint32_t>(st.st_gid);
  return o;
}

void give_ownership(int fd, const Ownership& like) {
  if (!like.known) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  auto uid = static_cast<uid_t>(like.uid);
  auto gid = static_cast<gid_t>(like.gid);
  // Only root may give a file away; a member of the group may still give
  // it the group. Failures leave the file as it is, which the bits below
  // allow for.
  if (st.st_uid != uid || st.st_gid != gid) {
    if (::fchown(fd, uid, gid) != 0 && st.st_gid != gid) {
      int ignored = ::fchown(fd, static_cast<uid_t>(-1), gid);
      (void)ignored;
    }
    if (::fstat(fd, &st) != 0) return;
  }
  auto mode = static_cast<mode_t>(like.mode & 07777);
  // Another group than the original's gets none of the group's rights.
  if (st.st_gid != gid) mode &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
  ::fchmod(fd, mode);
}

// ---------------------------------------------------------------------------
// Positional I/O

bool read_at(File& f, void* buf, size_t n, int64_t offset) {
  if (!write_out(f)) return false;
  return pread_some(f.fd, buf, n, offset) == static_cast<ssize_t>(n);
}

bool write_at(File& f, const void* buf, size_t n, int64_t offset) {
  if (!operation("write", f.path)) return false;
  if (!write_out(f)) return false;
  drop_read_ahead(f);
  return pwrite_all(f.fd, buf, n, offset);
}

bool sync_file(File& f) {
  if (!operation("sync", f.path)) return false;
  return ::fdatasync(f.fd) == 0;
}

void start_writeback(File& f, int64_t offset, size_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(f.fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)f, (void)offset, (void)n;
#endif
}

int open_lock_file(int dirfd, const std::string& name, const Ownership& like) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  // Made by this run: the owner's alone until it has the ownership asked for.
  int fd = ::openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL, like.known ? 0600 : 0644);
  if (fd >= 0) {
    give_ownership(fd, like);
  } else if (errno == EEXIST) {
    fd = ::openat(dirfd, name.c_str(), flags);
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file there already can still be locked read-only; when there
    // is none, the reason is why it could not be made, not that it is absent.
    int refused = errno;
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) errno = refused;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = kNotRegularFile;
    return -1;
  }
  return fd;
}

int try_flock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

bool same_file(int fd, int other_fd) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::fstat(other_fd, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string read_first_line(int fd) {
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::string();
  std::string line(buf, static_cast<size_t>(n));
  size_t eol = line.find('\n');
  if (eol != std::string::npos) line.resize(eol);
  return line;
}

// The note is written over the old one and the file then cut to its
// length: a file cut to nothing first makes the file system push the old
// note to the disk before the cut (its guard for files replaced by
// truncation), a wait of milliseconds on every run.
void replace_note(int fd, const std::string& text) {
  ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  if (written < 0) return;
  int ignored = ::ftruncate(fd, static_cast<off_t>(written));
  (void)ignored;
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace kv::os
