// kvcrunch2: the message base packer.
//
// Removes deleted headers and their bodies for good: the live messages keep
// their order and get consecutive message numbers from 1, their bodies are
// moved together, the reply links between them follow the new numbers, and
// msgdata.bbs and msglink.bbs are rebuilt from the packed headers.
//
// Usage: kvcrunch2 -options
//   -q  no per-message progress lines
//   -k  first mark messages with bodies over 100,000 bytes deleted
//   -p  pack (without it nothing is done)
//   -w  pack in place instead of through msghead.bak and msgbody.bak
//   --dry-run [--json]  print what the pack would do (preview.cpp); write nothing
//   --archive DIR       append the removed messages to mbox files in DIR
//                       first (archive.h)
//
// The default mode writes the four new files beside the old ones; when all
// four are complete and on disk it writes the journal kvcrunch2.jnl (the
// commit point), renames them into place, syncs the directory and removes
// the journal. A failed pack leaves the message base as it was; a run cut
// short after the commit point is finished by the next run of kvcrunch2,
// kvprune2, kvrepair or kvthread2, each of which looks for the journal
// first. A data file that is a symbolic link gets its new file beside the
// link's final file and renamed over it, so the link stays a link; the
// journal names the links. The in-place mode (inplace.h) keeps a journal of its own progress,
// and any run with -p finishes a pack in place that an earlier run left
// unfinished before it does anything else. Errors, the usage text and the
// result line go to standard output; the banner and progress to standard
// error. Exit status 0 after a complete run and when the base needs no
// packing; 1 after a fatal error (a rename after the commit point included)
// or a pack in place left unfinished; 2 without -p or with a refused
// argument (the whole line is checked first: nothing is done then); 3 when the pack was not made or not completed (short of disk
// space, the free space unknown, bodies out of order for -w, a pack undone).
// -h, -?, --help and --version answer without touching the base.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base_journals.h"
#include "base_lock.h"
#include "body.h"
#include "bytes.h"
#include "crunch.h"
#include "data_dir.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "inplace.h"
#include "journal.h"
#include "msglink.h"
#include "os.h"
#include "pack_rules.h"
#include "preview.h"

namespace {

using namespace kv;
using namespace kv::crunch;

// The option that sets a journal aside, alone on the command line.
constexpr std::string_view kSetAsideOption = "--set-aside-journal";

// The usage text, on standard output when no option is given.
const char* const kUsage =
    "Usage is: kvcrunch2 -options\n\n"
    "where options may be:\n"
    "\t-q   Quiet...do not show message activity.\n"
    "\t-k   Kill unreasonably sized messages (>100K each)\n"
    "\t-p   Pack message base\n"
    "\t-w   Write message base files in place\n\n";
// The lines the help adds to it.
const char* const kHelpMore =
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n"
    "\t--set-aside-journal  Set aside the journal of an interrupted pack or repair\n"
    "\t                     that does not match the base, once the base is restored.\n"
    "\t--dry-run  Show what the pack would remove, reclaim and need; change nothing.\n"
    "\t--json     With --dry-run: the preview as one JSON document on standard output.\n"
    "\t--archive DIR  Append every message the pack removes to DIR/area<N>-<YYYY>-<MM>.mbox\n"
    "\t               first (mbox, as kvmsg export writes it).\n";

// One option per argument: only the letter after the prefix counts.
Settings parse_options(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string_view word = arg;
    if (word == "--dry-run") {
      s.dry_run = true;
      continue;
    }
    if (word == "--json") {
      s.json = true;
      continue;
    }
    if (word == "--archive") {
      if (i + 1 < argc && argv[i + 1][0] != 0) {
        s.archive = true;
        s.archive_dir = argv[++i];
      } else {
        s.usage_error = true;
        tell("Error: --archive needs the directory of the archive\n");
      }
      continue;
    }
    char letter = is_option(arg) ? ascii_lower(arg[1]) : 0;
    switch (letter) {
      case 'q':
        s.quiet = true;
        break;
      case 'k':
        s.kill = true;
        break;
      case 'p':
        s.pack = true;
        break;
      case 'w':
        s.in_place = true;
        tell("Writing message body and header files in place!\n");
        break;
      default:
        s.usage_error = true;
        tell(std::string("Error: Invalid command line argument \"") + arg + "\"\n");
        break;
    }
  }
  return s;
}

// Opens a file of the base with a read/write buffer of `buffer` bytes (0:
// none); false when it cannot be opened.
bool open_data_file(Directory& dir, DataFile& f, const std::string& name, const char* mode,
                    size_t buffer = kFileBuffer) {
  f.dir = &dir;
  f.path = dir.find(name);
  f.file = dir.open_file(f.path, mode);
  if (!f.file) return false;
  f.buffer.resize(buffer);
  os::use_buffer(*f.file, f.buffer);
  return true;
}

// Syncs the directories of the linked files' final files (the data
// directory is synced on its own), after new entries were made or renamed there.
bool sync_linked_dirs(Base& b) {
  bool ok = true;
  for (DataFile* f : {&b.head, &b.body, &b.data, &b.link})
    if (&f->place.dir() != &b.dir && !f->place.dir().sync()) ok = false;
  return ok;
}

// The new files of a pack through backup files, in the journal's order.
std::array<Replacement*, 4> new_files(Base& b) { return {&b.data_new, &b.link_new, &b.head_bak, &b.body_bak}; }

// Creates the new file that replaces `old`: `usual` in the data directory,
// or, for a linked file, "<final file>.kvtmp" beside the final file of its link.
bool create_new_file(Base& b, Replacement& r, const DataFile& old, const std::string& usual) {
  return r.begin(b.dir, old.path, std::string(), usual);
}

// Creates the temporary files of the new msgdata.bbs and msglink.bbs before
// the first write, so that a file that cannot be made stops the run while
// the base is still untouched.
bool create_index_files(Base& b) {
  return create_new_file(b, b.data_new, b.data, b.data.path + std::string(kTempSuffix)) &&
         create_new_file(b, b.link_new, b.link, b.link.path + std::string(kTempSuffix));
}

// Syncs and closes the new files of the run (under their own names); false
// if any of it fails.
bool finish_new_files(Base& b) {
  bool ok = true;
  for (Replacement* r : {&b.head_bak, &b.body_bak, &b.data_new, &b.link_new}) {
    if (!r->is_open()) continue;
    int error = r->file().write_error;
    if (!r->finish() && error == 0) error = errno;
    if (error != 0 && ok) b.failure = file_error_detail(r->label(), error);
    if (error != 0) ok = false;
  }
  // The names of the new files reach the disk before the journal that names them.
  return sync_linked_dirs(b) && b.dir.sync() && ok;
}

// After a failed pack, before its journal: closes and removes every new
// file of the run, and syncs the directories they were in.
void remove_new_files(Base& b) {
  for (Replacement* r : new_files(b)) r->abandon();
  sync_linked_dirs(b);
  b.dir.sync();
}

// The commit point of the pack: a journal naming every new file, its data
// file and its length, synced with the directory. From here on the pack is
// made, and a run cut short is finished by the next one.
bool write_pack_journal(Base& b) {
  for (const auto& [temp, final_file] : {std::pair{&b.data_new, &b.data}, std::pair{&b.link_new, &b.link},
                                         std::pair{&b.head_bak, &b.head}, std::pair{&b.body_bak, &b.body}})
    b.journal.add(temp->temp_name(), final_file->path, temp->length());
  if (!b.journal.write(b.dir, kPackJournal)) return false;
  // The journal names the new files now: they stay for its renames.
  for (Replacement* r : new_files(b)) r->keep();
  return true;
}

// Ends the run after an "Unable to ..." message about the file at `path`;
// `error` is errno of the failing call.
[[noreturn]] void file_failure(const std::string& text, const std::string& path, int error, int status) {
  die(stdout, text + file_error_detail(path, error), status);
}

// Opens one of the four files of the base (read only for a dry run), or
// ends the run naming it.
void open_base_file(Base& b, DataFile& f, const char* name, bool dry_run, size_t buffer = kFileBuffer) {
  if (open_data_file(b.dir, f, name, dry_run ? "rb" : "r+b", buffer) && f.place.resolve(b.dir, f.path)) return;
  int error = errno;
  file_failure(std::string("Error: Unable to find/open ") + name + "\n", b.dir.label(f.path), error, kExitFatal);
}

// Opens the data directory.
void open_base_dir(Base& b) {
  std::string dir_path = data_directory();
  if (!b.dir.open(dir_path)) {
    int error = errno;
    file_failure("Error: Unable to find/open msghead.bbs\n", b.dir.label("msghead.bbs"), error, kExitFatal);
  }
}

// Takes the base for the run: a pack cut short by a crash is finished
// before anything else is read. A dry run takes the same lock but finishes
// nothing: a change under way is refused.
void take_base(Base& b, const Settings& s) {
  if (!s.dry_run) {
    take_base_for_writing_or_die(b.lock, b.dir, "kvcrunch2", stdout, InPlacePack::kLeave);
    return;
  }
  die_unless_ok(stdout, take_base_lock(b.lock, b.dir, LockMode::Exclusive, "kvcrunch2"));
  std::string refusal = dry_run_refusal(b.dir, "kvcrunch2 -p");
  if (!refusal.empty()) die(stdout, refusal, kExitFatal);
}

// Reads the base, kills what the options ask for and puts the kills on
// disk. True when packing goes on; false with the run's `status` when it ends.
bool analyse_and_kill(Base& b, const Settings& s, Totals& totals, int done, int& status) {
  Analysis analysis = analyse_base(b, s, totals);
  // Messages killed in place are on disk before the run says anything more.
  if (s.kill && !s.dry_run && (analysis == Analysis::kGo || analysis == Analysis::kStop || analysis == Analysis::kShortOfSpace)) {
    if (!os::sync(*b.head.file))
      analysis = Analysis::kHeadWriteFailed;
    else if (!os::sync(*b.link.file))
      analysis = Analysis::kLinkWriteFailed;
  }
  switch (analysis) {
    case Analysis::kGo:
      break;
    case Analysis::kStop:
      status = done;
      return false;
    case Analysis::kShortOfSpace:
      status = kExitIncomplete;
      return false;
    case Analysis::kHeadWriteFailed:
      file_failure("Error: Unable to write msghead.bbs!\n", b.dir.label(b.head.path), errno, kExitFatal);
    case Analysis::kLinkWriteFailed:
      file_failure("Error: Unable to write msglink.bbs!\n", b.dir.label(b.link.path), errno, kExitFatal);
  }
  return true;
}

// Creates the backup files and the new index files, or ends the run with
// the base untouched.
void create_new_files(Base& b) {
  if (!create_new_file(b, b.head_bak, b.head, b.dir.find("msghead.bak"))) {
    int error = errno;
    file_failure("Error: Unable to find/open msghead.bak\n", b.head_bak.label(), error, kExitFatal);
  }
  if (!create_new_file(b, b.body_bak, b.body, b.dir.find("msgbody.bak"))) {
    int error = errno;
    remove_new_files(b);
    file_failure("Error: Unable to find/open msgbody.bak\n", b.body_bak.label(), error, kExitFatal);
  }
  if (!create_index_files(b)) {
    int error = errno;
    Replacement& failed = b.data_new.is_open() ? b.link_new : b.data_new;
    std::string where = failed.label();
    remove_new_files(b);
    tell("Packing operation was NOT successful.\n");
    file_failure("Error: Unable to create the new msgdata.bbs and msglink.bbs.\n", where, error, kExitIncomplete);
  }
}

// The detail line of a pack that failed before its journal: the new file
// that could not be written or finished, or the file of the base that could
// not be read, with the reason; else the data directory with `error`
// (errno of the failing call).
std::string pack_failure(Base& b, int error) {
  if (!b.failure.empty()) return b.failure;
  for (Replacement* r : {&b.head_bak, &b.body_bak, &b.data_new, &b.link_new})
    if (r->is_open() && r->file().write_error != 0) return file_error_detail(r->label(), r->file().write_error);
  for (DataFile* f : {&b.head, &b.body})
    if (f->file && f->file->read_error) return file_error_detail(b.dir.label(f->path), error);
  return file_error_detail(b.dir.label(""), error);
}

// Packs into the new files and writes the journal that commits them;
// kExitOk when the pack is made, else the run's status (new files removed).
int pack_into_new_files(Base& b, const Settings& s) {
  say("\nPacking message base....\n");
  Counts counts;
  if (!load_count_array(b, counts)) {
    remove_new_files(b);
    tell("Error: Unable to allocate message count array!\n");
    return kExitFatal;
  }
  std::vector<uint16_t> map;
  if (!number_messages(b, map)) {
    remove_new_files(b);
    tell("Error: Unable to allocate message number map!\n");
    return kExitFatal;
  }
  b.body_size = os::length(*b.body.file);
  bool ok = pack_to_backup(b, s, map, counts);
  ok = ok && write_index_files(b, s, counts, b.head_bak.file());
  if (ok) ok = finish_new_files(b);
  bool journal_failed = false;
  if (ok) journal_failed = !(ok = write_pack_journal(b));
  if (!ok) {
    int error = errno;
    std::string detail = journal_failed ? file_error_detail(b.dir.label(kPackJournal), error) : pack_failure(b, error);
    remove_new_files(b);
    tell("Packing operation was NOT successful.\n" + detail);
    return kExitIncomplete;
  }
  return kExitOk;
}

// The message of a rename that failed after the commit point: entry
// `failed` of the journal (write_pack_journal's order), errno `error`.
std::string rename_failure(Base& b, size_t failed, int error) {
  auto detail = [&](const Replacement& r) { return file_error_detail(r.label(), error); };
  switch (failed) {
    case 0:
      return "Error: Unable to rename the new msgdata.bbs into place!\n" + detail(b.data_new);
    case 1:
      return "Error: Unable to rename the new msglink.bbs into place!\n" + detail(b.link_new);
    case 2:
      return "Error: Unable to rename msghead.bak to msghead.bbs!\n" + detail(b.head_bak) +
             "Error: Unable to rename msgbody.bak to msgbody.bbs!\n" +
             file_detail(b.body_bak.label(), "not renamed, since msghead.bak could not be");
    case 3:
      return "Error: Unable to rename msgbody.bak to msgbody.bbs!\n" + detail(b.body_bak);
    default:
      return "";  // a directory sync or the journal's removal: the line below says it all
  }
}

// Renames the new files into place and removes the journal. The journal
// holds the pack: the renames are finished by the next run of any program
// that writes the base if this one is cut short. False after saying so.
bool move_into_place(Base& b) {
  b.head.file.reset();
  b.body.file.reset();
  size_t failed = 0;
  if (b.journal.carry_out(b.dir, kPackJournal, &failed)) return true;
  int error = errno;
  tell(rename_failure(b, failed, error) + "Error: The pack is recorded in " + kPackJournal +
       "; the next run of kvcrunch2, kvprune2, kvrepair or kvthread2 finishes it.\n");
  return false;
}

// --set-aside-journal: under the base's lock, sets aside each journal of
// the base that cannot be applied to it as it stands (the base restored from
// a backup after a refusal); a journal that still can is left for the next
// run to finish. Returns the exit status.
int set_journals_aside() {
  DataDir dir;
  if (!dir.open(data_directory())) {
    int error = errno;
    file_failure("Error: Unable to find/open msghead.bbs\n", dir.label("msghead.bbs"), error, kExitFatal);
  }
  RunLock lock;
  die_unless_ok(stdout, take_base_lock(lock, dir, LockMode::Exclusive, "kvcrunch2"));
  int set = 0, left = 0;
  auto aside = [&](const char* name, bool applies, const char* finisher) {
    if (!dir.exists(name)) return;
    if (applies) {
      tell(format("%s still matches the message base and is left in place: run %s to finish it.\n", name, finisher));
      ++left;
      return;
    }
    if (!set_journal_aside(dir, name)) {
      int error = errno;
      file_failure(format("Error: Unable to set %s aside.\n", name), dir.label(name), error, kExitFatal);
    }
    tell(format("Set %s aside as %s; the message base is taken as it stands.\n", name, aside_name(name).c_str()));
    ++set;
  };
  aside(kInPlaceJournal, dir.exists(kInPlaceJournal) && inplace::examine(dir) == inplace::JournalState::kFinishable,
        "kvcrunch2 -p");
  for (const SwapJournal& kind : kSwapJournals) {
    Journal j;
    bool applies = find_base_journal(dir, kind.name, &j) == JournalFound::kFound &&
                   (j.examine(dir) == SwapState::kRollForward || j.examine(dir) == SwapState::kRollBack);
    aside(kind.name, applies, std::string_view(kind.name) == kPackJournal ? "kvcrunch2 -p" : "kvrepair");
  }
  if (set == 0 && left == 0) tell("No journal of the message base to set aside.\n");
  return left == 0 ? kExitOk : kExitIncomplete;
}

// The archive's detail line told after the pack's failure line: nothing
// was packed.
[[noreturn]] void archive_failure(const std::string& what, const std::string& detail) {
  die(stdout, "Error: " + what + "; nothing was packed.\n" + detail, kExitIncomplete);
}

// --dry-run: the analysis of the real run, without its writes, and the
// preview instead of the pack. Returns the status the real run would end with.
int dry_run(Base& b, const Settings& s, Archive& archive, std::vector<Removed>& removed, Totals& totals) {
  Analysis analysis = analyse_base(b, s, totals);
  PackEnd end = PackEnd::kPacks;
  int status = kExitOk;
  if (analysis == Analysis::kStop) {
    end = totals.valid_count + totals.deleted_count == 0 ? PackEnd::kNoMessages : PackEnd::kNothingDeleted;
  } else if (analysis == Analysis::kShortOfSpace) {
    end = totals.free_known ? PackEnd::kShortOfSpace : PackEnd::kFreeSpaceUnknown;
    status = kExitIncomplete;
  } else if (s.in_place && !bodies_in_header_order(b)) {
    end = PackEnd::kOutOfOrder;
    status = kExitIncomplete;
  }
  print_preview(b, s, totals, removed, archive, end, status);
  return status;
}

// Settles the archive's ledger once the run is over; a ledger that cannot
// be removed is reported (the next run with the archive removes it).
int settle(Archive& archive, bool packed, int status) {
  if (!archive.on || settle_archive(archive, packed)) return status;
  int error = errno;
  tell("Warning: The archive's ledger could not be brought up to date.\n" +
       file_error_detail(archive.dir.label(kArchiveLedger), error));
  return status == kExitOk ? kExitIncomplete : status;
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvcrunch2", std::string(kUsage) + kHelpMore);
  // With --json standard output carries the preview alone.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--json") keep_standard_output_for_document();
  buffer_progress_lines();
  print_banner("KVCRUNCH/2", 1, 1, "Nov 03 1991", "Korvane/2 Message Base Packing Utility.");
  std::signal(SIGINT, SIG_IGN);
  if (argc < 2) {
    tell(kUsage);
    return kExitFatal;
  }
  if (argc == 2 && std::string_view(argv[1]) == kSetAsideOption) return set_journals_aside();
  Base b;
  Settings s = parse_options(argc, argv);
  if (s.json && !s.dry_run) {
    s.usage_error = true;
    tell("Error: --json goes with --dry-run\n");
  }
  if (!s.pack) tell("Error: Nothing done since -P option wasn't on command line!\n");
  // The whole command line is checked before the base is touched: with an
  // error in it, nothing is packed.
  if (!s.pack || s.usage_error) return kExitUsage;
  const int done = kExitOk;
  open_base_dir(b);
  // The archive's directory must take the archive before anything changes.
  Archive archive;
  if (s.archive) die_unless_ok(stdout, open_archive(archive, s.archive_dir, b.dir));
  take_base(b, s);
  // A pack in place that an earlier run left unfinished is finished first,
  // whatever the mode asked for.
  if (in_place_pack_unfinished(b.dir)) {
    int status = inplace::finish(b.dir, s.quiet);
    // Its archive was complete before it began.
    if (status == kExitOk && archive.on && archive.ledger.complete) status = settle(archive, true, status);
    return status == kExitOk ? done : status;
  }
  open_base_file(b, b.head, "msghead.bbs", s.dry_run);
  open_base_file(b, b.body, "msgbody.bbs", s.dry_run, 0);
  open_base_file(b, b.data, "msgdata.bbs", s.dry_run);
  open_base_file(b, b.link, "msglink.bbs", s.dry_run);

  // The messages the pack removes, and what the archive gets of them: its
  // bytes count in the space check.
  std::string detail;
  if (archive.on && !s.dry_run && !undo_unfinished_archive(archive, detail))
    archive_failure("Unable to cut off what an interrupted run appended to the archive", detail);
  std::vector<Removed> removed;
  Totals totals;
  if (s.dry_run || archive.on) {
    if (!list_removals(b, s.kill, os::length(*b.body.file), removed)) {
      int error = errno;
      file_failure("Error: Unable to read msghead.bbs\n", b.dir.label(b.head.path), error, kExitFatal);
    }
    if (archive.on && !plan_archive(archive, b, removed, detail))
      die(stdout, "Error: Unable to read msgbody.bbs\n" + detail, kExitFatal);
    // The archive and its ledger, when they go to the disk of the base.
    if (archive.on && archive.same_disk)
      totals.archive_bytes = archive.bytes + 64 * (archive.files.size() + 2) +
                             24 * (archive.carried.size() + static_cast<uint64_t>(archive.messages));
  }
  if (s.dry_run) return dry_run(b, s, archive, removed, totals);

  int status = done;
  if (!analyse_and_kill(b, s, totals, done, status)) {
    // Nothing to pack: an archive's leftover ledger is settled; short of
    // space it stays for the next run.
    return status == done ? settle(archive, false, status) : status;
  }

  if (s.in_place && !bodies_in_header_order(b)) {
    tell(
        "Error: The message bodies are not in header order and cannot be packed in place.  "
        "Run kvcrunch2 without -w to pack through backup files.\n");
    return kExitIncomplete;
  }
  // Every removed message is in the archive, on disk, before the base changes.
  if (archive.on && !write_archive(archive, b, removed, detail))
    archive_failure("Unable to write the archive in " + archive.path, detail);
  if (s.in_place) {
    status = inplace::pack(b.dir, std::move(b.head.file), std::move(b.body.file), s.quiet);
    if (status == kExitOk) status = settle(archive, true, status);
    return status == kExitOk ? done : status;
  }
  create_new_files(b);
  status = pack_into_new_files(b, s);
  if (status != kExitOk) return status;
  if (!move_into_place(b)) return kExitFatal;
  tell("Packing operation was successful.\n");
  return settle(archive, true, done);
}
