// kvprune2: the message base cleaner.
//
// Kills the messages of chosen areas by one of four policies (all, older
// than a number of days, all but the newest N, received), renumbers the
// survivors of each area 1, 2, 3, ... in file order, keeps msglink.bbs and
// msgdata.bbs current and moves every user's lastread pointers for the area
// into the new numbering. Every change is written to its file as it is
// made (positional reads and writes on the descriptors, no stream buffer in
// between), so the base is consistent after each deleted message.
//
// Usage: kvprune2 -options   (-q -dxx -nxx -kaxx -kdxx -knxx -krxx)
// Settings (-d, -n, -q) are read before any action runs; actions run in
// command-line order. Errors, settings and announcements go to standard
// output; the banner, the message count, progress and summaries to
// standard error. Exit status 0 after a complete run; 1 after a fatal error
// (a file that cannot be opened, read or written) or the usage text; 2 when
// an argument was refused (the other arguments still ran); 3 when attached
// files of killed messages were kept because their directory cannot be
// found. -h, -?, --help and --version answer without touching the base.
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
#include "records.h"
#include "user.h"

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

struct Run {
  DataDir base;          // the data directory
  DataDir attach_files;  // attach_path, opened when a file is first looked for
  std::string attach_dir;
  os::FileHandle head, data, link, lastread;
  std::vector<int16_t> areas;  // area of every live message, 0 for deleted ones
  NumberMap renumber;          // the area's old numbers to new ones, for the pointers
  LastreadFile lastread_areas;
  int64_t users = 0;  // users with a whole pointer block
  PackedDate today = 0;
  int kill_period = 0;
  int keep_count = 0;
  bool quiet = false;
  AttachIndex attach;
  std::string attach_error;       // why attach_path names no directory of this host
  bool usage_error = false;       // an argument was refused
  bool attachments_kept = false;  // the attachment directory could not be found
  std::string failure;            // what a step that returned false ends the run with
};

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
};

// Ends the run with a fatal error: `text` on standard output, status 1.
[[noreturn]] void fatal(const std::string& text) { die(stdout, text, kExitFatal); }

// A write, flush or close that failed: notes the message that main ends
// the run with and returns false, so that the step stops at once and the
// base is consistent up to the last finished change.
bool written(Run& run, bool ok, const char* name) {
  if (ok) return true;
  int error = errno;
  run.failure = std::string("Error: Unable to write to ") + name + "\n" +
                file_error_detail(run.base.label(run.base.find(name)), error);
  return false;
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
    "\t-h      Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// Reports an argument that is skipped; the run ends with status 2.
void invalid_argument(Run& run, const char* arg) {
  run.usage_error = true;
  tell(std::string("Error: Invalid command line argument \"") + arg + "\"\n");
}

// Reports a refused setting or action; the run ends with status 2.
void refuse(Run& run, const std::string& text) {
  run.usage_error = true;
  tell(text);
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

// Record I/O at offsets: after opening, the four data files are read and
// written only through these (os::read_at / os::write_at), so every write
// reaches the file at once and no seek is ever made.
bool read_header_at(os::File& f, long n, HeaderRecord& h) {
  return n >= 1 && os::read_at(f, h.data(), kHeaderSize, static_cast<int64_t>(n - 1) * kHeaderSize);
}

bool write_header_at(os::File& f, long n, const HeaderRecord& h) {
  return n >= 1 && os::write_at(f, h.data(), kHeaderSize, static_cast<int64_t>(n - 1) * kHeaderSize);
}

bool read_link_at(os::File& f, long n, LinkRecord& l) {
  return n >= 1 && os::read_at(f, l.data(), kLinkSize, static_cast<int64_t>(n - 1) * kLinkSize);
}

bool write_link_at(os::File& f, long n, const LinkRecord& l) {
  return n >= 1 && os::write_at(f, l.data(), kLinkSize, static_cast<int64_t>(n - 1) * kLinkSize);
}

// The DataHeader of msgdata.bbs; false when the file is shorter.
bool read_data_header_at(os::File& f, DataHeader& d) {
  uint8_t b[kDataHeaderSize];
  if (!os::read_at(f, b, sizeof b, 0)) return false;
  d.total_messages = get_s16le(b, kDatTotalMessages);
  d.deleted_messages = get_s16le(b, kDatDeletedMessages);
  return true;
}

bool write_data_header_at(os::File& f, const DataHeader& d) {
  uint8_t b[kDataHeaderSize];
  put_s16le(b, kDatTotalMessages, d.total_messages);
  put_s16le(b, kDatDeletedMessages, d.deleted_messages);
  return os::write_at(f, b, sizeof b, 0);
}

// The first count entry of `area` (whole entries after the DataHeader);
// `pos` is its byte offset. False when there is none.
bool find_area_count_at(os::File& f, int16_t area, int64_t& pos, AreaCount& entry) {
  int64_t entries = record_count(os::length(f) - static_cast<int64_t>(kDataHeaderSize), kAreaCountSize);
  std::vector<uint8_t> table(static_cast<size_t>(entries) * kAreaCountSize);
  if (table.empty() || !os::read_at(f, table.data(), table.size(), kDataHeaderSize)) return false;
  for (int64_t i = 0; i < entries; ++i) {
    const uint8_t* b = table.data() + i * kAreaCountSize;
    if (get_s16le(b, kCntAreaNumber) != area) continue;
    pos = static_cast<int64_t>(kDataHeaderSize) + i * static_cast<int64_t>(kAreaCountSize);
    entry.area_number = area;
    entry.message_count = get_s16le(b, kCntMessageCount);
    return true;
  }
  return false;
}

bool write_area_count_at(os::File& f, int64_t pos, const AreaCount& entry) {
  uint8_t b[kAreaCountSize];
  put_s16le(b, kCntAreaNumber, entry.area_number);
  put_s16le(b, kCntMessageCount, entry.message_count);
  return os::write_at(f, b, sizeof b, pos);
}

// Opens a data file of the base for update; a missing one ends the run.
os::FileHandle open_data_file(const Run& run, const char* name, const char* mode) {
  std::string path = run.base.label(run.base.find(name));
  os::FileHandle f = run.base.open_file(name, mode);
  int error = errno;
  if (!f) fatal(std::string("Error: Unable to find/open ") + name + "\n" + file_error_detail(path, error));
  return f;
}

// Reads config.bbs whole; only attach_path is used.
void read_configuration(Run& run) {
  ConfigRecord config{};
  std::string path = run.base.label(run.base.find("config.bbs"));
  errno = 0;
  os::FileHandle f = run.base.open_file("config.bbs", "r+b");
  if (!f) {
    int error = errno;
    fatal("Error: Unable to find/open config.bbs\n" + file_error_detail(path, error));
  }
  errno = 0;
  if (!read_config(*f, config)) {
    int error = errno;
    fatal("Error: Unable to read from config.bbs\n" + file_error_detail(path, error));
  }
  f.reset();
  std::string err;
  if (!config_attach_dir(config, run.attach_dir, err))
    run.attach_error = "  " + get_string(config, kCfgAttachPath, kCfgPathWidth) + ": " + err + "\n";
}

// Opens the header file, the count file and the link index, checks that the
// index is in step with the headers and loads the area table from it.
void load_area_table(Run& run) {
  run.head = open_data_file(run, "msghead.bbs", "r+b");
  run.data = open_data_file(run, "msgdata.bbs", "r+b");
  run.link = open_data_file(run, "msglink.bbs", "r+b");
  int64_t headers = record_count(os::length(*run.head), kHeaderSize);
  int64_t links = record_count(os::length(*run.link), kLinkSize);
  if (links != headers) fatal("Error: msglink.bbs and msghead.bbs are not synchronized\n");

  try {
    run.areas.assign(static_cast<size_t>(links), 0);
  } catch (const std::bad_alloc&) {
    fatal("Error: Unable to allocate memory for " + num(links) + " messages\n");
  }
  say("There are " + num(links) + " message" + plural(links) + " in the message base.\n");
  // Read in blocks, so that memory stays with the area table; records a
  // short read leaves out stay 0.
  read_records(*run.link, 0, kLinkSize, links, [&](int64_t k, const uint8_t* rec) {
    run.areas[static_cast<size_t>(k)] = link_deleted(rec) ? 0 : link_area(rec);
  });
}

// Opens msgread.bbs, reads its area list and counts the users that have a
// whole pointer block (userlist.bbs gives the users; a shorter msgread.bbs
// is never extended). Creates the renumber table.
void load_lastread(Run& run) {
  int64_t user_bytes;
  {
    std::string path = run.base.label(run.base.find("userlist.bbs"));
    os::FileHandle users = run.base.open_file("userlist.bbs", "rb");
    int error = errno;
    if (!users) fatal("Error: Unable to find/open userlist.bbs\n" + file_error_detail(path, error));
    user_bytes = os::length(*users);
  }
  run.lastread = open_data_file(run, "msgread.bbs", "r+b");
  bool listed = false;
  try {
    listed = read_lastread_areas(*run.lastread, run.lastread_areas);
  } catch (const std::bad_alloc&) {
    fatal("Error: Unable to allocate lastread areas array!\n");
  }
  if (listed && run.lastread_areas.area_count > 0) {
    int64_t blocks = lastread_users_in_file(os::length(*run.lastread), run.lastread_areas.area_count);
    run.users = std::min(record_count(user_bytes, kUserSize), blocks);
  } else {
    run.lastread_areas.areas.clear();  // no slots: no pointer is ever touched
  }
  try {
    run.renumber.survivors.reserve(run.areas.size());
  } catch (const std::bad_alloc&) {
    fatal("Error: Unable to allocate renumbering array!\n");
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
          tell("Setting message killing to messages older than " + num(value) + " day" + plural(value) + ".\n");
        }
      } else {
        if (value == 0) {
          refuse(run, "Error: You cannot specify a maximum of 0 messages\n");
        } else if (run.keep_count != 0) {
          refuse(run, "Error: You cannot specify multiple numbers of messages to keep\n");
        } else {
          run.keep_count = static_cast<int>(value);
          tell("Setting total messages to keep to " + num(value) + " message" + plural(value) + ".\n");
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
    tell(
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

// Drops a deleted file from the listing.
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

// Counts, once per policy run, the live messages of the area that attach
// each file name (ASCII case ignored); kills lower the counts. The headers
// are read in blocks; a block that cannot be read whole is read a header
// at a time, and a header that cannot be read is not counted.
void count_attachers(Run& run, AreaRun& ar) {
  ar.attachers_ready = true;
  constexpr size_t kBlock = 1024;
  std::vector<uint8_t> block(kBlock * kHeaderSize);
  HeaderRecord h;
  for (size_t first = 0; first < run.areas.size(); first += kBlock) {
    size_t count = std::min(kBlock, run.areas.size() - first);
    if (std::find(run.areas.begin() + first, run.areas.begin() + first + count, ar.area) ==
        run.areas.begin() + first + count)
      continue;
    bool whole = os::read_at(*run.head, block.data(), count * kHeaderSize, static_cast<int64_t>(first * kHeaderSize));
    for (size_t i = 0; i < count; ++i) {
      size_t k = first + i;
      if (run.areas[k] != ar.area) continue;
      if (whole) {
        std::copy_n(block.data() + i * kHeaderSize, kHeaderSize, h.data());
      } else if (!read_header_at(*run.head, static_cast<long>(k + 1), h)) {
        continue;
      }
      if (header_flags(h) & kFlagFileAttach) ++ar.attachers[ascii_lower(header_subject(h))];
    }
  }
}

// Deletes the attached file `name` when no other live message of the area
// attaches it, the directory synced. Unsafe names are refused; a missing
// file says nothing; one that cannot be deleted is reported and kept. False,
// with run.failure set, when the directory sync after the deletion failed
// (a lost write: the run ends).
bool remove_attachment(Run& run, AreaRun& ar, const std::string& name) {
  if (!ar.attachers_ready) count_attachers(run, ar);
  if (ar.attachers[ascii_lower(name)] < 2) {
    if (!plain_file_name(name)) {
      if (!run.quiet) say("and file-attach file " + name + " - Refused!\n");
    } else {
      std::string found = find_attached_file(run, name);
      if (!found.empty()) {
        if (!run.quiet) say("and file-attach file " + name + " ");
        bool removed = run.attach_files.remove_durably(found);
        int error = errno;
        bool gone = removed || !run.attach_files.exists(found);
        if (gone) forget_attached_file(run, found);
        if (!run.quiet) say(gone ? "- Ok!\n" : "- Error!\n");
        if (gone && !removed) {
          run.failure = "Error: Unable to write to the file-attach directory\n" +
                        file_error_detail(run.attach_files.path(), error);
          return false;
        }
      }
    }
  }
  return true;
}

// Takes header `h` out of its reply chain: its neighbours are
// joined around it. Links outside 1..total_messages (or past the end of the
// header file) are reported and not followed.
bool unlink_reply_chain(Run& run, const AreaRun& ar, const HeaderRecord& h) {
  int16_t prev = header_prev_reply(h), next = header_next_reply(h);
  int64_t limit = std::min<int64_t>(ar.counts.total_messages, static_cast<int64_t>(run.areas.size()));
  HeaderRecord other;
  if (prev != 0) {
    if (prev >= 1 && prev <= limit && read_header_at(*run.head, prev, other)) {
      set_header_next_reply(other, next);
      if (!written(run, write_header_at(*run.head, prev, other), "msghead.bbs")) return false;
    } else {
      tell("\n  * Warning: Invalid prev message " + num(prev) + " during delete.");
    }
  }
  if (next != 0) {
    if (next >= 1 && next <= limit && read_header_at(*run.head, next, other)) {
      set_header_prev_reply(other, prev);
      if (!written(run, write_header_at(*run.head, next, other), "msghead.bbs")) return false;
    } else {
      tell("\n  * Warning: Invalid next message " + num(next) + " during delete.");
    }
  }
  return true;
}

// The kill step for header `r` (from 0) of the area: deleted flag, reply
// chain, attached file, link record, DataHeader and the area's count, each
// written to its file in turn.
bool kill_message(Run& run, AreaRun& ar, size_t r, HeaderRecord& h) {
  long n = static_cast<long>(r + 1);
  if (!run.quiet) say("\r  Killing " + num(n) + " ");
  bool attached = (header_flags(h) & kFlagFileAttach) != 0;
  std::string subject = header_subject(h);
  if (attached && !remove_attachment(run, ar, subject)) return false;
  set_header_deleted(h);
  if (!unlink_reply_chain(run, ar, h)) return false;

  set_header_local_number(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
  if (!written(run, write_header_at(*run.head, n, h), "msghead.bbs")) return false;

  LinkRecord l;
  if (read_link_at(*run.link, n, l)) {
    set_link_flags(l, link_flags(l) | kFlagDeleted);
    if (!written(run, write_link_at(*run.link, n, l), "msglink.bbs")) return false;
  }

  ar.counts.deleted_messages = static_cast<int16_t>(ar.counts.deleted_messages + 1);
  if (!written(run, write_data_header_at(*run.data, ar.counts), "msgdata.bbs")) return false;

  run.areas[r] = 0;
  if (attached && ar.attachers_ready) --ar.attachers[ascii_lower(subject)];
  if (ar.entry.message_count > 0) ar.entry.message_count = static_cast<int16_t>(ar.entry.message_count - 1);
  return !ar.has_entry || written(run, write_area_count_at(*run.data, ar.entry_pos, ar.entry), "msgdata.bbs");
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
// and writes it when it differs from the old one.
bool keep_message(Run& run, AreaRun& ar, long n, HeaderRecord& h) {
  if (!run.quiet) say("\r  Keeping " + num(n) + " ");
  int16_t old_local = header_local_number(h);
  int16_t new_local = static_cast<int16_t>(ar.next_number++);
  note_survivor(run.renumber, old_local, new_local);
  if (new_local == old_local) return true;
  ar.renumbered = true;
  set_header_local_number(h, new_local);
  return written(run, write_header_at(*run.head, n, h), "msghead.bbs");
}

// Moves every user's pointer for the area into the new numbering through
// the area's number map; only the pointers that change are written.
bool renumber_lastread(Run& run, AreaRun& ar) {
  int slot = lastread_slot(run.lastread_areas, ar.area);
  if (slot < 0) return true;
  finish_number_map(run.renumber);
  os::File& f = *run.lastread;
  int64_t n = run.lastread_areas.area_count;
  for (int64_t u = 0; u < run.users; ++u) {
    int64_t offset = lastread_pointer_offset(n, u, slot);
    uint8_t word[2];
    if (!os::read_at(f, word, 2, offset)) break;
    int16_t p = get_s16le(word, 0);
    int16_t mapped = map_pointer(run.renumber, p);
    if (mapped == p) continue;
    put_s16le(word, 0, mapped);
    if (!written(run, os::write_at(f, word, 2, offset), "msgread.bbs")) return false;
  }
  return true;
}

// One policy run on one area: kills what the policy selects, renumbers the
// survivors, fixes the lastread pointers and prints the summary. False, with
// run.failure set, when a header cannot be read or a change written.
bool clean_area(Run& run, Policy policy, int16_t area) {
  AreaRun ar;
  ar.policy = policy;
  ar.area = area;
  if (!read_data_header_at(*run.data, ar.counts)) ar.counts = DataHeader{};
  ar.has_entry = find_area_count_at(*run.data, area, ar.entry_pos, ar.entry);
  if (!prepare_policy(run, ar)) return true;
  start_number_map(run.renumber, static_cast<int64_t>(run.areas.size()));

  HeaderRecord h;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    long n = static_cast<long>(r + 1);
    if (run.areas[r] != area) {
      if (!run.quiet) say("\r  Skipping " + num(n));
      continue;
    }
    if (!read_header_at(*run.head, n, h)) {
      int error = errno;
      run.failure = "Error: Unable to read from msghead.bbs\n" +
                    file_error_detail(run.base.label(run.base.find("msghead.bbs")), error);
      return false;
    }
    if (policy_kills(run, ar, h)) {
      note_old_number(run.renumber, header_local_number(h));
      if (!kill_message(run, ar, r, h)) return false;
      ++ar.killed;
    } else if (!keep_message(run, ar, n, h)) {
      return false;
    }
    ++ar.position;
  }
  if (run.areas.empty()) return true;
  // Pointers move whenever numbers did: after kills, and after a run that
  // only closed the gaps the BBS left.
  if ((ar.killed > 0 || ar.renumbered) && !renumber_lastread(run, ar)) return false;
  say("\r  * Killed " + num(ar.killed) + " message" + plural(ar.killed) + " in area " + num(area) + ".....\n");
  return true;
}

// Second pass over the arguments: the actions, in command-line order. False,
// with run.failure set, at the first action that fails.
bool run_actions(Run& run, int argc, char** argv) {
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
    int16_t area = static_cast<int16_t>(value);
    switch (kind) {
      case 'a':
        tell("Killing ALL messages in message area " + num(area) + "\n");
        if (!clean_area(run, Policy::kKillAll, area)) return false;
        break;
      case 'd':
        if (run.kill_period == 0) {
          refuse(run, "Error: A kill period has not been specified!\n");
          break;
        }
        tell("Killing messages older than " + num(run.kill_period) + " days in message area " + num(area) + "\n");
        if (!clean_area(run, Policy::kAge, area)) return false;
        break;
      case 'n':
        if (run.keep_count == 0) {
          refuse(run, "Error: A kill period has not been specified!\n");
          break;
        }
        tell("Killing messages keeping " + num(run.keep_count) + " messages in message area " + num(area) + "\n");
        if (!clean_area(run, Policy::kKeepNewest, area)) return false;
        break;
      case 'r':
        tell("Killing all received messages in message area " + num(area) + "\n");
        if (!clean_area(run, Policy::kReceived, area)) return false;
        break;
    }
  }
  return true;
}

// Syncs and closes the four data files, changed in place (each deleted
// attachment was synced with its directory at once); a sync or close that
// fails means a lost write (false, with run.failure set).
bool close_files(Run& run) {
  if (!written(run, os::sync(*run.head) && os::close(run.head), "msghead.bbs")) return false;
  if (!written(run, os::sync(*run.data) && os::close(run.data), "msgdata.bbs")) return false;
  if (!written(run, os::sync(*run.link) && os::close(run.link), "msglink.bbs")) return false;
  return written(run, os::sync(*run.lastread) && os::close(run.lastread), "msgread.bbs");
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvprune2", std::string(kUsage) + kHelpMore);
  buffer_progress_lines();
  print_banner("KVPRUNE/2", 1, 6, "Mar 15 1992", "Korvane/2 Message Base Cleaning Utility.");
  std::signal(SIGINT, SIG_IGN);
  if (argc < 2) {
    tell(kUsage);
    return kExitFatal;
  }

  Run run;
  if (!run.base.open(data_directory())) {
    int error = errno;
    fatal("Error: Unable to find/open config.bbs\n" + file_error_detail(run.base.label("config.bbs"), error));
  }
  // The base is ours for the whole run; a pack cut short by a crash is
  // finished before anything else is read.
  RunLock lock;
  take_base_for_writing_or_die(lock, run.base, "kvprune2", stdout);
  read_configuration(run);
  load_area_table(run);
  load_lastread(run);
  run.today = today_packed_date();
  read_settings(run, argc, argv);
  if (!run_actions(run, argc, argv) || !close_files(run)) fatal(run.failure);
  std::fflush(stderr);
  if (run.attachments_kept) return kExitIncomplete;
  return run.usage_error ? kExitUsage : kExitOk;
}
