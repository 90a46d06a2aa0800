// kvmsg: see what is in the message base.
//
// Read-only, in the style of git, one subcommand a run:
//   kvmsg areas [--dormant DAYS] [--policy FILE] [--json]
//                                             per-area counts, sizes, dates, lastread,
//                                             and the retention rule in force
//   kvmsg list AREA [FROM[-TO]] [--all] [--json]
//                                             one line per message of an area
//   kvmsg show AREA NUMBER... [--raw]         header fields and text of messages
//   kvmsg show #MESSAGE... [--raw]            the same by message number
//   kvmsg export AREA|all [-o FILE] [--format mbox|json] [--all]
//                                             the messages as mbox or JSON lines
//   kvmsg lastread [USER|all [AREA]]          the users' lastread pointers
// Every file of the base is opened read-only under the base's shared lock
// (as kvcheck takes it) and nothing in the data directory is changed. On a
// damaged base it says on standard error what it cannot read and goes on
// with the rest; that run ends with status 3. An unknown area or message
// number is status 2; the output is on standard output (export: or -o FILE).
// Memory holds 20 bytes a header and one piece of a body at a time.
//
// The mending subcommands change the base, each as one change under the
// base's exclusive lock, after the command line and the base have been
// checked whole (a pack or repair cut short by a crash is finished first,
// as every program that writes the base does):
//   kvmsg lastread --set AREA N USER|all | --clamp | --seed-new DAYS
//   kvmsg undelete AREA NUMBER... | #MESSAGE... | --all AREA [--dry-run]
//   kvmsg post AREA --from NAME --subject TEXT [--file BODY]
//   kvmsg dupes AREA|all [--kill] [--dry-run]
//   kvmsg restore FILE [--area A] [--to-area B] [--format mbox|json] [--dry-run]
// A change of msgread.bbs alone is written whole beside it and renamed over
// it. A change of several files writes each new file whole beside its old
// one; the journal kvmsg.jnl then names them (the commit point) and they
// are renamed into place, so a crash leaves the base as before or as after:
// every program that writes the base finishes such a journal first.

#include "kvmsg.h"

namespace kvmsg {

const char* const kUsage =
    "Usage is: kvmsg areas [--dormant DAYS] [--policy FILE] [--json]\n"
    "          kvmsg list AREA [FROM[-TO]] [--all] [--json]\n"
    "          kvmsg show AREA NUMBER... [--raw]\n"
    "          kvmsg show #MESSAGE... [--raw]\n"
    "          kvmsg export AREA|all [-o FILE] [--format mbox|json] [--all]\n"
    "          kvmsg lastread [USER|all [AREA]]\n"
    "          kvmsg lastread --set AREA N USER|all | --clamp | --seed-new DAYS\n"
    "          kvmsg undelete AREA NUMBER... | #MESSAGE... | --all AREA [--dry-run]\n"
    "          kvmsg post AREA --from NAME --subject TEXT [--file BODY]\n"
    "          kvmsg dupes AREA|all [--kill] [--dry-run]\n"
    "          kvmsg restore FILE [--area A] [--to-area B] [--format mbox|json] [--dry-run]\n"
    "\tareas    One line per area: messages, body bytes, dates, lastread, and a total.\n"
    "\t         --dormant DAYS: only the areas with no live message newer than DAYS days.\n"
    "\t         --policy FILE: the retention rule in force per area, by the policy file\n"
    "\t         FILE (see kvpolicy.cfg(5)); without it, kvpolicy.cfg of the data\n"
    "\t         directory when there is one.\n"
    "\tlist     One line per live message of AREA (local numbers FROM to TO).\n"
    "\tshow     The header fields and the text of messages by local number in AREA,\n"
    "\t         or by message number (#12); --raw writes the body's bytes unchanged.\n"
    "\texport   The messages of AREA, or of all areas, as an mbox (default) or as JSON\n"
    "\t         lines, on standard output or into FILE.\n"
    "\tlastread The lastread pointers of every user, or of USER (record number from 0,\n"
    "\t         or name), in every area or in AREA, against the area's live messages.\n"
    "\t         --set AREA N USER|all: sets the pointer of AREA to N (0 to its count).\n"
    "\t         --clamp: every pointer above its area's count set to it, below 0 to 0.\n"
    "\t         --seed-new DAYS: pointers of 0 set to just before the first message\n"
    "\t         newer than DAYS days, so that only the newer ones are unread.\n"
    "\tundelete Clears the deleted flag of messages not yet packed away (by local\n"
    "\t         number, by message number, or every one of AREA with --all), numbers\n"
    "\t         the area anew in file order and moves the lastread pointers along.\n"
    "\t         --dry-run: only says what it would undelete.\n"
    "\tpost     Appends one message to AREA, dated today, its body from the file BODY\n"
    "\t         or from standard input (a lone LF becomes CR LF). A name of more than\n"
    "\t         81 characters or a subject of more than 70 is refused, not cut.\n"
    "\tdupes    Groups of live messages of an area that are the same message: the same\n"
    "\t         name, subject, date and body once the routing lines (0x01, SEEN-BY:,\n"
    "\t         PATH:) are set aside. --kill deletes all but the first of each group.\n"
    "\trestore  Brings the messages of an export or of a pack's archive (FILE, or - for\n"
    "\t         standard input) back as live messages after the last, each area\n"
    "\t         numbered on from its highest number. One the area holds already (same\n"
    "\t         header text and body) is skipped. --area A: only those of area A;\n"
    "\t         --to-area B: into area B; --format: the form (else told by its first\n"
    "\t         line); --dry-run: only says what it would restore and skip.\n"
    "\t--all    With the deleted messages.\n"
    "\t--json   The rows as one JSON array.\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// A command-line error, before any file is opened.
[[noreturn]] void usage_error(const std::string& text) {
  die(stderr, text + "Run \"kvmsg --help\" for the options; nothing was done.\n", kExitUsage);
}
[[noreturn]] void invalid_argument(const char* arg) { die(stderr, invalid_option_text("kvmsg", arg), kExitUsage); }


// A whole decimal number, optionally signed, within [lo, hi].
bool parse_number(const std::string& text, long lo, long hi, long& v) {
  size_t i = text.starts_with("-") ? 1 : 0;
  if (i == text.size() || text.size() > 8) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  v = std::strtol(text.c_str(), nullptr, 10);
  return v >= lo && v <= hi;
}

bool looks_like_number(const char* arg) {
  long v;
  return parse_number(arg, -99999999, 99999999, v);
}

// The value of an option that takes one: "--opt VALUE" or "--opt=VALUE".
std::string option_value(int argc, char** argv, int& i, const std::string& name) {
  std::string a = argv[i];
  if (a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
  if (i + 1 >= argc) usage_error(format("Error: %s needs a value\n", name.c_str()));
  return argv[++i];
}

// An area number of the command line.
int16_t area_of(const std::string& w) {
  long v;
  if (!parse_number(w, -32768, 32767, v)) usage_error(format("Error: \"%s\" is no area number\n", w.c_str()));
  return static_cast<int16_t>(v);
}

// The messages show and undelete take: AREA NUMBER... (local numbers from
// `lowest`) or #MESSAGE... (message numbers); with `mixed`, #MESSAGE may
// also follow an area. `needs` is the error of no word at all, `range` what
// the error about a word that is no number names.
void take_message_targets(Options& o, const std::vector<std::string>& words, const char* command, const char* needs,
                          long lowest, bool mixed, const char* range) {
  if (words.empty()) usage_error(needs);
  size_t first = 0;
  if (!words[0].starts_with("#")) {
    o.area = area_of(words[0]);
    first = 1;
    if (words.size() < 2) usage_error(format("Error: %s needs a message number after the area\n", command));
  }
  for (size_t k = first; k < words.size(); ++k) {
    const std::string& w = words[k];
    bool by_message = w.starts_with("#");
    bool allowed = first == 0 ? by_message : mixed || !by_message;
    long v;
    if (!allowed ||
        !parse_number(by_message ? w.substr(1) : w, by_message ? 1 : lowest, by_message ? 99999999 : 32767, v))
      usage_error(format("Error: \"%s\" is no message number (%s)\n", w.c_str(), range));
    o.targets.push_back(w);
  }
}

Options parse_command_line(int argc, char** argv) {
  Options o;
  if (argc < 2)
    usage_error("Error: No command given (areas, list, show, export, lastread, undelete, post, dupes or restore)\n");
  std::string command = argv[1];
  if (command == "areas")
    o.command = Command::kAreas;
  else if (command == "list")
    o.command = Command::kList;
  else if (command == "show")
    o.command = Command::kShow;
  else if (command == "export")
    o.command = Command::kExport;
  else if (command == "lastread")
    o.command = Command::kLastread;
  else if (command == "undelete")
    o.command = Command::kUndelete;
  else if (command == "post")
    o.command = Command::kPost;
  else if (command == "dupes")
    o.command = Command::kDupes;
  else if (command == "restore")
    o.command = Command::kRestore;
  else
    invalid_argument(argv[1]);
  int actions = 0;
  std::vector<std::string> set_values;
  std::vector<std::string> words;
  std::vector<std::string> restore_areas, restore_to_areas;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool numeric = looks_like_number(argv[i]);
    if (!a.starts_with("-") || numeric || a == "-") {
      words.push_back(a);
      continue;
    }
    bool known = true;
    if (a == "--json" && (o.command == Command::kAreas || o.command == Command::kList))
      o.json = true;
    else if (a == "--all" &&
             (o.command == Command::kList || o.command == Command::kExport || o.command == Command::kUndelete))
      o.all = true;
    else if (a == "--raw" && o.command == Command::kShow)
      o.raw = true;
    else if ((a == "--dormant" || a.starts_with("--dormant=")) && o.command == Command::kAreas) {
      std::string v = option_value(argc, argv, i, "--dormant");
      if (!parse_number(v, 0, 99999, o.dormant))
        usage_error(format("Error: --dormant needs a number of days from 0 to 99999, not \"%s\"\n", v.c_str()));
    } else if ((a == "--policy" || a.starts_with("--policy=")) && o.command == Command::kAreas) {
      o.policy = option_value(argc, argv, i, "--policy");
      if (o.policy.empty()) usage_error("Error: --policy needs a file name\n");
    } else if (a == "-o" && o.command == Command::kExport) {
      o.output = option_value(argc, argv, i, "-o");
      if (o.output.empty()) usage_error("Error: -o needs a file name\n");
    } else if ((a == "--format" || a.starts_with("--format=")) &&
               (o.command == Command::kExport || o.command == Command::kRestore)) {
      std::string v = option_value(argc, argv, i, "--format");
      o.format_given = true;
      if (v == "mbox")
        o.format = ExportFormat::kMbox;
      else if (v == "json")
        o.format = ExportFormat::kJson;
      else
        usage_error(format("Error: --format is mbox or json, not \"%s\"\n", v.c_str()));
    } else if (a == "--set" && o.command == Command::kLastread) {
      ++actions;
      o.lastread = LastreadAction::kSet;
      if (i + 3 >= argc) usage_error("Error: --set needs an area, a pointer and a user (or all)\n");
      set_values.assign(argv + i + 1, argv + i + 4);
      i += 3;
    } else if ((a == "--from" || a.starts_with("--from=")) && o.command == Command::kPost) {
      o.poster = option_value(argc, argv, i, "--from");
      o.has_from = true;
    } else if ((a == "--subject" || a.starts_with("--subject=")) && o.command == Command::kPost) {
      o.subject = option_value(argc, argv, i, "--subject");
      o.has_subject = true;
    } else if ((a == "--file" || a.starts_with("--file=")) && o.command == Command::kPost) {
      o.body_file = option_value(argc, argv, i, "--file");
      if (o.body_file.empty()) usage_error("Error: --file needs a file name\n");
    } else if ((a == "--area" || a.starts_with("--area=")) && o.command == Command::kRestore) {
      restore_areas.push_back(option_value(argc, argv, i, "--area"));
    } else if ((a == "--to-area" || a.starts_with("--to-area=")) && o.command == Command::kRestore) {
      restore_to_areas.push_back(option_value(argc, argv, i, "--to-area"));
    } else if (a == "--dry-run" &&
               (o.command == Command::kUndelete || o.command == Command::kDupes || o.command == Command::kRestore)) {
      o.dry_run = true;
    } else if (a == "--kill" && o.command == Command::kDupes) {
      o.kill = true;
    } else if (a == "--clamp" && o.command == Command::kLastread) {
      ++actions;
      o.lastread = LastreadAction::kClamp;
    } else if ((a == "--seed-new" || a.starts_with("--seed-new=")) && o.command == Command::kLastread) {
      ++actions;
      o.lastread = LastreadAction::kSeed;
      std::string v = option_value(argc, argv, i, "--seed-new");
      if (!parse_number(v, 0, 99999, o.seed_days))
        usage_error(format("Error: --seed-new needs a number of days from 0 to 99999, not \"%s\"\n", v.c_str()));
    } else {
      known = false;
    }
    if (!known) invalid_argument(argv[i]);
  }

  switch (o.command) {
    case Command::kAreas:
      if (!words.empty()) invalid_argument(words[0].c_str());
      break;
    case Command::kList: {
      if (words.empty()) usage_error("Error: list needs an area number\n");
      if (words.size() > 2) invalid_argument(words[2].c_str());
      o.area = area_of(words[0]);
      if (words.size() == 2) {
        const std::string& r = words[1];
        size_t dash = r.find('-', 1);
        long from, to = 32767;
        bool ok = parse_number(r.substr(0, dash), 1, 32767, from) &&
                  (dash == std::string::npos || parse_number(r.substr(dash + 1), 1, 32767, to)) && from <= to;
        if (!ok)
          usage_error(
              format("Error: \"%s\" is no range of message numbers (FROM or FROM-TO, 1 to 32767)\n", r.c_str()));
        o.from = static_cast<int>(from);
        o.to = static_cast<int>(to);
      }
      break;
    }
    case Command::kShow:
      // A damaged msghead.bbs may hold more headers than local numbers reach.
      take_message_targets(o, words, "show", "Error: show needs an area and a message number, or #MESSAGE\n", 1, true,
                           "1 to 32767, or #1 and up");
      break;
    case Command::kLastread:
      if (actions > 1) usage_error("Error: Give one of --set, --clamp and --seed-new\n");
      if (actions == 1 && !words.empty()) invalid_argument(words[0].c_str());
      if (o.lastread == LastreadAction::kSet) {
        o.area = area_of(set_values[0]);
        o.area_given = true;
        if (!parse_number(set_values[1], 0, 32767, o.pointer))
          usage_error(format("Error: \"%s\" is no pointer (0 to 32767)\n", set_values[1].c_str()));
        o.user = set_values[2];
        if (o.user.empty()) usage_error("Error: --set needs a user: a record number, a name or all\n");
      }
      if (o.lastread == LastreadAction::kShow) {
        if (words.size() > 2) invalid_argument(words[2].c_str());
        if (!words.empty()) o.user = words[0];
        if (words.size() == 2) {
          o.area = area_of(words[1]);
          o.area_given = true;
        }
      }
      break;
    case Command::kUndelete: {
      if (o.all) {
        if (words.empty()) usage_error("Error: undelete --all needs an area number\n");
        if (words.size() > 1) invalid_argument(words[1].c_str());
        o.area = area_of(words[0]);
        break;
      }
      take_message_targets(o, words, "undelete",
                           "Error: undelete needs an area and message numbers, #MESSAGE or --all AREA\n", 0, false,
                           "0 to 32767 after an area, or #1 and up");
      break;
    }
    case Command::kPost: {
      if (words.empty()) usage_error("Error: post needs an area number\n");
      if (words.size() > 1) invalid_argument(words[1].c_str());
      o.area = area_of(words[0]);
      if (!o.has_from || !o.has_subject) usage_error("Error: post needs --from NAME and --subject TEXT\n");
      auto field = [](const std::string& what, const std::string& text, size_t width) {
        if (text.size() > width - 1)
          usage_error(format("Error: The %s is %zu characters long; the header holds at most %zu, and it is not cut\n",
                             what.c_str(), text.size(), width - 1));
        for (unsigned char c : text)
          if (c < 0x20 || c == 0x7F) usage_error(format("Error: The %s holds a control character\n", what.c_str()));
      };
      if (o.poster.empty()) usage_error("Error: The name after --from is empty\n");
      field("name", o.poster, kHdrNameWidth);
      field("subject", o.subject, kHdrSubjectWidth);
      break;
    }
    case Command::kDupes:
      if (words.empty()) usage_error("Error: dupes needs an area number or all\n");
      if (words.size() > 1) invalid_argument(words[1].c_str());
      if (words[0] == "all")
        o.every_area = true;
      else
        o.area = area_of(words[0]);
      break;
    case Command::kRestore:
      if (words.empty()) usage_error("Error: restore needs the file to restore from\n");
      if (words.size() > 1) invalid_argument(words[1].c_str());
      if (restore_areas.size() > 1) usage_error("Error: Give --area once\n");
      if (restore_to_areas.size() > 1) usage_error("Error: Give --to-area once\n");
      o.archive = words[0];
      if (o.archive.empty()) usage_error("Error: restore needs the file to restore from\n");
      if (!restore_areas.empty()) {
        o.area = area_of(restore_areas[0]);
        o.area_given = true;
      }
      if (!restore_to_areas.empty()) {
        o.to_area = area_of(restore_to_areas[0]);
        o.to_area_given = true;
      }
      break;
    case Command::kExport:
      if (words.empty()) usage_error("Error: export needs an area number or all\n");
      if (words.size() > 1) invalid_argument(words[1].c_str());
      if (words[0] == "all")
        o.every_area = true;
      else
        o.area = area_of(words[0]);
      break;
  }
  return o;
}

}  // namespace kvmsg

using namespace kvmsg;

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvmsg", kUsage);
  Options o = parse_command_line(argc, argv);
  print_banner("KVMSG", 1, 0, "Dec 13 2026", "Korvane BBS Message Base Viewer");
  try {
    Base base;
    bool changes = (o.command == Command::kLastread && o.lastread != LastreadAction::kShow) ||
                   (o.command == Command::kUndelete && !o.dry_run) || o.command == Command::kPost ||
                   (o.command == Command::kDupes && o.kill && !o.dry_run) ||
                   (o.command == Command::kRestore && !o.dry_run);
    std::vector<uint8_t> post_body;
    if (o.command == Command::kPost) post_body = read_post_body(o);
    std::vector<ArchivedMessage> archived;
    if (o.command == Command::kRestore) archived = read_archive(o);
    if (changes) {
      open_base_to_change(base);
    } else {
      open_base(base);
      load_headers(base);
      load_area_names(base);
      if ((o.command == Command::kUndelete || (o.command == Command::kDupes && o.kill)) && base.damaged)
        die(stderr, "Error: The message base cannot be read whole; nothing can be undeleted.\n", kExitFatal);
      if (o.command == Command::kRestore && base.damaged)
        die(stderr, "Error: The message base cannot be read whole; nothing can be restored.\n", kExitFatal);
    }
    int status = kExitOk;
    switch (o.command) {
      case Command::kAreas:
        print_areas(base, o);
        break;
      case Command::kList:
        print_list(base, o);
        break;
      case Command::kShow:
        status = show_messages(base, o);
        break;
      case Command::kExport:
        export_messages(base, o);
        break;
      case Command::kUndelete:
        undelete_messages(base, o);
        break;
      case Command::kPost:
        post_message(base, o, post_body);
        break;
      case Command::kDupes:
        find_dupes(base, o);
        break;
      case Command::kRestore:
        restore_messages(base, o, archived);
        break;
      case Command::kLastread:
        if (changes)
          change_lastread(base, o);
        else
          print_lastread(base, o);
        break;
    }
    std::fflush(stdout);
    // What could not be read goes before an unknown number.
    return base.damaged ? kExitIncomplete : status;
  } catch (const std::bad_alloc&) {
    die(stderr, "Error: Out of memory.\n", kExitFatal);
  }
}
