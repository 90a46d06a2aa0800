// kvconv1: converts the data files of an installation older than 1.02.
//
// Works on the files of the current directory: config.bbs (1565 to 1567
// bytes), userlist.bbs (152-byte records, fields in the 1.02 order) and the
// menu files *.mnu of the configured menu directory (entries of 152 to 154
// bytes). Each converted file keeps its old form as a backup: config.bak,
// userlist.bak, and N.bak beside every menu N.mnu.
//
// Usage: kvconv1      (no options; arguments are ignored)
// All output goes to standard error. Exit status 0 when done (a menu that
// could not be converted is reported and left as it was), 1 when
// config.bbs or userlist.bbs could not be converted, or config.bbs is
// already in a newer layout.
#include <array>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "config_layouts.h"
#include "conversion.h"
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
  std::string path;
};

// The menus of the *.mnu files of `menu_dir` in the order found. Hidden
// files are left out. A file N.mnu (any case of the extension) is its own
// menu, so MAIN.MNU and main.mnu are two menus; a file such as a.b.mnu
// names menu a, whose file is a.mnu found without regard to case. A file
// met twice is listed once, so that no menu is converted over its own
// backup.
std::vector<Menu> find_menus(const std::string& menu_dir) {
  std::vector<Menu> menus;
  for (const std::string& file : os::find_files(menu_dir, "*.mnu")) {
    if (file[0] == '.') continue;
    std::string name = file.substr(0, file.find('.'));
    say("Found " + name + ".mnu   \r");
    bool own_file = file.size() == name.size() + 4;
    std::string path = own_file ? menu_dir + file : data_path(menu_dir, name + ".mnu");
    bool listed = false;
    for (const Menu& m : menus) listed = listed || m.path == path;
    if (!listed) menus.push_back(Menu{name, path});
  }
  return menus;
}

// Converts `menu` under its own file name, its old form kept as N.bak in
// the exact spelling of its name (a backup of that spelling left by an
// earlier run is replaced; the backup of another menu whose name differs
// only in case is not touched). Any failure leaves the menu as it was and
// says so; the run goes on with the next menu.
void convert_menu(const std::string& menu_dir, const Menu& menu) {
  const std::string& name = menu.name;
  const std::string& path = menu.path;
  std::string backup = menu_dir + name + ".bak";
  if (!os::rename_file(path, backup)) {
    say("Error: Unable to find/rename " + name + ".mnu...\n");
    return;
  }

  os::FileHandle in = os::open_file(backup, "rb");
  if (!in) {
    conv::put_back(backup, path);
    say("Error: Unable to open " + name + ".bak...\n");
    return;
  }
  std::array<uint8_t, kMenuHeaderSize> header{};
  if (!os::read_exact(*in, header.data(), header.size())) {
    in.reset();
    conv::put_back(backup, path);
    say("Error: " + name + ".mnu is shorter than its menu header: left as it was...\n");
    return;
  }
  os::FileHandle out = os::open_file(path, "wb");
  if (!out) {
    in.reset();
    conv::put_back(backup, path);
    say("Error: Unable to open " + name + ".mnu...\n");
    return;
  }
  say("Converting menu " + name + ".mnu    \r");

  bool wrote = os::write(*out, header.data(), header.size());
  std::array<uint8_t, kMenuItemSizePre102> old_item;
  std::array<uint8_t, kMenuItemSize> new_item;
  while (wrote && os::read_exact(*in, old_item.data(), old_item.size())) {
    build_menu_item(old_item.data(), new_item.data());
    wrote = os::write(*out, new_item.data(), new_item.size());
  }
  bool read_error = wrote && std::ferror(in->fp);
  if (wrote && !read_error) wrote = os::sync(*out);
  if (!os::close(out)) wrote = false;
  if (!wrote || read_error) {
    out.reset();
    os::remove_file(path);
    in.reset();
    conv::put_back(backup, path);
    say(std::string("Error: Unable to ") + (read_error ? "read " + name + ".bak" : "write " + name + ".mnu") + "...\n");
    return;
  }
  in.reset();
}

// Step 3: every menu of the menu directory named by the old config.bbs.
bool convert_menus(const Bytes& old_config) {
  say("\n3...Convert MENUS.\n");
  std::string menu_dir = with_separator(get_string(old_config.data(), kC102MenuPath, kCfgPathWidth));
  std::vector<Menu> menus;
  try {
    menus = find_menus(menu_dir);
  } catch (const std::bad_alloc&) {
    say("Error: Unable to allocate memory for menus....Exiting.\n");
    return false;
  }
  for (const Menu& menu : menus) convert_menu(menu_dir, menu);
  return true;
}

}  // namespace

int main() {
  print_short_banner("KVCONV1: Converts Korvane Files from pre version 1.02.\n");
  if (conv::refuse_newer_config(kConfigSizePre102)) return 1;
  Bytes old_config;
  if (!conv::run_step(kConfigStep, &old_config) || !conv::run_step(kUserStep)) return 1;
  if (!convert_menus(old_config)) return 1;
  return 0;
}
