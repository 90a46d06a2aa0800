// kvmsg: a change of several files, committed under the journal.

#include "kvmsg.h"

namespace kvmsg {

// -------------------------------------------------------------------------
// A change of several files, committed by the journal kvmsg.jnl

// The temporary files of the change. Static, so that the exit of a fatal
// error still runs the destructors that remove those not yet committed.
std::vector<std::unique_ptr<Replacement>>& pending_files() {
  static std::vector<std::unique_ptr<Replacement>> files;
  return files;
}

// Writes every new file beside its old one and syncs it; then the journal
// names them all (the commit point) and they are renamed into place. A
// failure before the journal is on disk leaves the base as it was; after
// it, the next run of any program that writes the base finishes the change.
// With copy_first, the old file is copied a piece at a time and must be
// `old` bytes long (what the change was worked out on).
bool copy_old_file(Base& b, const NewFile& f, Replacement& r) {
  os::FileHandle old = b.files.open_file(f.entry, "rb");
  if (!old) return false;
  std::vector<uint8_t> piece(kBodyPiece);
  int64_t copied = 0;
  for (;;) {
    size_t n = os::read(*old, piece.data(), piece.size());
    if (n == 0) break;
    if (!os::write(r.file(), piece.data(), n)) return false;
    copied += static_cast<int64_t>(n);
  }
  if (os::read_failed(*old)) return false;
  if (copied != b.body_size) {
    errno = EIO;
    return false;
  }
  return true;
}

void commit_change(Base& b, const std::vector<NewFile>& files) {
  Journal j;
  std::vector<std::unique_ptr<Replacement>>& made = pending_files();
  for (const NewFile& f : files) {
    made.push_back(std::make_unique<Replacement>());
    Replacement& r = *made.back();
    if (!r.begin(b.files, f.entry) || (f.copy_first && !copy_old_file(b, f, r)) ||
        !os::write(r.file(), f.bytes.data(), f.bytes.size()) || !r.finish()) {
      int error = errno;
      die(stderr,
          format("Error: Unable to write %s; nothing was changed\n", f.entry.c_str()) +
              file_error_detail(b.files.label(f.entry + std::string(kTempSuffix)), error),
          kExitFatal);
    }
    j.add(r.temp_name(), f.entry, r.length());
  }
  // Whatever stands in the way of a rename (a directory where a file of the
  // base belongs) is found before the commit: nothing is changed then.
  for (const NewFile& f : files) {
    Place p;
    if (p.resolve(b.files, f.entry) && os::is_directory_at(p.dir().fd(), p.name()))
      die(stderr,
          format("Error: Unable to put the new %s in place; nothing was changed\n", f.entry.c_str()) +
              file_error_detail(p.dir().label(p.name()), EISDIR),
          kExitFatal);
  }
  if (!j.write(b.files, kMsgJournal)) {
    int error = errno;
    die(stderr,
        format("Error: Unable to write the journal %s; nothing was changed\n", kMsgJournal) +
            file_error_detail(b.files.label(kMsgJournal), error),
        kExitFatal);
  }
  for (auto& r : made) r->keep();
  if (!j.carry_out(b.files, kMsgJournal)) {
    int error = errno;
    die(stderr,
        "Error: Unable to rename the new files into place\n" + file_error_detail(b.files.label(kMsgJournal), error) +
            format("Error: The change is recorded in %s; the next run of kvmsg or of any program that writes the "
                   "base finishes it.\n",
                   kMsgJournal),
        kExitFatal);
  }
}

// A whole data file in memory, for a change; `what` names the fault that
// makes it unusable, as the refusal says.
NewFile read_whole(Base& b, const char* name) {
  NewFile f;
  f.entry = b.files.find(name);
  os::FileHandle h = b.files.open_file(f.entry, "rb");
  int64_t length = h ? os::length(*h) : -1;
  f.bytes.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!h || length < 0 || !os::read_exact(*h, f.bytes.data(), f.bytes.size())) {
    int error = errno;
    die(stderr,
        format("Error: Unable to read %s; nothing was changed\n", name) +
            file_error_detail(b.files.label(f.entry), error),
        kExitFatal);
  }
  return f;
}

}  // namespace kvmsg
