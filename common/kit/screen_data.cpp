/*
 * Writes a screen file into the screen directory that config.bbs names, through a Replacement that
 * writes a temporary file and commits it, and wraps that in the progress and error lines a screen
 * program prints.
 */
#include "screen_data.h"

#include "bytes.h"
#include "console.h"
#include "dospath.h"
#include "messages.h"

namespace kv {

ScreenWrite replace_screen_file(const ConfigRecord& config, const char* name, std::string_view bytes,
                                std::string* detail) {
  std::string dir, err;
  if (!config_screen_dir(config, dir, err)) {
    *detail = detail_line(get_string(config, kCfgScreenPath, kCfgPathWidth), err);
    return ScreenWrite::kNoDirectory;
  }
  Directory screens;
  Replacement out;
  bool opened = screens.open(dir);
  std::string path = screens.label(opened ? screens.find(name) : std::string(name));
  if (!opened || !out.begin(screens, screens.find(name))) {
    // errno is read at once, before building the message can change it; the path named is the
    // temporary file's, the one that failed to open.
    int error = errno;
    *detail = file_error_detail(path + std::string(kTempSuffix), error);
    return ScreenWrite::kCannotOpen;
  }
  // A failed write or commit is reported against the screen file's own path.
  if (!os::write(out.file(), bytes.data(), bytes.size()) || !out.commit()) {
    int error = errno;
    *detail = file_error_detail(path, error);
    return ScreenWrite::kCannotWrite;
  }
  return ScreenWrite::kWritten;
}

bool write_screen_file(const ConfigRecord& config, const char* name, std::string_view what, std::string_view bytes,
                       std::string_view ending) {
  say(std::string("Generating ") + name + " " + std::string(what) + " file....\n");
  std::string detail;
  ScreenWrite got = replace_screen_file(config, name, bytes, &detail);
  if (got == ScreenWrite::kWritten) return true;
  tell(std::string(got == ScreenWrite::kCannotWrite ? "Error: Unable to write " : "Error: Unable to open ") + name +
       std::string(ending) + detail);
  return false;
}

}  // namespace kv
