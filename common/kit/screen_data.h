// What the two screen programs (kvcalls, kvhours) share: reading the
// one-record files config.bbs and userinfo.bbs, and replacing a screen file
// in the configured screen directory. Each routine says what became of the
// job; the program says it in its own words.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "config.h"
#include "console.h"
#include "data_dir.h"
#include "messages.h"
#include "os.h"

namespace kv {

// How long kvcalls and kvhours wait for another node's call to finish.
constexpr int kScreenDataWaitMs = 5000;

// Reads the one record of data file `name` of `dir` (config.bbs,
// userinfo.bbs) with the format's reader `read`. `progress` gets the line
// that says the file is being read, once it is open; anything but kExitOk
// is the end of the run: "Fatal Error: Unable to find/open <name>!" or
// "... to read from <name>!" and the detail line (the path and the
// system's reason; "the file ends early" for a short file).
template <class Record>
Outcome read_screen_record(const DataDir& dir, const char* name, bool (*read)(os::File&, Record&), Record& record,
                           std::string* progress) {
  errno = 0;
  os::FileHandle f = dir.open_file(name, "rb");
  const char* failed = "Fatal Error: Unable to find/open %s!\n";
  if (f) {
    *progress = format("Reading %s....\n", name);
    errno = 0;
    if (read(*f, record)) return Outcome{};
    failed = "Fatal Error: Unable to read from %s!\n";
  }
  int error = errno;
  return Outcome{kExitFatal, format(failed, name) + file_error_detail(dir.label(dir.find(name)), error)};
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

// The step that makes one screen file: says "Generating <name> <what>
// file....", then replaces the file with `bytes` (replace_screen_file). A
// file that cannot be replaced is told on standard output, "Error: Unable to
// open <name>" or "Error: Unable to write <name>", then `ending` and the
// detail line, and the run goes on: false, the old file as it was.
bool write_screen_file(const ConfigRecord& config, const char* name, std::string_view what, std::string_view bytes,
                       std::string_view ending);

}  // namespace kv
