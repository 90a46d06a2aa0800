// kvcheck: the read-only message base checker.
//
// Checks the whole message base (msghead.bbs and the files tied to it, the
// area list, the lastread file and config.bbs) and reports every fault it
// finds, with the program of the suite that mends it. It opens every file
// read-only and never writes, creates, renames or deletes anything, so a
// batch file can run it before and after maintenance.
//
// Usage: kvcheck [-q]      -q: the summary and the verdict only
// Any other argument stops the run with status 2 before a file is opened;
// -h, -?, --help and --version answer without touching a file.
//
// Findings, one a line, the summary table and the verdict go to standard
// output, the banner to standard error. A finding is an error, a notice
// (allowed: the base works, but something is stale or odd) or information.
// Classes:
//   1 record counts     msghead.bbs against msglink.bbs; partial records
//   2 link index        every LinkRecord against its header
//   3 message counts    msgdata.bbs against the headers
//   4 local numbers     1, 2, 3, ... per area in file order
//   5 areas             live messages of areas msgarea.bbs does not list
//   6 reply chains      links of live messages
//   7 message bodies    ranges in msgbody.bbs, overlaps, order, totals
//   8 lastread pointers msgread.bbs against userlist.bbs and the counts
//   9 configuration     the layout of config.bbs
// Exit status: 0 no error found (notices allowed), 1 errors found, 2 the
// check could not be made (msghead.bbs, msglink.bbs or msgdata.bbs missing
// or unreadable, or memory short).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "area.h"
#include "body.h"
#include "config.h"
#include "datadir.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "inplace.h"
#include "journal.h"
#include "lastread.h"
#include "lock.h"
#include "msglink.h"
#include "os.h"
#include "records.h"
#include "unfinished.h"
#include "user.h"

namespace {

using namespace kv;

// The classes of findings, numbered as the report prints them.
enum class Class {
  kRecordCounts = 1,
  kLinkIndex,
  kMessageCounts,
  kLocalNumbers,
  kAreas,
  kReplyChains,
  kMessageBodies,
  kLastread,
  kConfiguration,
};
constexpr int kClasses = 9;
constexpr size_t kShownPerClass = 10;

// The programs that mend a finding, as a bit set, in the order to run them.
enum Mend : unsigned {
  kByNone = 0,
  kByConv1 = 1u << 0,
  kByConv2 = 1u << 1,
  kByConv3 = 1u << 2,
  kByRepair = 1u << 3,
  kByThread = 1u << 4,
  kByCrunch = 1u << 5,
};
const char* const kMenderNames[] = {"kvconv1", "kvconv2", "kvconv3", "kvrepair", "kvthread2", "kvcrunch2"};

// One row per class, in class order: its name and what mends it as a
// whole, for the summary table.
struct ClassRow {
  Class cls;
  const char* name;
  const char* menders;
};
constexpr ClassRow kClassTable[kClasses] = {
    {Class::kRecordCounts, "record counts", "kvrepair, kvcrunch2"},
    {Class::kLinkIndex, "link index", "kvrepair, kvcrunch2"},
    {Class::kMessageCounts, "message counts", "kvrepair, kvcrunch2"},
    {Class::kLocalNumbers, "local numbers", "kvrepair"},
    {Class::kAreas, "areas", "kvrepair"},
    {Class::kReplyChains, "reply chains", "kvthread2"},
    {Class::kMessageBodies, "message bodies", "kvcrunch2"},
    {Class::kLastread, "lastread pointers", "kvrepair"},
    {Class::kConfiguration, "configuration", "kvconv1, kvconv2, kvconv3"},
};

// The number a class is printed with, and its slot in the tables.
constexpr int class_number(Class cls) { return static_cast<int>(cls); }
constexpr size_t class_slot(Class cls) { return static_cast<size_t>(cls) - 1; }

constexpr bool table_in_class_order() {
  for (size_t i = 0; i < kClasses; ++i)
    if (class_slot(kClassTable[i].cls) != i) return false;
  return true;
}
static_assert(table_in_class_order(), "kClassTable has one row per class, in class order");

enum class Kind { kError, kNotice, kInfo };

struct ClassFindings {
  std::vector<std::string> errors;   // the first kShownPerClass lines
  std::vector<std::string> notices;  // the first kShownPerClass lines
  std::vector<std::string> infos;
  long error_count = 0;
  long notice_count = 0;
};

struct Report {
  std::array<ClassFindings, kClasses> classes;  // by class_slot
  unsigned menders = 0;  // programs that mend the errors found
  long unmended = 0;     // errors no program mends
  bool set_aside = false;  // a journal that cannot be applied: restore, then set it aside
};

// What the checks keep of one header: 20 bytes a message.
struct HeaderInfo {
  int16_t area;
  int16_t local;
  int16_t prev;
  int16_t next;
  uint16_t flags;
  uint16_t checksum;
  uint32_t offset;
  uint32_t length;
};

struct Base {
  DataDir files;                    // the data directory
  std::vector<HeaderInfo> headers;  // message number n is headers[n - 1]
  long deleted = 0;
  std::vector<int32_t> live;        // live messages per area
  std::vector<int32_t> first_live;  // message number of each area's first live message
  bool body_referenced = false;     // some header has a body of non-zero length
};

std::string mend_text(unsigned mend) {
  std::string text;
  for (size_t i = 0; i < std::size(kMenderNames); ++i) {
    if (!(mend & (1u << i))) continue;
    if (!text.empty()) text += ", then ";
    text += kMenderNames[i];
  }
  return text.empty() ? "none" : text;
}

// Records one finding of class `cls`.
void add(Report& r, Class cls, Kind kind, const std::string& text, unsigned mend) {
  ClassFindings& c = r.classes[class_slot(cls)];
  std::string line = (kind == Kind::kError ? "error " : kind == Kind::kNotice ? "notice " : "info ");
  line += std::to_string(class_number(cls)) + ": " + text;
  if (kind != Kind::kInfo) line += " [mend: " + mend_text(mend) + "]";
  line += "\n";
  if (kind == Kind::kError) {
    if (c.errors.size() < kShownPerClass) c.errors.push_back(line);
    ++c.error_count;
    if (mend == kByNone) ++r.unmended;
    r.menders |= mend;
  } else if (kind == Kind::kNotice) {
    if (c.notices.size() < kShownPerClass) c.notices.push_back(line);
    ++c.notice_count;
  } else {
    c.infos.push_back(line);
  }
}

void error(Report& r, Class cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kError, text, mend); }
void notice(Report& r, Class cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kNotice, text, mend); }
void info(Report& r, Class cls, const std::string& text) { add(r, cls, Kind::kInfo, text, kByNone); }

// Ends the run when the check cannot be made.
[[noreturn]] void cannot_check(const std::string& text) {
  die(stdout, text + "Verdict: the check could not be made.\n", kExitCannotCheck);
}

// The same for a file that cannot be opened or read: the detail line
// (errno of the failing call) follows the message.
[[noreturn]] void cannot_check_file(const std::string& text, const std::string& path) {
  int error = errno;
  cannot_check(text + file_error_detail(path, error));
}

const char* const kUsage =
    "Usage is: kvcheck [-q]\n"
    "\t-q   Quiet...show the summary and the verdict only.\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// Reports bytes after the last whole record of a record file.
void check_tail(Report& r, const char* file, int64_t length, int64_t header, size_t size, const char* what,
                unsigned mend) {
  int64_t rest = length < header ? 0 : (length - header) % static_cast<int64_t>(size);
  if (rest != 0)
    error(r, Class::kRecordCounts,
          format("%s: %lld byte%s after the last whole %s", file, static_cast<long long>(rest), plural(rest), what),
          mend);
}

// Class 1: a journal of a pack or repair cut short is an error (true: the
// rest of the check waits until it is finished); without one, the new files
// of a pack cut short before its journal are notices.
bool check_unfinished_pack(Base& b, Report& r) {
  bool found = false;
  for (const SwapJournal& kind : kSwapJournals) {
    Journal j;
    unsigned mender = std::string_view(kind.name) == kPackJournal ? kByCrunch : kByRepair;
    switch (find_journal(b.files, kind.name, &j)) {
      case JournalFound::kFound:
        switch (j.examine(b.files)) {
          case SwapState::kRollForward:
            error(r, Class::kRecordCounts,
                  format("%s: a %s was cut short before its files were all renamed into place", kind.name, kind.job),
                  mender);
            break;
          case SwapState::kRollBack:
            error(r, Class::kRecordCounts,
                  format("%s: a %s was cut short before its new files all reached the disk; the next run undoes it",
                         kind.name, kind.job),
                  mender);
            break;
          case SwapState::kIncomplete:
            error(r, Class::kRecordCounts,
                  format("%s: a %s was cut short and the new files it names are incomplete or missing", kind.name,
                         kind.job),
                  kByNone);
            r.set_aside = true;
            break;
          case SwapState::kOtherBase:
            error(r, Class::kRecordCounts,
                  format("%s: the journal of a %s cut short does not match the message base", kind.name, kind.job),
                  kByNone);
            r.set_aside = true;
            break;
        }
        found = true;
        break;
      case JournalFound::kDamaged:
        error(r, Class::kRecordCounts, format("%s: the journal of a %s cut short is damaged", kind.name, kind.job),
              kByNone);
        r.set_aside = true;
        found = true;
        break;
      case JournalFound::kNone:
        break;
    }
  }
  if (found) return true;
  // An unfinished pack in place has its new index files under way.
  if (in_place_pack_unfinished(b.files)) return false;
  for (const char* name : {"msghead.bak", "msgbody.bak", "*.kvtmp"})
    for (const std::string& left : b.files.find_all(name))
      notice(r, Class::kRecordCounts, left + ": left by a run cut short before it finished; no program uses it",
             kByNone);
  return false;
}

// Opens one of the three files without which no check can be made.
os::FileHandle open_required(const DataDir& dir, const char* name, int64_t& length) {
  std::string path = dir.label(dir.find(name));
  os::FileHandle f = dir.open_file(name, "rb");
  if (!f) cannot_check_file(format("Error: Unable to find/open %s\n", name), path);
  length = os::length(*f);
  if (length < 0) cannot_check_file(format("Error: Unable to read %s\n", name), path);
  return f;
}

// Opens a file the check can do without: null (`length` -1) when it is
// missing, and then `missing`, when given, is a notice of class `cls`. One
// that is there but cannot be opened (a FIFO or a device in its place, say)
// stops the check as a required file does.
os::FileHandle open_optional(const Base& b, Report& r, const char* name, Class cls, const char* missing,
                             int64_t& length) {
  std::string found = b.files.find(name);
  os::FileHandle f = b.files.open_file(found, "rb");
  if (!f && b.files.exists(found))
    cannot_check_file(format("Error: Unable to find/open %s\n", name), b.files.label(found));
  length = f ? os::length(*f) : -1;
  if (f && length < 0) cannot_check_file(format("Error: Unable to read %s\n", name), b.files.label(found));
  if (!f && missing) notice(r, cls, missing, kByNone);
  return f;
}

// Reads every header once and keeps what the later checks need.
void load_headers(os::File& f, int64_t length, Base& b, Report& r) {
  int64_t count = record_count(length, kHeaderSize);
  b.headers.resize(static_cast<size_t>(count));
  b.live.assign(kAreaSlots, 0);
  b.first_live.assign(kAreaSlots, 0);
  int64_t loaded = read_records(f, 0, kHeaderSize, count, [&](int64_t k, const uint8_t* p) {
    HeaderInfo& h = b.headers[static_cast<size_t>(k)];
    h.area = header_area(p);
    h.local = header_local_number(p);
    h.prev = header_prev_reply(p);
    h.next = header_next_reply(p);
    h.flags = header_flags(p);
    h.checksum = name_checksum(header_name(p));
    h.offset = header_body_offset(p);
    h.length = header_body_length(p);
    if (h.length != 0) b.body_referenced = true;
    if (h.flags & kFlagDeleted) {
      ++b.deleted;
    } else {
      size_t a = area_index(h.area);
      if (b.live[a]++ == 0) b.first_live[a] = static_cast<int32_t>(k + 1);
    }
  });
  if (loaded != count) cannot_check_file("Error: Unable to read msghead.bbs\n", f.path);
  long areas = 0;
  for (int32_t n : b.live) areas += n > 0;
  info(r, Class::kRecordCounts,
       format("msghead.bbs: %lld header%s, %ld deleted, %lld live in %ld area%s", static_cast<long long>(count),
              plural(count), b.deleted, static_cast<long long>(count - b.deleted), areas, plural(areas)));
  check_tail(r, "msghead.bbs", length, 0, kHeaderSize, "header", kByCrunch);
  if (count > kMaxHeaders)
    error(r, Class::kRecordCounts,
          format("msghead.bbs: %lld headers, more than the %d that message numbers reach",
                 static_cast<long long>(count), kMaxHeaders),
          kByNone);
}

// Compares every link record with its header (classes 1 and 2).
void check_links(os::File& f, int64_t length, const Base& b, Report& r) {
  int64_t count = record_count(length, kLinkSize);
  int64_t headers = static_cast<int64_t>(b.headers.size());
  if (count != headers)
    error(r, Class::kRecordCounts,
          format("msghead.bbs holds %lld header%s, msglink.bbs %lld record%s", static_cast<long long>(headers),
                 plural(headers), static_cast<long long>(count), plural(count)),
          kByRepair);
  check_tail(r, "msglink.bbs", length, 0, kLinkSize, "record", kByRepair);
  int64_t paired = std::min(count, headers);
  int64_t read = read_records(f, 0, kLinkSize, paired, [&](int64_t k, const uint8_t* p) {
    const HeaderInfo& h = b.headers[static_cast<size_t>(k)];
    int16_t area = link_area(p);
    int16_t local = link_local_number(p);
    uint16_t flags = link_flags(p);
    uint16_t checksum = link_name_checksum(p);
    std::string diff;
    auto differs = [&](const std::string& what) { diff += (diff.empty() ? "" : ", ") + what; };
    if (area != h.area) differs(format("area_number %d (header %d)", area, h.area));
    if (flags != h.flags) differs(format("flags 0x%04X (header 0x%04X)", flags, h.flags));
    if (checksum != h.checksum) differs(format("name_checksum %u (header name %u)", checksum, h.checksum));
    long n = static_cast<long>(k + 1);
    if (!diff.empty()) {
      if (local != h.local) differs(format("local_number %d (header %d)", local, h.local));
      error(r, Class::kLinkIndex, format("message %ld: link record differs from its header: ", n) + diff, kByRepair);
    } else if (local != h.local) {
      notice(r, Class::kLinkIndex,
             format("message %ld: link local_number %d, header %d (stale until the next rebuild)", n, local, h.local),
             kByRepair);
    }
  });
  if (read != paired) cannot_check_file("Error: Unable to read msglink.bbs\n", f.path);
}

// Compares msgdata.bbs with the headers (class 3), one pass over its entries.
void check_counts(os::File& f, int64_t length, const Base& b, Report& r) {
  if (length < static_cast<int64_t>(kDataHeaderSize)) {
    error(r, Class::kMessageCounts,
          format("msgdata.bbs: %lld byte%s, shorter than its 4-byte header", static_cast<long long>(length),
                 plural(length)),
          kByRepair);
    return;
  }
  check_tail(r, "msgdata.bbs", length, kDataHeaderSize, kAreaCountSize, "entry", kByRepair);
  uint8_t head[kDataHeaderSize];
  if (!os::seek(f, 0) || !os::read_exact(f, head, sizeof head))
    cannot_check_file("Error: Unable to read msgdata.bbs\n", f.path);
  int total = data_total_messages(head), deleted = data_deleted_messages(head);
  long headers = static_cast<long>(b.headers.size());
  if (total != headers)
    error(r, Class::kMessageCounts,
          format("msgdata.bbs: total_messages %d, msghead.bbs holds %ld header%s", total, headers, plural(headers)),
          kByRepair);
  if (deleted != b.deleted)
    error(r, Class::kMessageCounts,
          format("msgdata.bbs: deleted_messages %d, %ld header%s deleted", deleted, b.deleted,
                 b.deleted == 1 ? " is" : "s are"),
          kByRepair);

  std::vector<uint8_t> has_entry(kAreaSlots, 0);
  int64_t entries = (length - static_cast<int64_t>(kDataHeaderSize)) / static_cast<int64_t>(kAreaCountSize);
  int64_t read = read_records(f, kDataHeaderSize, kAreaCountSize, entries, [&](int64_t k, const uint8_t* p) {
    int16_t area = count_area(p);
    int16_t count = count_messages(p);
    size_t a = area_index(area);
    long entry = static_cast<long>(k + 1);
    if (!has_entry[a]) {
      has_entry[a] = 1;
      if (count != b.live[a])
        error(r, Class::kMessageCounts,
              format("area %d: message_count %d in msgdata.bbs (entry %ld), %d live message%s", area, count, entry,
                     b.live[a], plural(b.live[a])),
              kByRepair);
    } else if (count != 0) {
      error(
          r, Class::kMessageCounts,
          format("area %d: repeated entry %ld of msgdata.bbs holds %d; only the first entry counts, later ones hold 0",
                 area, entry, count),
          kByRepair);
    }
  });
  if (read != entries) cannot_check_file("Error: Unable to read msgdata.bbs\n", f.path);
  for (size_t a = 0; a < kAreaSlots; ++a)
    if (b.live[a] > 0 && !has_entry[a])
      error(r, Class::kMessageCounts,
            format("area %d: %d live message%s (first: message %d), no entry in msgdata.bbs", area_of_index(a),
                   b.live[a], plural(b.live[a]), b.first_live[a]),
            kByRepair);
}

// Local numbers: the live messages of each area numbered 1, 2, 3, ... in
// file order (class 4); one finding per area.
void check_local_numbers(const Base& b, Report& r) {
  std::vector<int32_t> due(kAreaSlots, 0), wrong(kAreaSlots, 0), first_wrong(kAreaSlots, 0);
  std::vector<int16_t> first_had(kAreaSlots, 0), first_due(kAreaSlots, 0);
  for (size_t k = 0; k < b.headers.size(); ++k) {
    const HeaderInfo& h = b.headers[k];
    if (h.flags & kFlagDeleted) continue;
    size_t a = area_index(h.area);
    int32_t expected = ++due[a];
    if (h.local == expected) continue;
    if (wrong[a]++ == 0) {
      first_wrong[a] = static_cast<int32_t>(k + 1);
      first_had[a] = h.local;
      first_due[a] = static_cast<int16_t>(expected);
    }
  }
  for (size_t a = 0; a < kAreaSlots; ++a) {
    if (wrong[a] == 0) continue;
    error(r, Class::kLocalNumbers,
          format("area %d: message %d has local_number %d where %d is due; %d of %d live message%s %s misnumbered",
                 area_of_index(a), first_wrong[a], first_had[a], first_due[a], wrong[a], b.live[a], plural(b.live[a]),
                 wrong[a] == 1 ? "is" : "are"),
          kByRepair);
  }
}

// Areas: live messages of areas that msgarea.bbs does not list, or lists
// only with the skip flag (class 5); one pass over msgarea.bbs.
void check_areas(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle f =
      open_optional(b, r, "msgarea.bbs", Class::kAreas, "msgarea.bbs not found: the area checks are skipped", length);
  if (!f) return;
  check_tail(r, "msgarea.bbs", length, 0, kAreaSize, "record", kByNone);
  enum : uint8_t { kListed = 1, kSkipped = 2 };
  std::vector<uint8_t> listed(kAreaSlots, 0);
  int64_t count = record_count(length, kAreaSize);
  int64_t read = read_records(*f, 0, kAreaSize, count, [&](int64_t, const uint8_t* p) {
    listed[area_index(area_number(p))] |= area_skip_flag(p) != 0 ? kSkipped : kListed;
  });
  if (read != count) {
    error(r, Class::kAreas, "msgarea.bbs cannot be read: the area checks are skipped", kByNone);
    return;
  }
  for (size_t a = 0; a < kAreaSlots; ++a) {
    if (b.live[a] == 0 || (listed[a] & kListed)) continue;
    error(r, Class::kAreas,
          format("area %d: %d live message%s (first: message %d), area %s; kvrepair would delete them",
                 area_of_index(a), b.live[a], plural(b.live[a]), b.first_live[a],
                 listed[a] & kSkipped ? "marked skipped (skip_flag) in msgarea.bbs" : "not in msgarea.bbs"),
          kByRepair);
  }
}

// Reply chains of the live messages (class 6): links in range, doubly
// linked, never to a deleted message, within one area, prev earlier and
// next later, no loops. Links held by deleted headers are not checked.
void check_chains(const Base& b, Report& r) {
  const long n = static_cast<long>(b.headers.size());
  auto live = [&](long m) { return m >= 1 && m <= n && !(b.headers[static_cast<size_t>(m - 1)].flags & kFlagDeleted); };
  for (long m = 1; m <= n; ++m) {
    const HeaderInfo& h = b.headers[static_cast<size_t>(m - 1)];
    if (h.flags & kFlagDeleted) continue;
    for (int forward = 1; forward >= 0; --forward) {
      long x = forward ? h.next : h.prev;
      if (x == 0) continue;
      const char* field = forward ? "next_reply" : "prev_reply";
      std::string at = format("message %ld (area %d): %s %ld", m, h.area, field, x);
      if (x < 1 || x > n) {
        error(r, Class::kReplyChains, at + format(" lies outside 1 to %ld", n), kByThread);
        continue;
      }
      const HeaderInfo& o = b.headers[static_cast<size_t>(x - 1)];
      if (o.flags & kFlagDeleted) {
        error(r, Class::kReplyChains, at + " names a deleted message", kByThread);
      } else if (o.area != h.area) {
        error(r, Class::kReplyChains, at + format(" is in area %d", o.area), kByThread);
      } else if (forward ? x <= m : x >= m) {
        error(r, Class::kReplyChains, at + (forward ? " is not a later message" : " is not an earlier message"),
              kByThread);
      } else if ((forward ? o.prev : o.next) != m) {
        error(r, Class::kReplyChains,
              at + format(", but message %ld has %s %d", x, forward ? "prev_reply" : "next_reply",
                          forward ? o.prev : o.next),
              kByThread);
      }
    }
  }
  // Loops through next_reply: each message is walked once.
  std::vector<uint8_t> state(static_cast<size_t>(n) + 1, 0);  // 0 new, 1 on the current walk, 2 done
  std::vector<long> walk;
  for (long s = 1; s <= n; ++s) {
    if (state[static_cast<size_t>(s)] != 0 || !live(s)) continue;
    walk.clear();
    long cur = s;
    while (cur != 0 && state[static_cast<size_t>(cur)] == 0) {
      state[static_cast<size_t>(cur)] = 1;
      walk.push_back(cur);
      long x = b.headers[static_cast<size_t>(cur - 1)].next;
      cur = live(x) ? x : 0;
    }
    if (cur != 0 && state[static_cast<size_t>(cur)] == 1)
      error(r, Class::kReplyChains,
            format("message %ld (area %d): its reply chain loops: next_reply leads back to it", cur,
                   b.headers[static_cast<size_t>(cur - 1)].area),
            kByThread);
    for (long w : walk) state[static_cast<size_t>(w)] = 2;
  }
}

struct Range {
  uint64_t start;
  uint64_t end;
  long message;
};

// Bytes covered by the union of ranges sorted by start.
uint64_t covered(const std::vector<Range>& sorted) {
  uint64_t total = 0, reach = 0;
  for (const Range& g : sorted) {
    uint64_t from = std::max(g.start, reach);
    if (g.end > from) total += g.end - from;
    reach = std::max(reach, g.end);
  }
  return total;
}

// What one pass over the bodies in header order finds.
struct BodyScan {
  uint64_t live_sum = 0;      // bytes of live bodies, as far as they lie in the file
  uint64_t deleted_sum = 0;   // the same for deleted messages
  bool plain = true;          // every body after the one before it, none beyond the end: the totals are sums
  bool live_in_order = true;  // every live body after the live one before it
};

// Reports bodies beyond the end of msgbody.bbs and live bodies out of
// header order, and sums the bodies, in one pass in header order.
BodyScan scan_bodies(const Base& b, Report& r, uint64_t size) {
  BodyScan scan;
  uint64_t prev_end_all = 0, prev_live_end = 0;
  long prev_live = 0;
  for (size_t k = 0; k < b.headers.size(); ++k) {
    const HeaderInfo& h = b.headers[k];
    if (h.length == 0) continue;
    long m = static_cast<long>(k + 1);
    bool dead = h.flags & kFlagDeleted;
    uint64_t start = h.offset, end = start + h.length;
    if (end > size) {
      std::string text =
          format("message %ld: body of %lu byte%s at %lu runs past the end of msgbody.bbs (%llu byte%s)", m,
                 static_cast<unsigned long>(h.length), plural(h.length), static_cast<unsigned long>(h.offset),
                 static_cast<unsigned long long>(size), plural(static_cast<long long>(size)));
      if (dead)
        notice(r, Class::kMessageBodies, text + "; the message is deleted", kByCrunch);
      else
        error(r, Class::kMessageBodies, text, kByNone);
      scan.plain = false;
    }
    if (start < prev_end_all) scan.plain = false;
    prev_end_all = end;
    (dead ? scan.deleted_sum : scan.live_sum) += std::min(end, size) - std::min(start, size);
    if (dead) continue;
    if (prev_live != 0 && start < prev_live_end) {
      scan.live_in_order = false;
      notice(r, Class::kMessageBodies,
             format("message %ld: body at %lu starts before the end of message %ld's body (%llu): out of header order, "
                    "kvcrunch2 -w cannot pack in place",
                    m, static_cast<unsigned long>(h.offset), prev_live, static_cast<unsigned long long>(prev_live_end)),
             kByCrunch);
    }
    prev_live = m;
    prev_live_end = end;
  }
  return scan;
}

// The ranges of all bodies, cut to the file, and of the live ones as they
// stand, each sorted by start.
void sorted_body_ranges(const Base& b, uint64_t size, std::vector<Range>& ranges, std::vector<Range>& live_ranges) {
  for (size_t k = 0; k < b.headers.size(); ++k) {
    const HeaderInfo& h = b.headers[k];
    if (h.length == 0) continue;
    Range g{h.offset, static_cast<uint64_t>(h.offset) + h.length, static_cast<long>(k + 1)};
    if (!(h.flags & kFlagDeleted)) live_ranges.push_back(g);
    ranges.push_back(Range{std::min(g.start, size), std::min(g.end, size), g.message});
  }
  auto by_start = [](const Range& x, const Range& y) {
    return x.start != y.start ? x.start < y.start : x.message < y.message;
  };
  std::sort(live_ranges.begin(), live_ranges.end(), by_start);
  std::sort(ranges.begin(), ranges.end(), by_start);
}

// Overlaps of live bodies: each body against the furthest-reaching one before it.
void report_overlaps(Report& r, const std::vector<Range>& live_ranges) {
  uint64_t reach = 0;
  long owner = 0;
  for (const Range& g : live_ranges) {
    if (owner != 0 && g.start < reach)
      error(r, Class::kMessageBodies,
            format("message %ld: body shares bytes with the body of message %ld", g.message, owner), kByCrunch);
    if (g.end > reach) {
      reach = g.end;
      owner = g.message;
    }
  }
}

// Bodies (class 7): every range inside msgbody.bbs, no two live bodies
// sharing bytes, live bodies in header order (a notice), and the totals.
void check_bodies(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle f = open_optional(b, r, "msgbody.bbs", Class::kMessageBodies, nullptr, length);
  if (!f) {
    if (b.body_referenced)
      error(r, Class::kMessageBodies, "msgbody.bbs not found, and headers name bodies in it", kByNone);
    else
      notice(r, Class::kMessageBodies, "msgbody.bbs not found (no header names a body)", kByNone);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(length);
  BodyScan scan = scan_bodies(b, r, size);
  uint64_t live_bytes = scan.live_sum, deleted_bytes = scan.deleted_sum, unreferenced = 0;
  if (scan.plain && scan.live_in_order) {
    unreferenced = size - scan.live_sum - scan.deleted_sum;
  } else {
    // Bodies that overlap or run past the end: the totals are unions.
    std::vector<Range> ranges, live_ranges;
    sorted_body_ranges(b, size, ranges, live_ranges);
    if (!scan.live_in_order) report_overlaps(r, live_ranges);
    for (Range& g : live_ranges) {
      g.start = std::min(g.start, size);
      g.end = std::min(g.end, size);
    }
    uint64_t any = covered(ranges);
    live_bytes = covered(live_ranges);
    deleted_bytes = any - live_bytes;
    unreferenced = size - any;
  }
  info(r, Class::kMessageBodies,
       format("msgbody.bbs: %llu byte%s: %llu live, %llu deleted, %llu unreferenced",
              static_cast<unsigned long long>(size), plural(static_cast<long long>(size)),
              static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(deleted_bytes),
              static_cast<unsigned long long>(unreferenced)));
}

// Users of userlist.bbs (class 8, its tail class 1); -1 when it is missing.
int64_t count_users(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle u = open_optional(b, r, "userlist.bbs", Class::kLastread,
                                   "userlist.bbs not found: the users' blocks are not counted", length);
  if (!u) return -1;
  check_tail(r, "userlist.bbs", length, 0, kUserSize, "user record", kByNone);
  return record_count(length, kUserSize);
}

// The area slots of msgread.bbs.
struct LastreadSlots {
  std::vector<int16_t> area;  // the area of each slot
  std::vector<uint8_t> used;  // 1: the first slot of its area, the one in use
  int64_t list_end = 0;       // byte offset of the first user block
  int64_t block = 0;          // bytes of a user block
  size_t count() const { return area.size(); }
};

// Reads the area count and the slot list and reports repeated areas; false
// when there is nothing more to check (a finding says why, unless there
// are no slots).
bool read_lastread_slots(os::File& f, int64_t length, Report& r, LastreadSlots& s) {
  uint8_t word[2];
  if (length < 2 || !os::read_exact(f, word, 2)) {
    error(r, Class::kLastread,
          format("msgread.bbs: %lld byte%s, too short for its area count", static_cast<long long>(length),
                 plural(length)),
          kByNone);
    return false;
  }
  int slots = get_s16le(word, kLrdAreaCount);
  if (slots < 0) {
    error(r, Class::kLastread, format("msgread.bbs: area count %d", slots), kByNone);
    return false;
  }
  if (slots == 0) return false;
  s.list_end = 2 + 2 * static_cast<int64_t>(slots);
  s.block = 2 * static_cast<int64_t>(slots);
  std::vector<uint8_t> list(static_cast<size_t>(2 * slots));
  if (length < s.list_end || !os::read_exact(f, list.data(), list.size())) {
    error(r, Class::kLastread,
          format("msgread.bbs: %lld bytes, too short for its %d area slot%s", static_cast<long long>(length), slots,
                 plural(slots)),
          kByNone);
    return false;
  }
  s.area.resize(static_cast<size_t>(slots));
  s.used.assign(static_cast<size_t>(slots), 0);
  std::vector<int32_t> first_slot(kAreaSlots, -1);
  for (int i = 0; i < slots; ++i) {
    int16_t area = s.area[static_cast<size_t>(i)] = get_s16le(list.data(), 2 * static_cast<size_t>(i));
    int32_t& first = first_slot[area_index(area)];
    if (first < 0) {
      first = i;
      s.used[static_cast<size_t>(i)] = 1;
    } else {
      notice(r, Class::kLastread,
             format("msgread.bbs: slot %d repeats area %d of slot %d; only the first is used", i, area, first),
             kByNone);
    }
  }
  return true;
}

// Compares the number of user blocks with the users; returns the blocks.
int64_t check_user_blocks(Report& r, int64_t length, const LastreadSlots& s, int64_t users) {
  int64_t blocks = (length - s.list_end) / s.block;
  check_tail(r, "msgread.bbs", length, s.list_end, static_cast<size_t>(s.block), "user block", kByNone);
  if (users >= 0 && blocks < users) {
    std::string who = users - blocks == 1 ? format("user %lld (from 0) has none", static_cast<long long>(blocks))
                                          : format("users %lld to %lld (from 0) have none",
                                                   static_cast<long long>(blocks), static_cast<long long>(users - 1));
    error(r, Class::kLastread,
          format("msgread.bbs: blocks for %lld user%s, userlist.bbs has %lld: ", static_cast<long long>(blocks),
                 plural(blocks), static_cast<long long>(users)) +
              who,
          kByNone);
  }
  if (users >= 0 && blocks > users)
    notice(r, Class::kLastread,
           format("msgread.bbs: blocks for %lld users, userlist.bbs has %lld: %lld block%s belong%s to no user",
                  static_cast<long long>(blocks), static_cast<long long>(users), static_cast<long long>(blocks - users),
                  plural(blocks - users), blocks - users == 1 ? "s" : ""),
           kByNone);
  return blocks;
}

// Faulty pointers of one slot: how many, and the first.
struct SlotFaults {
  int32_t count = 0;
  int64_t first_user = 0;
  int16_t first_value = 0;
  void add(int64_t user, int16_t value) {
    if (count++ == 0) {
      first_user = user;
      first_value = value;
    }
  }
};

struct PointerFaults {
  std::vector<SlotFaults> negative;  // per slot: pointers below 0
  std::vector<SlotFaults> above;     // per slot: pointers above the area's live count
};

// The pointers of the first `users` blocks, one pass, counted per slot of
// use; false when msgread.bbs cannot be read that far.
bool scan_pointers(os::File& f, const Base& b, const LastreadSlots& s, int64_t users, PointerFaults& faults) {
  faults.negative.assign(s.count(), SlotFaults{});
  faults.above.assign(s.count(), SlotFaults{});
  int64_t read = read_records(f, s.list_end, static_cast<size_t>(s.block), users, [&](int64_t u, const uint8_t* p) {
    for (size_t i = 0; i < s.count(); ++i) {
      if (!s.used[i]) continue;
      int16_t pointer = get_s16le(p, 2 * i);
      if (pointer < 0)
        faults.negative[i].add(u, pointer);
      else if (pointer > b.live[area_index(s.area[i])])
        faults.above[i].add(u, pointer);
    }
  });
  return read == users;
}

// One finding per slot and kind of fault, with its first example.
void report_pointer_faults(const Base& b, Report& r, const LastreadSlots& s, const PointerFaults& faults) {
  auto example = [](const SlotFaults& x) {
    return format(" (first: user %lld, pointer %d)", static_cast<long long>(x.first_user), x.first_value);
  };
  for (size_t i = 0; i < s.count(); ++i) {
    int live = b.live[area_index(s.area[i])];
    std::string where = format("area %d (slot %zu): ", s.area[i], i);
    const SlotFaults& negative = faults.negative[i];
    const SlotFaults& above = faults.above[i];
    if (negative.count > 0)
      error(r, Class::kLastread,
            where + format("%d user%s a pointer below 0", negative.count, negative.count == 1 ? " has" : "s have") +
                example(negative),
            kByRepair);
    if (above.count > 0)
      notice(r, Class::kLastread,
             where +
                 format("%d user%s a pointer above its %d live message%s; new messages up to it will look read",
                        above.count, above.count == 1 ? " has" : "s have", live, plural(live)) +
                 example(above),
             kByRepair);
  }
}

// Lastread (class 8): a whole block for every user of userlist.bbs, no
// repeated area slots, no pointer below 0 or above its area's live count
// (kvrepair moves those two into its new numbering).
void check_lastread(const Base& b, Report& r) {
  int64_t users = count_users(b, r);
  int64_t length;
  os::FileHandle f = open_optional(b, r, "msgread.bbs", Class::kLastread,
                                   "msgread.bbs not found: the lastread checks are skipped", length);
  if (!f) return;
  LastreadSlots slots;
  if (!read_lastread_slots(*f, length, r, slots)) return;
  int64_t blocks = check_user_blocks(r, length, slots, users);
  PointerFaults faults;
  if (!scan_pointers(*f, b, slots, users >= 0 ? std::min(blocks, users) : blocks, faults)) {
    error(r, Class::kLastread, "msgread.bbs cannot be read to its end", kByNone);
    return;
  }
  report_pointer_faults(b, r, slots, faults);
}

// config.bbs: its length tells its layout (class 9).
void check_config(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle f = open_optional(b, r, "config.bbs", Class::kConfiguration,
                                   "config.bbs not found: the configuration check is skipped", length);
  if (!f) return;
  long long n = length;
  const long long current = static_cast<long long>(kConfigSize);
  if (length == static_cast<int64_t>(kConfigSize)) return;
  if (length > static_cast<int64_t>(kConfigSize))
    notice(r, Class::kConfiguration,
           format("config.bbs: %lld bytes; the %lld after its %lld-byte record are ignored", n, n - current, current),
           kByNone);
  else if (length == static_cast<int64_t>(kConfigSizePre10502))
    error(r, Class::kConfiguration,
          format("config.bbs: %zu bytes, the layout of 1.05 up to 1.05.02", kConfigSizePre10502), kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre105))
    error(r, Class::kConfiguration, format("config.bbs: %zu bytes, the layout of 1.02 up to 1.05", kConfigSizePre105),
          kByConv2 | kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre102))
    error(r, Class::kConfiguration, format("config.bbs: %zu bytes, the layout from before 1.02", kConfigSizePre102),
          kByConv1 | kByConv2 | kByConv3);
  else
    error(r, Class::kConfiguration,
          format("config.bbs: %lld byte%s, no known layout (%lld bytes are current)", n, plural(n), current), kByNone);
}

// The findings class by class, errors first, at most kShownPerClass lines a class.
void print_findings(const Report& r) {
  for (const ClassRow& row : kClassTable) {
    const ClassFindings& c = r.classes[class_slot(row.cls)];
    for (const std::string& line : c.infos) put_text(stdout, line);
    size_t shown = 0;
    for (const std::string& line : c.errors) {
      put_text(stdout, line);
      ++shown;
    }
    size_t notices_shown = 0;
    for (const std::string& line : c.notices) {
      if (shown >= kShownPerClass) break;
      put_text(stdout, line);
      ++shown;
      ++notices_shown;
    }
    long more_errors = c.error_count - static_cast<long>(c.errors.size());
    long more_notices = c.notice_count - static_cast<long>(notices_shown);
    std::string more;
    if (more_errors > 0) more = format("%ld more error%s", more_errors, plural(more_errors));
    if (more_notices > 0)
      more += (more.empty() ? "" : " and ") + format("%ld more notice%s", more_notices, plural(more_notices));
    if (!more.empty()) put_text(stdout, format("more %d: ", class_number(row.cls)) + more + " not listed\n");
  }
}

// The summary table and the verdict; returns the exit status.
int print_summary(const Report& r, bool quiet) {
  if (!quiet) put_text(stdout, "\n");
  put_text(stdout, "Class                  Errors  Notices  Mended by\n");
  long errors = 0, notices = 0;
  for (const ClassRow& row : kClassTable) {
    const ClassFindings& c = r.classes[class_slot(row.cls)];
    put_text(stdout, format("%d %-19s %7ld  %7ld  %s\n", class_number(row.cls), row.name, c.error_count, c.notice_count,
                            row.menders));
    errors += c.error_count;
    notices += c.notice_count;
  }
  std::string verdict = format("Verdict: %ld error%s, %ld notice%s", errors, plural(errors), notices, plural(notices));
  if (errors == 0) {
    verdict += ": the message base is sound.\n";
  } else {
    unsigned menders = r.menders;
    // Deleting the messages of unknown areas breaks their chains: kvrepair asks for kvthread2 after it.
    if (r.classes[class_slot(Class::kAreas)].error_count > 0) menders |= kByThread;
    if (menders != 0) verdict += "; run " + mend_text(menders);
    if (r.unmended > 0)
      verdict += format("; %ld error%s no program of the suite mends", r.unmended, plural(r.unmended));
    if (r.set_aside)
      verdict += ": restore the message base from a backup if it is not, then run kvcrunch2 --set-aside-journal";
    verdict += ".\n";
  }
  put_text(stdout, verdict);
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvcheck", kUsage);
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (option_is(argv[i], "q"))
      quiet = true;
    else
      die(stderr, invalid_option_text("kvcheck", argv[i]), kExitUsage);
  }
  print_banner("KVCHECK", 1, 0, "Dec 12 2026", "Korvane BBS Message Base Checker");

  try {
    Base base;
    Report report;
    if (!base.files.open(data_directory()))
      cannot_check_file("Error: Unable to find/open msghead.bbs\n", base.files.label("msghead.bbs"));
    // Shared: other checks may read along, a run that changes the base may not.
    RunLock lock;
    die_unless_ok(stdout, take_base_lock(lock, base.files, LockMode::Shared, "kvcheck"));
    // A pack cut short leaves a half-swapped base: that is the one finding
    // until it is finished.
    if (check_unfinished_pack(base, report)) {
      if (!quiet) print_findings(report);
      int status = print_summary(report, quiet);
      std::fflush(stdout);
      return status;
    }
    // Halfway through a pack in place, the files are the pack's, not the
    // base's: the one finding is the pack, and kvcrunch2 finishes it.
    if (in_place_pack_unfinished(base.files)) {
      switch (inplace::examine(base.files)) {
        case inplace::JournalState::kFinishable:
          error(report, Class::kRecordCounts,
                format("%s: an in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed and the other "
                       "checks are skipped",
                       kInPlaceJournal),
                kByCrunch);
          break;
        case inplace::JournalState::kDamaged:
          error(report, Class::kRecordCounts,
                format("%s: the journal of an unfinished in-place pack is damaged; the other checks are skipped",
                       kInPlaceJournal),
                kByNone);
          report.set_aside = true;
          break;
        case inplace::JournalState::kOtherBase:
          error(report, Class::kRecordCounts,
                format("%s: the journal of an unfinished in-place pack does not match the message base; the other "
                       "checks are skipped",
                       kInPlaceJournal),
                kByNone);
          report.set_aside = true;
          break;
      }
      if (!quiet) print_findings(report);
      int status = print_summary(report, quiet);
      std::fflush(stdout);
      return status;
    }
    int64_t head_length = 0, link_length = 0, data_length = 0;
    os::FileHandle head = open_required(base.files, "msghead.bbs", head_length);
    os::FileHandle link = open_required(base.files, "msglink.bbs", link_length);
    os::FileHandle data = open_required(base.files, "msgdata.bbs", data_length);

    load_headers(*head, head_length, base, report);
    check_links(*link, link_length, base, report);
    check_counts(*data, data_length, base, report);
    head.reset();
    link.reset();
    data.reset();
    check_local_numbers(base, report);
    check_areas(base, report);
    check_chains(base, report);
    check_bodies(base, report);
    check_lastread(base, report);
    check_config(base, report);

    if (!quiet) print_findings(report);
    int status = print_summary(report, quiet);
    std::fflush(stdout);
    return status;
  } catch (const std::bad_alloc&) {
    cannot_check("Error: Out of memory.\n");
  }
}
