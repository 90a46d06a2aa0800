// What the two screen programs (kvcalls, kvhours) share: reading the
// one-record files config.bbs and userinfo.bbs, and replacing a screen file
// in the configured screen directory. Each routine says what became of the
// job; the program says it in its own words.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "config.h"
#include "datadir.h"
#include "frame.h"
#include "os.h"

namespace kv {

// What became of reading a one-record data file.
enum class RecordRead { kRead, kCannotOpen, kCannotRead };

// Opens data file `name` of `dir` and reads its record with the format's
// reader `read`. Anything but kRead fills `detail` with the detail line that
// follows the program's message: the path and the system's reason ("the
// file ends early" for a short file).
template <class Record>
RecordRead read_record_file(const DataDir& dir, std::string_view name, bool (*read)(os::File&, Record&), Record& record,
                            std::string* detail) {
  errno = 0;
  os::FileHandle f = dir.open_file(name, "rb");
  RecordRead got = RecordRead::kCannotOpen;
  if (f) {
    errno = 0;
    got = read(*f, record) ? RecordRead::kRead : RecordRead::kCannotRead;
  }
  int error = errno;
  if (got != RecordRead::kRead) *detail = file_error_detail(dir.label(dir.find(name)), error);
  return got;
}

// What became of replacing a screen file.
enum class ScreenWrite { kWritten, kNoDirectory, kCannotOpen, kCannotWrite };

// Replaces file `name` of the screen directory of `config` with `bytes`,
// whole: written under a temporary name and renamed over the old one, which
// stays as it was on any failure. Anything but kWritten fills `detail` with
// the detail line that follows the program's message: the screen_path field
// and why it names no directory here, or the path and the system's reason.
ScreenWrite replace_screen_file(const ConfigRecord& config, const char* name, std::string_view bytes,
                                std::string* detail);

}  // namespace kv
