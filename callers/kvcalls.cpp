// kvcalls: the recent callers screen generator.
//
// Adds the last caller of userinfo.bbs to the list kvcalls.dat (unless the
// call is already there or the name is listed in kvcalls.cfg), keeps the
// list bounded, and writes it as two screens for the BBS to show:
// kvcalls.ans (ANSI colours) and kvcalls.asc (plain), in screen_path.
//
// Usage: kvcalls number_of_entries      (2 to 100; anything else gives 26)
//
// kvcalls.dat, in the data directory, holds 45-byte records newest first:
//   OFFSET  SIZE  FIELD
//        0    41  caller_name   NUL-terminated, at most 40 characters
//       41     2  call_date     PackedDate
//       43     2  call_time     PackedTime
// These are the first 45 bytes of the caller record, copied unchanged.
//
// kvcalls.cfg, in the data directory: one unlisted caller name a line.
//
// Fatal errors are reported on standard output with exit status 1;
// progress goes to standard error. Exit status 0 when done; 2 when the
// number of entries was out of range or no number (26 are kept), or an
// argument after the first was given (it is ignored, with a warning; the
// BBS's after-call event may pass more), and nothing else went wrong; 3 when
// a screen could not be written. An unknown option as the first argument
// stops the run with status 2 before any file is opened; -h, -?, --help and
// --version answer without touching a file.
//
// The last call is read from userinfo.bbs at once, before the lock of
// kvcalls.dat is waited for: on a board of several nodes another node's
// call may overwrite userinfo.bbs during the wait.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base_lock.h"
#include "caller.h"
#include "config.h"
#include "data_dir.h"
#include "dates.h"
#include "exit_status.h"
#include "frame.h"
#include "os.h"
#include "screen_data.h"

namespace {

using namespace kv;

constexpr size_t kRecentSize = kCallerKeptBytes;  // 45
using RecentCallRecord = std::array<uint8_t, kRecentSize>;

constexpr int kDefaultLimit = 26;
constexpr int kMinLimit = 2;
constexpr int kMaxLimit = 100;
// kvcalls.cfg is read in pieces of at most this many bytes.
constexpr size_t kCfgChunk = 99;
// The width of a frame's content and of the two cells of a list row.
constexpr size_t kContentWidth = 77;
constexpr size_t kRightCellWidth = 39;
constexpr size_t kNameWidth = 25;
constexpr uint16_t kNoHeading = 0xFFFF;

struct Run {
  DataDir base;  // the data directory
  ConfigRecord config{};
  CallerRecord caller{};
  int limit = kDefaultLimit;
  std::string list_path;
  std::vector<RecentCallRecord> list;
  std::vector<std::string> unlisted;
  bool add = true;
  bool screen_failed = false;  // a screen could not be written
};

// Ends the run with a fatal error: `text` on standard output, status 1.
[[noreturn]] void fatal(const std::string& text) { die(stdout, text, kExitFatal); }

// The same for a message about the file at `path`: the detail line follows.
[[noreturn]] void file_fatal(const char* text, const std::string& path) {
  int error = errno;
  fatal(text + file_error_detail(path, error));
}

const char* const kUsage = "Usage is: KVCALLS number_of_entries\n\n";
// The lines the help adds to it.
const char* const kHelpMore =
    "\tnumber_of_entries  2 to 100; anything else keeps 26 and ends with status 2.\n"
    "\t           Further arguments are ignored (status 2); the call is still counted.\n"
    "\t-h         Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// True when the argument is an option rather than a (signed) number.
bool is_unknown_option(const char* arg) {
  if (arg[0] == '/') return true;
  if (arg[0] != '-') return false;
  return !(arg[1] >= '0' && arg[1] <= '9');
}

// The entry limit from the first argument: blanks, an optional sign, then
// digits (none gives 0). Anything outside 2..100 gives 26. Long digit runs
// saturate instead of overflowing; they are out of range either way.
long long parse_limit_value(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min(value * 10 + (*p - '0'), 1000LL);
  return negative ? -value : value;
}
int parse_limit(const char* text) {
  long long value = parse_limit_value(text);
  return (value < kMinLimit || value > kMaxLimit) ? kDefaultLimit : static_cast<int>(value);
}

// config.bbs (bbs_name and screen_path are used) and userinfo.bbs (the last
// call): one record each, read whole, or the run ends.
template <class Record>
void load(Run& run, const char* name, bool (*read)(os::File&, Record&), Record& record) {
  std::string progress;
  Outcome got = read_screen_record(run.base, name, read, record, &progress);
  say(progress);
  die_unless_ok(stdout, got);
}

// Opens kvcalls.dat for update, creating it empty when it does not exist.
// An existing file that cannot be opened for update is never emptied.
os::FileHandle open_list(Run& run) {
  say("Opening kvcalls.dat data file....\n");
  run.list_path = run.base.find("kvcalls.dat");
  os::FileHandle f = run.base.open_file(run.list_path, "r+b");
  if (!f && !run.base.exists(run.list_path)) f = run.base.create(run.list_path);
  if (!f) file_fatal("Fatal Error: Unable to find/open/create kvcalls.dat!\n", run.base.label(run.list_path));
  return f;
}

// The name on one piece of a kvcalls.cfg line: up to the first NUL, CR or
// LF, trailing white space removed, leading white space kept.
std::string unlisted_name(const std::string& piece) {
  size_t end = piece.find_first_of(std::string("\0\r\n", 3));
  std::string name = piece.substr(0, end);
  while (!name.empty() && std::string(" \t\r\n\v\f").find(name.back()) != std::string::npos) name.pop_back();
  return name;
}

// Read buffer of kvcalls.cfg: a list of names is a few KiB at most.
constexpr size_t kUnlistedBuffer = 4096;

// kvcalls.cfg: the callers who never appear on the screens. A missing or
// unreadable file means nobody is unlisted; one that is there but is no
// regular file ends the run. Lines are read in pieces of at most 99 bytes,
// each piece a name of its own.
void load_unlisted(Run& run) {
  std::string name = run.base.find("kvcalls.cfg");
  os::FileHandle f = run.base.open_file(name, "rb");
  int error = errno;
  if (!f && run.base.odd_entry(name)) {
    errno = error;
    file_fatal("Fatal Error: Unable to find/open kvcalls.cfg!\n", run.base.label(name));
  }
  if (!f) return;
  say("Opening kvcalls.cfg data file and reading unlisted user names....\n");
  // The names are read a byte at a time: through a buffer, a few reads in all.
  std::vector<char> buffer(kUnlistedBuffer);
  os::use_buffer(*f, buffer);
  std::string piece;
  char c;
  bool more = true;
  while (more) {
    more = os::read(*f, &c, 1) == 1;
    if (more) piece += c;
    if (!piece.empty() && (!more || c == '\n' || piece.size() == kCfgChunk)) {
      std::string name = unlisted_name(piece);
      if (!name.empty()) run.unlisted.push_back(name);
      piece.clear();
    }
  }
}

// Reads every whole record of kvcalls.dat into the list; a trailing piece
// is ignored. Notes whether the last call is already listed.
void read_list(Run& run, os::File& f) {
  say("Reading records from kvcalls.dat data file....\n");
  RecentCallRecord rec;
  while (os::read_exact(f, rec.data(), rec.size())) {
    if (same_login(rec.data(), run.caller.data())) {
      tell("User \"" + printable(caller_name(run.caller.data())) + "\" login is already in the database....\n");
      run.add = false;
    }
    run.list.push_back(rec);
  }
}

// Newest first: date, then time, both compared as unsigned words.
void sort_list(Run& run) {
  std::stable_sort(run.list.begin(), run.list.end(), [](const RecentCallRecord& a, const RecentCallRecord& b) {
    uint16_t da = caller_date(a.data()), db = caller_date(b.data());
    if (da != db) return da > db;
    return caller_time(a.data()) > caller_time(b.data());
  });
}

// Clears the add flag when the caller's name is on the unlisted list.
void check_unlisted(Run& run) {
  say("Checking last username against unlisted user names....\n");
  std::string name = caller_name(run.caller.data());
  for (const std::string& u : run.unlisted) {
    if (equal_ignore_case(name, u)) {
      say("Skipping adding \"" + printable(name) + "\"....\n");
      run.add = false;
      return;
    }
  }
}

// Adds the last call (dropping the oldest entry once the limit is reached)
// and replaces kvcalls.dat with the list, newest first.
void add_caller(Run& run) {
  say("Adding record to kvcalls.dat data file....\n");
  if (static_cast<long>(run.list.size()) >= run.limit) run.list.pop_back();
  RecentCallRecord rec{};
  copy_caller_name(rec.data(), run.caller.data());
  put_u16le(rec, kCalCallDate, caller_date(run.caller.data()));
  put_u16le(rec, kCalCallTime, caller_time(run.caller.data()));
  run.list.push_back(rec);
  sort_list(run);

  Bytes all;
  for (const RecentCallRecord& r : run.list) all.append(r.data(), r.size());
  if (!write_whole_file(run.base, run.list_path, all.data(), all.size()))
    file_fatal("Fatal Error: Unable to write kvcalls.dat!\n", run.base.label(run.list_path));
}

// Day of the week, 0 = Sunday, of a date word. A word that is no calendar
// date gets the weekday of the date as its heading reads: a month outside
// 1-12 is January, and the day is counted on from the first of the month
// (day 0 is the day before it, day 30 of February lies in March).
int day_of_week(const DateParts& d) {
  int month = (d.month >= 1 && d.month <= 12) ? d.month : 1;
  // Days from 1 March of year 0 to the first of the month (civil calendar).
  int y = d.year - (month <= 2 ? 1 : 0);
  int m = month <= 2 ? month + 9 : month - 3;
  long days = 365L * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5;
  days += d.day - 1;
  // 1 March of year 0 was a Wednesday.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

// "Sunday, March 15, 1992".
std::string date_heading(uint16_t date) {
  DateParts d = unpack_date(date);
  const char* month = (d.month >= 1 && d.month <= 12) ? month_names[d.month - 1] : month_names[0];
  std::string text = std::string(day_names[day_of_week(d)]) + ", " + month + " ";
  text += std::to_string(d.day) + ", " + std::to_string(d.year);
  return text;
}

// "  8:47 pm" style time of a cell, in 12-hour form.
std::string cell_time(uint16_t time) {
  TimeParts t = unpack_time(time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "  %2d:%02d %s", (t.hour + 11) % 12 + 1, t.minute, t.hour >= 12 ? "pm" : "am");
  return buf;
}

// A caller's name cut and padded to 25 characters; control bytes become
// blanks, so that no name carries escape sequences to a terminal.
std::string cell_name(const RecentCallRecord& r) {
  std::string name = caller_name(r.data()).substr(0, kNameWidth);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  name.resize(kNameWidth, ' ');
  return name;
}

// `text` centred in the 77 characters of a frame line.
std::string centred(const std::string& text) {
  size_t before = text.size() < kContentWidth ? (kContentWidth - text.size()) / 2 : 0;
  size_t after = text.size() + before < kContentWidth ? kContentWidth - text.size() - before : 0;
  return std::string(before, ' ') + text + std::string(after, ' ');
}

const std::string kEdge(kContentWidth, '\xc4');
const std::string kBlank(kContentWidth, ' ');

// The bytes of kvcalls.ans (ansi) or kvcalls.asc (plain).
std::string build_screen(const Run& run, bool ansi) {
  static const int kNameColours[3] = {37, 33, 35};
  std::string title = centred("Callers to " + config_bbs_name(run.config));
  std::string s;
  if (ansi) {
    s += "\x1b[0m\x1b[2J\x1b[0;37;41;1m\xda" + kEdge + "\xbf\x1b[0m\x1b[K\r\n\x1b[37;41;1m\xb3";
    s += "\x1b[0;33;41;1m" + title + "\x1b[0;37;41;1m\xb3\x1b[0m\x1b[K\r\n\x1b[37;41;1m\xc0";
    s += kEdge + "\xd9\r\n";
    s += "\x1b[0;37;44;1m\xda" + kEdge + "\xbf\r\n";
  } else {
    s += "\xda" + kEdge + "\xbf\r\n\xb3";
    s += title + "\xb3\r\n\xc0" + kEdge + "\xd9\r\n";
    s += "\xda" + kEdge + "\xbf\r\n";
  }

  // One cell: time, then the name in its colour; `tail` spaces after it.
  auto cell = [&](size_t i, const char* tail) {
    const RecentCallRecord& r = run.list[i];
    if (ansi) {
      s += "\x1b[0;36;44;1m" + cell_time(caller_time(r.data()));
      s += "\x1b[0;" + std::to_string(kNameColours[i % 3]) + ";44;1m ";
    } else {
      s += cell_time(caller_time(r.data())) + " ";
    }
    s += cell_name(r) + tail;
  };

  uint16_t heading = kNoHeading;
  size_t i = 0;
  while (i < run.list.size()) {
    s += "\xb3";
    uint16_t date = caller_date(run.list[i].data());
    if (date != heading) {
      heading = date;
      std::string text = centred(date_heading(date));
      if (ansi)
        s += kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xb3\x1b[0;32;44;1m" + text +
             "\x1b[0;37;44;1m\xb3\x1b[0m\x1b[K\r\n\x1b[0;37;44;1m\xb3";
      else
        s += kBlank + "\xb3\r\n\xb3" + text + "\xb3\r\n\xb3";
    }
    cell(i, "  ");
    if (i + 1 < run.list.size() && caller_date(run.list[i + 1].data()) == heading) {
      cell(i + 1, "   ");
      i += 2;
    } else {
      s += std::string(kRightCellWidth, ' ');
      i += 1;
    }
    s += ansi ? "\x1b[0;37;44;1m\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m" : "\xb3\r\n";
  }

  if (ansi)
    s += "\xb3" + kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xc0" + kEdge +
         "\xd9\r\n\x1b[0;31;1mPress \x1b[0;36;1;5mENTER \x1b[0;31;1mto continue...\x1b[K`4\r\n";
  else
    s += "\xb3" + kBlank + "\xb3\r\n\xc0" + kEdge + "\xd9\r\nPress ENTER to continue...`4\r\n";
  return s;
}

// Replaces one screen file in screen_path. Failures are reported and the
// run goes on: the old screen, if any, stays as it was.
void write_screen(Run& run, const char* name, const char* kind, bool ansi) {
  if (!write_screen_file(run.config, name, std::string("recent callers ") + kind, build_screen(run, ansi), "....\n"))
    run.screen_failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvcalls", std::string(kUsage) + kHelpMore);
  print_banner("KVCALLS", 1, 3, "Mar 15 1992", "Korvane Recent Callers Screen Generator.");
  if (argc < 2) {
    tell(kUsage);
    return kExitOk;
  }
  if (is_unknown_option(argv[1])) die(stdout, invalid_option_text("kvcalls", argv[1]), kExitUsage);
  // Arguments after the first are ignored: the call is still counted.
  bool extra_arguments = argc > 2;
  for (int i = 2; i < argc; ++i) tell(std::string("Warning: Argument \"") + argv[i] + "\" ignored.\n");
  bool limit_refused = false;
  try {
    Run run;
    if (!run.base.open(data_directory()))
      file_fatal("Fatal Error: Unable to find/open config.bbs!\n", run.base.label("config.bbs"));
    load(run, "config.bbs", read_config, run.config);
    load(run, "userinfo.bbs", read_caller_record, run.caller);
    // One call's read-change-write of kvcalls.dat at a time: another node
    // ending a call at the same moment is waited for.
    RunLock lock;
    die_unless_ok(stdout, take_lock(lock, run.base, "kvcalls.lck", LockMode::Exclusive, kScreenDataWaitMs, "kvcalls",
                                    "Error: another run is using kvcalls.dat\n"));
    os::FileHandle list_file = open_list(run);
    load_unlisted(run);
    run.limit = parse_limit(argv[1]);
    long long typed = parse_limit_value(argv[1]);
    limit_refused = typed < kMinLimit || typed > kMaxLimit;
    if (limit_refused) tell(std::string("Error: Invalid number of entries \"") + argv[1] + "\"; the list keeps 26.\n");
    read_list(run, *list_file);
    list_file.reset();
    sort_list(run);
    if (run.add) check_unlisted(run);
    if (run.add) add_caller(run);
    write_screen(run, "kvcalls.ans", "ansi", true);
    write_screen(run, "kvcalls.asc", "ascii", false);
    // A kvcalls.dat made empty above is kept even when nothing was added.
    if (!run.base.sync()) fatal("Fatal Error: Unable to write kvcalls.dat!\n");
    say("Finished!\n");
    if (run.screen_failed) return kExitIncomplete;
  } catch (const std::bad_alloc&) {
    fatal("Fatal Error: Out of memory....\n");
  }
  return limit_refused || extra_arguments ? kExitUsage : kExitOk;
}
