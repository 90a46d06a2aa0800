// kvconv1: converts the data files of an installation older than 1.02.
//
// Works on the files of the current directory: config.bbs (1565 to 1567
// bytes), userlist.bbs (152-byte records, fields in the 1.02 order) and the
// menu files *.mnu of the configured menu directory (entries of 152 to 154
// bytes). Each converted file keeps its old form as a backup: config.bak,
// userlist.bak, and N.bak beside every menu N.mnu.
//
// Usage: kvconv1      (no options)
// All output goes to standard error (the help: standard output). Exit
// status 0 when done; 1 when config.bbs or userlist.bbs could not be
// converted, config.bbs is already in a newer layout, or its menu_path
// names a drive KORVANE_DRIVES does not map (nothing is changed then); 2
// for any argument (nothing is opened then); 3 when a menu could not be
// converted (it is reported and left as it was).
#include <array>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "config_layouts.h"
#include "conversion.h"
#include "data_dir.h"
#include "dospath.h"
#include "exit_status.h"
#include "frame.h"
#include "layouts.h"
#include "os.h"
#include "user.h"

namespace {

using namespace kv;

const conv::Step kConfigStep{"1...Convert CONFIG.BBS.\n", "config.bbs", "config.bak", kConfigSizePre102,
                             kConfigSizePre105,           true,         nullptr,      build_config_pre105};
const conv::Step kUserStep{
    "\n2...Convert USERLIST.BBS.\n", "userlist.bbs",   "userlist.bak", kUserSizePre102, kUserSizePre105, false,
    "Converting user %d\r",          build_user_pre105};

// One menu: its name (the file name cut at its first '.') and its file.
struct Menu {
  std::string name;
  std::string file;
};

// The menus of the *.mnu files of the menu directory in the order found.
// Hidden files are left out. A file N.mnu (any case of the extension) is its
// own menu, so MAIN.MNU and main.mnu are two menus; a file such as a.b.mnu
// names menu a, whose file is a.mnu found without regard to case. A file
// met twice is listed once, so that no menu is converted over its own
// backup.
std::vector<Menu> find_menus(const Directory& menu_dir) {
  std::vector<Menu> menus;
  for (const std::string& file : menu_dir.find_all("*.mnu")) {
    if (file[0] == '.') continue;
    std::string name = file.substr(0, file.find('.'));
    say("Found " + name + ".mnu   \r");
    bool own_file = file.size() == name.size() + 4;
    std::string found = own_file ? file : menu_dir.find(name + ".mnu");
    bool listed = false;
    for (const Menu& m : menus) listed = listed || m.file == found;
    if (!listed) menus.push_back(Menu{name, found});
  }
  return menus;
}

// True when an earlier run converted `menu`: the menu file is exactly what
// converting its backup N.bak gives (a run cut short is finished by running
// it again, and a menu is never converted twice).
bool menu_done_before(const Directory& menu_dir, const Menu& menu) {
  std::string backup = menu.name + ".bak";
  int64_t old_length = menu_dir.length(backup), new_length = menu_dir.length(menu.file);
  if (old_length < static_cast<int64_t>(kMenuHeaderSize) || new_length < 0) return false;
  int64_t items = (old_length - static_cast<int64_t>(kMenuHeaderSize)) / static_cast<int64_t>(kMenuItemSizePre102);
  if (new_length != static_cast<int64_t>(kMenuHeaderSize) + items * static_cast<int64_t>(kMenuItemSize)) return false;
  Bytes old_file(static_cast<size_t>(old_length), 0), new_file(static_cast<size_t>(new_length), 0);
  os::FileHandle in = menu_dir.open_file(backup, "rb"), now = menu_dir.open_file(menu.file, "rb");
  if (!in || !now || !os::read_exact(*in, old_file.data(), old_file.size()) ||
      !os::read_exact(*now, new_file.data(), new_file.size()))
    return false;
  if (old_file.compare(0, kMenuHeaderSize, new_file, 0, kMenuHeaderSize) != 0) return false;
  std::array<uint8_t, kMenuItemSize> item;
  for (int64_t k = 0; k < items; ++k) {
    build_menu_item(old_file.data() + kMenuHeaderSize + k * kMenuItemSizePre102, item.data());
    if (new_file.compare(kMenuHeaderSize + k * kMenuItemSize, kMenuItemSize, item.data(), kMenuItemSize) != 0)
      return false;
  }
  return true;
}

// Converts `menu` under its own file name, its old form kept as N.bak in
// the exact spelling of its name (a backup of that spelling left by an
// earlier run is replaced; the backup of another menu whose name differs
// only in case is not touched). The new menu is written whole under a
// temporary name first; any failure leaves the menu as it was and says so;
// the run goes on with the next menu. False when it failed.
bool convert_menu(Directory& menu_dir, const Menu& menu) {
  const std::string& name = menu.name;
  std::string path = menu_dir.label(menu.file);
  if (menu_done_before(menu_dir, menu)) {
    say("Converting menu " + name + ".mnu    \r");
    return true;
  }
  os::FileHandle in = menu_dir.open_file(menu.file, "rb");
  if (!in) {
    int error = errno;
    say("Error: Unable to find/rename " + name + ".mnu...\n" + conv::converter_detail(path, error));
    return false;
  }
  std::array<uint8_t, kMenuHeaderSize> header{};
  if (!os::read_exact(*in, header.data(), header.size())) {
    say("Error: " + name + ".mnu is shorter than its menu header: left as it was...\n");
    return false;
  }
  Replacement out;
  if (!out.begin(menu_dir, menu.file)) {
    int error = errno;
    say("Error: Unable to open " + name + ".mnu...\n" + conv::converter_detail(path + ".kvtmp", error));
    return false;
  }
  say("Converting menu " + name + ".mnu    \r");

  bool wrote = os::write(out.file(), header.data(), header.size());
  std::array<uint8_t, kMenuItemSizePre102> old_item;
  std::array<uint8_t, kMenuItemSize> new_item;
  while (wrote && os::read_exact(*in, old_item.data(), old_item.size())) {
    build_menu_item(old_item.data(), new_item.data());
    wrote = os::write(out.file(), new_item.data(), new_item.size());
  }
  if (wrote && os::read_failed(*in)) {
    int error = errno;
    say("Error: Unable to read " + name + ".mnu...\n" + conv::converter_detail(path, error));
    return false;
  }
  in.reset();
  if (!wrote || !conv::install_with_backup(menu_dir, out, menu.file, name + ".bak", false)) {
    int error = errno;
    say("Error: Unable to write " + name + ".mnu...\n" + conv::converter_detail(path, error));
    return false;
  }
  return true;
}

// The menu directory named by menu_path of the old config.bbs, found on
// this host before anything is converted; false, with `failure` saying so,
// when it names a drive that KORVANE_DRIVES does not map. A missing or short
// file is left to step 1.
bool find_menu_directory(std::string& menu_dir, std::string& failure) {
  Bytes old_config(kConfigSizePre102, 0);
  DataDir here;
  if (!here.open(std::string())) return true;  // left to step 1
  if (os::FileHandle f = here.open_file("config.bbs", "rb")) os::read(*f, old_config.data(), old_config.size());
  std::string field = get_string(old_config.data(), kC102MenuPath, kCfgPathWidth), err;
  if (host_directory(field, menu_dir, err)) return true;
  failure = "Error: Unable to find the menu directory of config.bbs....Exiting.\n" + detail_line(field, err);
  return false;
}

// Step 3: every menu of the menu directory. False, with `failure` saying
// so, when memory ran out; `all_done` is false when a menu could not be
// converted.
bool convert_menus(const std::string& menu_path, bool& all_done, std::string& failure) {
  say("\n3...Convert MENUS.\n");
  all_done = true;
  Directory menu_dir;
  if (!menu_dir.open(menu_path)) return true;  // no such directory: no menus
  std::vector<Menu> menus;
  try {
    menus = find_menus(menu_dir);
  } catch (const std::bad_alloc&) {
    failure = "Error: Unable to allocate memory for menus....Exiting.\n";
    return false;
  }
  for (const Menu& menu : menus)
    if (!convert_menu(menu_dir, menu)) all_done = false;
  return true;
}

const char* const kUsage =
    "Usage is: kvconv1\n"
    "Converts config.bbs, userlist.bbs and the menus of an installation older\n"
    "than 1.02, in the current directory (KORVANE is not used).\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvconv1", kUsage);
  if (argc > 1) die(stderr, invalid_option_text("kvconv1", argv[1]), kExitUsage);
  print_short_banner("KVCONV1: Converts Korvane Files from pre version 1.02.\n");
  RunLock lock;
  DataDir here;
  die_unless_ok(stdout, conv::lock_directory(lock, here, "kvconv1"));
  std::string failure;
  const conv::Step steps[] = {kConfigStep, kUserStep};
  // A run cut short after its first step finds config.bbs converted by
  // itself; its menu_path stands at the same offset in both layouts.
  if (conv::refuse_to_start(steps, failure)) die(stderr, failure, kExitFatal);
  std::string menu_dir;
  if (!find_menu_directory(menu_dir, failure)) die(stderr, failure, kExitFatal);
  for (const conv::Step& step : steps)
    if (!conv::run_step(step, failure)) die(stderr, failure, kExitFatal);
  bool all_done = false;
  if (!convert_menus(menu_dir, all_done, failure)) die(stderr, failure, kExitFatal);
  return all_done ? kExitOk : kExitIncomplete;
}
