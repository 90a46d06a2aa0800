/*
 * Implements directory-relative file work. A Directory keeps one open descriptor, routes every
 * lookup, create, rename, link and removal through it, and marks itself dirty on entry changes so
 * that sync() fsyncs only when needed. Replacement writes a whole file under a temporary name
 * placed by Place, which follows symbolic links so the temporary file sits beside the final file.
 * commit then finishes the file, renames it over the target and syncs that directory. Failures
 * leave errno for the caller's message, and clean-up keeps it intact.
 */
#include "datadir.h"

#include <cerrno>
#include <vector>

#include "bytes.h"

namespace kv {

Directory::~Directory() { os::close_directory(fd_); }

// The trailing separator lets label() simply concatenate, so "data" gives labels like
// "data/config.bbs"; an empty path stays empty and labels are bare names. open_error_ keeps errno
// so later open_file calls report why the directory failed.
bool Directory::open(const std::string& path) {
  os::close_directory(fd_);
  path_ = path;
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  fd_ = os::open_directory(path);
  open_error_ = fd_ >= 0 ? 0 : errno;
  dirty_ = false;
  base_ownership_read_ = false;
  return fd_ >= 0;
}

void Directory::adopt(int fd, const std::string& path) {
  os::close_directory(fd_);
  fd_ = fd;
  path_ = path;
  open_error_ = 0;
  dirty_ = false;
  base_ownership_read_ = false;
}

// The exact spelling costs one lookup; only when it is absent is the directory listed for a
// case-variant, so "CONFIG.BBS" finds an existing "config.bbs".
std::string Directory::find(std::string_view name) const {
  std::string exact(name);
  if (os::exists_at(fd_, exact)) return exact;
  for (const std::string& entry : os::list_at(fd_))
    if (equal_ignore_case(entry, exact)) return entry;
  return ascii_lower(exact);
}

std::vector<std::string> Directory::find_all(std::string_view pattern) const {
  std::vector<std::string> out;
  std::string p(pattern);
  for (const std::string& entry : os::list_at(fd_))
    if (wildcard_match(p.c_str(), entry.c_str()) && !os::is_directory_at(fd_, entry)) out.push_back(entry);
  return out;
}

os::FileHandle Directory::open_file(std::string_view name, const char* mode) const {
  if (fd_ < 0) {
    errno = open_error_;  // the directory's own failure, not a bad handle
    return nullptr;
  }
  std::string found = find(name);
  // Only a mode beginning with 'w' can create the file, so only then is ownership passed for a new
  // entry.
  if (mode[0] == 'w') return os::open_at(fd_, found, mode, label(found), new_file_ownership(found));
  return os::open_at(fd_, found, mode, label(found));
}

os::FileHandle Directory::create(const std::string& name) {
  if (fd_ < 0) {
    errno = open_error_;
    return nullptr;
  }
  dirty_ = true;
  return os::open_at(fd_, name, "w+b", label(name), new_file_ownership(name));
}

os::Ownership Directory::new_file_ownership(const std::string& name) const {
  // A temporary name takes its target's ownership, e.g. "users.dat.kvtmp" takes that of
  // "users.dat"; failing that, the model result is read once and cached even when unknown, until
  // the next open or adopt.
  if (name.ends_with(kTempSuffix)) {
    os::Ownership target = os::ownership_at(fd_, name.substr(0, name.size() - kTempSuffix.size()));
    if (target.known) return target;
  }
  if (!base_ownership_read_) {
    base_ownership_read_ = true;
    for (const std::string& model : ownership_models_) {
      base_ownership_ = os::ownership_at(fd_, find(model));
      if (base_ownership_.known) break;
    }
  }
  return base_ownership_;
}

int64_t Directory::length(const std::string& name) const { return os::length_at(fd_, name); }

bool Directory::exists(const std::string& name) const { return os::exists_at(fd_, name); }

bool Directory::stamp(const std::string& name, uint64_t& inode, int64_t& modified) const {
  return os::stamp_at(fd_, name, inode, modified);
}

bool Directory::rename(const std::string& from, const std::string& to) {
  dirty_ = true;
  return os::rename_at(fd_, from, to, label(from));
}

bool Directory::link(const std::string& from, const std::string& to) {
  dirty_ = true;
  return os::link_at(fd_, from, to, label(from));
}

bool Directory::remove(const std::string& name) {
  dirty_ = true;
  return os::remove_at(fd_, name, label(name));
}

bool Directory::remove_durably(const std::string& name, bool* removed) {
  bool gone = remove(name);
  if (removed) *removed = gone;
  return gone && sync();
}

namespace {

// A replacement's write buffer: its records go out in writes of this size
// instead of one system call each.
constexpr size_t kReplacementBuffer = size_t{1} << 16;

// Copies the bytes of `from` into a new file `to`, replaced as a whole.
bool copy_file(Directory& dir, const std::string& from, const std::string& to) {
  os::FileHandle in = dir.open_file(from, "rb");
  Replacement out;
  // The source is passed as model so the copy keeps its ownership; on any early false, out's
  // destructor removes the temporary file.
  if (!in || !out.begin(dir, to, from)) return false;
  // Buffer of the copy: the files are small, a few pages each pass is plenty.
  std::vector<uint8_t> buffer(64 * 1024);
  // The loop ends when read returns 0, at end of file or on error; read_failed tells the two
  // apart.
  while (size_t got = os::read(*in, buffer.data(), buffer.size()))
    if (!os::write(out.file(), buffer.data(), got)) return false;
  return !os::read_failed(*in) && out.commit();
}

}  // namespace

bool Directory::keep_second_name(const std::string& from, const std::string& to) {
  // Both names already on the one file (a run that stopped after this step):
  // a rename between two names of one file would do nothing and leave the
  // temporary name behind.
  if (os::same_file_at(fd_, from, to)) return sync();
  // The new name is made under a temporary link and renamed over `to`, so `to` is never missing.
  // If link fails, a whole copy is made instead; if the rename fails, the temporary link is
  // dropped.
  std::string temp = to + std::string(kTempSuffix);
  if (exists(temp)) remove(temp);  // left by a run cut short
  if (!link(from, temp)) return copy_file(*this, from, to);
  if (rename(temp, to)) return sync();
  remove(temp);
  return false;
}

bool Directory::sync() {
  if (!dirty_) return true;
  // dirty_ is cleared before the sync, so a failed sync is not retried by later calls. An empty
  // path is synced as ".".
  dirty_ = false;
  return os::sync_directory(fd_, path_.empty() ? std::string(".") : path_);
}

bool Directory::free_space(uint64_t& bytes) const { return os::free_space_at(fd_, bytes); }

Replacement::~Replacement() { abandon(); }

void Replacement::abandon() {
  if (!dir_ || done_) return;
  // Only a begun, uncommitted replacement has a temporary file to remove.
  int error = errno;  // the caller reports the failure, not the clean-up
  file_.reset();
  os::remove_at(dir_->fd(), temp_, dir_->label(temp_));
  dir_ = nullptr;
  errno = error;
}

bool Place::resolve(Directory& dir, const std::string& name) {
  int linked_fd = -1;
  std::string where;
  linked_.reset();
  dir_ = &dir;
  if (!os::resolve_links_at(dir.fd(), name, dir.path(), linked_fd, name_, where)) return false;
  // A descriptor means the chain ended in another directory; it is adopted with the same ownership
  // models, so new files there follow the same rule.
  if (linked_fd >= 0) {
    linked_ = std::make_unique<Directory>();
    linked_->adopt(linked_fd, where);
    linked_->own_new_files_like(dir.ownership_models());
  }
  return true;
}

bool Replacement::begin(Directory& dir, const std::string& target, const std::string& model,
                        const std::string& temp) {
  // The label is set before resolving, so a failed resolve still has one for messages.
  label_ = dir.label(temp.empty() ? target + std::string(kTempSuffix) : temp);
  if (!place_.resolve(dir, target)) return false;
  dir_ = &place_.dir();
  target_ = place_.name();
  // For a linked target the caller's temp name is ignored, because the temporary file must sit
  // beside the final file.
  bool linked = dir_ != &dir || target_ != target;
  temp_ = temp.empty() || linked ? target_ + std::string(kTempSuffix) : temp;
  label_ = dir_->label(temp_);
  file_ = dir_->create(temp_);
  if (!file_) {
    dir_ = nullptr;  // nothing of ours to remove
    return false;
  }
  // The model is looked up in the caller's directory, not the linked one.
  model_ = model.empty() ? os::Ownership() : os::ownership_at(dir.fd(), model);
  os::give_ownership(file_->fd, model_);
  buffer_.resize(kReplacementBuffer);
  os::use_buffer(*file_, buffer_);
  return true;
}

bool Replacement::finish() {
  if (!dir_) return false;
  // A null file after begin means finish already ran, so calling it again succeeds.
  if (!file_) return true;  // finished already
  os::give_ownership(file_->fd, model_.known ? model_ : os::ownership_at(dir_->fd(), target_));
  bool ok = os::sync(*file_);
  if (!os::close(file_)) ok = false;
  return ok;
}

bool Replacement::commit() { return commit_unsynced() && dir_->sync(); }

bool Replacement::commit_unsynced() {
  if (!dir_) return false;
  // On failure abandon removes the temporary file and keeps errno, leaving the target untouched
  // unless the rename itself went through.
  if (!finish() || !dir_->rename(temp_, target_)) {
    abandon();
    return false;
  }
  done_ = true;
  return true;
}

bool write_whole_file(Directory& dir, const std::string& name, const void* bytes, size_t n) {
  Replacement r;
  // If any step fails, the uncommitted Replacement removes its temporary file when it goes out of
  // scope.
  return r.begin(dir, name) && os::write(r.file(), bytes, n) && r.commit();
}

}  // namespace kv
