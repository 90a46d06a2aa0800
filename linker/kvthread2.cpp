// kvthread2: the echomail reply linker.
//
// Chains the live messages of an area that share a subject into one reply
// chain per subject, in message-number order, through the prev_reply and
// next_reply links of msghead.bbs. Subjects are compared after cutting
// trailing white space, skipping leading white space and "RE:" prefixes (in
// any mix and any letter case) and upper-casing a-z. Chains are built afresh
// on every run, whatever links the headers held.
//
// Usage: kvthread2 [-q] [--dry-run [--json]]
//   -q         no per-area count lines
//   --dry-run  thread in memory and show the reply links that would change;
//              write nothing (the list file stays)
//   --json     with --dry-run: the preview as one JSON document
// Areas: those listed in kvthread.bbs (16-bit area numbers; the file is
// deleted after a complete run), else every area of msgarea.bbs. Area 0 is
// never threaded: the area table marks deleted messages with 0.
// Output on standard error; the two out-of-memory errors on standard
// output (on standard error in --json mode); a dry run's preview on
// standard output. Exit status 0 when done, 1 after an error (a base in an
// older layout included), 2 for an argument it does not know (nothing is
// opened then). -h, -?, --help and --version answer without touching the
// base.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "msglink.h"
#include "older_layout.h"
#include "os.h"

namespace {

using namespace kv;

// Changed headers at most this many records apart (some 256 KiB) go out in
// one write, together with the unchanged ones between them (rewritten as
// they are). The areas' messages are interleaved in the file, so the
// headers of every area are written together, once all are threaded: a
// write costs more than rewriting a few hundred unchanged records.
constexpr long kMergeGap = 1387;

// A header whose reply links the run changes: its message number, local
// number, and its prev_reply and next_reply before and after.
struct LinkChange {
  int16_t message;
  int16_t number;
  int16_t prev_from, prev_to, next_from, next_to;
};

// An area as the run threads it: its messages, topics and changed headers.
struct AreaDone {
  int16_t area;
  long messages = 0, topics = 0;
  std::vector<LinkChange> changes;
};

struct Base {
  DataDir dir;
  os::FileHandle area_file;
  os::FileHandle head;
  os::FileHandle link;
  long n = 0;                               // records of msglink.bbs, equal to those of msghead.bbs
  std::vector<int16_t> area_table;          // entry m-1: area of message m, 0 when deleted
  std::unique_ptr<HeaderRecord[]> headers;  // msghead.bbs as it stands on disk
  std::vector<int16_t> by_area;             // message numbers grouped by area, ascending within each
  std::vector<int32_t> area_start;          // area a's messages: by_area[area_start[area_index(a)] ..]
  std::vector<bool> changed;                // entry m-1: header m was changed in memory
  bool written = false;
  bool quiet = false;  // -q: the per-area count lines are left out
  bool dry_run = false;        // --dry-run: nothing is written
  bool json = false;           // --json: the preview as one JSON document
  std::vector<AreaDone> done;  // what a dry run shows
};

// Ends the run with a fatal error: `text` on standard error, status 1.
[[noreturn]] void fatal(const char* text) { die(stderr, text, kExitFatal); }

// The same for a message about data file `name`: the detail line follows.
[[noreturn]] void file_fatal(const Base& base, const char* text, const char* name) {
  int error = errno;  // before the look-up below
  die(stderr, text + file_error_detail(base.dir.label(base.dir.find(name)), error), kExitFatal);
}

const char* const kUsage =
    "Usage is: kvthread2 [-q] [--dry-run [--json]]\n"
    "\t-q   Quiet...leave out the per-area message count lines.\n"
    "\t--dry-run  Show the reply links the run would change; change nothing.\n"
    "\t--json     With --dry-run: the preview as one JSON document on standard output.\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

bool is_white(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Opens msgarea.bbs, msghead.bbs and msglink.bbs, in this order.
void open_files(Base& base) {
  base.area_file = base.dir.open_file("msgarea.bbs", "rb");
  if (!base.area_file) file_fatal(base, "Error: Unable to open msgarea.bbs.\n", "msgarea.bbs");
  base.head = base.dir.open_file("msghead.bbs", "r+b");
  if (!base.head) file_fatal(base, "Error: Unable to open msghead.bbs.\n", "msghead.bbs");
  base.link = base.dir.open_file("msglink.bbs", "r+b");
  if (!base.link) file_fatal(base, "Error: Unable to open msglink.bbs.\n", "msglink.bbs");
}

// The header file and the link index must hold the same number of records.
void check_synchronized(Base& base) {
  int64_t link_length = os::length(*base.link);
  int64_t head_length = os::length(*base.head);
  if (link_length < 0) file_fatal(base, "Error: Unable to read msglink.bbs.\n", "msglink.bbs");
  if (head_length < 0) file_fatal(base, "Error: Unable to read msghead.bbs.\n", "msghead.bbs");
  int64_t n = record_count(link_length, kLinkSize);
  if (record_count(head_length, kHeaderSize) != n) fatal("Error: msghead.bbs and msglink.bbs are not synchronized.\n");
  base.n = static_cast<long>(n);
}

// Reads exactly `bytes` bytes from the start of a file.
bool read_whole(os::File& f, void* buffer, size_t bytes) {
  return os::seek(f, 0) && os::read(f, buffer, bytes) == bytes;
}

// The area table from the link index, every header, and the messages
// grouped by area. False when the memory cannot be had.
bool load_area_table(Base& base) {
  size_t n = static_cast<size_t>(base.n);
  try {
    base.area_table.assign(n, 0);
    base.headers = std::make_unique_for_overwrite<HeaderRecord[]>(n);
    base.area_start.assign(kAreaSlots + 1, 0);
    base.changed.assign(n, false);
    auto links = std::make_unique_for_overwrite<LinkRecord[]>(n);
    if (!read_whole(*base.link, links.get(), n * kLinkSize))
      file_fatal(base, "Error: Unable to read msglink.bbs.\n", "msglink.bbs");
    if (!read_whole(*base.head, base.headers.get(), n * kHeaderSize))
      file_fatal(base, "Error: Unable to read msghead.bbs.\n", "msghead.bbs");
    for (size_t i = 0; i < n; ++i) base.area_table[i] = link_deleted(links[i]) ? 0 : link_area(links[i]);
    // A counting sort on the area number. Messages whose numbers no link
    // can hold are left out, so they are never chosen.
    size_t linkable = std::min(n, static_cast<size_t>(kMaxHeaders));
    for (size_t i = 0; i < linkable; ++i) ++base.area_start[area_index(base.area_table[i]) + 1];
    for (size_t a = 1; a < base.area_start.size(); ++a) base.area_start[a] += base.area_start[a - 1];
    base.by_area.resize(linkable);
    std::vector<int32_t> fill(base.area_start.begin(), base.area_start.end() - 1);
    for (size_t i = 0; i < linkable; ++i)
      base.by_area[static_cast<size_t>(fill[area_index(base.area_table[i])]++)] = static_cast<int16_t>(i + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Every record of msgarea.bbs, in file order.
std::vector<AreaRecord> read_areas(Base& base) {
  std::vector<AreaRecord> areas;
  AreaRecord rec;
  // The records are read one at a time: through a buffer, in large reads,
  // taken back from the file before it goes.
  constexpr size_t kAreaReadBuffer = size_t{1} << 16;
  std::vector<char> buffer(kAreaReadBuffer), none;
  os::use_buffer(*base.area_file, buffer);
  os::seek(*base.area_file, 0);
  while (os::read_exact(*base.area_file, rec.data(), rec.size())) areas.push_back(rec);
  os::use_buffer(*base.area_file, none);
  return areas;
}

// The area numbers of the list file, a final odd byte ignored; false when
// there is no list file.
bool read_area_list(const DataDir& dir, const std::string& name, std::vector<int16_t>& numbers) {
  // A list names a few areas at two bytes each: one read takes most whole.
  constexpr size_t kListChunk = size_t{1} << 14;
  os::FileHandle list = dir.open_file(name, "rb");
  if (!list) return false;
  Bytes bytes;
  uint8_t chunk[kListChunk];
  while (size_t got = os::read(*list, chunk, sizeof chunk)) bytes.append(chunk, got);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) numbers.push_back(get_s16le(bytes.data(), i));
  return true;
}

// The areas to thread, each as its msgarea.bbs record: those of the list
// file (numbers that are no area skipped), else every area in file order.
// Area 0 is left out. `listed` tells whether a list file was read.
std::vector<AreaRecord> choose_areas(Base& base, const std::string& list_path, bool& listed) {
  std::vector<AreaRecord> areas = read_areas(base);
  std::vector<int16_t> numbers;
  listed = read_area_list(base.dir, list_path, numbers);
  int error = errno;
  // A list that is there but no regular file is not taken for a missing one.
  if (!listed && base.dir.odd_entry(list_path)) {
    errno = error;
    file_fatal(base, "Error: Unable to open kvthread.bbs.\n", "kvthread.bbs");
  }
  std::vector<AreaRecord> chosen;
  if (!listed) {
    for (const AreaRecord& a : areas)
      if (area_number(a) != 0) chosen.push_back(a);
    return chosen;
  }
  std::unordered_map<int16_t, size_t> first;  // area number -> its first record
  for (size_t i = 0; i < areas.size(); ++i) first.emplace(area_number(areas[i]), i);
  for (int16_t number : numbers) {
    auto it = first.find(number);
    if (number != 0 && it != first.end()) chosen.push_back(areas[it->second]);
  }
  return chosen;
}

// Where a subject's normalised form lies: bytes start .. start+length of
// the subject field, compared with a-z upper-cased; and its hash.
struct SubjectKey {
  uint32_t hash;
  uint8_t start;
  uint8_t length;
};

// The subject as threading compares it: trailing white space cut (the
// first byte is never cut), then leading white space and "RE:" prefixes
// skipped in any order and letter case; what remains, a-z upper-cased, is
// the normalised subject. A field without a NUL ends at its end.
SubjectKey normalise_subject(const HeaderRecord& h) {
  const uint8_t* s = h.data() + kHdrSubject;
  size_t len = 0;
  while (len < kHdrSubjectWidth && s[len] != 0) ++len;
  while (len > 1 && is_white(s[len - 1])) --len;
  size_t start = 0;
  for (;;) {
    if (start < len && is_white(s[start])) {
      ++start;
    } else if (len - start >= 3 && ascii_upper(static_cast<char>(s[start])) == 'R' &&
               ascii_upper(static_cast<char>(s[start + 1])) == 'E' && s[start + 2] == ':') {
      start += 3;
    } else {
      break;
    }
  }
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = start; i < len; ++i)
    hash = (hash ^ static_cast<uint8_t>(ascii_upper(static_cast<char>(s[i])))) * 16777619u;
  return SubjectKey{hash, static_cast<uint8_t>(start), static_cast<uint8_t>(len - start)};
}

// True when two headers' normalised subjects are equal byte for byte.
bool same_subject(const HeaderRecord& a, const SubjectKey& ka, const HeaderRecord& b, const SubjectKey& kb) {
  if (ka.hash != kb.hash || ka.length != kb.length) return false;
  const uint8_t* x = a.data() + kHdrSubject + ka.start;
  const uint8_t* y = b.data() + kHdrSubject + kb.start;
  for (size_t i = 0; i < ka.length; ++i)
    if (ascii_upper(static_cast<char>(x[i])) != ascii_upper(static_cast<char>(y[i]))) return false;
  return true;
}

// Writes the changed headers of every threaded area, runs of nearby ones
// in one write each, then flushes.
bool write_changed_headers(Base& base) {
  long n = base.n;
  long m = 0;
  while (m < n) {
    if (!base.changed[static_cast<size_t>(m)]) {
      ++m;
      continue;
    }
    long first = m, last = m;
    for (long k = m + 1; k < n && k - last <= kMergeGap; ++k)
      if (base.changed[static_cast<size_t>(k)]) last = k;
    m = last + 1;
    size_t count = static_cast<size_t>(last - first + 1);
    if (!os::seek(*base.head, static_cast<int64_t>(first) * kHeaderSize) ||
        !os::write(*base.head, base.headers[static_cast<size_t>(first)].data(), count * kHeaderSize))
      return false;
    base.written = true;
  }
  return !base.written || os::flush(*base.head);
}

// Threads one area: every live message joins the chain of the newest
// earlier message with the same normalised subject, or starts a topic of
// its own with both links 0. Only headers whose links change are marked
// for writing (write_changed_headers, after the last area). Throws
// std::bad_alloc before anything is changed when memory runs out.
void thread_area(Base& base, int16_t area) {
  if (!base.quiet) say(format("  * Message base has %ld messages.\n", static_cast<long>(base.n)));
  const int16_t* msgs = base.by_area.data() + base.area_start[area_index(area)];
  size_t count = static_cast<size_t>(base.area_start[area_index(area) + 1] - base.area_start[area_index(area)]);
  auto header = [&](size_t pos) -> HeaderRecord& { return base.headers[static_cast<size_t>(msgs[pos] - 1)]; };

  AreaDone done;
  done.area = area;
  std::vector<int16_t> prev(count, 0), next(count, 0);
  std::vector<SubjectKey> keys(count);
  // The topics: an open-addressing hash table of the position of each
  // topic's newest message, at most half full.
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<int32_t> newest(slots, -1);
  size_t topics = 0;
  for (size_t pos = 0; pos < count; ++pos) {
    keys[pos] = normalise_subject(header(pos));
    size_t slot = keys[pos].hash & (slots - 1);
    while (newest[slot] >= 0) {
      size_t last = static_cast<size_t>(newest[slot]);
      if (same_subject(header(last), keys[last], header(pos), keys[pos])) break;
      slot = (slot + 1) & (slots - 1);
    }
    if (newest[slot] < 0) {
      ++topics;
    } else {
      size_t last = static_cast<size_t>(newest[slot]);
      prev[pos] = msgs[last];
      next[last] = msgs[pos];
    }
    newest[slot] = static_cast<int32_t>(pos);
  }

  for (size_t pos = 0; pos < count; ++pos) {
    HeaderRecord& h = header(pos);
    if (header_prev_reply(h) == prev[pos] && header_next_reply(h) == next[pos]) continue;
    if (base.dry_run)
      done.changes.push_back(LinkChange{msgs[pos], header_local_number(h), header_prev_reply(h), prev[pos],
                                        header_next_reply(h), next[pos]});
    set_header_prev_reply(h, prev[pos]);
    set_header_next_reply(h, next[pos]);
    base.changed[static_cast<size_t>(msgs[pos] - 1)] = true;
  }
  say(format("  * Found %ld message%s and %ld topic%s.\n\n", static_cast<long>(count), plural(static_cast<long>(count)),
             static_cast<long>(topics), plural(static_cast<long>(topics))));
  done.messages = static_cast<long>(count);
  done.topics = static_cast<long>(topics);
  base.done.push_back(std::move(done));
}

// Makes the written headers durable and closes msghead.bbs.
void close_header_file(Base& base) {
  if (!base.written) {
    base.head.reset();
    return;
  }
  bool ok = os::sync(*base.head);
  if (!os::close(base.head)) ok = false;
  if (!ok) file_fatal(base, "Error: Unable to write msghead.bbs.\n", "msghead.bbs");
}

// ---------------------------------------------------------------------------
// The dry run: the areas threaded in memory, then a preview of the headers
// whose links the run would write.

// The refusal of a dry run that finds a change of the base under way: the
// run would finish it first, and a dry run writes nothing.
void refuse_pending_change(const Base& base) {
  std::string refusal = dry_run_refusal(base.dir, "kvthread2");
  if (!refusal.empty()) die(stderr, refusal, kExitFatal);
}

std::string num(long value) { return std::to_string(value); }

// Prints what the run would change: as text, or as one JSON document, on
// standard output. An area threaded twice (named twice in the list file)
// is shown as often: the second pass changes nothing.
void print_preview(const Base& base, bool listed) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["dry_run"] = true;
  doc["status"] = kExitOk;
  doc["areas"] = ordered_json::array();
  std::string text = "Dry run: nothing was changed.  The run would do this:\n";
  if (base.done.empty()) text += "  No area would be threaded.\n";
  long total = 0;
  for (const AreaDone& a : base.done) {
    long changed = static_cast<long>(a.changes.size());
    total += changed;
    text += "Area " + num(a.area) + ": " + num(changed) + " of " + num(a.messages) + " message" + plural(a.messages) +
            " would change their reply links (" + num(a.topics) + " topic" + plural(a.topics) + ")\n";
    ordered_json area;
    area["area"] = a.area;
    area["messages"] = a.messages;
    area["topics"] = a.topics;
    area["changed"] = ordered_json::array();
    for (const LinkChange& c : a.changes) {
      text += "  Message " + num(c.message) + " (number " + num(c.number) + "): previous " + num(c.prev_from) + " -> " +
              num(c.prev_to) + ", next " + num(c.next_from) + " -> " + num(c.next_to) + "\n";
      area["changed"].push_back({{"message", c.message},
                                 {"number", c.number},
                                 {"prev", {{"from", c.prev_from}, {"to", c.prev_to}}},
                                 {"next", {{"from", c.next_from}, {"to", c.next_to}}}});
    }
    doc["areas"].push_back(std::move(area));
  }
  text += "In all: " + num(total) + " header" + plural(total) + " of msghead.bbs to write.\n";
  if (listed) text += "The list of areas (kvthread.bbs) would be removed.\n";
  doc["headers_changed"] = total;
  doc["list_file_removed"] = listed;
  if (base.json) {
    // Area names are not shown; nothing here needs replacing, but the dump
    // replaces what is not UTF-8 rather than throw.
    tell(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } else {
    tell(text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvthread2", kUsage);
  Base base;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dry-run")
      base.dry_run = true;
    else if (std::string_view(argv[i]) == "--json")
      base.json = true;
    else if (option_is(argv[i], "q"))
      base.quiet = true;
    else
      die(stderr, invalid_option_text("kvthread2", argv[i]), kExitUsage);
  }
  if (base.json && !base.dry_run) die(stderr, "Error: --json goes with --dry-run\n", kExitUsage);
  // The out-of-memory errors go to standard output, unless it is kept for
  // the JSON document.
  std::FILE* memory_stream = base.json ? stderr : stdout;
  buffer_progress_lines();
  print_banner("KVTHREAD/2", 1, 3, "Mar 16 1992", "Korvane/2 BBS Echomail Reply Linker.");

  if (!base.dir.open(data_directory())) file_fatal(base, "Error: Unable to open msgarea.bbs.\n", "msgarea.bbs");
  // The base is ours for the whole run; a pack cut short by a crash is
  // finished before anything else is read. A dry run takes the same lock
  // but finishes nothing.
  RunLock lock;
  if (base.dry_run) {
    die_unless_ok(stderr, take_base_lock(lock, base.dir, LockMode::Exclusive, "kvthread2"));
    refuse_pending_change(base);
  } else {
    take_base_for_writing_or_die(lock, base.dir, "kvthread2", stderr);
  }
  // A base still in an older layout is left to the converters: its area
  // records would be read at the wrong offsets.
  std::string older = older_layout_refusal(base.dir);
  if (!older.empty()) die(stderr, older, kExitFatal);
  open_files(base);
  check_synchronized(base);
  if (!load_area_table(base))
    die(memory_stream, format("Error: Unable to allocate memory for %ld messages\n", base.n), kExitFatal);

  std::string list_path = base.dir.find("kvthread.bbs");
  bool listed = false;
  try {
    for (const AreaRecord& area : choose_areas(base, list_path, listed)) {
      say(format("Building reply links for area %ld: \"", static_cast<long>(area_number(area))));
      say(printable(area_name(area)));
      say("\"...\n");
      thread_area(base, area_number(area));
    }
  } catch (const std::bad_alloc&) {
    die(memory_stream, "Error: Out of memory.\n", kExitFatal);
  }
  if (base.dry_run) {
    std::fflush(stderr);
    print_preview(base, listed);
    return kExitOk;
  }

  if (!write_changed_headers(base)) file_fatal(base, "Error: Unable to write msghead.bbs.\n", "msghead.bbs");
  close_header_file(base);
  // The list is used up only once the new links are on disk; its removal is
  // synced before the run ends.
  if (listed) base.dir.remove_durably(list_path);
  return kExitOk;
}
