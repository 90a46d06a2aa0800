// kvhours: the active usage chart generator.
//
// Adds the minutes of the last call (userinfo.bbs) to the hour-of-day
// counters of kvhours.dat, once per call, then draws the counters as a bar
// chart of the share of all counted use per hour: kvhours.ans with colour
// escape sequences and kvhours.asc without, in the screen directory of
// config.bbs.
//
// Usage: kvhours -G [-I]      (-I draws with code page 437 box characters)
// Errors go to standard output, the banner and progress to standard error.
// Exit status 0 after a complete run or the usage text; 1 after a fatal
// error; 2 after an invalid option (the run goes on when -G is given); 3
// when a chart file could not be written. -h, -?, --help and --version
// answer without touching a file.
//
// kvhours.dat, one record of 143 bytes at offset 0 (bytes after it are
// left as they are):
//   OFFSET  SIZE  FIELD
//        0    41  caller_name    last counted caller, NUL-terminated
//       41     2  call_date      PackedDate of the last counted call
//       43     2  call_time      PackedTime of the last counted call
//       45     2  since_date     PackedDate of the first counted call
//       47  24x4  hour_minutes   minutes counted in hour 0 (00:00-00:59) to 23
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base_lock.h"
#include "bytes.h"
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

constexpr size_t kUsageSize = 143;
constexpr size_t kUsgCallerName = 0, kUsgCallerNameWidth = 41;
constexpr size_t kUsgCallDate = 41;
constexpr size_t kUsgCallTime = 43;
constexpr size_t kUsgSinceDate = 45;
constexpr size_t kUsgHourMinutes = 47;
constexpr int kHours = 24;

using UsageRecord = std::array<uint8_t, kUsageSize>;

uint32_t hour_minutes(const UsageRecord& u, int h) { return get_u32le(u, kUsgHourMinutes + 4 * static_cast<size_t>(h)); }
void set_hour_minutes(UsageRecord& u, int h, uint32_t v) { put_u32le(u, kUsgHourMinutes + 4 * static_cast<size_t>(h), v); }

struct Run {
  bool generate = false;
  bool ibm = false;
  bool add = true;
  bool usage_error = false;   // an option was refused
  bool chart_failed = false;  // a chart file could not be written
  DataDir base;               // the data directory
  ConfigRecord config{};
  CallerRecord caller{};
  UsageRecord usage{};
};

// Ends the run with a fatal error: `text` on standard output, status 1.
[[noreturn]] void fatal(const std::string& text) { die(stdout, text, kExitFatal); }

const char* const kUsage =
    "Usage is: KVHOURS -G [-I]\n"
    "   where  -G generates usage files.\n"
    "     and  -I uses IBM box characters.\n\n";
// The lines the help adds to it.
const char* const kHelpMore =
    "          -h (also -? and --help) shows this help.\n"
    "          --version shows the version of the suite.\n";

// Reads every argument: -G and -I (either prefix, either case; only the
// letter after the prefix counts), anything else is reported and skipped.
void read_options(int argc, char** argv, Run& run) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_option(arg)) {
      run.usage_error = true;
      tell(std::string("Error: Invalid command line option \"") + arg + "\"!\n");
      continue;
    }
    char letter = ascii_upper(arg[1]);
    if (letter == 'G') {
      run.generate = true;
    } else if (letter == 'I') {
      run.ibm = true;
    } else {
      run.usage_error = true;
      tell(std::string("Error: Invalid command line option \"-") + (arg + 1) + "\"!\n");
    }
  }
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

// Adds the call's minutes to the hour counters, from the hour of call_time
// on: the call's own hour has room for the rest of that hour (60 minus the
// minute field, never below 0), every later hour for 60, and 23 wraps to
// 0. A call of 0 minutes counts 1, a negative one nothing; a call_time
// whose hour field is outside the day counts nothing. Counters stop at
// their largest value instead of wrapping.
void spread_minutes(UsageRecord& u, const CallerRecord& caller) {
  TimeParts t = unpack_time(caller_time(caller.data()));
  if (t.hour >= kHours) return;
  long minutes = caller_minutes(caller);
  if (minutes == 0) minutes = 1;
  long room = t.minute >= 60 ? 0 : 60 - t.minute;
  int h = t.hour;
  for (long credited = 0; minutes > credited;) {
    long share = minutes - credited < room ? minutes - credited : room;
    uint64_t sum = static_cast<uint64_t>(hour_minutes(u, h)) + static_cast<uint64_t>(share);
    set_hour_minutes(u, h, sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum));
    credited += share;
    h = (h + 1) % kHours;
    room = 60;
  }
}

// kvhours.dat: reads the stored record; unless it is the same call as the
// last one, stores the call and adds its minutes. The file is replaced
// whole, any bytes after the record kept, so that a crash leaves either the
// old or the new record. A missing or short file starts the statistics
// anew from this call.
void count_call(Run& run) {
  say("Opening kvhours.dat data file....\n");
  std::string name = run.base.find("kvhours.dat");
  std::string path = run.base.label(name);
  os::FileHandle f = run.base.open_file(name, "rb");
  // An existing file that cannot be read is never replaced by a new count.
  if (!f && run.base.exists(name)) {
    int error = errno;
    fatal("Fatal Error: Unable to find/open/create kvhours.dat!\n" + file_error_detail(path, error));
  }

  say("Reading records from kvhours.dat data file....\n");
  Bytes old_file;
  if (f) {
    old_file.resize(static_cast<size_t>(std::max<int64_t>(os::length(*f), 0)));
    old_file.resize(os::read(*f, old_file.data(), old_file.size()));
    f.reset();
  }
  if (old_file.size() >= kUsageSize) {
    std::copy(old_file.begin(), old_file.begin() + kUsageSize, run.usage.begin());
    if (same_login(run.usage.data(), run.caller.data())) {
      say("Skipping duplicate record for \"" + printable(caller_name(run.caller.data())) + "\"....\n");
      run.add = false;
    }
  } else {
    run.usage.fill(0);
    put_u16le(run.usage, kUsgSinceDate, caller_date(run.caller.data()));
  }
  if (!run.add) return;  // nothing written: the file is closed unchanged

  static_assert(kUsgCallerName == kCalCallerName && kUsgCallerNameWidth == kCalCallerNameWidth);
  copy_caller_name(run.usage.data(), run.caller.data());
  put_u16le(run.usage, kUsgCallDate, caller_date(run.caller.data()));
  put_u16le(run.usage, kUsgCallTime, caller_time(run.caller.data()));
  spread_minutes(run.usage, run.caller);

  Bytes new_file(run.usage.data(), kUsageSize);
  if (old_file.size() > kUsageSize) new_file.append(old_file, kUsageSize);
  if (!write_whole_file(run.base, name, new_file.data(), new_file.size())) {
    int error = errno;
    fatal("Fatal Error: Unable to write kvhours.dat!\n" + file_error_detail(path, error));
  }
}

// The characters of axes and bars: plain ASCII, or code page 437 with -I.
struct Marks {
  char top, quarter, plain, zero, base;
  const char* bar;
};
constexpr Marks kAsciiMarks{'+', '+', '|', '+', '-', "**"};
constexpr Marks kIbmMarks{'\xBF', '\xB4', '\xB3', '\xC1', '\xC4', "\xDB\xDB"};

// The whole chart as it goes into one file, with or without colour.
std::string draw_chart(const Run& run, bool ansi) {
  const Marks& m = run.ibm ? kIbmMarks : kAsciiMarks;
  auto colour = [ansi](const char* seq) { return ansi ? std::string(seq) : std::string(); };

  // Sums and percents in 64 bits: no counter value can overflow them, and a
  // total of 0 leaves every percent at 0.
  uint64_t total = 0;
  for (int h = 0; h < kHours; ++h) total += hour_minutes(run.usage, h);
  std::array<uint64_t, kHours> percent{};
  uint64_t peak = 0;
  for (int h = 0; h < kHours; ++h) {
    percent[h] = total == 0 ? 0 : static_cast<uint64_t>(hour_minutes(run.usage, h)) * 100 / total;
    if (percent[h] > peak) peak = percent[h];
  }
  int scale = peak > 80 ? 5 : peak > 60 ? 4 : peak > 40 ? 3 : peak > 20 ? 2 : 1;

  DateParts since = unpack_date(get_u16le(run.usage, kUsgSinceDate));
  const char* month = since.month >= 1 && since.month <= 12 ? month_names[since.month - 1] : month_names[11];
  std::string name = config_bbs_name(run.config);

  std::string s = colour("\x1b[2J\x1b[0;33;1m");
  s += "Chart of Average Usage since ";
  s += month;
  s += format(" %llu", static_cast<unsigned long long>(since.day));
  s += format(", %llu ", static_cast<unsigned long long>(since.year));
  s += name.empty() ? "" : "for";
  s += "\r\n";
  s += name.empty() ? std::string("\r\n") : colour("\x1b[36;1m") + name + "\r\n";
  s += colour("\x1b[37;1m");
  s += format("Chart's 100%% is equal to %llu hour", static_cast<unsigned long long>(total / 60)) +
       plural(static_cast<long long>(total / 60));
  s += format(" %llu minute", static_cast<unsigned long long>(total % 60)) + plural(static_cast<long long>(total % 60));
  s += " of use\r\n";

  for (int r = 20; r >= 1; --r) {
    uint64_t threshold = static_cast<uint64_t>(r * scale);
    std::string row = colour("\x1b[32;1m");
    if (r == 20 || r % 5 == 0)
      row += format("%3llu%% ", static_cast<unsigned long long>(threshold)) + (r == 20 ? m.top : m.quarter);
    else
      row += std::string("     ") + m.plain;
    row += colour("\x1b[31;1m");
    for (int h = 0; h < kHours; ++h) row += percent[h] >= threshold ? std::string(" ") + m.bar : "   ";
    while (!row.empty() && static_cast<uint8_t>(row.back()) <= 0x20) row.pop_back();
    s += row + "\r\n";
  }
  s += colour("\x1b[32;1m") + "  0% " + m.zero + std::string(72, m.base) + "\r\n";
  s += colour("\x1b[35;1m") + "       12  1  2  3  4  5  6  7  8  9 10 11 12  1  2  3  4  5  6  7  8  9 10 11\r\n";
  s += colour("\x1b[0;35m") + "       +------------ Morning ------------+ +------------ Evening ------------+\r\n";
  s += ansi ? "\x1b[0;36mPress \x1b[36;1;5mENTER \x1b[0;36mto continue...\x1b[K" : "Press ENTER to continue...";
  s += "`4\r\n";
  return s;
}

// One chart file in the screen directory, replaced whole. A file that
// cannot be written is reported and skipped; the old one stays.
void write_chart(Run& run, const char* name, const char* kind, bool ansi) {
  if (!write_screen_file(run.config, name, std::string("usage ") + kind, draw_chart(run, ansi), " file.\n"))
    run.chart_failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvhours", std::string(kUsage) + kHelpMore);
  print_banner("KVHOURS", 1, 2, "Mar 15 1992", "Korvane Active Usage Chart Generator.");
  Run run;
  read_options(argc, argv, run);
  if (!run.generate) {
    tell(kUsage);
    return run.usage_error ? kExitUsage : kExitOk;
  }
  if (!run.base.open(data_directory())) {
    int error = errno;
    fatal("Fatal Error: Unable to find/open config.bbs!\n" + file_error_detail(run.base.label("config.bbs"), error));
  }
  // The call is read at once: on a board of several nodes another node's
  // call may overwrite userinfo.bbs while the lock is waited for.
  load(run, "config.bbs", read_config, run.config);
  load(run, "userinfo.bbs", read_caller_record, run.caller);
  // One call's read-change-write of kvhours.dat at a time: another node
  // ending a call at the same moment is waited for.
  RunLock lock;
  die_unless_ok(stdout, take_lock(lock, run.base, "kvhours.lck", LockMode::Exclusive, kScreenDataWaitMs, "kvhours",
                                  "Error: another run is using kvhours.dat\n"));
  count_call(run);
  write_chart(run, "kvhours.ans", "ansi", true);
  write_chart(run, "kvhours.asc", "ascii", false);
  say("Finished!\n");
  if (run.chart_failed) return kExitIncomplete;
  return run.usage_error ? kExitUsage : kExitOk;
}
