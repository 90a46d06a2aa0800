// kvprune2: the message base cleaner.
//
// Kills the messages of chosen areas by one of four policies (all, older
// than a number of days, all but the newest N, received), renumbers the
// survivors of each area 1, 2, 3, ... in file order, keeps msglink.bbs and
// msgdata.bbs current and moves every user's lastread pointers for the area
// into the new numbering.
//
// A run is one change of the base, all or nothing. msghead.bbs, msgdata.bbs,
// msglink.bbs and msgread.bbs are read whole (the formats keep them to a few
// megabytes), every action of the command line is applied to them in
// memory, and each file that changed is written once, whole, beside the old
// one and synced. The journal kvprune2.jnl then names the new files (the
// commit point), they are renamed into place, the directory synced and the
// journal removed; a run cut short after the commit point is finished by the
// next run of any program that writes the base. Nothing reaches the base
// before the commit, so a run cut short before it changed nothing.
//
// Attached files of killed messages are deleted only after the commit. Their
// names (area and file name) are first written, synced, to kvprune2.del; the
// deletions follow the renames, then the list goes. A run that finds a list
// (left by a run cut short) deletes each file on it only when no live message
// of the area attaches it any more: before the commit the messages are still
// live and their files stay, after it the files go. Until then a file of a
// killed message only takes room.
//
// Usage: kvprune2 -options   (-q -dxx -nxx -kaxx -kdxx -knxx -krxx)
//        kvprune2 [-q] --policy FILE [--check]   (the retention policy file)
// Settings (-d, -n, -q) are read before any action runs; actions run in
// command-line order. Errors, settings and announcements go to standard
// output; the banner, the message count, progress and summaries to
// standard error. The lines of the actions are printed once the change is
// on disk (the result of each deletion in its place). Exit status 0 after a
// complete run; 1 after a fatal error (a file that cannot be opened, read or
// written; a message whose link record names another area than its header)
// or the usage text; 2 when an argument was refused (the whole command line
// is checked before the base is touched: nothing runs then); 3 when attached
// files of killed messages were kept because their directory cannot be
// found, or an action was on an area msgarea.bbs does not list (it ran).
// -h, -?, --help and --version answer without touching the base.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "config.h"
#include "datadir.h"
#include "dates.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "policy.h"
#include "records.h"
#include "user.h"

#include <nlohmann/json.hpp>

namespace {

using namespace kv;

// The largest kill period or keep count a 16-bit field can hold.
constexpr int64_t kMaxSetting = 32767;
// Areas are numbered 1 to 9999.
constexpr int64_t kAreaLimit = 10000;

enum class Policy { kKillAll, kAge, kKeepNewest, kReceived };

// The attached files of attach_path, listed once per run and looked up
// without regard to case (the exact spelling wins).
struct AttachIndex {
  bool loaded = false;
  std::map<std::string, std::set<std::string>> by_lower;  // lower-case name -> spellings
};

// One of the four files, held whole, and its new file once written.
struct BaseFile {
  const char* name = "";
  std::string entry;  // the directory entry, in its own letter case
  Bytes bytes;
  bool changed = false;
  Replacement out;
};

// An attached file to delete once the change is on disk.
struct Deletion {
  int16_t area = 0;
  std::string subject;  // as the messages name it
  std::string found;    // the name it has in attach_path
  std::string result;   // "- Ok!\n" or "- Error!\n", once tried
};

// A stretch of console text held until the change is on disk; `deletion`
// >= 0 marks the line of that deletion, whose result is known only then.
struct Line {
  bool to_stdout = false;
  std::string text;
  int deletion = -1;
};

// What a dry run (--dry-run) shows: gathered while the actions run in
// memory as for the real run, printed instead of the commit.
struct Preview {
  bool on = false;    // --dry-run: nothing is written
  bool json = false;  // --json: the preview is one JSON document on standard output
  std::vector<int16_t> old_local;  // the local number of every header before the run
  Bytes old_lastread;              // msgread.bbs before the run
  struct Kill {
    int16_t area;
    long message;    // header number (from 1)
    int16_t number;  // local number before the run
    const char* reason;
  };
  std::vector<Kill> killed;
  struct Kept {
    int16_t area;
    long message;
    int16_t number;
    const char* protection;
  };
  std::vector<Kept> kept;     // messages a protection kept from a rule that would kill them
  std::set<int16_t> areas;    // the areas an action ran on
};

struct Run {
  Preview preview;
  DataDir base;          // the data directory
  DataDir attach_files;  // attach_path, opened when a file is first looked for
  std::string attach_dir;
  BaseFile head, data, link, lastread;
  std::vector<int16_t> areas;  // area of every live message (by msglink.bbs), 0 for deleted ones
  NumberMap renumber;          // the area's old numbers to new ones, for the pointers
  LastreadFile lastread_areas;
  int64_t users = 0;  // users with a whole pointer block
  PackedDate today = 0;
  int kill_period = 0;
  int keep_count = 0;
  bool quiet = false;
  AttachIndex attach;
  std::string attach_error;  // why attach_path names no directory of this host
  std::vector<Deletion> deletions;
  std::vector<Line> console;
  std::set<int16_t> listed;       // the areas of msgarea.bbs
  bool listed_loaded = false;
  bool areas_unchecked = false;   // an action on an area msgarea.bbs does not list (or cannot tell)
  bool usage_error = false;       // an argument was refused
  bool attachments_kept = false;  // the attachment directory could not be found
};

// The console lines of the actions, held (see Line).
void progress(Run& run, const std::string& text) {
  if (run.console.empty() || run.console.back().to_stdout || run.console.back().deletion >= 0)
    run.console.push_back(Line{});
  run.console.back().text += text;
}

void announce(Run& run, const std::string& text) {
  if (run.console.empty() || !run.console.back().to_stdout) run.console.push_back(Line{true, "", -1});
  run.console.back().text += text;
}

// Prints the held lines; a deletion's line only once it was tried.
void print_console(Run& run) {
  for (const Line& line : run.console) {
    if (line.deletion >= 0) {
      const Deletion& d = run.deletions[static_cast<size_t>(line.deletion)];
      if (!d.result.empty()) say(line.text + d.result);
    } else if (line.to_stdout && !(run.preview.on && run.preview.json)) {
      tell(line.text);
    } else {
      say(line.text);
    }
  }
  run.console.clear();
}

// Ends the run with a fatal error: the lines held so far, then `text` on
// standard output, status 1. New files not yet committed are removed on
// the way out (Run is static: exit runs its destructors).
[[noreturn]] void fatal(Run& run, const std::string& text) {
  print_console(run);
  die(stdout, text, kExitFatal);
}

// The message of a file of the base that cannot be written.
std::string write_error(const Run& run, const std::string& name, int error) {
  return "Error: Unable to write to " + name + "\n" + file_error_detail(run.base.label(name), error);
}

// A number as the messages print it.
std::string num(long long v) { return std::to_string(v); }

// The usage text.
const char* const kUsage =
    "Usage is: kvprune2 -options\n\n"
    "where options may be:\n"
    "\t-q      Quiet...do not show message by message activity.\n"
    "\t-dxx    Sets maximum days for message killing to xx\n"
    "\t-kdxx   Kill messages prior to maximum days on board #xx\n"
    "\t-nxx    Sets maximum number of messages to keep on boards to xx\n"
    "\t-knxx   Kill messages on board #xx keeping maximum number in area\n"
    "\t-kaxx   Kill ALL messages on board #xx\n"
    "\t-krxx   Kill all received messages on board #xx\n\n";
// The lines the help adds to it.
const char* const kHelpMore =
    "\t--policy FILE  Clean every area by the retention policy file FILE\n"
    "\t               (instead of -d, -n and -k; see kvpolicy.cfg(5)).\n"
    "\t--policy FILE --check  List the rules in force per area; change nothing.\n"
    "\t--dry-run  Show what the run would kill, renumber and delete; change nothing.\n"
    "\t--json     With --dry-run: the preview as one JSON document on standard output.\n"
    "\t-h      Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// Reports an argument that is skipped; the run ends with status 2.
void invalid_argument(Run& run, const char* arg) {
  run.usage_error = true;
  announce(run, std::string("Error: Invalid command line argument \"") + arg + "\"\n");
}

// Reports a refused setting or action; the run ends with status 2.
void refuse(Run& run, const std::string& text) {
  run.usage_error = true;
  announce(run, text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `text` as typed, without leading zeros ("0" for none).
std::string typed_number(const char* text) {
  std::string digits;
  for (const char* p = text; is_digit(*p); ++p)
    if (!digits.empty() || *p != '0') digits += *p;
  return digits.empty() ? "0" : digits;
}

// Day number of a packed date: 1 January 1980 is day 1. A month field of
// 13 to 15 counts as December, a month field of 0 adds no months. Kept in
// 16 bits, as the differences are taken in 16 bits.
uint16_t day_number(PackedDate date) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = (date >> 9) & 0x7F, month = (date >> 5) & 0x0F, day = date & 0x1F;
  if (month > 12) month = 12;
  long days = 0;
  for (int y = 0; y < year; ++y) days += (y % 4 == 0) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += kMonthDays[m - 1];
  if (month > 2 && year % 4 == 0) days += 1;
  return static_cast<uint16_t>(days + day);
}

// Reads file `f` of the base whole; a missing or unreadable one ends the run.
void read_base_file(Run& run, BaseFile& f, const char* name) {
  f.name = name;
  f.entry = run.base.find(name);
  std::string path = run.base.label(f.entry);
  os::FileHandle file = run.base.open_file(name, "rb");
  int error = errno;
  if (!file) fatal(run, std::string("Error: Unable to find/open ") + name + "\n" + file_error_detail(path, error));
  int64_t length = os::length(*file);
  try {
    f.bytes.assign(static_cast<size_t>(std::max<int64_t>(length, 0)), 0);
  } catch (const std::bad_alloc&) {
    fatal(run, std::string("Error: Unable to allocate memory for ") + name + "\n");
  }
  errno = 0;
  if (length < 0 || !os::read_at(*file, f.bytes.data(), f.bytes.size(), 0)) {
    error = errno;
    fatal(run, std::string("Error: Unable to read from ") + name + "\n" + file_error_detail(path, error));
  }
}

// Reads config.bbs whole; only attach_path is used.
void read_configuration(Run& run) {
  ConfigRecord config{};
  std::string path = run.base.label(run.base.find("config.bbs"));
  errno = 0;
  os::FileHandle f = run.base.open_file("config.bbs", "r+b");
  if (!f) {
    int error = errno;
    fatal(run, "Error: Unable to find/open config.bbs\n" + file_error_detail(path, error));
  }
  errno = 0;
  if (!read_config(*f, config)) {
    int error = errno;
    fatal(run, "Error: Unable to read from config.bbs\n" + file_error_detail(path, error));
  }
  f.reset();
  std::string err;
  if (!config_attach_dir(config, run.attach_dir, err))
    run.attach_error = detail_line(get_string(config, kCfgAttachPath, kCfgPathWidth), err);
}

// Reads the header file, the count file and the link index, checks that
// the index is in step with the headers and makes the area table from it.
void load_area_table(Run& run) {
  read_base_file(run, run.head, "msghead.bbs");
  read_base_file(run, run.data, "msgdata.bbs");
  read_base_file(run, run.link, "msglink.bbs");
  int64_t headers = record_count(static_cast<int64_t>(run.head.bytes.size()), kHeaderSize);
  int64_t links = record_count(static_cast<int64_t>(run.link.bytes.size()), kLinkSize);
  if (links != headers) fatal(run, "Error: msglink.bbs and msghead.bbs are not synchronized\n");
  try {
    run.areas.assign(static_cast<size_t>(links), 0);
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate memory for " + num(links) + " messages\n");
  }
  say("There are " + num(links) + " message" + plural(links) + " in the message base.\n");
  for (size_t k = 0; k < run.areas.size(); ++k) {
    const uint8_t* rec = run.link.bytes.data() + k * kLinkSize;
    run.areas[k] = link_deleted(rec) ? 0 : link_area(rec);
  }
}

// Reads msgread.bbs whole, its area list, and counts the users that have a
// whole pointer block (userlist.bbs gives the users; a shorter msgread.bbs
// is never extended). Creates the renumber table.
void load_lastread(Run& run) {
  int64_t user_bytes;
  {
    std::string path = run.base.label(run.base.find("userlist.bbs"));
    os::FileHandle users = run.base.open_file("userlist.bbs", "rb");
    int error = errno;
    if (!users) fatal(run, "Error: Unable to find/open userlist.bbs\n" + file_error_detail(path, error));
    user_bytes = os::length(*users);
  }
  read_base_file(run, run.lastread, "msgread.bbs");
  bool listed = false;
  try {
    listed = read_lastread_areas(run.lastread.bytes, run.lastread_areas);
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate lastread areas array!\n");
  }
  if (listed && run.lastread_areas.area_count > 0) {
    int64_t blocks = lastread_users_in_file(static_cast<int64_t>(run.lastread.bytes.size()),
                                            run.lastread_areas.area_count);
    run.users = std::min(record_count(user_bytes, kUserSize), blocks);
  } else {
    run.lastread_areas.areas.clear();  // no slots: no pointer is ever touched
  }
  try {
    run.renumber.survivors.reserve(run.areas.size());
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate renumbering array!\n");
  }
}

// First pass over the arguments: the kill period, the keep count and quiet.
void read_settings(Run& run, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_option(arg)) {
      invalid_argument(run, arg);
      continue;
    }
    char letter = ascii_lower(arg[1]);
    if ((letter == 'd' || letter == 'n') && is_digit(arg[2])) {
      int64_t value = read_number(arg + 2);
      if (value > kMaxSetting) {
        invalid_argument(run, arg);
      } else if (letter == 'd') {
        if (value == 0) {
          refuse(run, "Error: You cannot specify a kill period of 0 days\n");
        } else if (run.kill_period != 0) {
          refuse(run, "Error: You cannot specify multiple kill periods\n");
        } else {
          run.kill_period = static_cast<int>(value);
          announce(run, "Setting message killing to messages older than " + num(value) + " day" + plural(value) +
                            ".\n");
        }
      } else {
        if (value == 0) {
          refuse(run, "Error: You cannot specify a maximum of 0 messages\n");
        } else if (run.keep_count != 0) {
          refuse(run, "Error: You cannot specify multiple numbers of messages to keep\n");
        } else {
          run.keep_count = static_cast<int>(value);
          announce(run, "Setting total messages to keep to " + num(value) + " message" + plural(value) + ".\n");
        }
      }
    } else if (letter == 'q') {
      run.quiet = true;
    } else if (letter == 'd' || letter == 'n') {
      invalid_argument(run, arg);  // -d or -n without its number
    }
  }
}

// Lists attach_path once; later look-ups use the list. A directory that
// cannot be found is reported once (even when quiet) and every attached
// file is kept.
void load_attach_index(Run& run) {
  AttachIndex& index = run.attach;
  index.loaded = true;
  std::string dir = run.attach_dir.empty() ? std::string(".") : run.attach_dir;
  std::string detail = run.attach_error;
  if (detail.empty() && !run.attach_files.open(run.attach_dir)) {
    int error = errno;
    struct stat st;
    detail = file_error_detail(dir, ::stat(dir.c_str(), &st) == 0 ? ENOTDIR : error);
  }
  if (!detail.empty()) {
    run.attachments_kept = true;
    announce(run,
             "Warning: The directory of attached files (attach_path of config.bbs) cannot be found; "
             "attached files are kept.\n" +
                 detail);
    return;
  }
  for (const std::string& name : run.attach_files.find_all("*")) index.by_lower[ascii_lower(name)].insert(name);
}

// The name under which file `name` exists in attach_path, "" when none does.
std::string find_attached_file(Run& run, const std::string& name) {
  if (!run.attach.loaded) load_attach_index(run);
  auto it = run.attach.by_lower.find(ascii_lower(name));
  if (it == run.attach.by_lower.end() || it->second.empty()) return std::string();
  return it->second.count(name) ? name : *it->second.begin();
}

// Drops a file to be deleted from the listing.
void forget_attached_file(Run& run, const std::string& name) {
  auto it = run.attach.by_lower.find(ascii_lower(name));
  if (it != run.attach.by_lower.end()) it->second.erase(name);
}

// A subject is deleted as a file only when it is a plain name: it comes
// from whoever wrote the message.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The live messages of `area` that attach each file name (ASCII case
// ignored), as the headers stand now.
std::unordered_map<std::string, int> count_attachers(const Run& run, int16_t area) {
  std::unordered_map<std::string, int> attachers;
  for (size_t k = 0; k < run.areas.size(); ++k) {
    if (run.areas[k] != area) continue;
    const uint8_t* h = run.head.bytes.data() + k * kHeaderSize;
    if (header_flags(h) & kFlagFileAttach) ++attachers[ascii_lower(header_subject(h))];
  }
  return attachers;
}

// ---------------------------------------------------------------------------
// The deletion list: "<area> <file name>" records, each ended by a NUL (a
// subject may hold any other byte).

Bytes deletion_list(const Run& run) {
  std::string text;
  for (const Deletion& d : run.deletions) {
    text += num(d.area) + " " + d.subject;
    text += '\0';
  }
  return Bytes(text.begin(), text.end());
}

// The records of a list; one that does not parse is left out (the file is
// written whole through a temporary file, so only a hand can damage it).
std::vector<Deletion> parse_deletion_list(const Bytes& bytes) {
  std::vector<Deletion> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    std::string rec(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
    size_t space = rec.find(' ');
    if (space == std::string::npos || space == 0 || space > 4) continue;
    std::string digits = rec.substr(0, space);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    int64_t area = read_number(digits.c_str());
    if (area < 1 || area >= kAreaLimit) continue;
    out.push_back(Deletion{static_cast<int16_t>(area), rec.substr(space + 1), "", ""});
  }
  return out;
}

// A run cut short left kvprune2.del: each file on it whose area has no live
// message attaching it any more is deleted (its messages were killed by a
// committed change), the others are kept; then the list goes.
void finish_deletion_list(Run& run) {
  if (!run.base.exists(kPruneDeletions)) return;
  Bytes bytes;
  {
    os::FileHandle f = run.base.open_file(kPruneDeletions, "rb");
    int64_t length = f ? os::length(*f) : -1;
    if (length > 0 && length <= (int64_t{1} << 24)) {
      bytes.assign(static_cast<size_t>(length), 0);
      if (!os::read_at(*f, bytes.data(), bytes.size(), 0)) bytes.clear();
    }
  }
  long deleted = 0;
  std::map<int16_t, std::unordered_map<std::string, int>> attachers;
  for (const Deletion& d : parse_deletion_list(bytes)) {
    if (!plain_file_name(d.subject)) continue;
    if (!attachers.count(d.area)) attachers[d.area] = count_attachers(run, d.area);
    if (attachers[d.area][ascii_lower(d.subject)] > 0) continue;
    std::string found = find_attached_file(run, d.subject);
    if (found.empty()) continue;
    if (run.attach_files.remove(found)) ++deleted;
    forget_attached_file(run, found);
  }
  if (run.attach_files.is_open() && !run.attach_files.sync()) {
    int error = errno;
    fatal(run, "Error: Unable to write to the file-attach directory\n" +
                   file_error_detail(run.attach_files.path(), error));
  }
  if (!run.base.remove_durably(kPruneDeletions)) fatal(run, write_error(run, kPruneDeletions, errno));
  if (deleted > 0)
    announce(run, "Deleted " + num(deleted) + " attached file" + plural(deleted) +
                      " of messages killed by an interrupted clean.\n");
}

// ---------------------------------------------------------------------------
// The actions, applied to the files in memory.

// The reason a dry run gives for a kill by the policy.
const char* policy_reason(Policy p) {
  switch (p) {
    case Policy::kKillAll:
      return "all";
    case Policy::kAge:
      return "age";
    case Policy::kKeepNewest:
      return "count";
    case Policy::kReceived:
      return "received";
  }
  return "";
}

// State of one policy run on one area.
struct AreaRun {
  Policy policy = Policy::kKillAll;
  int16_t area = 0;
  DataHeader counts;
  bool has_entry = false;
  int64_t entry_pos = 0;
  AreaCount entry;
  uint16_t killed = 0;
  bool renumbered = false;  // some survivor's number changed
  int next_number = 1;      // the next survivor's new number
  int64_t to_kill = 0;      // keep newest: the first messages of the area to kill
  int64_t position = 0;     // position of the current message within the area
  uint16_t today = 0;       // age: today's day number
  bool attachers_ready = false;
  std::unordered_map<std::string, int> attachers;  // live attachers per lower-case name
  // A policy file's protections, by header (from 0): a protected message is
  // kept, and noted in `spared` when the policy would have killed it.
  const std::vector<Guard>* guards = nullptr;
  std::vector<uint8_t>* spared = nullptr;
};

void set_header(Run& run, long n, const HeaderRecord& h) {
  put_header(run.head.bytes, n, h);
  run.head.changed = true;
}

// Notes the attached file `name` for deletion when no other live message
// of the area attaches it. Unsafe names are refused; a missing file says
// nothing.
void remove_attachment(Run& run, AreaRun& ar, const std::string& name) {
  if (!ar.attachers_ready) {
    ar.attachers = count_attachers(run, ar.area);
    ar.attachers_ready = true;
  }
  if (ar.attachers[ascii_lower(name)] >= 2) return;
  if (!plain_file_name(name)) {
    if (!run.quiet) progress(run, "and file-attach file " + name + " - Refused!\n");
    return;
  }
  std::string found = find_attached_file(run, name);
  if (found.empty()) return;
  forget_attached_file(run, found);
  run.deletions.push_back(Deletion{ar.area, name, found, ""});
  if (!run.quiet)
    run.console.push_back(Line{false, "and file-attach file " + name + " ", static_cast<int>(run.deletions.size() - 1)});
}

// Takes header `h` out of its reply chain: its neighbours are joined
// around it. Links outside 1..total_messages (or past the end of the header
// file) are reported and not followed.
void unlink_reply_chain(Run& run, const AreaRun& ar, const HeaderRecord& h) {
  int16_t prev = header_prev_reply(h), next = header_next_reply(h);
  int64_t limit = std::min<int64_t>(ar.counts.total_messages, static_cast<int64_t>(run.areas.size()));
  HeaderRecord other;
  if (prev != 0) {
    if (prev >= 1 && prev <= limit && get_header(run.head.bytes, prev, other)) {
      set_header_next_reply(other, next);
      set_header(run, prev, other);
    } else {
      announce(run, "\n  * Warning: Invalid prev message " + num(prev) + " during delete.");
    }
  }
  if (next != 0) {
    if (next >= 1 && next <= limit && get_header(run.head.bytes, next, other)) {
      set_header_prev_reply(other, prev);
      set_header(run, next, other);
    } else {
      announce(run, "\n  * Warning: Invalid next message " + num(next) + " during delete.");
    }
  }
}

// The kill step for header `r` (from 0) of the area: deleted flag, reply
// chain, attached file, link record, DataHeader and the area's count.
void kill_message(Run& run, AreaRun& ar, size_t r, HeaderRecord& h) {
  long n = static_cast<long>(r + 1);
  if (run.preview.on)
    run.preview.killed.push_back(
        Preview::Kill{ar.area, n, run.preview.old_local[r], policy_reason(ar.policy)});
  if (!run.quiet) progress(run, "\r  Killing " + num(n) + " ");
  bool attached = (header_flags(h) & kFlagFileAttach) != 0;
  std::string subject = header_subject(h);
  if (attached) remove_attachment(run, ar, subject);
  set_header_deleted(h);
  unlink_reply_chain(run, ar, h);

  set_header_local_number(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
  set_header(run, n, h);

  LinkRecord l;
  if (get_link(run.link.bytes, n, l)) {
    set_link_flags(l, link_flags(l) | kFlagDeleted);
    put_link(run.link.bytes, n, l);
    run.link.changed = true;
  }

  ar.counts.deleted_messages = static_cast<int16_t>(ar.counts.deleted_messages + 1);
  put_data_header(run.data.bytes, ar.counts);
  run.data.changed = true;

  run.areas[r] = 0;
  if (attached && ar.attachers_ready) --ar.attachers[ascii_lower(subject)];
  if (ar.entry.message_count > 0) ar.entry.message_count = static_cast<int16_t>(ar.entry.message_count - 1);
  if (ar.has_entry) put_area_count(run.data.bytes, ar.entry_pos, ar.entry);
}

// Prepares the policy run; false when there is nothing to do (keep newest
// on an area that holds no more than the keep count).
bool prepare_policy(Run& run, AreaRun& ar) {
  if (ar.policy == Policy::kAge) ar.today = day_number(run.today);
  if (ar.policy == Policy::kKeepNewest) {
    int64_t m = std::count(run.areas.begin(), run.areas.end(), ar.area);
    if (m <= run.keep_count) return false;
    ar.to_kill = m - run.keep_count;
  }
  return true;
}

// The policy's one decision: kill this message of the area? Survivors are
// numbered 1, 2, 3, ... in file order under every policy.
bool policy_kills(const Run& run, const AreaRun& ar, const HeaderRecord& h) {
  switch (ar.policy) {
    case Policy::kKillAll:
      return true;
    case Policy::kAge:
      return static_cast<int16_t>(ar.today - day_number(header_msg_date(h))) > run.kill_period;
    case Policy::kReceived:
      return (header_flags(h) & kFlagReceived) != 0;
    case Policy::kKeepNewest:
      return ar.position < ar.to_kill;
  }
  return false;
}

// Keeps header `n` (from 1): notes its new number, the next in file order,
// and sets it when it differs from the old one.
void keep_message(Run& run, AreaRun& ar, long n, HeaderRecord& h) {
  if (!run.quiet) progress(run, "\r  Keeping " + num(n) + " ");
  int16_t old_local = header_local_number(h);
  int16_t new_local = static_cast<int16_t>(ar.next_number++);
  note_survivor(run.renumber, old_local, new_local);
  if (new_local == old_local) return;
  ar.renumbered = true;
  set_header_local_number(h, new_local);
  set_header(run, n, h);
}

// Moves every user's pointer for the area into the new numbering through
// the area's number map.
void renumber_lastread(Run& run, AreaRun& ar) {
  int slot = lastread_slot(run.lastread_areas, ar.area);
  if (slot < 0) return;
  finish_number_map(run.renumber);
  int64_t n = run.lastread_areas.area_count;
  for (int64_t u = 0; u < run.users; ++u) {
    int64_t offset = lastread_pointer_offset(n, u, slot);
    int16_t p = 0;
    if (!get_lastread_pointer(run.lastread.bytes, offset, p)) break;
    int16_t mapped = map_pointer(run.renumber, p);
    if (mapped == p) continue;
    put_lastread_pointer(run.lastread.bytes, offset, mapped);
    run.lastread.changed = true;
  }
}

// A message of the area whose link record and header name different areas
// would be cleaned by the wrong area's rule (or escape its own): the run
// stops before anything is written.
void refuse_areas_out_of_step(Run& run, int16_t area) {
  for (size_t k = 0; k < run.areas.size(); ++k) {
    const uint8_t* h = run.head.bytes.data() + k * kHeaderSize;
    const uint8_t* l = run.link.bytes.data() + k * kLinkSize;
    int16_t by_link = link_area(l), by_header = header_area(h);
    if (by_link == by_header || (by_link != area && by_header != area)) continue;
    if (link_deleted(l) && header_deleted(h)) continue;
    fatal(run, "Error: Message " + num(static_cast<long long>(k + 1)) + " is in area " + num(by_header) +
                   " by msghead.bbs but in area " + num(by_link) +
                   " by msglink.bbs.  Run kvrepair to mend the base first; nothing was changed.\n");
  }
}

// One policy run on one area: kills what the policy selects, renumbers the
// survivors, fixes the lastread pointers and notes the summary.
void clean_area(Run& run, Policy policy, int16_t area, const std::vector<Guard>* guards = nullptr,
                std::vector<uint8_t>* spared = nullptr) {
  refuse_areas_out_of_step(run, area);
  run.preview.areas.insert(area);
  AreaRun ar;
  ar.policy = policy;
  ar.guards = guards;
  ar.spared = spared;
  ar.area = area;
  if (!get_data_header(run.data.bytes, ar.counts)) ar.counts = DataHeader{};
  ar.has_entry = find_area_count(run.data.bytes, area, ar.entry_pos, ar.entry);
  if (!prepare_policy(run, ar)) return;
  start_number_map(run.renumber, static_cast<int64_t>(run.areas.size()));

  HeaderRecord h;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    long n = static_cast<long>(r + 1);
    if (run.areas[r] != area) {
      if (!run.quiet) progress(run, "\r  Skipping " + num(n));
      continue;
    }
    get_header(run.head.bytes, n, h);
    if (ar.guards != nullptr && (*ar.guards)[r] != Guard::kNone) {
      // Protected: kept in its place. It does not advance the position, so
      // the keep count's kills fall on the unprotected messages.
      if (policy_kills(run, ar, h)) (*ar.spared)[r] = 1;
      keep_message(run, ar, n, h);
      continue;
    }
    if (policy_kills(run, ar, h)) {
      note_old_number(run.renumber, header_local_number(h));
      kill_message(run, ar, r, h);
      ++ar.killed;
    } else {
      keep_message(run, ar, n, h);
    }
    ++ar.position;
  }
  if (run.areas.empty()) return;
  // Pointers move whenever numbers did: after kills, and after a run that
  // only closed the gaps the BBS left.
  if (ar.killed > 0 || ar.renumbered) renumber_lastread(run, ar);
  progress(run, "\r  * Killed " + num(ar.killed) + " message" + plural(ar.killed) + " in area " + num(area) +
                    ".....\n");
}

// Notes the areas msgarea.bbs lists, read once, at the first action.
void load_listed_areas(Run& run) {
  run.listed_loaded = true;
  std::string path = run.base.label(run.base.find("msgarea.bbs"));
  os::FileHandle f = run.base.open_file("msgarea.bbs", "rb");
  int error = errno;
  int64_t length = f ? os::length(*f) : -1;
  Bytes bytes(static_cast<size_t>(std::max<int64_t>(length, 0)), 0);
  if (!f || length < 0 || !os::read_at(*f, bytes.data(), bytes.size(), 0)) {
    if (f) error = errno;
    run.areas_unchecked = true;
    announce(run, "Warning: msgarea.bbs cannot be read; the areas of the command line are not checked against it.\n" +
                      file_error_detail(path, error));
    return;
  }
  for (size_t at = 0; at + kAreaSize <= bytes.size(); at += kAreaSize) run.listed.insert(area_number(bytes.data() + at));
}

// An action on an area msgarea.bbs does not list still runs (a base may
// hold areas the area file has lost), with a warning; the run ends with
// status 3.
void warn_unlisted_area(Run& run, int16_t area) {
  if (!run.listed_loaded) load_listed_areas(run);
  if (run.areas_unchecked || run.listed.count(area)) return;
  run.areas_unchecked = true;
  announce(run, "Warning: Message area " + num(area) +
                    " is not listed in msgarea.bbs; its messages are cleaned all the same.\n");
}

// Second pass over the arguments: the actions, in command-line order. Run
// first with `perform` false, before the base is touched, it only reports
// the errors of the line; with `perform`, each action runs.
void run_actions(Run& run, int argc, char** argv, bool perform) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_option(arg)) continue;
    char letter = ascii_lower(arg[1]);
    if (letter == 'd' || letter == 'n' || letter == 'q') continue;
    if (letter != 'k') {
      invalid_argument(run, arg);
      continue;
    }
    char kind = ascii_lower(arg[2]);
    if ((kind != 'a' && kind != 'd' && kind != 'n' && kind != 'r') || !is_digit(arg[3])) {
      invalid_argument(run, arg);
      continue;
    }
    int64_t value = read_number(arg + 3);
    if (value == 0 || value >= kAreaLimit) {
      refuse(run, "Error: Message area " + typed_number(arg + 3) + " cannot exist!\n");
      continue;
    }
    if ((kind == 'd' && run.kill_period == 0) || (kind == 'n' && run.keep_count == 0)) {
      refuse(run, "Error: A kill period has not been specified!\n");
      continue;
    }
    if (!perform) continue;
    int16_t area = static_cast<int16_t>(value);
    switch (kind) {
      case 'a':
        announce(run, "Killing ALL messages in message area " + num(area) + "\n");
        warn_unlisted_area(run, area);
        clean_area(run, Policy::kKillAll, area);
        break;
      case 'd':
        announce(run, "Killing messages older than " + num(run.kill_period) + " days in message area " + num(area) +
                          "\n");
        warn_unlisted_area(run, area);
        clean_area(run, Policy::kAge, area);
        break;
      case 'n':
        announce(run, "Killing messages keeping " + num(run.keep_count) + " messages in message area " + num(area) +
                          "\n");
        warn_unlisted_area(run, area);
        clean_area(run, Policy::kKeepNewest, area);
        break;
      case 'r':
        announce(run, "Killing all received messages in message area " + num(area) + "\n");
        warn_unlisted_area(run, area);
        clean_area(run, Policy::kReceived, area);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// The retention policy file (--policy FILE [--check]): every area it covers
// cleaned in the one change of the run, or, with --check, the rules in force
// per area listed and nothing of the base touched.

struct PolicyArgs {
  bool given = false;  // --policy was named
  bool check = false;
  std::string path;
  PolicyFile file;
  std::vector<std::string> refusals;  // the whole command line is checked before anything is read
};

// The policy form of the command line: --policy FILE (or --policy=FILE),
// --check and -q. True when it is the policy form (or --check alone).
bool read_policy_arguments(int argc, char** argv, PolicyArgs& pa) {
  bool check_alone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--policy" || arg.rfind("--policy=", 0) == 0) {
      if (pa.given) pa.refusals.push_back("Error: --policy is given twice\n");
      pa.given = true;
      if (arg != "--policy") {
        pa.path = arg.substr(9);
      } else if (i + 1 < argc) {
        pa.path = argv[++i];
      }
      if (pa.path.empty()) pa.refusals.push_back("Error: --policy needs the name of a policy file\n");
    } else if (arg == "--check") {
      pa.check = check_alone = true;
    }
  }
  if (!pa.given) {
    if (check_alone) pa.refusals.push_back("Error: --check goes with --policy FILE\n");
    return check_alone;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--policy") {
      ++i;
    } else if (arg == "--check" || arg.rfind("--policy=", 0) == 0) {
    } else if (is_option(arg.c_str()) && ascii_lower(arg[1]) == 'q' && arg.size() == 2) {
    } else if (is_option(arg.c_str()) && std::string("dnk").find(ascii_lower(arg[1])) != std::string::npos &&
               arg.size() > 2) {
      pa.refusals.push_back("Error: \"" + arg + "\" cannot go with --policy; the policy file names the actions\n");
    } else {
      pa.refusals.push_back("Error: Invalid command line argument \"" + arg + "\"\n");
    }
  }
  return true;
}

// Reads and checks the policy file; a wrong line ends the run with status 2
// before the base is opened, a file that cannot be read with status 1.
void load_policy_file(PolicyArgs& pa) {
  if (!pa.refusals.empty()) {
    std::string all;
    for (const std::string& r : pa.refusals) all += r;
    die(stdout, all + "Nothing was changed.\n", kExitUsage);
  }
  os::FileHandle f = os::open_file(pa.path, "rb");
  int error = errno;
  if (!f) die(stdout, "Error: Unable to find/open " + pa.path + "\n" + file_error_detail(pa.path, error), kExitFatal);
  std::string text;
  int64_t length = os::length(*f);
  if (length > 0) text.assign(static_cast<size_t>(length), '\0');
  errno = 0;
  if (length < 0 || (length > 0 && !os::read_exact(*f, text.data(), text.size()))) {
    error = errno;
    die(stdout, "Error: Unable to read from " + pa.path + "\n" + file_error_detail(pa.path, error), kExitFatal);
  }
  std::vector<std::string> errors = parse_policy(pa.path, text, pa.file);
  if (errors.empty()) return;
  std::string all;
  for (const std::string& e : errors) all += "Error: " + e + "\n";
  die(stdout, all + "Error: The policy file was refused; nothing was changed.\n", kExitUsage);
}

// What the run knows of each area for the policy.
struct PolicyArea {
  bool listed = false;   // in msgarea.bbs
  int64_t messages = 0;  // live messages
  int64_t future = 0;    // live messages dated after today
};

// The areas of msgarea.bbs and of the live messages (1 to 9999). False when
// msgarea.bbs cannot be read.
bool policy_areas(Run& run, std::map<int16_t, PolicyArea>& areas) {
  uint16_t today = day_number(run.today);
  for (size_t r = 0; r < run.areas.size(); ++r) {
    int16_t a = run.areas[r];
    if (a < 1 || a > kPolicyMaxArea) continue;
    PolicyArea& pa = areas[a];
    ++pa.messages;
    uint16_t day = day_number(header_msg_date(run.head.bytes.data() + r * kHeaderSize));
    if (static_cast<int16_t>(today - day) < 0) ++pa.future;
  }
  os::FileHandle f = run.base.open_file("msgarea.bbs", "rb");
  if (!f) return false;
  AreaRecord rec;
  while (os::read_exact(*f, rec.data(), rec.size())) {
    int16_t a = area_number(rec);
    if (a >= 1 && a <= kPolicyMaxArea) areas[a].listed = true;
  }
  return !os::read_failed(*f);
}

// The highest lastread pointer of any user for the area; -1 when the area
// has no pointers.
int highest_pointer(const Run& run, int16_t area) {
  int slot = lastread_slot(run.lastread_areas, area);
  if (slot < 0 || run.users == 0) return -1;
  int highest = -1;
  for (int64_t u = 0; u < run.users; ++u) {
    int16_t p = 0;
    if (!get_lastread_pointer(run.lastread.bytes, lastread_pointer_offset(run.lastread_areas.area_count, u, slot), p))
      break;
    highest = std::max<int>(highest, std::max<int16_t>(p, 0));
  }
  return highest;
}

// "area 7" or "area 3-5", with its line.
std::string policy_line_name(const PolicyLine& pl) {
  std::string name = "area " + num(pl.first);
  if (pl.last != pl.first) name += "-" + num(pl.last);
  return name + " (line " + num(pl.line) + ")";
}

// The warnings about the file against the base; true when every area the
// file names is in msgarea.bbs (a range: at least one of its areas).
bool policy_warnings(Run& run, const PolicyArgs& pa, const std::map<int16_t, PolicyArea>& areas, bool listed) {
  bool sound = listed;
  if (!listed && pa.check)
    announce(run, "Warning: msgarea.bbs cannot be read; the policy covers the areas that hold messages.\n");
  for (const PolicyLine& pl : pa.file.areas) {
    bool any = false;
    for (auto it = areas.lower_bound(pl.first); it != areas.end() && it->first <= pl.last; ++it)
      any = any || it->second.listed;
    if (listed && !any) {
      sound = false;
      announce(run, "Warning: " + pa.path + ": " + policy_line_name(pl) + " names no area of msgarea.bbs.\n");
    }
  }
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    if (!policy_for(pa.file, area, rules, line)) continue;
    if (rules.protect_unread && !rules.none && highest_pointer(run, area) < 0)
      announce(run, "Warning: Area " + num(area) +
                        " has no lastread pointers: nothing in it is unread, protect unread keeps nothing.\n");
    if (info.future > 0)
      announce(run, "Warning: Area " + num(area) + " holds " + num(info.future) + " message" + plural(info.future) +
                        " dated in the future" +
                        (rules.max_days > 0 && !rules.none ? "; maxdays ages them from today.\n" : ".\n"));
  }
  return sound;
}

// --check: the rules in force per area, the areas of msgarea.bbs no line
// names, the warnings. Status 0 when the file is sound, 2 otherwise.
int check_policy(Run& run, const PolicyArgs& pa) {
  std::map<int16_t, PolicyArea> areas;
  bool listed = policy_areas(run, areas);
  announce(run, "Policy file " + pa.path + ":\n");
  std::string unnamed;
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    bool in_force = policy_for(pa.file, area, rules, line);
    if (line == 0 && info.listed) unnamed += (unnamed.empty() ? "" : ", ") + num(area);
    std::string where = line > 0 ? "line " + num(line) : in_force ? "default, line " + num(pa.file.default_line) : "";
    std::string what = in_force ? describe_rules(rules) : "not cleaned (no line)";
    if (listed && !info.listed && line == 0 && in_force) {
      what = "not cleaned (not in msgarea.bbs: the default line does not apply)";
      where.clear();
    } else if (!info.listed) {
      what += "  [not in msgarea.bbs]";
    }
    announce(run, "  area " + num(area) + ": " + what + (where.empty() ? "" : "  (" + where + ")") + "\n");
  }
  if (!unnamed.empty())
    announce(run, std::string("Areas of msgarea.bbs no line names: ") + unnamed +
                      (pa.file.default_line != 0 ? " (the default applies).\n" : " (not cleaned).\n"));
  bool sound = policy_warnings(run, pa, areas, listed);
  announce(run, sound ? "The policy file is sound.\n" : "The policy file does not fit the base.\n");
  return sound ? kExitOk : kExitUsage;
}

// A maxdays area: the messages dated in the future get today's date, so
// that they age from today instead of being kept for ever.
void restamp_future_dates(Run& run, int16_t area) {
  uint16_t today = day_number(run.today);
  HeaderRecord h;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    if (run.areas[r] != area) continue;
    get_header(run.head.bytes, static_cast<long>(r + 1), h);
    if (static_cast<int16_t>(today - day_number(header_msg_date(h))) >= 0) continue;
    set_header_msg_date(h, run.today);
    set_header(run, static_cast<long>(r + 1), h);
  }
}

// Cleans one area by its rules: the protections found first, then each rule
// as the command line's action for it, in the order of the policy file's
// page; a line of what each protection kept.
void apply_area_policy(Run& run, int16_t area, const PolicyRules& rules) {
  std::vector<Guard> guards;
  std::vector<uint8_t> spared;
  bool guarded = rules.has_protections();
  if (guarded) {
    std::vector<MessageFacts> facts;
    std::vector<size_t> where;
    HeaderRecord h;
    for (size_t r = 0; r < run.areas.size(); ++r) {
      if (run.areas[r] != area) continue;
      get_header(run.head.bytes, static_cast<long>(r + 1), h);
      MessageFacts m;
      m.local = header_local_number(h);
      m.subject = header_subject(h);
      m.from = header_name(h);
      facts.push_back(std::move(m));
      where.push_back(r);
    }
    std::vector<Guard> by_message = guards_for(rules, facts, rules.protect_unread ? highest_pointer(run, area) : -1);
    guards.assign(run.areas.size(), Guard::kNone);
    spared.assign(run.areas.size(), 0);
    for (size_t i = 0; i < where.size(); ++i) guards[where[i]] = by_message[i];
  }
  for (Step step : steps_of(rules)) {
    switch (step) {
      case Step::kKillAll:
        announce(run, "Killing ALL messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kKillAll, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kAge:
        run.kill_period = rules.max_days;
        restamp_future_dates(run, area);
        announce(run,
                 "Killing messages older than " + num(run.kill_period) + " days in message area " + num(area) + "\n");
        clean_area(run, Policy::kAge, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kReceived:
        announce(run, "Killing all received messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kReceived, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kKeepNewest:
        run.keep_count = rules.keep;
        announce(run,
                 "Killing messages keeping " + num(run.keep_count) + " messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kKeepNewest, area, guarded ? &guards : nullptr, &spared);
        break;
    }
  }
  if (!guarded) return;
  std::map<Guard, int64_t> kept;
  for (size_t r = 0; r < spared.size(); ++r) {
    if (!spared[r]) continue;
    ++kept[guards[r]];
    if (run.preview.on)
      run.preview.kept.push_back(
          Preview::Kept{area, static_cast<long>(r + 1), run.preview.old_local[r], guard_name(guards[r])});
  }
  if (kept.empty()) return;
  int64_t total = 0;
  std::string detail;
  for (const auto& [guard, count] : kept) {
    total += count;
    detail += (detail.empty() ? "" : ", ") + std::string(guard_name(guard)) + " " + num(count);
  }
  announce(run, "Protected " + num(total) + " message" + plural(total) + " in message area " + num(area) + " (" +
                    detail + ")\n");
}

// --policy FILE: every area the file covers (in msgarea.bbs or holding
// messages), in ascending order.
void run_policy(Run& run, const PolicyArgs& pa) {
  std::map<int16_t, PolicyArea> areas;
  bool listed = policy_areas(run, areas);
  announce(run, "Applying the retention policy of " + pa.path + ".\n");
  policy_warnings(run, pa, areas, listed);
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    if (info.messages == 0 || !policy_for(pa.file, area, rules, line)) continue;
    if (listed && !info.listed && line == 0) {
      // Messages of an area the area file has lost: only a line naming the
      // area cleans them.
      announce(run, "Warning: Message area " + num(area) +
                        " is not listed in msgarea.bbs; the default line does not apply to it.\n");
      continue;
    }
    if (!steps_of(rules).empty()) warn_unlisted_area(run, area);
    apply_area_policy(run, area, rules);
  }
}

// ---------------------------------------------------------------------------
// The change, on disk.

// Writes the new file of a changed file of the base beside it, synced.
void write_new_file(Run& run, BaseFile& f) {
  if (!f.out.begin(run.base, f.entry)) fatal(run, write_error(run, f.entry + std::string(kTempSuffix), errno));
  if (!os::write(f.out.file(), f.bytes.data(), f.bytes.size()) || !f.out.finish())
    fatal(run, write_error(run, f.entry, errno));
}

// The commit: the new files, the deletion list, the journal (the commit
// point), the renames. A failure before the journal is on disk leaves the
// base as it was (the new files are removed on the way out); after it,
// the next run of a program that writes the base finishes the swap.
void commit_change(Run& run) {
  std::vector<BaseFile*> changed;
  for (BaseFile* f : {&run.head, &run.data, &run.link, &run.lastread})
    if (f->changed) changed.push_back(f);
  if (changed.empty()) return;
  for (BaseFile* f : changed) write_new_file(run, *f);
  if (!run.deletions.empty()) {
    Bytes list = deletion_list(run);
    if (!write_whole_file(run.base, kPruneDeletions, list.data(), list.size()))
      fatal(run, write_error(run, kPruneDeletions, errno));
  }
  Journal j;
  for (BaseFile* f : changed) j.add(f->out.temp_name(), f->entry, f->out.length());
  if (!j.write(run.base, kPruneJournal)) fatal(run, write_error(run, kPruneJournal, errno));
  for (BaseFile* f : changed) f->out.keep();
  if (!j.carry_out(run.base, kPruneJournal)) {
    int error = errno;
    fatal(run, "Error: Unable to rename the cleaned files into place\n" +
                   file_error_detail(run.base.label(kPruneJournal), error) + "Error: The clean is recorded in " +
                   kPruneJournal + "; the next run of kvprune2, kvrepair, kvcrunch2 or kvthread2 finishes it.\n");
  }
}

// Deletes the attached files of the killed messages, now that the change
// is on disk, syncs their directory and removes the list.
void delete_attachments(Run& run) {
  if (run.deletions.empty()) return;
  for (Deletion& d : run.deletions) {
    bool removed = run.attach_files.remove(d.found);
    d.result = removed || !run.attach_files.exists(d.found) ? "- Ok!\n" : "- Error!\n";
  }
  if (!run.attach_files.sync()) {
    int error = errno;
    fatal(run, "Error: Unable to write to the file-attach directory\n" +
                   file_error_detail(run.attach_files.path(), error));
  }
  if (!run.base.remove_durably(kPruneDeletions)) fatal(run, write_error(run, kPruneDeletions, errno));
}

// ---------------------------------------------------------------------------
// The dry run: the same run in memory, then this preview instead of the
// commit and the deletions.

// The refusal of a dry run that finds a change of the base under way: the
// real run would finish it first, and a dry run writes nothing.
void refuse_pending_change(Run& run) {
  for (const SwapJournal& j : kSwapJournals)
    if (run.base.exists(j.name))
      fatal(run, std::string("Error: An interrupted ") + j.job + " of the message base is recorded in " + j.name +
                     "; a dry run does not finish it.  Run kvprune2 without --dry-run to finish it first; "
                     "nothing was changed.\n");
  if (in_place_pack_unfinished(run.base)) fatal(run, kUnfinishedPackRefusal);
  if (run.base.exists(kPruneDeletions))
    fatal(run, std::string("Error: An interrupted clean left its list of attached files to delete (") +
                   kPruneDeletions +
                   "); a dry run does not finish it.  Run kvprune2 without --dry-run to finish it first; "
                   "nothing was changed.\n");
}

// Notes what the preview compares against: every header's local number and
// the lastread pointers before the run.
void start_preview(Run& run) {
  run.preview.old_local.resize(run.areas.size());
  for (size_t r = 0; r < run.areas.size(); ++r)
    run.preview.old_local[r] = header_local_number(run.head.bytes.data() + r * kHeaderSize);
  run.preview.old_lastread = run.lastread.bytes;
}

// A stretch of survivors: old numbers from..from+count-1 become to..to+count-1.
struct Stretch {
  int from = 0, to = 0, count = 0;
};

// The survivors of the area (as the run leaves it) in stretches.
std::vector<Stretch> survivor_stretches(const Run& run, int16_t area) {
  std::vector<Stretch> out;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    if (run.areas[r] != area) continue;
    int from = run.preview.old_local[r];
    int to = header_local_number(run.head.bytes.data() + r * kHeaderSize);
    if (!out.empty() && out.back().from + out.back().count == from && out.back().to + out.back().count == to) {
      ++out.back().count;
    } else {
      out.push_back(Stretch{from, to, 1});
    }
  }
  return out;
}

std::string range(int first, int count) {
  return count == 1 ? num(first) : num(first) + "-" + num(first + count - 1);
}

// A lastread pointer that moves: user (from 1), old value, new value.
struct Move {
  int64_t user;
  int from, to;
};

std::vector<Move> pointer_moves(const Run& run, int16_t area) {
  std::vector<Move> out;
  int slot = lastread_slot(run.lastread_areas, area);
  if (slot < 0) return out;
  for (int64_t u = 0; u < run.users; ++u) {
    int64_t offset = lastread_pointer_offset(run.lastread_areas.area_count, u, slot);
    int16_t before = 0, after = 0;
    if (!get_lastread_pointer(run.preview.old_lastread, offset, before) ||
        !get_lastread_pointer(run.lastread.bytes, offset, after))
      break;
    if (before != after) out.push_back(Move{u + 1, before, after});
  }
  return out;
}

// Prints the preview, as text on standard output or as one JSON document.
void print_preview(const Run& run, int status) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["dry_run"] = true;
  doc["status"] = status;
  doc["killed"] = ordered_json::array();
  for (const Preview::Kill& k : run.preview.killed)
    doc["killed"].push_back({{"area", k.area}, {"message", k.message}, {"number", k.number}, {"reason", k.reason}});
  doc["protected"] = ordered_json::array();
  for (const Preview::Kept& k : run.preview.kept)
    doc["protected"].push_back(
        {{"area", k.area}, {"message", k.message}, {"number", k.number}, {"protection", k.protection}});
  doc["areas"] = ordered_json::array();
  std::string text = "Dry run: nothing was changed.  The run would do this:\n";
  if (run.preview.areas.empty()) text += "  No area would be cleaned.\n";
  for (int16_t area : run.preview.areas) {
    ordered_json a;
    a["area"] = area;
    int64_t killed = 0;
    std::string lines;
    for (const Preview::Kill& k : run.preview.killed) {
      if (k.area != area) continue;
      ++killed;
      lines += "  Kill message " + num(k.message) + " (number " + num(k.number) + "): " + k.reason + "\n";
    }
    std::vector<Stretch> survivors = survivor_stretches(run, area);
    int64_t kept = 0;
    std::string renumbered;
    a["survivors"] = ordered_json::array();
    for (const Stretch& st : survivors) {
      kept += st.count;
      renumbered += (renumbered.empty() ? "" : ", ") + range(st.from, st.count) + " -> " + range(st.to, st.count);
      a["survivors"].push_back({{"from", st.from}, {"to", st.to}, {"count", st.count}});
    }
    a["killed"] = killed;
    a["kept"] = kept;
    text += "Area " + num(area) + ": " + num(killed) + " message" + plural(killed) + " to kill, " + num(kept) +
            " survivor" + plural(kept) + "\n" + lines;
    if (!renumbered.empty()) text += "  Survivors (old numbers -> new): " + renumbered + "\n";
    a["protected"] = ordered_json::array();
    for (const Preview::Kept& k : run.preview.kept) {
      if (k.area != area) continue;
      text += "  Kept by " + std::string(k.protection) + ": message " + num(k.message) + " (number " +
              num(k.number) + ")\n";
      a["protected"].push_back({{"message", k.message}, {"number", k.number}, {"protection", k.protection}});
    }
    a["lastread"] = ordered_json::array();
    for (const Move& m : pointer_moves(run, area)) {
      text += "  Lastread pointer of user " + num(m.user) + ": " + num(m.from) + " -> " + num(m.to) + "\n";
      a["lastread"].push_back({{"user", m.user}, {"from", m.from}, {"to", m.to}});
    }
    a["attached_files"] = ordered_json::array();
    for (const Deletion& d : run.deletions) {
      if (d.area != area) continue;
      text += "  Delete attached file " + d.found + "\n";
      a["attached_files"].push_back(d.found);
    }
    doc["areas"].push_back(std::move(a));
  }
  if (run.attachments_kept) text += "Attached files would be kept: their directory cannot be found.\n";
  doc["attached_files_kept"] = run.attachments_kept;
  doc["unlisted_areas"] = run.areas_unchecked;
  if (run.preview.json) {
    // Subjects come from whoever wrote the message: bytes that are not
    // UTF-8 are replaced, not refused.
    tell(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } else {
    tell(text);
  }
}

}  // namespace

int main(int argc, char** all_argv) {
  handle_help_and_version(argc, all_argv, "kvprune2", std::string(kUsage) + kHelpMore);
  // --dry-run and --json go with either form of the command line; the rest
  // of it is read without them.
  static Run run;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = all_argv[i];
    if (i > 0 && arg == "--dry-run") {
      run.preview.on = true;
    } else if (i > 0 && arg == "--json") {
      run.preview.json = true;
    } else {
      args.push_back(all_argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  char** argv = args.data();
  buffer_progress_lines();
  print_banner("KVPRUNE/2", 1, 6, "Mar 15 1992", "Korvane/2 Message Base Cleaning Utility.");
  std::signal(SIGINT, SIG_IGN);
  if (argc < 2) {
    tell(kUsage);
    return kExitFatal;
  }
  // The policy form is checked whole, and its file read, before the base is opened.
  static PolicyArgs policy;
  if (read_policy_arguments(argc, argv, policy)) load_policy_file(policy);

  // (run is static, so that the exit of a fatal error still runs the
  // destructors that remove the new files of a change not yet committed.)
  if (run.preview.json && !run.preview.on) refuse(run, "Error: --json goes with --dry-run\n");
  if (run.preview.on && policy.check)
    refuse(run, "Error: --check changes nothing already; it does not go with --dry-run\n");
  // The whole command line is checked before the base is touched: with an
  // error in it, nothing runs. (The policy form was checked above.)
  if (!policy.given) {
    read_settings(run, argc, argv);
    run_actions(run, argc, argv, false);
  }
  if (run.usage_error) {
    print_console(run);
    return kExitUsage;
  }
  // The settings are read again once the base is loaded, their lines
  // printed with the run's.
  run.console.clear();
  run.kill_period = run.keep_count = 0;
  if (!run.base.open(data_directory())) {
    int error = errno;
    fatal(run, "Error: Unable to find/open config.bbs\n" + file_error_detail(run.base.label("config.bbs"), error));
  }
  // The base is ours for the whole run; a pack, repair or clean cut short
  // by a crash is finished before anything else is read.
  RunLock lock;
  if (policy.check) {
    // --check reads the base and changes nothing of it.
    die_unless_ok(stdout, take_base_lock(lock, run.base, LockMode::Shared, "kvprune2"));
    load_area_table(run);
    load_lastread(run);
    run.today = today_packed_date();
    int status = check_policy(run, policy);
    print_console(run);
    return status;
  }
  if (run.preview.on) {
    // The lock the real run takes; a change under way is not finished.
    die_unless_ok(stdout, take_base_lock(lock, run.base, LockMode::Exclusive, "kvprune2"));
    refuse_pending_change(run);
  } else {
    take_base_for_writing_or_die(lock, run.base, "kvprune2", stdout);
  }
  read_configuration(run);
  load_area_table(run);
  load_lastread(run);
  run.today = today_packed_date();
  if (run.preview.on) start_preview(run);
  try {
    if (!run.preview.on) finish_deletion_list(run);
    if (policy.given) {
      run.quiet = std::any_of(argv + 1, argv + argc,
                              [](const char* a) { return is_option(a) && ascii_lower(a[1]) == 'q' && a[2] == 0; });
      run_policy(run, policy);
    } else {
      read_settings(run, argc, argv);
      run_actions(run, argc, argv, true);
    }
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Out of memory\n");
  }
  int status = run.attachments_kept || run.areas_unchecked ? kExitIncomplete : kExitOk;
  if (run.preview.on) {
    for (Deletion& d : run.deletions) d.result = "- to delete (dry run)\n";
    print_console(run);
    std::fflush(stderr);
    print_preview(run, status);
    return status;
  }
  commit_change(run);
  delete_attachments(run);
  print_console(run);
  std::fflush(stderr);
  return status;
}
