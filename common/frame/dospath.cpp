/*
 * Turns DOS-style directory fields of config.bbs into directories of this host. host_directory
 * splits a field into components and maps a leading drive letter through drive_mapping, which
 * parses the KORVANE_DRIVES list. It then resolves each component against the file system in turn,
 * so the path it builds ends in the separator after every step. The three config_*_dir functions
 * only hand their field to host_directory.
 */
#include "dospath.h"

#include <cstdlib>
#include <vector>

#include "bytes.h"
#include "os.h"
#include "paths.h"

namespace kv {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The components of a path, split at slashes and backslashes; empty ones
// (doubled separators) are dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

bool drive_mapping(char letter, std::string& root) {
  const char* env = std::getenv("KORVANE_DRIVES");
  if (!env) return false;
  std::string_view list(env);
  while (!list.empty()) {
    size_t end = list.find(';');
    std::string_view entry = list.substr(0, end);
    // The last entry has no ';', so the list is emptied after it.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    // "c:=/x" is accepted as well as "C=/x"; entries without '=' are skipped.
    if (name.size() == 2 && name[1] == ':') name = name.substr(0, 1);
    if (name.size() != 1 || ascii_lower(name[0]) != ascii_lower(letter)) continue;
    root = std::string(entry.substr(eq + 1));
    // The first entry naming the letter decides, so an empty root there gives false even if a
    // later entry maps the same letter.
    return !root.empty();
  }
  return false;
}

bool host_directory(std::string_view field, std::string& dir, std::string& err) {
  dir.clear();
  // An empty field yields an empty directory, the current one, and succeeds.
  if (field.empty()) return true;
  std::string base;  // the directory the components are found in
  std::string_view rest = field;
  if (field.size() >= 2 && is_letter(field[0]) && field[1] == ':') {
    std::string root;
    if (!drive_mapping(field[0], root)) {
      // Clearing bit 0x20 upper-cases the ASCII letter, so 'c' is reported as "C:".
      err = std::string("drive ") + static_cast<char>(field[0] & ~0x20) +
            ": is not mapped to a directory of this host (set KORVANE_DRIVES, for example C=/srv/dos/c)";
      return false;
    }
    base = with_separator(root);
    rest = field.substr(2);
  } else if (field[0] == '\\' || field[0] == '/') {
    base = std::string(1, kSeparator);
  }
  bool found = true;  // every component so far exists
  for (const std::string& part : components(rest)) {
    // Once a component is missing, later ones are not searched for, because they cannot exist
    // below it; "." and ".." are kept as written.
    std::string path = found && part != "." && part != ".." ? os::find_file(base, part) : base + part;
    // find_file gives the lower-case name when no spelling exists: keep
    // the field's own spelling then, so that messages show what was written.
    if (!os::exists(path)) {
      found = false;
      path = base + part;
    }
    base = with_separator(path);
  }
  dir = base;
  return true;
}

bool config_attach_dir(const ConfigRecord& c, std::string& dir, std::string& err) {
  return host_directory(config_attach_path(c), dir, err);
}

bool config_screen_dir(const ConfigRecord& c, std::string& dir, std::string& err) {
  return host_directory(config_screen_path(c), dir, err);
}

bool config_menu_dir(const ConfigRecord& c, std::string& dir, std::string& err) {
  return host_directory(config_menu_path(c), dir, err);
}

}  // namespace kv
