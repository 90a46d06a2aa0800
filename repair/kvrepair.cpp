// kvrepair: the mail header repair utility.
//
// Renumbers the live messages of every area from 1 in file order, deletes
// the headers of unknown areas (and with -date those dated today or later),
// then rebuilds msgdata.bbs and msglink.bbs from the headers. Reply chains
// and bodies are left alone.
//
// Usage: kvrepair [-date]      (asks for confirmation first)
// All output goes to standard error. Exit status 0 when done or declined,
// 1 after a fatal error.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "dates.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "msglink.h"
#include "os.h"
#include "unfinished.h"

namespace {

using namespace kv;

struct AreaEntry {
  int16_t area_number;
  int16_t count;
};

struct Run {
  std::string dir;
  bool date_check = false;
  PackedDate today = 0;
  std::vector<AreaEntry> areas;
  std::unordered_map<int16_t, size_t> first_entry;  // area number -> its counting entry
  std::vector<HeaderRecord> headers;
  long seen = 0;
  int16_t total_messages = 0;
  int16_t deleted_messages = 0;
};

[[noreturn]] void fatal(const char* text) {
  say(text);
  std::exit(1);
}

// Asks for confirmation; true on Y. Keys other than Y and N are ignored,
// the end of input counts as N.
bool confirm() {
  say("\aAre you SURE that you want to run this program now? ");
  std::fflush(stderr);
  for (;;) {
    int key = os::read_key();
    if (key < 0 || ascii_upper(static_cast<char>(key)) == 'N') {
      say("No\n\n");
      return false;
    }
    if (ascii_upper(static_cast<char>(key)) == 'Y') {
      say("Yes\n\n");
      return true;
    }
  }
}

// Phase 1: the areas of msgarea.bbs, those with a skip flag left out.
void load_areas(Run& run) {
  say("\n1....Opening MSGAREA.BBS and getting numbers of message boards...\n");
  os::FileHandle f = os::open_file(data_path(run.dir, "msgarea.bbs"), "rb");
  if (!f) fatal("Fatal Error: Unable to find/open MSGAREA.BBS!\n");
  AreaRecord rec;
  while (os::read_exact(*f, rec.data(), rec.size())) {
    if (area_skip_flag(rec) != 0) continue;
    int16_t number = area_number(rec);
    say(format("    Found area %d: \"", static_cast<int>(number)));
    say(area_name(rec));
    say("\".\n");
    run.first_entry.emplace(number, run.areas.size());
    run.areas.push_back(AreaEntry{number, 0});
  }
  f.reset();
  if (run.areas.empty()) fatal("Sorry, but I cannot continue.  There are NO message areas!\n");
}

// Phase 2: renumbers every live header and deletes those of unknown areas
// or, with the date check, of dates not in the past. The headers are
// rewritten in place, in file order.
void renumber_headers(Run& run) {
  say("\n2....Opening MSGHEAD.BBS and renumbering messages...\n");
  os::FileHandle f = os::open_file(data_path(run.dir, "msghead.bbs"), "r+b");
  if (!f) fatal("Fatal Error: Unable to find/open MSGHEAD.BBS!\n");
  int64_t length = os::length(*f);
  run.headers.resize(static_cast<size_t>(record_count(length, kHeaderSize)));
  size_t got = 0;
  if (!run.headers.empty()) got = os::read(*f, run.headers.data(), run.headers.size() * kHeaderSize) / kHeaderSize;
  run.headers.resize(got);
  std::vector<char> buffer(1 << 16);
  std::setvbuf(f->fp, buffer.data(), _IOFBF, buffer.size());
  if (!os::seek(*f, 0)) fatal("Fatal Error: Unable to write MSGHEAD.BBS!\n");

  for (HeaderRecord& h : run.headers) {
    long p = run.seen;
    int16_t area = header_area(h);
    say(format("    System message #%ld: Area %d.               \r", p, static_cast<int>(area)));
    if (!header_deleted(h)) {
      auto entry = run.first_entry.find(area);
      if (entry == run.first_entry.end()) {
        say(format("    Deleting system message #%ld: Area %d unknown.\n", p, static_cast<int>(area)));
        set_header_deleted(h);
        set_header_local_number(h, 0);
      } else if (run.date_check && header_msg_date(h) >= run.today) {
        say(format("    Deleting system message #%ld: Area %d.  Invalid date.\n", p, static_cast<int>(area)));
        set_header_deleted(h);
        set_header_local_number(h, 0);
      } else {
        AreaEntry& e = run.areas[entry->second];
        e.count = static_cast<int16_t>(e.count + 1);
        set_header_local_number(h, e.count);
        say(format("    System message #%ld: Area %d.  Local #%d\r", p, static_cast<int>(area),
                   static_cast<int>(e.count)));
      }
    }
    // Every record is written back in order (an unchanged one with its own
    // bytes), so the file is rewritten in one sequential pass.
    if (!os::write(*f, h.data(), kHeaderSize)) fatal("\nFatal Error: Unable to write MSGHEAD.BBS!\n");
    ++run.seen;
    run.total_messages = static_cast<int16_t>(run.total_messages + 1);
    if (header_deleted(h)) run.deleted_messages = static_cast<int16_t>(run.deleted_messages + 1);
  }
  bool ok = os::sync(*f);
  if (!os::close(f)) ok = false;
  if (!ok) fatal("\nFatal Error: Unable to write MSGHEAD.BBS!\n");
}

// Phase 3: msgdata.bbs anew: the DataHeader and one entry per listed area.
void rebuild_counts(Run& run) {
  say("\n3....Opening MSGDATA.BBS and updating information...\n");
  os::Replacement out;
  if (!os::begin_replacement(data_path(run.dir, "MSGDATA.BBS"), out))
    fatal("Fatal Error: Unable to open/create MSGDATA.BBS!\n");
  bool ok = write_data_header(*out.file, DataHeader{run.total_messages, run.deleted_messages});
  for (const AreaEntry& e : run.areas)
    ok = ok && append_area_count(*out.file, AreaCount{e.area_number, e.count});
  if (!ok) os::abandon_replacement(out);
  if (!ok || !os::commit_replacement(out)) fatal("Fatal Error: Unable to write MSGDATA.BBS!\n");
}

// Phase 4: msglink.bbs anew, one link record per header.
void rebuild_links(Run& run) {
  say("\n4....Opening MSGLINK.BBS and rebuilding header link information...\n");
  os::Replacement out;
  if (!os::begin_replacement(data_path(run.dir, "MSGLINK.BBS"), out))
    fatal("Fatal Error: Unable to open/create MSGLINK.BBS!\n");
  std::vector<uint8_t> links;
  links.reserve(run.headers.size() * kLinkSize);
  for (const HeaderRecord& h : run.headers) {
    LinkRecord l = link_from_header(h);
    links.insert(links.end(), l.begin(), l.end());
  }
  bool ok = os::write(*out.file, links.data(), links.size());
  if (!ok) os::abandon_replacement(out);
  if (!ok || !os::commit_replacement(out)) fatal("Fatal Error: Unable to write MSGLINK.BBS!\n");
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
  static char err_buffer[1 << 16];
  std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
  print_banner("KVREPAIR", 1, 7, "Mar 16 1992", "Korvane BBS Mail Header Repair Utility");
  say("Prior to running this utility, Korvane must be offline.  This\n"
      "utility will fix the numbering of message headers in the headers\n"
      "file.  It is imperative that you do not stop this program until\n"
      "it has finished its work.  Since the message files can be\n"
      "corrupted, it is strongly advised that you back up MSG*.BBS files.\n\n");
  if (in_place_pack_unfinished(data_directory())) die(stdout, kUnfinishedPackRefusal, kExitFatal);
  if (!confirm()) return 0;

  Run run;
  for (int i = 1; i < argc; ++i) {
    if (option_is(argv[i], "date")) {
      run.date_check = true;
      run.today = today_packed_date();
    }
  }
  say("Remember that YOU asked for it!!  Well let's get to work....\n\n");
  run.dir = data_directory();

  try {
    load_areas(run);
    renumber_headers(run);
    rebuild_counts(run);
    rebuild_links(run);
  } catch (const std::bad_alloc&) {
    fatal("Fatal Error: Out of memory....\n");
  }
  print_statistics(run);
  say("\aFinished....Please run KVTHREAD to rebuild message links!\n");
  return 0;
}
