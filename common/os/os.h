// Operating-system services: every file operation of the suite goes
// through here, so that the rest of the code reads as the algorithm and the
// tests can make any one write, flush, sync, close, truncation, rename or
// delete fail.
//
// Fault hooks (test builds only, built with KV_FAULT_HOOKS):
//   KV_FAULT_AT=N      the Nth counted operation fails as a full disk would
//   KV_FAULT_MODE=kill the process is killed (SIGKILL) at that operation instead
//   KV_FAULT_ERROR=EFBIG (or EIO) the failure's errno, instead of ENOSPC
//   KV_FAULT_LOG=path  every counted operation is appended to `path`, one a line
// Counted operations: create (open "wb"/"w+b"), write, flush, sync, close of
// a file opened for writing, truncate, rename, link, remove, and dirsync (an
// fsync of a directory after its entries changed).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kv::os {

// errno of an open refused because the entry is no regular file (a FIFO, a
// device, a socket; a directory gives EISDIR). No system call sets it, so
// that a message can name the reason (reason_text) where the system has no
// words for it.
constexpr int kNotRegularFile = 0x4b56;

// The reason for a failed call with `error` (errno) in words.
std::string reason_text(int error);

// Who may read and write a file: its owner, group and permission bits.
struct Ownership {
  bool known = false;  // false: nothing to copy (a new file then gets the system's default)
  uint32_t mode = 0;   // permission bits (07777)
  uint32_t uid = 0, gid = 0;
};

// An open data file: a descriptor and the position that read, write, seek
// and tell work at (kept here, not in the descriptor; each read and write
// is a pread or pwrite there). Without a buffer (use_buffer), every read
// and write goes to the file at once, one system call each. With one,
// sequential reads are served from a block read ahead into it, and
// sequential writes are gathered in it and go out when it is full, and at
// flush, sync, seek, truncate, length, close, a read, and before any
// read_at or write_at on the same File.
struct File {
  int fd = -1;
  std::string path;
  bool writable = false;
  int64_t pos = 0;
  // The caller's buffer (use_buffer), `capacity` bytes; none when 0.
  char* buffer = nullptr;
  size_t capacity = 0;
  // The buffer holds `filled` bytes: bytes of the file from offset `start`
  // read ahead, or, when `dirty`, bytes gathered to be written at `start`.
  int64_t start = 0;
  size_t filled = 0;
  bool dirty = false;
  // A read failed (as opposed to reaching the end of the file).
  bool read_error = false;
  // errno of the first failed sequential write, 0 while none failed: once
  // set, flush, sync and close report failure.
  int write_error = 0;
};

struct FileCloser {
  void operator()(File* f) const;  // writes out and closes without checking; use close() to check
};
using FileHandle = std::unique_ptr<File, FileCloser>;

// Opens `path` with a mode as fopen names them ("rb", "r+b", "wb", "w+b";
// an "x" creates only a file that does not exist). Null on failure.
FileHandle open_file(const std::string& path, const char* mode);

// Reads up to n bytes at the file's position; returns the number read,
// short only at the end of the file or after a failed read.
size_t read(File& f, void* buf, size_t n);
// True when exactly n bytes were read.
bool read_exact(File& f, void* buf, size_t n);
// True when all n bytes were written at the file's position, or gathered in
// its buffer (a failure to write them out is then reported by the call that
// does so, and by flush, sync and close).
bool write(File& f, const void* buf, size_t n);
bool seek(File& f, int64_t offset, int whence = SEEK_SET);
int64_t tell(File& f);
// Writes out the buffered bytes; false when they, or an earlier write of
// the file, could not be written.
bool flush(File& f);
// Flush and fsync.
bool sync(File& f);
// Closes the file; false when the close, the writing out of its buffer or
// an earlier write of it failed.
bool close(FileHandle& f);
// Cuts the file to `length` bytes (writes out the buffer first); the
// position stays.
bool truncate(File& f, int64_t length);
// Length of an open file, -1 on failure.
int64_t length(File& f);
// True when a read of the file failed (as opposed to reaching its end).
bool read_failed(File& f);
// Gives the file the caller's buffer for sequential reads and writes (the
// caller keeps it alive, unresized, until the file is closed or given
// another); an empty buffer makes every read and write one system call
// again. What was buffered before is written out first.
void use_buffer(File& f, std::vector<char>& buffer);

bool exists(const std::string& path);
bool is_directory(const std::string& path);

// The path of `name` in `dir` (empty or ending in '/'), matched without
// regard to ASCII case: the exact spelling if it exists, else the first
// existing case-variant in name order, else `dir` + the name in lower case.
std::string find_file(const std::string& dir, const std::string& name);

// The current working directory, empty when it cannot be had.
std::string current_directory();
// One key without echo from a terminal, else one byte of standard input;
// -1 at the end of input.
int read_key();

// Directory-relative services: `dirfd` is a directory opened with
// open_directory, `name` a plain entry name in it, and `label` the text the
// operation log and messages show for it (the directory's path + name).

// Opens a directory for the *_at calls; -1 on failure. An empty path is
// the current directory.
int open_directory(const std::string& path);
void close_directory(int dirfd);
// Follows entry `name` of `dirfd` through its chain of symbolic links (a
// relative target is taken from the directory of the link that names it; at
// most 32 hops). On success `out_dirfd` is the directory holding the final
// entry (a new descriptor the caller closes, or -1 when that is `dirfd`
// itself), `out_name` its name and `out_dir` its directory's path for
// messages (`dir_label` for `dirfd`). An entry that does not exist is its
// own end. False, errno set, when a link cannot be resolved.
bool resolve_links_at(int dirfd, const std::string& name, const std::string& dir_label, int& out_dirfd,
                      std::string& out_name, std::string& out_dir);
// Opens entry `name` with a mode as open_file takes it ("rb", "r+b", "wb",
// "w+b"; "wbx" or
// "w+bx" create it only when it does not exist). Only a regular file is
// accepted: a FIFO, device or directory fails at once, never blocks. A file
// opened with a "w" mode takes the ownership `like` when it is known: it is
// made readable by its owner only and given that ownership before a byte
// is written.
FileHandle open_at(int dirfd, const std::string& name, const char* mode, const std::string& label,
                   const Ownership& like = Ownership());
// Length of a regular file `name`, -1 when there is none.
int64_t length_at(int dirfd, const std::string& name);
// The inode number and the time of last change (nanoseconds) of `name`,
// through its links; false when it cannot be had.
bool stamp_at(int dirfd, const std::string& name, uint64_t& inode, int64_t& modified);
// True when `name` exists (of any type).
bool exists_at(int dirfd, const std::string& name);
bool rename_at(int dirfd, const std::string& from, const std::string& to, const std::string& label);
// A second name `to` for the file `from` (hard link); fails where the file
// system has none.
bool link_at(int dirfd, const std::string& from, const std::string& to, const std::string& label);
bool remove_at(int dirfd, const std::string& name, const std::string& label);
// fsync of the directory itself, so that its renames, links, creations and
// removals survive a power cut.
bool sync_directory(int dirfd, const std::string& label);
// Names of the entries of the directory, sorted ("." and ".." left out).
std::vector<std::string> list_at(int dirfd);
// True when entry `name` itself is a symbolic link.
bool is_link_at(int dirfd, const std::string& name);
// True when entries `a` and `b` are names of the same file (symbolic links
// not followed).
bool same_file_at(int dirfd, const std::string& a, const std::string& b);
// True when `name` is a directory.
bool is_directory_at(int dirfd, const std::string& name);
// The file system (device number) the directory lives on; false when it
// cannot be had.
bool device_of_directory(int dirfd, uint64_t& device);
// True when this process may create and remove entries in the directory
// (errno set when not).
bool may_write_directory(int dirfd);
// Free bytes for an unprivileged user on the file system holding the
// directory. Test builds read a stand-in figure from KV_TEST_FREE_SPACE
// ("fail" for a failed query).
bool free_space_at(int dirfd, uint64_t& bytes);
// The ownership of the regular file `name` (symbolic links followed);
// unknown when there is none.
Ownership ownership_at(int dirfd, const std::string& name);
// Gives the open file `fd` the owner and group of `like` where the process
// may (as root; the group also where the process is in it), then its
// permission bits; the group's bits are dropped when the group could not
// be given, so the file is never open to more users than `like` is.
// Nothing is done when `like` is unknown.
void give_ownership(int fd, const Ownership& like);

// ---------------------------------------------------------------------------
// Positional I/O on a File, for files changed in place. They neither use
// nor move the file's position; bytes gathered in its buffer are written
// out first, and write_at drops what the buffer read ahead. write_at and
// sync_file are counted operations ("write", "sync").

// True when exactly n bytes were read at `offset`.
bool read_at(File& f, void* buf, size_t n, int64_t offset);
// True when all n bytes were written at `offset`.
bool write_at(File& f, const void* buf, size_t n, int64_t offset);
// fdatasync of the file's descriptor: its bytes and length on disk (not
// its times).
bool sync_file(File& f);
// Asks the system to start writing n bytes at `offset` to disk, without
// waiting: a later sync_file then has less to wait for. Promises nothing.
void start_writeback(File& f, int64_t offset, size_t n);

// ---------------------------------------------------------------------------
// Lock files (lock.h). A lock file holds no data: its operations are not
// counted by the fault hooks, so a crash sweep's points stay on data files.

// Opens (creating it when it is not there) the lock file `name` in the
// directory, read-write, else read-only when it exists but cannot be
// written; never follows a symbolic link. A lock file it creates takes the
// ownership `like` (when known). -1 on failure, errno set: when the file is
// not there and cannot be made, the reason it cannot be made.
int open_lock_file(int dirfd, const std::string& name, const Ownership& like = Ownership());
// flock without waiting: 0 when taken, else the errno (EWOULDBLOCK: held).
int try_flock(int fd, bool exclusive);
// True when the two descriptors are open on the same file.
bool same_file(int fd, int other_fd);
// The first line of the file at offset 0 (at most 255 bytes), without its
// line feed.
std::string read_first_line(int fd);
// Makes `text` the whole content of the file; failures are ignored.
void replace_note(int fd, const std::string& text);
void close_descriptor(int fd);

}  // namespace kv::os
