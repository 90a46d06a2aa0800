// kvrepair: the mail header repair utility.
//
// Renumbers the live messages of every area from 1 in file order, deletes
// the headers of unknown areas (and with -date those dated today or later),
// moves the users' read pointers into the new numbering, then rebuilds
// msgdata.bbs and msglink.bbs from the headers. Reply chains and bodies are
// left alone.
//
// The files change together or not at all: the new msghead.bbs, msgread.bbs
// (when a pointer moved), msgdata.bbs and msglink.bbs are written whole
// beside the old ones and synced; the journal kvrepair.jnl then names them
// (the commit point), they are renamed into place, the directory synced and
// the journal removed. A run cut short after the commit point is finished
// by the next run of kvrepair, kvprune2, kvcrunch2 or kvthread2.
//
// Usage: kvrepair [-date] [-y] [-q] [--dry-run [--json]]
//   -date  also delete the messages dated today or later
//   -y     answer the confirmation with Yes (standard input is not read)
//   -q     leave out the per-message progress lines
//   --dry-run  work the repair out in memory and show it; write nothing
//   --json     with --dry-run: the preview as one JSON document
// All output goes to standard error (the help and a dry run's preview:
// standard output). Exit status 0 when done or declined with N, 1 after a
// fatal error (a base in an older layout included), 2 for an argument it
// does not know (nothing is opened then), 3 when standard input ended
// before an answer (nothing is changed).
//
// A dry run asks no question (it changes nothing), takes the base lock as
// the run does, refuses a change of the base left unfinished (the run would
// finish it first), runs the same steps with the new files kept in memory,
// and prints what the run would delete, renumber and move.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "data_dir.h"
#include "dates.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "lastread.h"
#include "msglink.h"
#include "older_layout.h"
#include "os.h"
#include "run.h"
#include "user.h"

namespace {

using namespace kv;
using namespace kv::repair;

// The per-message progress lines are made here rather than through
// format(), two a message, and handed to standard error in blocks; every
// other line is preceded by flush_progress, so the bytes and their order
// on the console are those of one say() a line.
constexpr size_t kProgressBlock = size_t{1} << 16;

void flush_progress(Run& run) {
  if (run.progress.empty()) return;
  say(run.progress);
  run.progress.clear();
}

void append_number(std::string& text, long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

// "    System message #<p>: Area <area>." then, for a renumbered message,
// "  Local #<local>", else the padding of the line before it; then "\r".
void progress_line(Run& run, long p, int area, const int* local) {
  run.progress += "    System message #";
  append_number(run.progress, p);
  run.progress += ": Area ";
  append_number(run.progress, area);
  if (local) {
    run.progress += ".  Local #";
    append_number(run.progress, *local);
    run.progress += '\r';
  } else {
    run.progress += ".               \r";
  }
  if (run.progress.size() >= kProgressBlock) flush_progress(run);
}

// Ends the run with a fatal error: `text` on standard error, status 1.
[[noreturn]] void fatal(const char* text) { die(stderr, text, kExitFatal); }

// The same for a message about data file `name`: the detail line follows.
[[noreturn]] void file_fatal(const Run& run, const char* text, const char* name) {
  int error = errno;
  die(stderr, text + file_error_detail(run.base.label(run.base.find(name)), error), kExitFatal);
}
[[noreturn]] void path_fatal(const char* text, const std::string& path) {
  int error = errno;
  die(stderr, text + file_error_detail(path, error), kExitFatal);
}

const char* const kUsage =
    "Usage is: kvrepair [-date] [-y] [-q] [--dry-run [--json]]\n"
    "\t-date  Also delete the messages dated today or later.\n"
    "\t-y     Answer Yes to the question; standard input is not read.\n"
    "\t-q     Quiet...do not show message by message activity.\n"
    "\t--dry-run  Show what the repair would delete, renumber and move; change nothing.\n"
    "\t--json     With --dry-run: the preview as one JSON document on standard output.\n"
    "\t-h     Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

enum class Answer { kYes, kNo, kEndOfInput };

// Asks for confirmation. Keys other than Y and N are ignored; the end of
// input is no answer (said as No). With -y the answer is Yes at once.
Answer confirm(bool assume_yes) {
  say("\aAre you SURE that you want to run this program now? ");
  std::fflush(stderr);
  for (;;) {
    int key = assume_yes ? 'Y' : os::read_key();
    if (key < 0 || ascii_upper(static_cast<char>(key)) == 'N') {
      say("No\n\n");
      if (key >= 0) return Answer::kNo;
      say("Error: Standard input ended before an answer; nothing was changed (use -y in a batch job).\n");
      return Answer::kEndOfInput;
    }
    if (ascii_upper(static_cast<char>(key)) == 'Y') {
      say("Yes\n\n");
      return Answer::kYes;
    }
  }
}

// Writes `bytes` as the whole new content of data file `entry`, synced and
// kept under its temporary name for the swap (a dry run keeps the bytes in
// memory). `open_text` names a failure to create the temporary file,
// `write_text` one to write it (null: `write_text` covers both); either
// ends the run.
void make_new_file(Run& run, NewFile& n, const std::string& entry, const uint8_t* bytes, size_t size,
                   const char* open_text, const char* write_text) {
  n.entry = entry;
  if (run.dry_run) {
    n.planned.assign(bytes, size);
    return;
  }
  if (!n.out.begin(run.base, entry)) {
    if (!open_text) path_fatal(write_text, run.base.label(entry));
    path_fatal(open_text, run.base.label(entry + ".kvtmp"));
  }
  if (!os::write(n.out.file(), bytes, size) || !n.out.finish()) path_fatal(write_text, run.base.label(entry));
}

// Before the first new file is written: the new files (msghead.bbs of the
// same length, msgread.bbs when `read_bytes`, msgdata.bbs and msglink.bbs
// anew, and the journal) must fit on the data directory's disk beside the
// old ones. When they would not, the run ends with nothing changed (a dry
// run notes it for its preview). An unknown free space lets the run go on.
void check_space(Run& run, uint64_t read_bytes) {
  constexpr uint64_t kJournalRoom = 4096;
  uint64_t needed = static_cast<uint64_t>(run.head_length) + read_bytes + kDataHeaderSize +
                    run.areas.size() * kAreaCountSize + run.headers.size() * kLinkSize + kJournalRoom;
  uint64_t available = 0;
  if (!run.base.free_space(available) || needed <= available) return;
  std::string text = format(
      "Error: The repair needs %llu bytes of disk space for its new files; the disk has %llu bytes available.  "
      "Nothing was changed.\n",
      static_cast<unsigned long long>(needed), static_cast<unsigned long long>(available));
  if (run.dry_run) {
    run.no_room = text;
    return;
  }
  flush_progress(run);
  die(stderr, "\n" + text, kExitIncomplete);
}

// Phase 1: the areas of msgarea.bbs, those with a skip flag left out.
void load_areas(Run& run) {
  say("\n1....Opening MSGAREA.BBS and getting numbers of message boards...\n");
  // The records are read one at a time: through a buffer, in large reads.
  constexpr size_t kAreaReadBuffer = size_t{1} << 16;
  std::vector<char> buffer(kAreaReadBuffer);
  os::FileHandle f = run.base.open_file("msgarea.bbs", "rb");
  if (!f) file_fatal(run, "Fatal Error: Unable to find/open MSGAREA.BBS!\n", "msgarea.bbs");
  os::use_buffer(*f, buffer);
  AreaRecord rec;
  while (os::read_exact(*f, rec.data(), rec.size())) {
    if (area_skip_flag(rec) != 0) {
      run.skipped_areas.push_back(area_number(rec));
      continue;
    }
    int16_t number = area_number(rec);
    say(format("    Found area %d: \"", static_cast<int>(number)));
    say(printable(area_name(rec)));
    say("\".\n");
    run.first_entry.emplace(number, run.areas.size());
    run.areas.push_back(AreaEntry{number, 0});
  }
  f.reset();
  if (run.areas.empty()) fatal("Sorry, but I cannot continue.  There are NO message areas!\n");
}

// The number maps of the areas that have a lastread slot, from the headers
// before (old_locals) and after the renumbering. A header that was already
// deleted takes no part; one this run deletes raises only its area's limit.
std::unordered_map<int16_t, NumberMap> area_number_maps(const Run& run, const LastreadFile& lr) {
  std::unordered_map<int16_t, NumberMap> maps;
  for (int16_t area : lr.areas) start_number_map(maps[area], static_cast<int64_t>(run.headers.size()));
  for (size_t k = 0; k < run.headers.size(); ++k) {
    const HeaderRecord& h = run.headers[k];
    auto it = maps.find(header_area(h));
    if (it == maps.end()) continue;
    if (run.deleted_before[k]) continue;
    if (header_deleted(h))
      note_old_number(it->second, run.old_locals[k]);
    else
      note_survivor(it->second, run.old_locals[k], header_local_number(h));
  }
  for (auto& entry : maps) finish_number_map(entry.second);
  return maps;
}

// Moves every user's pointer of each area with a lastread slot into the new
// numbering (see NumberMap), into the new msgread.bbs that the swap puts in
// place with the new headers. A missing userlist.bbs or msgread.bbs leaves
// nothing to move.
void move_read_pointers(Run& run) {
  std::string path = run.base.find("msgread.bbs"), user_list = run.base.find("userlist.bbs");
  // A user list that is there but no regular file is no missing one: the
  // pointers would be left in the old numbering.
  if (run.base.odd_entry(user_list)) {
    os::FileHandle none = run.base.open_file(user_list, "rb");  // fails, and says why
    path_fatal("\nFatal Error: Unable to find/open USERLIST.BBS!\n", run.base.label(user_list));
  }
  int64_t user_bytes = run.base.length(user_list);
  if (user_bytes < 0 || !run.base.exists(path)) {
    say("\n    No USERLIST.BBS or MSGREAD.BBS: there are no read pointers to move.\n");
    check_space(run, 0);
    return;
  }
  os::FileHandle f = run.base.open_file(path, "rb");
  if (!f) path_fatal("\nFatal Error: Unable to find/open MSGREAD.BBS!\n", run.base.label(path));
  int64_t length = os::length(*f);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
  LastreadFile lr;
  bool listed = read_lastread_areas(*f, lr);
  if (length < 0 || !os::seek(*f, 0) || !os::read_exact(*f, bytes.data(), bytes.size()))
    path_fatal("\nFatal Error: Unable to read MSGREAD.BBS!\n", path);
  f.reset();
  int64_t n = lr.area_count;
  int64_t users = listed ? std::min(record_count(user_bytes, kUserSize), lastread_users_in_file(length, n)) : 0;

  std::unordered_map<int16_t, NumberMap> maps = area_number_maps(run, lr);
  long moved = 0;
  for (int64_t slot = 0; slot < static_cast<int64_t>(lr.areas.size()); ++slot) {
    if (lastread_slot(lr, lr.areas[static_cast<size_t>(slot)]) != slot) continue;  // only the first slot counts
    const NumberMap& map = maps[lr.areas[static_cast<size_t>(slot)]];
    for (int64_t u = 0; u < users; ++u) {
      size_t offset = static_cast<size_t>(lastread_pointer_offset(n, u, slot));
      int16_t p = get_s16le(bytes.data(), offset);
      int16_t mapped = map_pointer(map, p);
      if (mapped == p) continue;
      put_s16le(bytes.data(), offset, mapped);
      ++moved;
      run.moves.push_back(PointerMove{u + 1, lr.areas[static_cast<size_t>(slot)], p, mapped});
    }
  }
  check_space(run, moved > 0 ? bytes.size() : 0);
  say(format("\n    MSGREAD.BBS: %ld read pointer%s of %lld user%s %s.\n", moved, plural(moved),
             static_cast<long long>(users), plural(users), run.dry_run ? "to move" : "moved"));
  if (moved > 0)
    make_new_file(run, run.read, path, bytes.data(), bytes.size(), nullptr,
                  "Fatal Error: Unable to write MSGREAD.BBS!\n");
}

// Phase 2: renumbers every live header and deletes those of unknown areas
// or, with the date check, of dates not in the past, into a new msghead.bbs
// of the same length (bytes after the last whole header kept).
void renumber_headers(Run& run) {
  say("\n2....Opening MSGHEAD.BBS and renumbering messages...\n");
  std::string name = run.base.find("msghead.bbs");
  os::FileHandle f = run.base.open_file(name, "rb");
  if (!f) file_fatal(run, "Fatal Error: Unable to find/open MSGHEAD.BBS!\n", "msghead.bbs");
  int64_t length = os::length(*f);
  std::vector<uint8_t> file(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (length < 0 || !os::read_exact(*f, file.data(), file.size()))
    file_fatal(run, "Fatal Error: Unable to read MSGHEAD.BBS!\n", "msghead.bbs");
  f.reset();
  run.head_length = length;
  run.headers.resize(static_cast<size_t>(record_count(length, kHeaderSize)));
  for (size_t k = 0; k < run.headers.size(); ++k)
    std::copy_n(file.data() + k * kHeaderSize, kHeaderSize, run.headers[k].data());

  for (HeaderRecord& h : run.headers) {
    run.old_locals.push_back(header_local_number(h));
    run.deleted_before.push_back(header_deleted(h));
    long p = run.seen;
    int16_t area = header_area(h);
    if (!run.quiet) progress_line(run, p, area, nullptr);
    if (!header_deleted(h)) {
      auto entry = run.first_entry.find(area);
      if (entry == run.first_entry.end()) {
        flush_progress(run);
        say(format("    Deleting system message #%ld: Area %d unknown.\n", p, static_cast<int>(area)));
        bool skipped = std::find(run.skipped_areas.begin(), run.skipped_areas.end(), area) != run.skipped_areas.end();
        run.deletions.push_back(
            Deletion{p + 1, area, header_local_number(h), skipped ? "skipped area" : "unknown area"});
        set_header_deleted(h);
        set_header_local_number(h, 0);
      } else if (run.date_check && header_msg_date(h) >= run.today) {
        flush_progress(run);
        say(format("    Deleting system message #%ld: Area %d.  Invalid date.\n", p, static_cast<int>(area)));
        run.deletions.push_back(Deletion{p + 1, area, header_local_number(h), "date"});
        set_header_deleted(h);
        set_header_local_number(h, 0);
      } else {
        AreaEntry& e = run.areas[entry->second];
        e.count = static_cast<int16_t>(e.count + 1);
        set_header_local_number(h, e.count);
        int local = e.count;
        if (!run.quiet) progress_line(run, p, area, &local);
      }
    }
    ++run.seen;
    run.total_messages = static_cast<int16_t>(run.total_messages + 1);
    if (header_deleted(h)) run.deleted_messages = static_cast<int16_t>(run.deleted_messages + 1);
  }
  flush_progress(run);
  move_read_pointers(run);
  for (size_t k = 0; k < run.headers.size(); ++k)
    std::copy_n(run.headers[k].data(), kHeaderSize, file.data() + k * kHeaderSize);
  make_new_file(run, run.head, name, file.data(), file.size(), nullptr,
                "\nFatal Error: Unable to write MSGHEAD.BBS!\n");
}

// Phase 3: msgdata.bbs anew: the DataHeader and one entry per listed area.
void rebuild_counts(Run& run) {
  say("\n3....Opening MSGDATA.BBS and updating information...\n");
  Bytes bytes;
  put_data_header(bytes, DataHeader{run.total_messages, run.deleted_messages});
  for (const AreaEntry& e : run.areas) {
    uint8_t entry[kAreaCountSize];
    put_s16le(entry, kCntAreaNumber, e.area_number);
    put_s16le(entry, kCntMessageCount, e.count);
    bytes.append(entry, sizeof entry);
  }
  make_new_file(run, run.data, run.base.find("MSGDATA.BBS"), bytes.data(), bytes.size(),
                "Fatal Error: Unable to open/create MSGDATA.BBS!\n", "Fatal Error: Unable to write MSGDATA.BBS!\n");
}

// Phase 4: msglink.bbs anew, one link record per header.
void rebuild_links(Run& run) {
  say("\n4....Opening MSGLINK.BBS and rebuilding header link information...\n");
  std::string name = run.base.find("MSGLINK.BBS");
  std::vector<uint8_t> links;
  links.reserve(run.headers.size() * kLinkSize);
  for (const HeaderRecord& h : run.headers) {
    LinkRecord l = link_from_header(h);
    links.insert(links.end(), l.begin(), l.end());
  }
  make_new_file(run, run.link, name, links.data(), links.size(), "Fatal Error: Unable to open/create MSGLINK.BBS!\n",
                "Fatal Error: Unable to write MSGLINK.BBS!\n");
}

// The commit of the run: the journal names every new file, then they are
// renamed into place together. Before the journal is on disk a failure
// leaves the base as it was (the new files are removed on the way out);
// after it, the next run finishes the swap.
void swap_into_place(Run& run) {
  Journal j;
  // Every new file begun was made (a failure ends the run); msgread.bbs
  // has none when no pointer moved.
  std::vector<NewFile*> made;
  for (NewFile* n : {&run.head, &run.read, &run.data, &run.link})
    if (!n->entry.empty()) made.push_back(n);
  for (NewFile* n : made) j.add(n->out.temp_name(), n->entry, n->out.length());
  // Whatever stands in the way of a rename (a directory where a file of the
  // base belongs) is found before the commit: nothing is changed then.
  for (NewFile* n : made) {
    Place p;
    if (p.resolve(run.base, n->entry) && os::is_directory_at(p.dir().fd(), p.name()))
      die(stderr,
          "Fatal Error: Unable to rename the repaired files into place!\n" +
              file_error_detail(p.dir().label(p.name()), EISDIR) + "Nothing was changed.\n",
          kExitFatal);
  }
  if (!j.write(run.base, kRepairJournal))
    path_fatal("Fatal Error: Unable to write the journal of the repair!\n", run.base.label(kRepairJournal));
  for (NewFile* n : made) n->out.keep();
  if (!j.carry_out(run.base, kRepairJournal)) {
    int error = errno;
    die(stderr,
        "Fatal Error: Unable to rename the repaired files into place!\n" +
            file_error_detail(run.base.label(kRepairJournal), error) + "Fatal Error: The repair is recorded in " +
            kRepairJournal + "; the next run of kvrepair, kvprune2, kvcrunch2 or kvthread2 finishes it.\n",
        kExitFatal);
  }
}

// Phase 5: the statistics of the run.
void print_statistics(const Run& run) {
  say("\n5....Mail statistics gathered during this process...\n");
  say(format("    Total Message Areas:        %d\n", static_cast<int>(run.areas.size())));
  say(format("    Total Messages in Database: %ld\n", run.seen));
  say(format("    Total Active Messages:      %ld\n", run.seen - static_cast<long>(run.deleted_messages)));
  say(format("    Total Deleted Messages:     %d  ", static_cast<int>(run.deleted_messages)));
  say(run.deleted_messages != 0 ? "(Run KVCRUNCH to compress database!)" : "");
  say("\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvrepair", kUsage);
  // Static, so that the exit of a fatal error still runs the destructors
  // that remove the new files of a repair not yet committed.
  static Run run;
  bool date_check = false, assume_yes = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dry-run")
      run.dry_run = true;
    else if (std::string_view(argv[i]) == "--json")
      run.json = true;
    else if (option_is(argv[i], "date"))
      date_check = true;
    else if (option_is(argv[i], "y"))
      assume_yes = true;
    else if (option_is(argv[i], "q"))
      run.quiet = true;
    else
      die(stderr, invalid_option_text("kvrepair", argv[i]), kExitUsage);
  }
  if (run.json && !run.dry_run) die(stderr, "Error: --json goes with --dry-run\n", kExitUsage);
  buffer_progress_lines();
  print_banner("KVREPAIR", 1, 7, "Mar 16 1992", "Korvane BBS Mail Header Repair Utility");
  if (run.dry_run) {
    // Nothing is changed, so nothing is asked.
    say("Dry run: the repair is worked out in memory; nothing is written.\n\n");
  } else {
    say("Prior to running this utility, Korvane must be offline.  This\n"
        "utility will fix the numbering of message headers in the headers\n"
        "file.  It is imperative that you do not stop this program until\n"
        "it has finished its work.  Since the message files can be\n"
        "corrupted, it is strongly advised that you back up MSG*.BBS files.\n\n");
    if (in_place_pack_unfinished(data_directory())) die(stdout, kUnfinishedPackRefusal, kExitFatal);
    switch (confirm(assume_yes)) {
      case Answer::kYes:
        break;
      case Answer::kNo:
        return kExitOk;
      case Answer::kEndOfInput:
        std::fflush(stderr);
        return kExitIncomplete;
    }
  }
  if (date_check) {
    run.date_check = true;
    run.today = today_packed_date();
  }
  if (!run.dry_run) say("Remember that YOU asked for it!!  Well let's get to work....\n\n");
  if (!run.base.open(data_directory()))
    path_fatal("Fatal Error: Unable to find/open MSGAREA.BBS!\n", run.base.label("msgarea.bbs"));
  // The base is ours for the whole run; a pack cut short by a crash is
  // finished before anything else is read. An unfinished pack in place is
  // asked about again under the lock: one may have started and been cut
  // short while the question waited for its answer. A dry run takes the
  // same lock but finishes nothing.
  RunLock lock;
  if (run.dry_run) {
    die_unless_ok(stderr, take_base_lock(lock, run.base, LockMode::Exclusive, "kvrepair"));
    refuse_pending_change(run);
  } else {
    take_base_for_writing_or_die(lock, run.base, "kvrepair", stderr);
  }
  // A base still in an older layout is left to the converters: its area
  // records would be read at the wrong offsets.
  std::string older = older_layout_refusal(run.base);
  if (!older.empty()) die(stderr, older, kExitFatal);

  try {
    load_areas(run);
    renumber_headers(run);
    rebuild_counts(run);
    rebuild_links(run);
    if (!run.dry_run) swap_into_place(run);
  } catch (const std::bad_alloc&) {
    flush_progress(run);
    fatal("Fatal Error: Out of memory....\n");
  }
  print_statistics(run);
  if (run.dry_run) {
    std::fflush(stderr);
    print_preview(run);
    return run.no_room.empty() ? kExitOk : kExitIncomplete;
  }
  say("\aFinished....Please run KVTHREAD to rebuild message links!\n");
  return kExitOk;
}
