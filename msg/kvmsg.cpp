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
// A change of msgread.bbs alone is written whole beside it and renamed over
// it. A change of several files writes each new file whole beside its old
// one; the journal kvmsg.jnl then names them (the commit point) and they
// are renamed into place, so a crash leaves the base as before or as after:
// every program that writes the base finishes such a journal first.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "config.h"
#include "datadir.h"
#include "dates.h"
#include "exit_status.h"
#include "export.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "policy.h"
#include "records.h"
#include "text.h"
#include "user.h"

namespace {

using namespace kv;
using Json = nlohmann::ordered_json;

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
    "\t--all    With the deleted messages.\n"
    "\t--json   The rows as one JSON array.\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// A body is read and written this much at a time.
constexpr size_t kBodyPiece = size_t{1} << 16;

enum class Command { kAreas, kList, kShow, kExport, kLastread, kUndelete, kPost, kDupes };
enum class LastreadAction { kShow, kSet, kClamp, kSeed };

struct Options {
  Command command = Command::kAreas;
  bool json = false;
  bool all = false;  // deleted messages too
  bool raw = false;
  long dormant = -1;        // --dormant DAYS, -1 when not given
  std::string policy;       // areas --policy FILE
  bool every_area = false;  // export all
  int16_t area = 0;
  int from = 1, to = 32767;          // list: local numbers
  std::vector<std::string> targets;  // show: local numbers, or #message numbers
  std::string output;                // export -o
  ExportFormat format = ExportFormat::kMbox;
  LastreadAction lastread = LastreadAction::kShow;
  std::string user;         // lastread: a record number, a name, or "all"; empty: all
  bool area_given = false;  // lastread: AREA given
  long pointer = 0;         // lastread --set: N
  long seed_days = 0;       // lastread --seed-new DAYS
  bool dry_run = false;     // undelete, dupes --dry-run
  bool kill = false;        // dupes --kill
  bool has_from = false, has_subject = false;
  std::string poster, subject, body_file;  // post
};

// What the run keeps of one header: 20 bytes a message.
struct Message {
  int16_t area;
  int16_t local;
  int16_t prev;
  int16_t next;
  uint16_t date;
  uint16_t flags;
  uint32_t offset;
  uint32_t length;
};

struct AreaName {
  std::string name;  // as msgarea.bbs holds it
  bool skip = false;
};

struct Base {
  DataDir files;
  os::FileHandle head;                 // msghead.bbs
  std::vector<Message> messages;       // message number n is messages[n - 1]
  std::map<int16_t, AreaName> listed;  // the areas of msgarea.bbs (the first record of a number)
  os::FileHandle body;                 // msgbody.bbs, null when it is not there
  int64_t body_size = -1;
  std::string body_problem;  // why no body can be read, when none can
  bool damaged = false;      // something could not be read: status 3
};

// A command-line error, before any file is opened.
[[noreturn]] void usage_error(const std::string& text) {
  die(stderr, text + "Run \"kvmsg --help\" for the options; nothing was done.\n", kExitUsage);
}
[[noreturn]] void invalid_argument(const char* arg) { die(stderr, invalid_option_text("kvmsg", arg), kExitUsage); }

// A warning about what cannot be read; the run goes on and ends with 3.
void warn(Base& b, const std::string& text) {
  std::fflush(stdout);
  say("Warning: " + text + "\n");
  b.damaged = true;
}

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

Options parse_command_line(int argc, char** argv) {
  Options o;
  if (argc < 2) usage_error("Error: No command given (areas, list, show, export, lastread, undelete, post or dupes)\n");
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
  else
    invalid_argument(argv[1]);
  int actions = 0;
  std::vector<std::string> set_values;
  std::vector<std::string> words;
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
    } else if ((a == "--format" || a.starts_with("--format=")) && o.command == Command::kExport) {
      std::string v = option_value(argc, argv, i, "--format");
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
    } else if (a == "--dry-run" && (o.command == Command::kUndelete || o.command == Command::kDupes)) {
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

  auto area_of = [&](const std::string& w) {
    long v;
    if (!parse_number(w, -32768, 32767, v)) usage_error(format("Error: \"%s\" is no area number\n", w.c_str()));
    return static_cast<int16_t>(v);
  };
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
    case Command::kShow: {
      if (words.empty()) usage_error("Error: show needs an area and a message number, or #MESSAGE\n");
      size_t first = 0;
      if (!words[0].starts_with("#")) {
        o.area = area_of(words[0]);
        first = 1;
        if (words.size() < 2) usage_error("Error: show needs a message number after the area\n");
      }
      for (size_t k = first; k < words.size(); ++k) {
        const std::string& w = words[k];
        bool by_message = w.starts_with("#");
        long v;
        // A damaged msghead.bbs may hold more headers than local numbers reach.
        if (!parse_number(by_message ? w.substr(1) : w, 1, by_message ? 99999999 : 32767, v) ||
            (first == 0 && !by_message))
          usage_error(format("Error: \"%s\" is no message number (1 to 32767, or #1 and up)\n", w.c_str()));
        o.targets.push_back(w);
      }
      break;
    }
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
      if (words.empty()) usage_error("Error: undelete needs an area and message numbers, #MESSAGE or --all AREA\n");
      size_t first = 0;
      if (!words[0].starts_with("#")) {
        o.area = area_of(words[0]);
        first = 1;
        if (words.size() < 2) usage_error("Error: undelete needs a message number after the area\n");
      }
      for (size_t k = first; k < words.size(); ++k) {
        const std::string& w = words[k];
        bool by_message = w.starts_with("#");
        long v;
        if (by_message != (first == 0) ||
            !parse_number(by_message ? w.substr(1) : w, by_message ? 1 : 0, by_message ? 99999999 : 32767, v))
          usage_error(
              format("Error: \"%s\" is no message number (0 to 32767 after an area, or #1 and up)\n", w.c_str()));
        o.targets.push_back(w);
      }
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

// Opens the data directory under the shared lock and says so when a pack
// or repair was cut short: the files are then not the base as it will be.
void open_base(Base& b) {
  if (!b.files.open(data_directory())) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label("msghead.bbs"), error),
        kExitFatal);
  }
  static RunLock lock;
  die_unless_ok(stderr, take_base_lock(lock, b.files, LockMode::Shared, "kvmsg"));
  for (const SwapJournal& kind : kSwapJournals) {
    Journal j;
    if (find_journal(b.files, kind.name, &j) != JournalFound::kNone)
      warn(b, format("%s: a %s was cut short; the files shown may change when it is finished", kind.name, kind.job));
  }
  if (in_place_pack_unfinished(b.files))
    warn(b, format("%s: an in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed", kInPlaceJournal));
}

// Reads every header once and keeps its numbers.
void load_headers(Base& b) {
  std::string name = b.files.find("msghead.bbs");
  b.head = b.files.open_file(name, "rb");
  if (!b.head) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label(name), error), kExitFatal);
  }
  int64_t length = os::length(*b.head);
  if (length < 0) {
    int error = errno;
    die(stderr, "Error: Unable to read msghead.bbs\n" + file_error_detail(b.files.label(name), error), kExitFatal);
  }
  int64_t count = record_count(length, kHeaderSize);
  b.messages.reserve(static_cast<size_t>(count));
  int64_t read = read_records(*b.head, 0, kHeaderSize, count, [&](int64_t, const uint8_t* p) {
    b.messages.push_back(Message{header_area(p), header_local_number(p), header_prev_reply(p), header_next_reply(p),
                                 header_msg_date(p), header_flags(p), header_body_offset(p), header_body_length(p)});
  });
  if (read != count)
    warn(b, format("msghead.bbs cannot be read past message %lld; the %lld header%s after it are left out",
                   static_cast<long long>(read), static_cast<long long>(count - read), plural(count - read)));
  int64_t rest = length - count * static_cast<int64_t>(kHeaderSize);
  if (rest > 0)
    warn(b, format("msghead.bbs: %lld byte%s after the last whole header are left out", static_cast<long long>(rest),
                   plural(rest)));
}

// The names of msgarea.bbs; without it every area is unknown.
void load_area_names(Base& b) {
  std::string name = b.files.find("msgarea.bbs");
  os::FileHandle f = b.files.open_file(name, "rb");
  if (!f) {
    int error = errno;
    if (b.files.exists(name))
      warn(b, "msgarea.bbs cannot be opened (" + os::reason_text(error) + "); every area is shown as unknown");
    else
      say("Note: msgarea.bbs not found; every area is shown as unknown\n");
    return;
  }
  int64_t length = os::length(*f);
  int64_t count = record_count(length, kAreaSize);
  int64_t read = read_records(*f, 0, kAreaSize, count, [&](int64_t, const uint8_t* p) {
    b.listed.try_emplace(area_number(p), AreaName{area_name(p), area_skip_flag(p) != 0});
  });
  if (read != count) warn(b, format("msgarea.bbs cannot be read past area record %lld", static_cast<long long>(read)));
  if (length > count * static_cast<int64_t>(kAreaSize))
    warn(b, format("msgarea.bbs: %lld bytes after the last whole record are left out",
                   static_cast<long long>(length - count * static_cast<int64_t>(kAreaSize))));
}

bool area_in_headers(const Base& b, int16_t area) {
  for (const Message& m : b.messages)
    if (m.area == area) return true;
  return false;
}

// An area must be in msgarea.bbs or in some header.
void require_area(const Base& b, int16_t area) {
  if (b.listed.count(area) || area_in_headers(b, area)) return;
  die(stderr, format("Error: Area %d is not in msgarea.bbs and holds no message\n", area), kExitUsage);
}

// msgbody.bbs, for the commands that read bodies.
void open_bodies(Base& b) {
  std::string name = b.files.find("msgbody.bbs");
  b.body = b.files.open_file(name, "rb");
  if (b.body) b.body_size = os::length(*b.body);
  if (!b.body || b.body_size < 0) {
    int error = errno;
    b.body.reset();
    b.body_size = -1;
    b.body_problem =
        b.files.exists(name) ? "msgbody.bbs cannot be read (" + os::reason_text(error) + ")" : "msgbody.bbs not found";
  }
}

// The bytes of a message's body that msgbody.bbs holds, and those it lacks.
void body_extent(const Base& b, const Message& m, uint64_t& held, uint64_t& missing) {
  uint64_t size = b.body_size < 0 ? 0 : static_cast<uint64_t>(b.body_size);
  held = m.offset >= size ? 0 : std::min<uint64_t>(m.length, size - m.offset);
  missing = m.length - held;
}

// What is missing of a body, in words; empty when nothing is.
std::string body_gap_text(const Base& b, const Message& m, uint64_t missing) {
  if (missing == 0) return "";
  if (b.body_size < 0)
    return format("the body of %lu byte%s cannot be read: ", static_cast<unsigned long>(m.length), plural(m.length)) +
           b.body_problem;
  return format("%llu of the body's %lu bytes lie past the end of msgbody.bbs (%lld bytes)",
                static_cast<unsigned long long>(missing), static_cast<unsigned long>(m.length),
                static_cast<long long>(b.body_size));
}

BodyReader body_reader(Base& b, const Message& m) {
  return [&b, offset = m.offset](uint64_t at, uint8_t* buf, size_t n) {
    return os::read_at(*b.body, buf, n, static_cast<int64_t>(offset + at));
  };
}

// -------------------------------------------------------------------------
// areas

struct AreaRow {
  int16_t area = 0;
  long live = 0, deleted = 0;
  uint64_t live_bytes = 0, deleted_bytes = 0;
  uint16_t oldest = 0, newest = 0;  // valid dates of live messages, 0: none
  int16_t highest = 0;              // highest local number of a live message
  bool lastread = false;
  long read_to_end = 0;
};

long days_since(uint16_t date) {
  using namespace std::chrono;
  DateParts t = unpack_date(today_packed_date()), d = unpack_date(date);
  sys_days today{year(t.year) / month(static_cast<unsigned>(t.month)) / day(static_cast<unsigned>(t.day))};
  sys_days then{year(d.year) / month(static_cast<unsigned>(d.month)) / day(static_cast<unsigned>(d.day))};
  return static_cast<long>((today - then).count());
}

// Users of the lastread file: the pointer blocks, no more than userlist.bbs has users.
void count_readers(Base& b, std::map<int16_t, AreaRow>& rows) {
  os::FileHandle f = b.files.open_file(b.files.find("msgread.bbs"), "rb");
  if (!f) return;
  int64_t length = os::length(*f);
  LastreadFile lr;
  if (length < 0 || !read_lastread_areas(*f, lr) || lr.area_count <= 0) return;
  int64_t users = lastread_users_in_file(length, lr.area_count);
  int64_t listed = b.files.length(b.files.find("userlist.bbs"));
  if (listed >= 0) users = std::min(users, record_count(listed, kUserSize));
  std::vector<AreaRow*> slot(lr.areas.size(), nullptr);
  std::map<int16_t, bool> seen;
  for (size_t i = 0; i < lr.areas.size(); ++i) {
    auto it = rows.find(lr.areas[i]);
    if (it == rows.end() || seen[lr.areas[i]]) continue;  // only an area's first slot is used
    seen[lr.areas[i]] = true;
    it->second.lastread = true;
    slot[i] = &it->second;
  }
  size_t block = 2 * static_cast<size_t>(lr.area_count);
  int64_t read =
      read_records(*f, lastread_pointer_offset(lr.area_count, 0, 0), block, users, [&](int64_t, const uint8_t* p) {
        for (size_t i = 0; i < slot.size(); ++i)
          if (slot[i] && slot[i]->live > 0 && get_s16le(p, 2 * i) >= slot[i]->highest) ++slot[i]->read_to_end;
      });
  if (read != users) warn(b, "msgread.bbs cannot be read to its end; the readers are counted in part");
}

std::map<int16_t, AreaRow> area_rows(Base& b) {
  std::map<int16_t, AreaRow> rows;
  for (const auto& [area, name] : b.listed) rows[area].area = area;
  for (const Message& m : b.messages) {
    AreaRow& r = rows[m.area];
    r.area = m.area;
    if (m.flags & kFlagDeleted) {
      ++r.deleted;
      r.deleted_bytes += m.length;
      continue;
    }
    ++r.live;
    r.live_bytes += m.length;
    r.highest = std::max(r.highest, m.local);
    if (!real_date(m.date)) continue;
    if (r.oldest == 0 || m.date < r.oldest) r.oldest = m.date;
    if (r.newest == 0 || m.date > r.newest) r.newest = m.date;
  }
  count_readers(b, rows);
  return rows;
}

std::string area_label(Cp437& to, const Base& b, int16_t area) {
  auto it = b.listed.find(area);
  if (it == b.listed.end()) return "(unknown: not in msgarea.bbs)";
  return display_field(to, it->second.name) + (it->second.skip ? " (skip flag set)" : "");
}

// The retention policy file at hand: --policy FILE, else kvpolicy.cfg of
// the data directory when there is one. False when there is none, or when
// it cannot be read or has a wrong line: then a warning (each wrong line
// with its file and line number), and the areas are shown without rules.
bool load_policy(Base& b, const Options& o, PolicyFile& policy) {
  std::string label;
  os::FileHandle f;
  if (!o.policy.empty()) {
    label = o.policy;
    f = os::open_file(o.policy, "rb");
  } else {
    std::string name = b.files.find("kvpolicy.cfg");
    if (!b.files.exists(name)) return false;
    label = b.files.label(name);
    f = b.files.open_file(name, "rb");
  }
  int error = errno;
  std::string text;
  int64_t length = f ? os::length(*f) : -1;
  if (f && length > 0) text.assign(static_cast<size_t>(length), '\0');
  if (f && length >= 0) {
    errno = 0;
    if (length == 0 || os::read_exact(*f, text.data(), text.size())) {
      std::vector<std::string> errors = parse_policy(label, text, policy);
      if (errors.empty()) return true;
      std::fflush(stdout);
      for (const std::string& e : errors) say("Warning: " + e + "\n");
      warn(b, "the policy file " + label + " was not used; the areas are shown without their rules");
      return false;
    }
    error = errno;
  }
  std::fflush(stdout);
  say(format("Warning: Unable to %s the policy file %s\n", f ? "read" : "find/open", label.c_str()) +
      file_error_detail(label, error));
  warn(b, "the areas are shown without their rules");
  return false;
}

// The rule set in force for an area, in the words of the policy file; empty
// when no line applies. An area missing from msgarea.bbs is not cleaned by
// the default line, as the clean has it.
std::string rule_in_force(const Base& b, const PolicyFile& policy, int16_t area) {
  PolicyRules rules;
  int line = 0;
  if (area < 1 || area > kPolicyMaxArea || !policy_for(policy, area, rules, line)) return "";
  if (line == 0 && !b.listed.empty() && !b.listed.contains(area)) return "";
  return describe_rules(rules);
}

void print_areas(Base& b, const Options& o) {
  std::map<int16_t, AreaRow> rows = area_rows(b);
  PolicyFile policy;
  bool with_policy = load_policy(b, o, policy);
  Cp437 to, utf8;
  to.open_for_terminal();
  utf8.open("UTF-8");
  Json array = Json::array();
  std::string out;
  if (!o.json)
    out +=
        "  Area   Live  Deleted   Live bytes  Deleted bytes  Oldest      Newest       Days  Lastread  Read to end  "
        "Name\n";
  AreaRow total;
  long areas = 0;
  for (const auto& [area, r] : rows) {
    bool has_days = r.newest != 0;
    long days = has_days ? days_since(r.newest) : 0;
    if (o.dormant >= 0 && r.live > 0 && (!has_days || days <= o.dormant)) continue;
    ++areas;
    total.live += r.live;
    total.deleted += r.deleted;
    total.live_bytes += r.live_bytes;
    total.deleted_bytes += r.deleted_bytes;
    if (r.oldest && (total.oldest == 0 || r.oldest < total.oldest)) total.oldest = r.oldest;
    if (r.newest > total.newest) total.newest = r.newest;
    auto listed = b.listed.find(area);
    if (o.json) {
      Json row;
      row["area"] = area;
      row["name"] = listed == b.listed.end() ? Json(nullptr) : Json(utf8.convert(listed->second.name));
      row["known"] = listed != b.listed.end();
      row["live"] = r.live;
      row["deleted"] = r.deleted;
      row["live_bytes"] = r.live_bytes;
      row["deleted_bytes"] = r.deleted_bytes;
      row["oldest"] = r.oldest ? Json(date_text(r.oldest)) : Json(nullptr);
      row["newest"] = r.newest ? Json(date_text(r.newest)) : Json(nullptr);
      row["days"] = has_days ? Json(days) : Json(nullptr);
      row["lastread"] = r.lastread;
      row["read_to_end"] = r.lastread && r.live > 0 ? Json(r.read_to_end) : Json(nullptr);
      if (with_policy) {
        std::string rule = rule_in_force(b, policy, area);
        row["policy"] = rule.empty() ? Json(nullptr) : Json(rule);
      }
      array.push_back(std::move(row));
      continue;
    }
    out += format("%6d %6ld  %7ld  %11llu  %13llu  %-10s  %-10s  %5s  %-8s  %11s  ", area, r.live, r.deleted,
                  static_cast<unsigned long long>(r.live_bytes), static_cast<unsigned long long>(r.deleted_bytes),
                  r.oldest ? date_text(r.oldest).c_str() : "-", r.newest ? date_text(r.newest).c_str() : "-",
                  has_days ? std::to_string(days).c_str() : "-", r.lastread ? "yes" : "no",
                  r.lastread && r.live > 0 ? std::to_string(r.read_to_end).c_str() : "-");
    out += area_label(to, b, area);
    if (with_policy) {
      std::string rule = rule_in_force(b, policy, area);
      out += "  policy: " + (rule.empty() ? std::string("not cleaned (no line)") : rule);
    }
    out += "\n";
  }
  if (o.json) {
    out = array.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } else {
    out += format(" Total %6ld  %7ld  %11llu  %13llu  %-10s  %-10s  %5s  %-8s  %11s  %ld area%s\n", total.live,
                  total.deleted, static_cast<unsigned long long>(total.live_bytes),
                  static_cast<unsigned long long>(total.deleted_bytes),
                  total.oldest ? date_text(total.oldest).c_str() : "-",
                  total.newest ? date_text(total.newest).c_str() : "-", "", "", "", areas, plural(areas));
  }
  tell(out);
}

// -------------------------------------------------------------------------
// list

// `text` padded with spaces to `width` characters (of UTF-8 or any one-byte set).
std::string padded(const std::string& text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

std::string flag_letters(uint16_t flags) {
  std::string s;
  s += flags & kFlagDeleted ? 'D' : '-';
  s += flags & kFlagReceived ? 'R' : '-';
  s += flags & kFlagFileAttach ? 'A' : '-';
  return s;
}

std::string link_text(int16_t n) { return n == 0 ? "-" : format("#%d", n); }

void print_list(Base& b, const Options& o) {
  require_area(b, o.area);
  Cp437 to, utf8;
  to.open_for_terminal();
  utf8.open("UTF-8");
  Json array = Json::array();
  std::string out;
  if (!o.json) out += "Number  Message  Date        Flags   Length    Prev    Next  From                  Subject\n";
  long shown = 0;
  int64_t count = static_cast<int64_t>(b.messages.size());
  int64_t read = read_records(*b.head, 0, kHeaderSize, count, [&](int64_t k, const uint8_t* p) {
    if (header_area(p) != o.area || (header_deleted(p) && !o.all)) return;
    int16_t local = header_local_number(p);
    bool ranged = o.from != 1 || o.to != 32767;
    if (ranged && (local < o.from || local > o.to)) return;
    ++shown;
    uint16_t date = header_msg_date(p), flags = header_flags(p);
    if (o.json) {
      Json row;
      row["message"] = k + 1;
      row["number"] = local;
      row["area"] = header_area(p);
      row["date"] = real_date(date) ? Json(date_text(date)) : Json(nullptr);
      row["name"] = utf8.convert(header_name(p));
      row["subject"] = utf8.convert(header_subject(p));
      row["deleted"] = (flags & kFlagDeleted) != 0;
      row["received"] = (flags & kFlagReceived) != 0;
      row["attached"] = (flags & kFlagFileAttach) != 0;
      row["flags"] = flags;
      row["length"] = header_body_length(p);
      row["prev_reply"] = header_prev_reply(p);
      row["next_reply"] = header_next_reply(p);
      array.push_back(std::move(row));
      return;
    }
    out +=
        format("%6d  %7lld  %-10s  %-5s  %7lu  %6s  %6s  ", local, static_cast<long long>(k + 1),
               date_text(date).c_str(), flag_letters(flags).c_str(), static_cast<unsigned long>(header_body_length(p)),
               link_text(header_prev_reply(p)).c_str(), link_text(header_next_reply(p)).c_str());
    out += padded(display_field(to, header_name(p)), 20) + "  " + display_field(to, header_subject(p)) + "\n";
  });
  if (read != count) warn(b, "msghead.bbs cannot be read to its end; the list stops there");
  if (o.json)
    out = array.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  else if (shown == 0)
    out += "(no messages)\n";
  tell(out);
}

// -------------------------------------------------------------------------
// show

// The message numbers a show argument names: the first live message with
// that local number in the area, else a deleted one; or #N itself.
long find_target(const Base& b, const Options& o, const std::string& target, std::string& error) {
  long count = static_cast<long>(b.messages.size());
  if (target.starts_with("#")) {
    long n = std::strtol(target.c_str() + 1, nullptr, 10);
    if (n <= count) return n;
    error = format("Error: There is no message #%ld; msghead.bbs holds %ld\n", n, count);
    return 0;
  }
  long local = std::strtol(target.c_str(), nullptr, 10), deleted = 0;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    if (m.area != o.area || m.local != local) continue;
    if (!(m.flags & kFlagDeleted)) return n;
    if (deleted == 0) deleted = n;
  }
  if (deleted) return deleted;
  error = format("Error: Area %d has no message numbered %ld\n", o.area, local);
  return 0;
}

// Writes the body of message n: as text for the terminal, or its bytes.
void show_body(Base& b, long n, bool raw, Cp437& to) {
  const Message& m = b.messages[static_cast<size_t>(n - 1)];
  uint64_t held, missing;
  body_extent(b, m, held, missing);
  DisplayText text(to);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(held, kBodyPiece)));
  for (uint64_t at = 0; at < held;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(held - at, kBodyPiece));
    if (!os::read_at(*b.body, piece.data(), want, static_cast<int64_t>(m.offset + at))) {
      missing = held - at + missing;
      held = at;
      warn(b, format("message #%ld: msgbody.bbs cannot be read at %llu", n,
                     static_cast<unsigned long long>(m.offset + at)));
      break;
    }
    if (raw)
      put_text(stdout, std::string_view(reinterpret_cast<const char*>(piece.data()), want));
    else
      put_text(stdout, text.feed(piece.data(), want));
    at += want;
  }
  if (!raw && !text.at_line_start()) put_text(stdout, "\n");
  if (missing > 0) {
    std::string gap = body_gap_text(b, m, missing);
    if (!raw) put_text(stdout, "[" + gap + "]\n");
    warn(b, format("message #%ld: ", n) + gap);
  }
}

void show_fields(const Base& b, long n, Cp437& to) {
  HeaderRecord h;
  const Message& m = b.messages[static_cast<size_t>(n - 1)];
  bool have = read_header(*b.head, n, h);
  std::string s = format("Message:  #%ld, area %d ", n, m.area);
  auto listed = b.listed.find(m.area);
  s += '(';
  s += listed == b.listed.end() ? std::string("unknown: not in msgarea.bbs") : display_field(to, listed->second.name);
  s += ')';
  s += format(", number %d\n", m.local);
  s += "From:     " + (have ? display_field(to, header_name(h)) : std::string("?")) + "\n";
  s += "Subject:  " + (have ? display_field(to, header_subject(h)) : std::string("?")) + "\n";
  s += "Date:     " + date_text(m.date) + (real_date(m.date) ? "" : " (no date of the calendar)") + "\n";
  std::string flags;
  if (m.flags & kFlagDeleted) flags += ", deleted";
  if (m.flags & kFlagReceived) flags += ", received";
  if (m.flags & kFlagFileAttach) flags += ", file attached";
  s += "Flags:    " + (flags.empty() ? std::string("none") : flags.substr(2)) + format(" (0x%04X)\n", m.flags);
  s += "Replies:  previous " + link_text(m.prev) + ", next " + link_text(m.next) + "\n";
  s += format("Body:     %lu byte%s at %lu of msgbody.bbs\n\n", static_cast<unsigned long>(m.length), plural(m.length),
              static_cast<unsigned long>(m.offset));
  put_text(stdout, s);
}

int show_messages(Base& b, const Options& o) {
  if (!o.targets.front().starts_with("#")) require_area(b, o.area);
  open_bodies(b);
  Cp437 to;
  to.open_for_terminal();
  int status = kExitOk;
  bool first = true;
  for (const std::string& target : o.targets) {
    std::string error;
    long n = find_target(b, o, target, error);
    if (n == 0) {
      std::fflush(stdout);
      put_text(stderr, error);
      status = kExitUsage;
      continue;
    }
    if (!o.raw) {
      if (!first) put_text(stdout, "\n");
      show_fields(b, n, to);
    }
    first = false;
    show_body(b, n, o.raw, to);
  }
  std::fflush(stdout);
  return status;
}

// -------------------------------------------------------------------------
// export

// The export's file must not be one of the base's own: not the same file,
// nor a file of that name in any letter case (which a later run might take
// for the base's).
void refuse_base_file(const Base& b, const DataDir& dir, const std::string& name, const std::string& output) {
  os::FileHandle target = os::open_at(dir.fd(), name, "rb", output);
  for (const char* base_file : {"msghead.bbs", "msgbody.bbs", "msglink.bbs", "msgdata.bbs", "msgarea.bbs",
                                "msgread.bbs", "userlist.bbs", "config.bbs"}) {
    os::FileHandle f = target ? b.files.open_file(b.files.find(base_file), "rb") : nullptr;
    if (f && os::same_file(f->fd, target->fd))
      die(stderr, format("Error: %s is the base's %s; the export goes to another file\n", output.c_str(), base_file),
          kExitUsage);
    if (equal_ignore_case(name, base_file))
      die(stderr,
          format("Error: %s has the name of the base's %s; the export goes to another file\n", output.c_str(),
                 base_file),
          kExitUsage);
  }
}

void export_messages(Base& b, const Options& o) {
  if (!o.every_area) require_area(b, o.area);
  open_bodies(b);
  Cp437 utf8;
  utf8.open("UTF-8");

  // A file is written whole beside itself and renamed into place; a device
  // or a FIFO (-o /dev/null, a pipe) is written straight into.
  DataDir out_dir;
  Replacement file;
  os::FileHandle device;
  std::vector<char> device_buffer;
  std::string out_label = o.output;
  if (!o.output.empty()) {
    size_t slash = o.output.rfind('/');
    std::string dir = slash == std::string::npos ? "" : o.output.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? o.output : o.output.substr(slash + 1);
    bool opened = !name.empty() && out_dir.open(dir);
    if (opened) refuse_base_file(b, out_dir, name, o.output);
    if (opened && out_dir.odd_entry(name) && !os::is_directory_at(out_dir.fd(), name)) {
      device = os::open_file(o.output, "wb");
      opened = device != nullptr;
      if (opened) {
        device_buffer.resize(kBodyPiece);
        os::use_buffer(*device, device_buffer);
      }
    } else if (opened) {
      opened = file.begin(out_dir, name);
    }
    if (!opened) {
      int error = errno;
      die(stderr, format("Error: Unable to create %s\n", o.output.c_str()) + file_error_detail(o.output, error),
          kExitFatal);
    }
  }
  ExportSink sink = [&](std::string_view text) {
    if (o.output.empty()) return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return os::write(device ? *device : file.file(), text.data(), text.size());
  };
  auto unable_to_write = [&]() {
    int error = errno;
    if (!device) file.abandon();
    die(stderr,
        o.output.empty() ? std::string("Error: Unable to write the export to standard output\n")
                         : format("Error: Unable to write %s\n", o.output.c_str()) + file_error_detail(o.output, error),
        kExitFatal);
  };

  long exported = 0;
  HeaderRecord h;
  for (size_t k = 0; k < b.messages.size(); ++k) {
    const Message& m = b.messages[k];
    if ((!o.every_area && m.area != o.area) || ((m.flags & kFlagDeleted) && !o.all)) continue;
    long n = static_cast<long>(k + 1);
    if (!read_header(*b.head, n, h)) {
      warn(b, format("message #%ld: msghead.bbs cannot be read there; the message is left out", n));
      continue;
    }
    ExportItem item;
    item.message = n;
    item.header = h.data();
    auto listed = b.listed.find(m.area);
    item.area_known = listed != b.listed.end();
    if (item.area_known) item.area_name = listed->second.name;
    body_extent(b, m, item.body_bytes, item.body_missing);
    item.read_body = body_reader(b, m);
    if (item.body_missing > 0) warn(b, format("message #%ld: ", n) + body_gap_text(b, m, item.body_missing));
    ExportError e = write_export_entry(o.format, item, utf8, sink);
    if (e == ExportError::kWrite) unable_to_write();
    if (e == ExportError::kRead) {
      // Half an entry is already out: a body that cannot be read ends the export.
      if (!device) file.abandon();
      die(stderr,
          format("Error: Unable to read msgbody.bbs for message #%ld\n", n) +
              file_error_detail(b.files.label(b.files.find("msgbody.bbs")), errno),
          kExitFatal);
    }
    ++exported;
  }
  if (o.output.empty()) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) unable_to_write();
  } else if (device) {
    if (!os::close(device)) unable_to_write();
  } else if (!file.commit()) {
    unable_to_write();
  }
  say(format("%ld message%s exported%s\n", exported, plural(exported),
             o.output.empty() ? "" : (" to " + out_label).c_str()));
}

// -------------------------------------------------------------------------
// The mending subcommands: opening the base to change it

// The converter that brings a config.bbs of an older layout up to date,
// and the versions of that layout; null when the layout is current or the
// file is not there.
const char* converter_needed(const DataDir& dir, const char** versions) {
  int64_t length = dir.length(dir.find("config.bbs"));
  if (length == static_cast<int64_t>(kConfigSizePre10502)) {
    *versions = "1.05 up to 1.05.02";
    return "kvconv3";
  }
  if (length == static_cast<int64_t>(kConfigSizePre105)) {
    *versions = "1.02 up to 1.05";
    return "kvconv2";
  }
  if (length == static_cast<int64_t>(kConfigSizePre102)) {
    *versions = "before 1.02";
    return "kvconv1";
  }
  return nullptr;
}

// Opens the data directory under the exclusive lock for a change: a pack
// or repair cut short is finished first (as every program that writes the
// base does); an in-place pack not finished, a damaged journal or a base in
// an older layout is refused with nothing changed. Then reads the headers
// and the areas; a base that cannot be read whole is refused as well.
void open_base_to_change(Base& b) {
  if (!b.files.open(data_directory())) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label("msghead.bbs"), error),
        kExitFatal);
  }
  static RunLock lock;
  die_unless_ok(stderr, take_base_lock(lock, b.files, LockMode::Exclusive, "kvmsg"));
  std::string said, err;
  if (!finish_unfinished_swap(b.files, &said, &err)) die(stderr, err, kExitFatal);
  say(said);
  if (in_place_pack_unfinished(b.files)) die(stderr, kUnfinishedPackRefusal, kExitFatal);
  const char* versions = nullptr;
  if (const char* converter = converter_needed(b.files, &versions))
    die(stderr,
        format("Error: config.bbs is in the layout of %s; convert the installation with %s (and the converters after "
               "it) first; nothing was changed.\n",
               versions, converter),
        kExitFatal);
  load_headers(b);
  load_area_names(b);
  if (b.damaged) die(stderr, "Error: The message base cannot be read whole; nothing was changed.\n", kExitFatal);
}

// -------------------------------------------------------------------------
// lastread

// msgread.bbs in memory, with the users it holds pointers for.
struct Readers {
  std::string entry;           // msgread.bbs as found
  std::vector<uint8_t> bytes;  // the whole file
  LastreadFile lr;
  int64_t users = 0;               // user blocks in use: no more than userlist.bbs has users
  std::vector<std::string> names;  // the users' names from userlist.bbs, by record
  std::vector<int> slots;          // the slot in use of each area, in slot order (an area's first slot)

  int16_t pointer(int64_t user, int slot) const {
    return get_s16le(bytes.data(), static_cast<size_t>(lastread_pointer_offset(lr.area_count, user, slot)));
  }
  void set_pointer(int64_t user, int slot, int16_t p) {
    put_s16le(bytes.data(), static_cast<size_t>(lastread_pointer_offset(lr.area_count, user, slot)), p);
  }
};

// Reads msgread.bbs and the names of userlist.bbs. Without a usable
// msgread.bbs a change is refused (status 1); the showing says so and
// returns false (a damaged file: status 3).
bool load_readers(Base& b, Readers& r, bool to_change) {
  r.entry = b.files.find("msgread.bbs");
  os::FileHandle f = b.files.open_file(r.entry, "rb");
  int64_t length = f ? os::length(*f) : -1;
  if (!f && !b.files.exists(r.entry) && !to_change) {
    say("Note: msgread.bbs not found; the base keeps no lastread pointers\n");
    return false;
  }
  r.bytes.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!f || length < 0 || !os::read_exact(*f, r.bytes.data(), r.bytes.size())) {
    int error = errno;
    die(stderr, "Error: Unable to read msgread.bbs\n" + file_error_detail(b.files.label(r.entry), error), kExitFatal);
  }
  f.reset();
  bool listed = r.bytes.size() >= 2 && get_s16le(r.bytes.data(), kLrdAreaCount) >= 0 &&
                r.bytes.size() >= 2 + 2 * static_cast<size_t>(get_s16le(r.bytes.data(), kLrdAreaCount));
  if (!listed) {
    std::string text =
        format("msgread.bbs: %zu bytes, too short for its area list or with an area count below 0", r.bytes.size());
    if (to_change) die(stderr, "Error: " + text + "; nothing was changed.\n", kExitFatal);
    warn(b, text);
    return false;
  }
  r.lr.area_count = get_s16le(r.bytes.data(), kLrdAreaCount);
  for (int i = 0; i < r.lr.area_count; ++i)
    r.lr.areas.push_back(get_s16le(r.bytes.data(), kLrdAreas + 2 * static_cast<size_t>(i)));
  for (int i = 0; i < r.lr.area_count; ++i)
    if (lastread_slot(r.lr, r.lr.areas[static_cast<size_t>(i)]) == i) r.slots.push_back(i);
  r.users = r.lr.area_count > 0 ? lastread_users_in_file(static_cast<int64_t>(r.bytes.size()), r.lr.area_count) : 0;
  os::FileHandle u = b.files.open_file(b.files.find("userlist.bbs"), "rb");
  if (u) {
    int64_t ulength = os::length(*u);
    int64_t count = record_count(ulength, kUserSize);
    r.users = std::min(r.users, count);
    read_records(*u, 0, kUserSize, count,
                 [&](int64_t, const uint8_t* p) { r.names.push_back(get_string(p, kUsrString0, kUsrString0Width)); });
  }
  return true;
}

// The users that USER names: every user, one by record number, or those
// of a name (without regard to case). Status 2 when none is found.
std::vector<int64_t> users_named(const Readers& r, const std::string& user) {
  std::vector<int64_t> out;
  if (user.empty() || user == "all") {
    for (int64_t u = 0; u < r.users; ++u) out.push_back(u);
    return out;
  }
  long v;
  if (parse_number(user, 0, 99999999, v)) {
    if (v < r.users) return {v};
    if (r.users == 0) die(stderr, "Error: msgread.bbs keeps lastread pointers for no user\n", kExitUsage);
    die(stderr,
        format("Error: There is no user %ld; the lastread pointers are kept for users 0 to %lld\n", v,
               static_cast<long long>(r.users - 1)),
        kExitUsage);
  }
  for (int64_t u = 0; u < r.users && u < static_cast<int64_t>(r.names.size()); ++u)
    if (equal_ignore_case(r.names[static_cast<size_t>(u)], user)) out.push_back(u);
  if (out.empty())
    die(stderr, format("Error: No user with lastread pointers is named \"%s\" in userlist.bbs\n", user.c_str()),
        kExitUsage);
  return out;
}

// The slot in use of `area`; status 2 when the area has none.
int slot_of(const Readers& r, int16_t area) {
  int slot = lastread_slot(r.lr, area);
  if (slot < 0) die(stderr, format("Error: Area %d keeps no lastread pointers in msgread.bbs\n", area), kExitUsage);
  return slot;
}

// What the pointers are measured against: the live messages of an area, by
// local number.
struct LiveArea {
  std::vector<std::pair<int16_t, uint16_t>> messages;  // (local number, date), sorted
  long count() const { return static_cast<long>(messages.size()); }
  // Live messages numbered above pointer p: those still unread.
  long unread(int16_t p) const {
    long n = 0;
    for (const auto& m : messages) n += m.first > p;
    return n;
  }
};

std::map<int16_t, LiveArea> live_areas(const Base& b) {
  std::map<int16_t, LiveArea> out;
  for (const Message& m : b.messages)
    if (!(m.flags & kFlagDeleted)) out[m.area].messages.emplace_back(m.local, m.date);
  for (auto& [area, a] : out) std::sort(a.messages.begin(), a.messages.end());
  return out;
}

void print_lastread(Base& b, const Options& o) {
  Readers r;
  if (!load_readers(b, r, false)) return;
  std::vector<int64_t> users = users_named(r, o.user);
  std::vector<int> slots = r.slots;
  if (o.area_given) slots = {slot_of(r, o.area)};
  std::map<int16_t, LiveArea> live = live_areas(b);
  Cp437 to;
  to.open_for_terminal();
  std::string out = "  User  Name                    Area  Pointer    Live  Unread\n";
  long rows = 0;
  for (int64_t u : users) {
    std::string name = u < static_cast<int64_t>(r.names.size()) ? display_field(to, r.names[static_cast<size_t>(u)])
                                                                : std::string("?");
    for (int slot : slots) {
      int16_t area = r.lr.areas[static_cast<size_t>(slot)];
      const LiveArea& a = live[area];
      int16_t p = r.pointer(u, slot);
      out += format("%6lld  ", static_cast<long long>(u)) + padded(name, 20) +
             format("  %6d  %7d  %6ld  %6ld", area, p, a.count(), a.unread(p));
      if (p < 0) out += "  (below 0)";
      if (p > a.count()) out += "  (above the live count)";
      out += "\n";
      ++rows;
    }
  }
  if (rows == 0) out += "(no pointers)\n";
  tell(out);
}

// msgread.bbs written whole beside itself and renamed into place.
void write_readers(Base& b, const Readers& r) {
  if (!write_whole_file(b.files, r.entry, r.bytes.data(), r.bytes.size())) {
    int error = errno;
    die(stderr, "Error: Unable to write msgread.bbs\n" + file_error_detail(b.files.label(r.entry), error), kExitFatal);
  }
}

void change_lastread(Base& b, const Options& o) {
  Readers r;
  load_readers(b, r, true);
  std::map<int16_t, LiveArea> live = live_areas(b);
  long changed = 0;
  std::string out;
  switch (o.lastread) {
    case LastreadAction::kShow:
      return;
    case LastreadAction::kSet: {
      int slot = slot_of(r, o.area);
      long count = live[o.area].count();
      std::vector<int64_t> users = users_named(r, o.user);
      if (o.pointer > count)
        die(stderr,
            format("Error: Area %d holds %ld live message%s; a pointer of %ld is past them\n", o.area, count,
                   plural(count), o.pointer),
            kExitUsage);
      for (int64_t u : users) {
        if (r.pointer(u, slot) == o.pointer) continue;
        r.set_pointer(u, slot, static_cast<int16_t>(o.pointer));
        ++changed;
      }
      out = format("Area %d: pointer set to %ld for %zu user%s, %ld changed\n", o.area, o.pointer, users.size(),
                   plural(static_cast<long long>(users.size())), changed);
      break;
    }
    case LastreadAction::kClamp:
      for (int slot : r.slots) {
        int16_t area = r.lr.areas[static_cast<size_t>(slot)];
        long count = live[area].count(), above = 0, below = 0;
        for (int64_t u = 0; u < r.users; ++u) {
          int16_t p = r.pointer(u, slot);
          if (p > count) {
            r.set_pointer(u, slot, static_cast<int16_t>(count));
            ++above;
          } else if (p < 0) {
            r.set_pointer(u, slot, 0);
            ++below;
          }
        }
        if (above + below == 0) continue;
        out += format("Area %d: %ld pointer%s above its %ld live message%s set to %ld, %ld below 0 set to 0\n", area,
                      above, plural(above), count, plural(count), count, below);
        changed += above + below;
      }
      break;
    case LastreadAction::kSeed:
      for (int slot : r.slots) {
        int16_t area = r.lr.areas[static_cast<size_t>(slot)];
        const LiveArea& a = live[area];
        // Just before the first message newer than the days given; after
        // the last when none is newer.
        long seed = a.messages.empty() ? 0 : a.messages.back().first;
        for (const auto& [local, date] : a.messages)
          if (real_date(date) && days_since(date) < o.seed_days) {
            seed = local - 1;
            break;
          }
        if (seed <= 0) continue;
        long seeded = 0;
        for (int64_t u = 0; u < r.users; ++u)
          if (r.pointer(u, slot) == 0) {
            r.set_pointer(u, slot, static_cast<int16_t>(seed));
            ++seeded;
          }
        if (seeded == 0) continue;
        out += format("Area %d: %ld pointer%s of 0 set to %ld (%ld of %ld message%s unread)\n", area, seeded,
                      plural(seeded), seed, a.unread(static_cast<int16_t>(seed)), a.count(), plural(a.count()));
        changed += seeded;
      }
      break;
  }
  if (changed > 0) write_readers(b, r);
  tell(out);
  say(changed > 0 ? format("%ld pointer%s changed in msgread.bbs\n", changed, plural(changed))
                  : std::string("No pointer changed; msgread.bbs is left as it was\n"));
}

// -------------------------------------------------------------------------
// A change of several files, committed by the journal kvmsg.jnl

struct NewFile {
  std::string entry;        // the data file as found
  bool copy_first = false;  // the old file's bytes first, then `bytes` after them
  std::vector<uint8_t> bytes;
};

// The temporary files of the change. Static, so that the exit of a fatal
// error still runs the destructors that remove those not yet committed.
std::vector<std::unique_ptr<Replacement>>& pending_files() {
  static std::vector<std::unique_ptr<Replacement>> files;
  return files;
}

// Writes every new file beside its old one and syncs it; then the journal
// names them all (the commit point) and they are renamed into place. A
// failure before the journal is on disk leaves the base as it was; after
// it, the next run of any program that writes the base finishes the change.
// With copy_first, the old file is copied a piece at a time and must be
// `old` bytes long (what the change was worked out on).
bool copy_old_file(Base& b, const NewFile& f, Replacement& r) {
  os::FileHandle old = b.files.open_file(f.entry, "rb");
  if (!old) return false;
  std::vector<uint8_t> piece(kBodyPiece);
  int64_t copied = 0;
  for (;;) {
    size_t n = os::read(*old, piece.data(), piece.size());
    if (n == 0) break;
    if (!os::write(r.file(), piece.data(), n)) return false;
    copied += static_cast<int64_t>(n);
  }
  if (os::read_failed(*old)) return false;
  if (copied != b.body_size) {
    errno = EIO;
    return false;
  }
  return true;
}

void commit_change(Base& b, const std::vector<NewFile>& files) {
  Journal j;
  std::vector<std::unique_ptr<Replacement>>& made = pending_files();
  for (const NewFile& f : files) {
    made.push_back(std::make_unique<Replacement>());
    Replacement& r = *made.back();
    if (!r.begin(b.files, f.entry) || (f.copy_first && !copy_old_file(b, f, r)) ||
        !os::write(r.file(), f.bytes.data(), f.bytes.size()) || !r.finish()) {
      int error = errno;
      die(stderr,
          format("Error: Unable to write %s; nothing was changed\n", f.entry.c_str()) +
              file_error_detail(b.files.label(f.entry + std::string(kTempSuffix)), error),
          kExitFatal);
    }
    j.add(r.temp_name(), f.entry, r.length());
  }
  // Whatever stands in the way of a rename (a directory where a file of the
  // base belongs) is found before the commit: nothing is changed then.
  for (const NewFile& f : files) {
    Place p;
    if (p.resolve(b.files, f.entry) && os::is_directory_at(p.dir().fd(), p.name()))
      die(stderr,
          format("Error: Unable to put the new %s in place; nothing was changed\n", f.entry.c_str()) +
              file_error_detail(p.dir().label(p.name()), EISDIR),
          kExitFatal);
  }
  if (!j.write(b.files, kMsgJournal)) {
    int error = errno;
    die(stderr,
        format("Error: Unable to write the journal %s; nothing was changed\n", kMsgJournal) +
            file_error_detail(b.files.label(kMsgJournal), error),
        kExitFatal);
  }
  for (auto& r : made) r->keep();
  if (!j.carry_out(b.files, kMsgJournal)) {
    int error = errno;
    die(stderr,
        "Error: Unable to rename the new files into place\n" + file_error_detail(b.files.label(kMsgJournal), error) +
            format("Error: The change is recorded in %s; the next run of kvmsg or of any program that writes the "
                   "base finishes it.\n",
                   kMsgJournal),
        kExitFatal);
  }
}

// A whole data file in memory, for a change; `what` names the fault that
// makes it unusable, as the refusal says.
NewFile read_whole(Base& b, const char* name) {
  NewFile f;
  f.entry = b.files.find(name);
  os::FileHandle h = b.files.open_file(f.entry, "rb");
  int64_t length = h ? os::length(*h) : -1;
  f.bytes.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!h || length < 0 || !os::read_exact(*h, f.bytes.data(), f.bytes.size())) {
    int error = errno;
    die(stderr,
        format("Error: Unable to read %s; nothing was changed\n", name) +
            file_error_detail(b.files.label(f.entry), error),
        kExitFatal);
  }
  return f;
}

// -------------------------------------------------------------------------
// undelete

// The messages (from 1) an undelete names. Messages that are not deleted
// are noted and left out; an unknown one ends the run with status 2.
std::vector<long> undelete_targets(const Base& b, const Options& o) {
  std::vector<long> chosen;
  long count = static_cast<long>(b.messages.size());
  auto deleted = [&](long n) { return (b.messages[static_cast<size_t>(n - 1)].flags & kFlagDeleted) != 0; };
  if (o.all) {
    require_area(b, o.area);
    for (long n = 1; n <= count; ++n)
      if (b.messages[static_cast<size_t>(n - 1)].area == o.area && deleted(n)) chosen.push_back(n);
    return chosen;
  }
  if (!o.targets.front().starts_with("#")) require_area(b, o.area);
  for (const std::string& target : o.targets) {
    long v = std::strtol(target.c_str() + (target.starts_with("#") ? 1 : 0), nullptr, 10);
    if (target.starts_with("#")) {
      if (v > count)
        die(stderr, format("Error: There is no message #%ld; msghead.bbs holds %ld\n", v, count), kExitUsage);
      if (deleted(v))
        chosen.push_back(v);
      else
        say(format("Note: #%ld is not deleted\n", v));
      continue;
    }
    std::vector<long> holders;
    bool live = false;
    for (long n = 1; n <= count; ++n) {
      const Message& m = b.messages[static_cast<size_t>(n - 1)];
      if (m.area != o.area || m.local != v) continue;
      if (deleted(n))
        holders.push_back(n);
      else
        live = true;
    }
    if (holders.size() > 1) {
      std::string list;
      for (long n : holders) list += format("%s#%ld", list.empty() ? "" : ", ", n);
      die(stderr,
          format("Error: Area %d has %zu deleted messages numbered %ld (%s); name the one meant by its message "
                 "number\n",
                 o.area, holders.size(), v, list.c_str()),
          kExitUsage);
    }
    if (holders.empty() && live) {
      say(format("Note: Number %ld of area %d is not deleted\n", v, o.area));
      continue;
    }
    if (holders.empty())
      die(stderr, format("Error: Area %d has no deleted message numbered %ld\n", o.area, v), kExitUsage);
    chosen.push_back(holders.front());
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

void undelete_messages(Base& b, const Options& o) {
  std::vector<long> chosen = undelete_targets(b, o);
  open_bodies(b);
  // Every message must be whole and of an area the base still has.
  for (long n : chosen) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto listed = b.listed.find(m.area);
    if (listed == b.listed.end() || listed->second.skip)
      die(stderr,
          format("Error: #%ld is of area %d, which msgarea.bbs %s; nothing was changed\n", n, m.area,
                 listed == b.listed.end() ? "no longer lists" : "marks to be skipped"),
          kExitUsage);
    uint64_t held, missing;
    body_extent(b, m, held, missing);
    if (missing > 0)
      die(stderr,
          format("Error: #%ld cannot be given back: ", n) + body_gap_text(b, m, missing) + "; nothing was changed\n",
          kExitUsage);
  }
  if (chosen.empty()) {
    say("Nothing to undelete; the base is left as it was\n");
    return;
  }

  NewFile head = read_whole(b, "msghead.bbs");
  std::vector<bool> undeleted(b.messages.size() + 1, false);
  for (long n : chosen) undeleted[static_cast<size_t>(n)] = true;
  std::map<int16_t, NumberMap> maps;  // the areas that change, with their number maps
  std::map<int16_t, long> live;       // their live messages afterwards
  for (long n : chosen)
    start_number_map(maps[b.messages[static_cast<size_t>(n - 1)].area], static_cast<int64_t>(b.messages.size()));
  std::vector<long> changed;  // headers whose bytes change
  Cp437 to;
  to.open_for_terminal();
  std::string out;
  for (long n = 1; n <= static_cast<long>(b.messages.size()); ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto map = maps.find(m.area);
    if (map == maps.end()) continue;
    bool was_live = !(m.flags & kFlagDeleted);
    if (!was_live && !undeleted[static_cast<size_t>(n)]) continue;
    uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    int16_t number = static_cast<int16_t>(++live[m.area]);
    if (was_live) note_survivor(map->second, m.local, number);
    if (!was_live) {
      set_header_flags(h, static_cast<uint16_t>(m.flags & ~kFlagDeleted));
      out +=
          format("%s #%ld: area %d, number %d, from ", o.dry_run ? "Would undelete" : "Undeleted", n, m.area, number) +
          display_field(to, header_name(h)) + ", subject " + display_field(to, header_subject(h)) + "\n";
    }
    if (number == m.local && was_live) continue;
    set_header_local_number(h, number);
    changed.push_back(n);
  }
  for (auto& [area, map] : maps) finish_number_map(map);

  // The lastread pointers of the areas, moved as the cleaner moves them.
  std::map<int16_t, long> moved;
  Readers r;
  bool readers = b.files.exists(b.files.find("msgread.bbs")) && load_readers(b, r, true);
  long moved_total = 0;
  if (readers) {
    for (auto& [area, map] : maps) {
      int slot = lastread_slot(r.lr, area);
      if (slot < 0) continue;
      for (int64_t u = 0; u < r.users; ++u) {
        int16_t p = r.pointer(u, slot), q = map_pointer(map, p);
        if (q == p) continue;
        r.set_pointer(u, slot, q);
        ++moved[area];
        ++moved_total;
      }
    }
  }
  for (const auto& [area, n] : live)
    out += format("Area %d: %ld live message%s, numbered 1 to %ld in file order; %ld read pointer%s %s\n", area, n,
                  plural(n), n, moved[area], plural(moved[area]), o.dry_run ? "to move" : "moved");
  if (o.dry_run) {
    tell(out);
    say("Dry run: nothing was changed\n");
    return;
  }

  // msglink.bbs and msgdata.bbs follow the headers.
  NewFile link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was changed\n",
        kExitFatal);
  for (long n : changed) {
    HeaderRecord h;
    std::copy_n(head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize, kHeaderSize, h.data());
    LinkRecord l = link_from_header(h);
    std::copy(l.begin(), l.end(), link.bytes.data() + static_cast<size_t>(n - 1) * kLinkSize);
  }
  int16_t deleted = data_deleted_messages(data.bytes.data());
  put_s16le(data.bytes.data(), kDatDeletedMessages,
            static_cast<int16_t>(std::max<long>(0, deleted - static_cast<long>(chosen.size()))));
  for (const auto& [area, n] : live) {
    size_t at = kDataHeaderSize;
    while (at + kAreaCountSize <= data.bytes.size() && count_area(data.bytes.data() + at) != area) at += kAreaCountSize;
    if (at + kAreaCountSize > data.bytes.size()) {
      // An area without an entry gets one, after the last whole entry.
      data.bytes.resize(at + kAreaCountSize);
      put_s16le(data.bytes.data(), at + kCntAreaNumber, area);
    }
    put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(n));
  }
  std::vector<NewFile> files = {std::move(head), std::move(link), std::move(data)};
  if (moved_total > 0) files.push_back(NewFile{r.entry, false, std::move(r.bytes)});
  commit_change(b, files);
  tell(out);
  say(
      format("%zu message%s undeleted; their reply links were closed when they were deleted: kvthread2 links "
             "them again\n",
             chosen.size(), plural(static_cast<long long>(chosen.size()))));
}

// -------------------------------------------------------------------------
// post

// The body of a post, read whole before the base is opened: from the file
// BODY or from standard input. A lone LF becomes CR LF, the board's line
// end; every other byte is kept as it is.
std::vector<uint8_t> read_post_body(const Options& o) {
  std::vector<uint8_t> raw;
  os::FileHandle f;
  if (!o.body_file.empty()) {
    f = os::open_file(o.body_file, "rb");
    if (!f) {
      int error = errno;
      die(stderr,
          format("Error: Unable to find/open %s\n", o.body_file.c_str()) + file_error_detail(o.body_file, error),
          kExitFatal);
    }
  }
  std::vector<uint8_t> piece(kBodyPiece);
  for (;;) {
    size_t n = f ? os::read(*f, piece.data(), piece.size()) : std::fread(piece.data(), 1, piece.size(), stdin);
    if (n == 0) break;
    raw.insert(raw.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (raw.size() > UINT32_MAX) die(stderr, "Error: The body is larger than a message can be (4 GiB)\n", kExitUsage);
  }
  if (f ? os::read_failed(*f) : std::ferror(stdin) != 0) {
    int error = errno;
    die(stderr,
        f ? format("Error: Unable to read %s\n", o.body_file.c_str()) + file_error_detail(o.body_file, error)
          : std::string("Error: Unable to read the body from standard input\n"),
        kExitFatal);
  }
  std::vector<uint8_t> body;
  body.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) body.push_back('\r');
    body.push_back(raw[i]);
  }
  if (body.size() > UINT32_MAX) die(stderr, "Error: The body is larger than a message can be (4 GiB)\n", kExitUsage);
  return body;
}

void post_message(Base& b, const Options& o, const std::vector<uint8_t>& body) {
  auto listed = b.listed.find(o.area);
  if (listed == b.listed.end() || listed->second.skip)
    die(stderr,
        format("Error: Area %d is %s; nothing was posted\n", o.area,
               listed == b.listed.end() ? "not in msgarea.bbs" : "marked in msgarea.bbs to be skipped"),
        kExitUsage);
  long live = 0;
  int highest = 0;
  for (const Message& m : b.messages)
    if (m.area == o.area && !(m.flags & kFlagDeleted)) {
      ++live;
      highest = std::max<int>(highest, m.local);
    }
  if (b.messages.size() >= static_cast<size_t>(kMaxHeaders) || highest >= 32767)
    die(stderr, "Error: The message base holds as many messages as it can; pack it first; nothing was posted\n",
        kExitFatal);
  open_bodies(b);
  if (!b.body) {
    errno = ENOENT;
    die(stderr, "Error: Unable to read msgbody.bbs; nothing was posted: " + b.body_problem + "\n", kExitFatal);
  }
  if (static_cast<uint64_t>(b.body_size) + body.size() > UINT32_MAX)
    die(stderr, "Error: msgbody.bbs would grow past 4 GiB; nothing was posted\n", kExitFatal);

  NewFile head = read_whole(b, "msghead.bbs"), link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was posted\n",
        kExitFatal);
  HeaderRecord h{};
  int16_t number = static_cast<int16_t>(highest + 1);
  set_header_area(h.data(), o.area);
  set_header_local_number(h.data(), number);
  put_string(h, kHdrName, kHdrNameWidth, o.poster);
  put_string(h, kHdrSubject, kHdrSubjectWidth, o.subject);
  set_header_msg_date(h.data(), today_packed_date());
  set_header_body_offset(h.data(), static_cast<uint32_t>(b.body_size));
  set_header_body_length(h.data(), static_cast<uint32_t>(body.size()));
  head.bytes.insert(head.bytes.end(), h.begin(), h.end());
  LinkRecord l = link_from_header(h);
  link.bytes.insert(link.bytes.end(), l.begin(), l.end());
  put_s16le(data.bytes.data(), kDatTotalMessages, static_cast<int16_t>(b.messages.size() + 1));
  size_t at = kDataHeaderSize;
  while (at + kAreaCountSize <= data.bytes.size() && count_area(data.bytes.data() + at) != o.area) at += kAreaCountSize;
  if (at + kAreaCountSize > data.bytes.size()) {
    data.bytes.resize(at + kAreaCountSize);
    put_s16le(data.bytes.data(), at + kCntAreaNumber, o.area);
  }
  put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(live + 1));

  // The body file: the old bytes copied, the new body after them.
  NewFile bodies;
  bodies.entry = b.files.find("msgbody.bbs");
  bodies.copy_first = true;
  bodies.bytes = body;
  std::vector<NewFile> files;
  files.push_back(std::move(bodies));
  files.push_back(std::move(head));
  files.push_back(std::move(link));
  files.push_back(std::move(data));
  commit_change(b, files);
  long n = static_cast<long>(b.messages.size() + 1);
  tell(format("Posted #%ld: area %d, number %d, %zu byte%s of body\n", n, o.area, number, body.size(),
              plural(static_cast<long long>(body.size()))));
}

// -------------------------------------------------------------------------
// dupes

// A body with the lines that routing adds set aside (those that begin with
// the byte 0x01, and the SEEN-BY: and PATH: lines): the other lines, each
// ended by LF whatever its line end was.
std::string without_routing_lines(const std::vector<uint8_t>& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = i;
    while (j < body.size() && body[j] != '\r' && body[j] != '\n') ++j;
    std::string_view line(reinterpret_cast<const char*>(body.data()) + i, j - i);
    bool routing = (!line.empty() && line[0] == '\x01') || line.starts_with("SEEN-BY:") || line.starts_with("PATH:");
    if (!routing) {
      out += line;
      out += '\n';
    }
    if (j < body.size() && body[j] == '\r') ++j;
    if (j < body.size() && body[j] == '\n') ++j;
    i = j;
  }
  return out;
}

// Takes header n (from 1) out of its reply chain and deletes it, as the
// cleaner's kill step does: its neighbours are joined around it, its
// number and links become 0. Links outside the headers are not followed.
void kill_header(std::vector<uint8_t>& head, long count, long n) {
  uint8_t* h = head.data() + static_cast<size_t>(n - 1) * kHeaderSize;
  int16_t prev = header_prev_reply(h), next = header_next_reply(h);
  if (prev >= 1 && prev <= count)
    set_header_next_reply(head.data() + static_cast<size_t>(prev - 1) * kHeaderSize, next);
  if (next >= 1 && next <= count)
    set_header_prev_reply(head.data() + static_cast<size_t>(next - 1) * kHeaderSize, prev);
  set_header_deleted(h);
  set_header_local_number(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
}

void find_dupes(Base& b, const Options& o) {
  if (!o.every_area) require_area(b, o.area);
  bool kill = o.kill && !o.dry_run;
  open_bodies(b);
  NewFile head = read_whole(b, "msghead.bbs");
  long count = static_cast<long>(b.messages.size());
  // Candidates first by the header: area, name, subject and date.
  std::map<std::tuple<int16_t, std::string, std::string, uint16_t>, std::vector<long>> same_header;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    if ((m.flags & kFlagDeleted) || (!o.every_area && m.area != o.area)) continue;
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    same_header[{m.area, header_name(h), header_subject(h), m.date}].push_back(n);
  }
  // Then by the body, the routing lines set aside.
  std::vector<std::vector<long>> groups;
  for (const auto& [key, numbers] : same_header) {
    if (numbers.size() < 2) continue;
    std::map<std::string, std::vector<long>> same_body;
    for (long n : numbers) {
      const Message& m = b.messages[static_cast<size_t>(n - 1)];
      uint64_t held, missing;
      body_extent(b, m, held, missing);
      std::vector<uint8_t> body(static_cast<size_t>(held));
      if (missing > 0 || (held > 0 && !os::read_at(*b.body, body.data(), body.size(), m.offset))) {
        if (kill)
          die(stderr, format("Error: #%ld: its body cannot be read whole; nothing was changed\n", n), kExitFatal);
        warn(b, format("message #%ld: ", n) +
                    (missing > 0 ? body_gap_text(b, m, missing) : std::string("msgbody.bbs cannot be read")) +
                    "; it is left out of the comparison");
        continue;
      }
      same_body[without_routing_lines(body)].push_back(n);
    }
    for (auto& [text, copies] : same_body)
      if (copies.size() > 1) groups.push_back(copies);
  }
  std::sort(groups.begin(), groups.end());

  Cp437 to;
  to.open_for_terminal();
  std::string out;
  long extra = 0;
  std::set<int16_t> areas;
  std::vector<bool> doomed(static_cast<size_t>(count) + 1, false);
  for (const std::vector<long>& g : groups) {
    const Message& m = b.messages[static_cast<size_t>(g.front() - 1)];
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(g.front() - 1) * kHeaderSize;
    out += format("Area %d: %zu copies from ", m.area, g.size()) + display_field(to, header_name(h)) + ", subject " +
           display_field(to, header_subject(h)) + ", " + date_text(m.date) + ":";
    for (long n : g) out += format(" #%ld", n);
    out += "\n";
    extra += static_cast<long>(g.size()) - 1;
    areas.insert(m.area);
    for (size_t k = 1; k < g.size(); ++k) doomed[static_cast<size_t>(g[k])] = true;
  }
  if (groups.empty()) out += "No duplicates found\n";
  if (!kill) {
    tell(out);
    say(format("%zu group%s of copies; %ld cop%s %s\n", groups.size(), plural(static_cast<long long>(groups.size())),
               extra, extra == 1 ? "y" : "ies",
               o.kill ? "would be deleted (dry run: nothing was changed)" : "beyond the first (--kill deletes them)"));
    return;
  }
  if (groups.empty()) {
    tell(out);
    say("Nothing to delete; the base is left as it was\n");
    return;
  }

  // The kill: every copy but the first of each group deleted by flag, its
  // area numbered anew in file order and the pointers moved along.
  std::map<int16_t, NumberMap> maps;
  std::map<int16_t, long> live;
  for (int16_t area : areas) start_number_map(maps[area], count);
  for (long n = 1; n <= count; ++n)
    if (doomed[static_cast<size_t>(n)]) kill_header(head.bytes, count, n);
  std::vector<long> changed;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto map = maps.find(m.area);
    if (map == maps.end() || (m.flags & kFlagDeleted)) continue;
    uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    if (doomed[static_cast<size_t>(n)]) {
      note_old_number(map->second, m.local);
      changed.push_back(n);
      continue;
    }
    int16_t number = static_cast<int16_t>(++live[m.area]);
    note_survivor(map->second, m.local, number);
    set_header_local_number(h, number);
    changed.push_back(n);
  }
  // Neighbours whose reply links changed.
  for (long n = 1; n <= count; ++n) {
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    if (header_prev_reply(h) != m.prev || header_next_reply(h) != m.next) changed.push_back(n);
  }
  for (auto& [area, map] : maps) finish_number_map(map);
  Readers r;
  long moved_total = 0;
  if (b.files.exists(b.files.find("msgread.bbs")) && load_readers(b, r, true)) {
    for (auto& [area, map] : maps) {
      int slot = lastread_slot(r.lr, area);
      if (slot < 0) continue;
      for (int64_t u = 0; u < r.users; ++u) {
        int16_t p = r.pointer(u, slot), q = map_pointer(map, p);
        if (q == p) continue;
        r.set_pointer(u, slot, q);
        ++moved_total;
      }
    }
  }
  NewFile link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was changed\n",
        kExitFatal);
  for (long n : changed) {
    HeaderRecord h;
    std::copy_n(head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize, kHeaderSize, h.data());
    LinkRecord l = link_from_header(h);
    std::copy(l.begin(), l.end(), link.bytes.data() + static_cast<size_t>(n - 1) * kLinkSize);
  }
  put_s16le(data.bytes.data(), kDatDeletedMessages,
            static_cast<int16_t>(data_deleted_messages(data.bytes.data()) + extra));
  for (int16_t area : areas) {
    for (size_t at = kDataHeaderSize; at + kAreaCountSize <= data.bytes.size(); at += kAreaCountSize)
      if (count_area(data.bytes.data() + at) == area) {
        put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(live[area]));
        break;
      }
  }
  std::vector<NewFile> files;
  files.push_back(std::move(head));
  files.push_back(std::move(link));
  files.push_back(std::move(data));
  if (moved_total > 0) files.push_back(NewFile{r.entry, false, std::move(r.bytes)});
  commit_change(b, files);
  tell(out);
  say(format("%ld cop%s deleted in %zu group%s; %ld read pointer%s moved; kvcrunch2 removes them for good\n", extra,
             extra == 1 ? "y" : "ies", groups.size(), plural(static_cast<long long>(groups.size())), moved_total,
             plural(moved_total)));
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvmsg", kUsage);
  Options o = parse_command_line(argc, argv);
  print_banner("KVMSG", 1, 0, "Dec 13 2026", "Korvane BBS Message Base Viewer");
  try {
    Base base;
    bool changes = (o.command == Command::kLastread && o.lastread != LastreadAction::kShow) ||
                   (o.command == Command::kUndelete && !o.dry_run) || o.command == Command::kPost ||
                   (o.command == Command::kDupes && o.kill && !o.dry_run);
    std::vector<uint8_t> post_body;
    if (o.command == Command::kPost) post_body = read_post_body(o);
    if (changes) {
      open_base_to_change(base);
    } else {
      open_base(base);
      load_headers(base);
      load_area_names(base);
      if ((o.command == Command::kUndelete || (o.command == Command::kDupes && o.kill)) && base.damaged)
        die(stderr, "Error: The message base cannot be read whole; nothing can be undeleted.\n", kExitFatal);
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
