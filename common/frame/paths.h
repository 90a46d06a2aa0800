// Where the files of a run are: the data directory ($KORVANE) and paths of
// this host. Directories as the DOS installation wrote them: dospath.h.
#pragma once

#include <string>

namespace kv {

// The directory separator of this host; it takes the place of the
// backslash of the original system wherever a directory is tested or built.
constexpr char kSeparator = '/';

// Appends the separator unless the text is empty or already ends in one.
std::string with_separator(std::string dir);

// The data directory: $KORVANE when set (even when empty), else the current
// directory; empty or ending in the separator.
std::string data_directory();

// `path` made absolute: a relative one is taken from the current directory.
std::string absolute_path(const std::string& path);

}  // namespace kv
