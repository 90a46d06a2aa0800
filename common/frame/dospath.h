// Directory fields of config.bbs as the DOS installation wrote them
// ("C:\BBS\SCREENS\", backslashes, upper case), turned into directories of
// this host:
//   - a backslash separates components, as a slash does;
//   - each component is found without regard to ASCII case (the exact
//     spelling first, then the first other spelling in name order; a
//     component that exists in no spelling is kept as written);
//   - a drive letter ("C:") maps through KORVANE_DRIVES, a list such as
//     "C=/srv/dos/c;D=/mnt/d" (letters in either case); an unmapped drive
//     is an error that names it;
//   - a relative path is left relative: it is taken from the current
//     directory, as the BBS itself does.
// The result is empty (the current directory) or ends in the separator.
#pragma once

#include <string>
#include <string_view>

#include "config.h"

namespace kv {

// The host directory of `field`; false, with `err` saying why, when the
// field names a drive that KORVANE_DRIVES does not map.
bool host_directory(std::string_view field, std::string& dir, std::string& err);

// The directory KORVANE_DRIVES maps drive `letter` to; false when none.
bool drive_mapping(char letter, std::string& root);

// The directory fields of config.bbs as directories of this host, as
// host_directory makes them.
bool config_attach_dir(const ConfigRecord& c, std::string& dir, std::string& err);
bool config_screen_dir(const ConfigRecord& c, std::string& dir, std::string& err);
bool config_menu_dir(const ConfigRecord& c, std::string& dir, std::string& err);

}  // namespace kv
