/*
 * Builds host paths: adds the trailing separator, finds the data directory, and makes relative
 * paths absolute.
 */
#include "paths.h"

#include <cstdlib>

#include "os.h"

namespace kv {

std::string with_separator(std::string dir) {
  if (!dir.empty() && dir.back() != kSeparator) dir += kSeparator;
  return dir;
}

std::string data_directory() {
  // A variable that is set but empty yields an empty directory, so names resolve relative to the
  // current directory.
  if (const char* env = std::getenv("KORVANE")) return with_separator(env);
  return with_separator(os::current_directory());
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == kSeparator) return path;
  std::string here = os::current_directory();
  if (here.empty()) return path;
  return with_separator(here) + path;
}

}  // namespace kv
