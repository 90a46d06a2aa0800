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
//
// This file holds the main routine and its console and command-line helpers;
// base.cpp the base in memory and its commit, actions.cpp the kills and the
// renumbering, policy_run.cpp the retention policy file, preview.cpp the dry
// run; run.h the state of a run they share.
#include "run.h"

namespace kvprune2 {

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

}  // namespace kvprune2

using namespace kvprune2;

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
  run.preview.no_room = space_refusal(run);
  if (!run.preview.no_room.empty()) status = kExitIncomplete;
  if (run.preview.on) {
    for (Deletion& d : run.deletions) d.result = "- to delete (dry run)\n";
    print_console(run);
    std::fflush(stderr);
    print_preview(run, status);
    return status;
  }
  if (!run.preview.no_room.empty()) die(stdout, run.preview.no_room, kExitIncomplete);
  commit_change(run);
  delete_attachments(run);
  print_console(run);
  std::fflush(stderr);
  return status;
}
