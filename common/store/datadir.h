// A directory opened once (above all the data directory of a run): every
// file in it is found, opened, created, renamed, linked, removed and synced
// relative to its handle, so a directory of any path length works and the
// directory itself can be fsync'd after its entries change.
//
// A run opens its data directory first; a lock of the base (when there is
// one) belongs right after that, then the check for an unfinished swap
// (journal.h), then the files.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os.h"

namespace kv {

// Suffix of the temporary files of this suite: "<target>.kvtmp".
constexpr std::string_view kTempSuffix = ".kvtmp";

class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens directory `path` (empty: the current directory); false when it
  // cannot be opened.
  bool open(const std::string& path);
  // Takes over the open directory descriptor `fd`, known as `path`.
  void adopt(int fd, const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // The path as given, empty or ending in the separator: for messages.
  const std::string& path() const { return path_; }

  // The entry `name` matched without regard to ASCII case: the exact
  // spelling if it exists, else the first case-variant in name order, else
  // the name in lower case (for a file still to be made).
  std::string find(std::string_view name) const;
  // Entries matching a wildcard pattern ('*' and '?', case ignored), sorted;
  // directories left out.
  std::vector<std::string> find_all(std::string_view pattern) const;

  // Opens data file `name` (found as by find) with a stdio mode; only a
  // regular file is opened. Null on failure.
  os::FileHandle open_file(std::string_view name, const char* mode) const;
  // Creates entry `name` exactly as spelt ("w+b"), truncating one that is
  // there, with the ownership new_file_ownership gives it. Null on failure.
  os::FileHandle create(const std::string& name);
  // The owner, group and permission bits a file the suite makes here gets,
  // so that it is never open to more users than the data it holds: a
  // temporary file "<target>.kvtmp" those of its target, when the target
  // is there; any other new file (a journal, a lock file, a temporary file
  // of a file still to be made) those of the first of the model files that
  // is there (own_new_files_like). Unknown (the system's default) when
  // there is none of these.
  os::Ownership new_file_ownership(const std::string& name) const;
  // The files whose ownership other new files here take, in order of
  // preference (found as by find).
  void own_new_files_like(std::vector<std::string> models) { ownership_models_ = std::move(models); }
  const std::vector<std::string>& ownership_models() const { return ownership_models_; }
  // Length of the regular file `name` (exact spelling), -1 when none.
  int64_t length(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The file's inode number and time of last change of its bytes (in
  // nanoseconds): what tells a file from the same name restored or
  // replaced. False (errno set) when it cannot be had.
  bool stamp(const std::string& name, uint64_t& inode, int64_t& modified) const;
  // True when entry `name` is there but is no regular file: a FIFO, a
  // device, a directory or a symbolic link that leads nowhere. An optional
  // input in such a state is an error, not a file that is absent.
  bool odd_entry(const std::string& name) const { return exists(name) && length(name) < 0; }

  // Entry changes. Each marks the directory for the next sync().
  bool rename(const std::string& from, const std::string& to);
  bool link(const std::string& from, const std::string& to);
  bool remove(const std::string& name);
  // remove, then sync: done only once the directory is on disk.
  // `removed` (when given) tells whether the name went, so that a caller
  // can tell a failed removal from a failed sync after it.
  bool remove_durably(const std::string& name, bool* removed = nullptr);
  // Gives the file `from` the second name `to` in place of any `to` there
  // (through a temporary name, so `to` is never missing), the directory
  // synced; where the file system has no second names, `to` becomes a copy
  // written as a whole replacement.
  bool keep_second_name(const std::string& from, const std::string& to);
  // fsync of the directory when an entry changed since the last one; a
  // failed sync is final (the run reports it, it never retries).
  bool sync();

  bool free_space(uint64_t& bytes) const;
  // The label of `name` in messages and the operation log.
  std::string label(const std::string& name) const { return path_ + name; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int open_error_ = EBADF;  // errno of a failed open, for the files then asked for
  std::vector<std::string> ownership_models_;
  mutable bool base_ownership_read_ = false;
  mutable os::Ownership base_ownership_;  // of the first model file, read once
  std::string path_;
  bool dirty_ = false;
};

// Where the bytes of entry `name` of a directory live: the entry itself,
// or the final file of its chain of symbolic links (relative targets taken
// from the directory of the link that names them). A file replaced as a
// whole gets its new file beside that final file and renamed over it, so a
// link stays a link and the base is never split across two directories.
class Place {
 public:
  // False (errno set) when a link of the chain cannot be resolved; an
  // entry that does not exist is its own place.
  bool resolve(Directory& dir, const std::string& name);
  // The directory holding the final file, and its name there.
  Directory& dir() { return linked_ ? *linked_ : *dir_; }
  const std::string& name() const { return name_; }

 private:
  Directory* dir_ = nullptr;
  std::unique_ptr<Directory> linked_;  // the final file's directory, when it is another one
  std::string name_;
};

// A whole file replaced through a temporary file beside it: written,
// synced, closed, renamed over the target and the directory synced. Not
// committed, the temporary file is closed and removed when the replacement
// goes out of scope.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates "<target>.kvtmp" (a leftover of an earlier run under that name
  // is replaced), with the owner, group and permission bits of the target
  // (of the base files for a target still to be made; Directory::create), so
  // the new file keeps them through the rename. `target` is the exact entry
  // name, as Directory::find gives.
  // A target that is a symbolic link is followed to its final file: the
  // temporary file is made beside that file and renamed over it, so the
  // link stays a link. False (errno set) when the link cannot be resolved.
  // A copy passes the file it copies as `model`: the new file then takes
  // its owner, group and permission bits instead. A caller with a name of
  // its own for the temporary file passes it as `temp`; it is used when the
  // target is no link (a linked target's temporary file is always
  // "<final file>.kvtmp" beside that file).
  bool begin(Directory& dir, const std::string& target, const std::string& model = std::string(),
             const std::string& temp = std::string());
  os::File& file() { return *file_; }
  // True from a successful begin until the file is finished or abandoned.
  bool is_open() const { return file_ != nullptr; }
  // The temporary file for messages: its directory and name, also when
  // begin could not create it.
  const std::string& label() const { return label_; }
  // Sync, close, rename over the target, sync the directory. The new file
  // takes the target's ownership (or the model's) once more as it is
  // finished, should it have changed since begin. False on any failure: the temporary file is gone
  // and, unless the rename itself went through, the target is as it was.
  // False at once after abandon().
  bool commit();
  // commit() without the directory's sync, for several files renamed in
  // together and synced once (sync_directory). A crash may undo the rename.
  bool commit_unsynced();
  // Syncs the directory the file was renamed into (nothing when it was
  // synced since its last change).
  bool sync_directory() { return dir_ && dir_->sync(); }
  // The temporary file is synced and closed but stays under its own name:
  // for a swap of several files that a journal commits together, or for
  // a step between finish() and commit().
  bool finish();
  const std::string& temp_name() const { return temp_; }
  // Length of the temporary file, -1 when there is none.
  int64_t length() const { return dir_ ? dir_->length(temp_) : -1; }
  // Closes and removes the temporary file (a program about to exit calls it:
  // exit runs no destructors).
  void abandon();
  // Keeps the temporary file where it is when the replacement goes out of
  // scope: a journal now names it.
  void keep() { done_ = true; }

 private:
  Directory* dir_ = nullptr;
  Place place_;  // where the target's bytes live
  // The file's write buffer: a replacement is written front to back, often
  // a record at a time. Declared before file_, which uses it until closed.
  std::vector<char> buffer_;
  os::FileHandle file_;
  std::string target_, temp_, label_;
  os::Ownership model_;  // the ownership the new file takes, when not the target's
  bool done_ = false;
};

// Writes `bytes` as the whole new content of `name` through a Replacement.
bool write_whole_file(Directory& dir, const std::string& name, const void* bytes, size_t n);

}  // namespace kv
