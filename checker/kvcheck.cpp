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
#include "journal.h"
#include "lock.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "unfinished.h"
#include "user.h"

namespace {

using namespace kv;

constexpr int kClasses = 9;
constexpr size_t kShownPerClass = 10;

const char* const kClassNames[kClasses + 1] = {
    "",      "record counts", "link index",     "message counts",    "local numbers",
    "areas", "reply chains",  "message bodies", "lastread pointers", "configuration"};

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

// What mends each class as a whole, for the summary table.
const char* const kClassMenders[kClasses + 1] = {"",
                                                 "kvrepair, kvcrunch2",
                                                 "kvrepair, kvcrunch2",
                                                 "kvrepair, kvcrunch2",
                                                 "kvrepair",
                                                 "kvrepair",
                                                 "kvthread2",
                                                 "kvcrunch2",
                                                 "kvrepair",
                                                 "kvconv1, kvconv2, kvconv3"};

enum class Kind { kError, kNotice, kInfo };

struct ClassFindings {
  std::vector<std::string> errors;   // the first kShownPerClass lines
  std::vector<std::string> notices;  // the first kShownPerClass lines
  std::vector<std::string> infos;
  long error_count = 0;
  long notice_count = 0;
};

struct Report {
  std::array<ClassFindings, kClasses + 1> classes;
  unsigned menders = 0;  // programs that mend the errors found
  long unmended = 0;     // errors no program mends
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

constexpr size_t kAreaSlots = 65536;  // every 16-bit area number
inline size_t area_index(int16_t area) { return static_cast<size_t>(static_cast<int32_t>(area) + 32768); }
inline int16_t area_of_index(size_t i) { return static_cast<int16_t>(static_cast<int32_t>(i) - 32768); }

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
void add(Report& r, int cls, Kind kind, const std::string& text, unsigned mend) {
  ClassFindings& c = r.classes[static_cast<size_t>(cls)];
  std::string line = (kind == Kind::kError ? "error " : kind == Kind::kNotice ? "notice " : "info ");
  line += std::to_string(cls) + ": " + text;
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

void error(Report& r, int cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kError, text, mend); }
void notice(Report& r, int cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kNotice, text, mend); }
void info(Report& r, int cls, const std::string& text) { add(r, cls, Kind::kInfo, text, kByNone); }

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

// Reads `count` whole records of `size` bytes from the start of `f` in large
// blocks, handing each to `use`; false when a read falls short.
template <typename Use>
bool read_records(os::File& f, size_t size, int64_t count, Use use) {
  if (count <= 0) return true;
  if (!os::seek(f, 0)) return false;
  const int64_t per_block = std::max<int64_t>(1, static_cast<int64_t>((1 << 18) / size));
  std::vector<uint8_t> block(static_cast<size_t>(std::min(count, per_block)) * size);
  int64_t done = 0;
  while (done < count) {
    size_t n = static_cast<size_t>(std::min(count - done, per_block));
    if (!os::read_exact(f, block.data(), n * size)) return false;
    for (size_t i = 0; i < n; ++i) use(done + static_cast<int64_t>(i), block.data() + i * size);
    done += static_cast<int64_t>(n);
  }
  return true;
}

// Reports bytes after the last whole record of a record file.
void check_tail(Report& r, const char* file, int64_t length, int64_t header, size_t size, const char* what,
                unsigned mend) {
  int64_t rest = length < header ? 0 : (length - header) % static_cast<int64_t>(size);
  if (rest != 0)
    error(r, 1,
          format("%s: %lld byte%s after the last whole %s", file, static_cast<long long>(rest), plural(rest), what),
          mend);
}

// Class 1: a journal of a pack cut short is an error (true: the rest of the
// check waits until it is finished); without one, the new files of a pack
// cut short before its journal are notices.
bool check_unfinished_pack(const Base& b, Report& r) {
  Journal j;
  switch (find_journal(b.files, kPackJournal, &j)) {
    case JournalFound::kFound:
      if (j.complete(b.files)) {
        error(r, 1, format("%s: a pack was cut short before its files were all renamed into place", kPackJournal),
              kByCrunch);
      } else {
        error(r, 1,
              format("%s: a pack was cut short and the new files it names are incomplete or missing", kPackJournal),
              kByNone);
      }
      return true;
    case JournalFound::kDamaged:
      error(r, 1, format("%s: the journal of a pack cut short is damaged", kPackJournal), kByNone);
      return true;
    case JournalFound::kNone:
      break;
  }
  for (const char* name : {"msghead.bak", "msgbody.bak", "*.kvtmp"})
    for (const std::string& left : b.files.find_all(name))
      notice(r, 1, left + ": left by a run cut short before it finished; no program uses it", kByNone);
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

// Reads every header once and keeps what the later checks need.
void load_headers(os::File& f, int64_t length, Base& b, Report& r) {
  int64_t count = record_count(length, kHeaderSize);
  b.headers.resize(static_cast<size_t>(count));
  b.live.assign(kAreaSlots, 0);
  b.first_live.assign(kAreaSlots, 0);
  bool ok = read_records(f, kHeaderSize, count, [&](int64_t k, const uint8_t* p) {
    HeaderInfo& h = b.headers[static_cast<size_t>(k)];
    h.area = get_s16le(p, kHdrAreaNumber);
    h.local = get_s16le(p, kHdrLocalNumber);
    h.prev = get_s16le(p, kHdrPrevReply);
    h.next = get_s16le(p, kHdrNextReply);
    h.flags = get_u16le(p, kHdrFlags);
    h.checksum = name_checksum(get_string(p, kHdrName, kHdrNameWidth));
    h.offset = get_u32le(p, kHdrBodyOffset);
    h.length = get_u32le(p, kHdrBodyLength);
    if (h.length != 0) b.body_referenced = true;
    if (h.flags & kFlagDeleted) {
      ++b.deleted;
    } else {
      size_t a = area_index(h.area);
      if (b.live[a]++ == 0) b.first_live[a] = static_cast<int32_t>(k + 1);
    }
  });
  if (!ok) cannot_check_file("Error: Unable to read msghead.bbs\n", f.path);
  long areas = 0;
  for (int32_t n : b.live) areas += n > 0;
  info(r, 1,
       format("msghead.bbs: %lld header%s, %ld deleted, %lld live in %ld area%s", static_cast<long long>(count),
              plural(count), b.deleted, static_cast<long long>(count - b.deleted), areas, plural(areas)));
  check_tail(r, "msghead.bbs", length, 0, kHeaderSize, "header", kByCrunch);
  if (count > kMaxHeaders)
    error(r, 1,
          format("msghead.bbs: %lld headers, more than the %d that message numbers reach",
                 static_cast<long long>(count), kMaxHeaders),
          kByNone);
}

// Compares every link record with its header (classes 1 and 2).
void check_links(os::File& f, int64_t length, const Base& b, Report& r) {
  int64_t count = record_count(length, kLinkSize);
  int64_t headers = static_cast<int64_t>(b.headers.size());
  if (count != headers)
    error(r, 1,
          format("msghead.bbs holds %lld header%s, msglink.bbs %lld record%s", static_cast<long long>(headers),
                 plural(headers), static_cast<long long>(count), plural(count)),
          kByRepair);
  check_tail(r, "msglink.bbs", length, 0, kLinkSize, "record", kByRepair);
  bool ok = read_records(f, kLinkSize, std::min(count, headers), [&](int64_t k, const uint8_t* p) {
    const HeaderInfo& h = b.headers[static_cast<size_t>(k)];
    int16_t area = get_s16le(p, kLnkAreaNumber);
    int16_t local = get_s16le(p, kLnkLocalNumber);
    uint16_t flags = get_u16le(p, kLnkFlags);
    uint16_t checksum = get_u16le(p, kLnkNameChecksum);
    std::string diff;
    auto differs = [&](const std::string& what) { diff += (diff.empty() ? "" : ", ") + what; };
    if (area != h.area) differs(format("area_number %d (header %d)", area, h.area));
    if (flags != h.flags) differs(format("flags 0x%04X (header 0x%04X)", flags, h.flags));
    if (checksum != h.checksum) differs(format("name_checksum %u (header name %u)", checksum, h.checksum));
    long n = static_cast<long>(k + 1);
    if (!diff.empty()) {
      if (local != h.local) differs(format("local_number %d (header %d)", local, h.local));
      error(r, 2, format("message %ld: link record differs from its header: ", n) + diff, kByRepair);
    } else if (local != h.local) {
      notice(r, 2,
             format("message %ld: link local_number %d, header %d (stale until the next rebuild)", n, local, h.local),
             kByRepair);
    }
  });
  if (!ok) cannot_check_file("Error: Unable to read msglink.bbs\n", f.path);
}

// Compares msgdata.bbs with the headers (class 3), one pass over its entries.
void check_counts(os::File& f, int64_t length, const Base& b, Report& r) {
  if (length < static_cast<int64_t>(kDataHeaderSize)) {
    error(r, 3,
          format("msgdata.bbs: %lld byte%s, shorter than its 4-byte header", static_cast<long long>(length),
                 plural(length)),
          kByRepair);
    return;
  }
  check_tail(r, "msgdata.bbs", length, kDataHeaderSize, kAreaCountSize, "entry", kByRepair);
  uint8_t head[kDataHeaderSize];
  if (!os::seek(f, 0) || !os::read_exact(f, head, sizeof head))
    cannot_check_file("Error: Unable to read msgdata.bbs\n", f.path);
  int total = get_s16le(head, kDatTotalMessages), deleted = get_s16le(head, kDatDeletedMessages);
  long headers = static_cast<long>(b.headers.size());
  if (total != headers)
    error(r, 3,
          format("msgdata.bbs: total_messages %d, msghead.bbs holds %ld header%s", total, headers, plural(headers)),
          kByRepair);
  if (deleted != b.deleted)
    error(r, 3,
          format("msgdata.bbs: deleted_messages %d, %ld header%s deleted", deleted, b.deleted,
                 b.deleted == 1 ? " is" : "s are"),
          kByRepair);

  std::vector<uint8_t> has_entry(kAreaSlots, 0);
  int64_t entries = (length - static_cast<int64_t>(kDataHeaderSize)) / static_cast<int64_t>(kAreaCountSize);
  std::vector<uint8_t> block(std::min<int64_t>(entries, 16384) * kAreaCountSize + 1);
  int64_t done = 0;
  while (done < entries) {
    size_t n = static_cast<size_t>(std::min<int64_t>(entries - done, 16384));
    if (!os::read_exact(f, block.data(), n * kAreaCountSize))
      cannot_check_file("Error: Unable to read msgdata.bbs\n", f.path);
    for (size_t i = 0; i < n; ++i) {
      int16_t area = get_s16le(block.data() + i * kAreaCountSize, kCntAreaNumber);
      int16_t count = get_s16le(block.data() + i * kAreaCountSize, kCntMessageCount);
      size_t a = area_index(area);
      long entry = static_cast<long>(done + static_cast<int64_t>(i) + 1);
      if (!has_entry[a]) {
        has_entry[a] = 1;
        if (count != b.live[a])
          error(r, 3,
                format("area %d: message_count %d in msgdata.bbs (entry %ld), %d live message%s", area, count, entry,
                       b.live[a], plural(b.live[a])),
                kByRepair);
      } else if (count != 0) {
        error(r, 3,
              format(
                  "area %d: repeated entry %ld of msgdata.bbs holds %d; only the first entry counts, later ones hold 0",
                  area, entry, count),
              kByRepair);
      }
    }
    done += static_cast<int64_t>(n);
  }
  for (size_t a = 0; a < kAreaSlots; ++a)
    if (b.live[a] > 0 && !has_entry[a])
      error(r, 3,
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
    error(r, 4,
          format("area %d: message %d has local_number %d where %d is due; %d of %d live message%s %s misnumbered",
                 area_of_index(a), first_wrong[a], first_had[a], first_due[a], wrong[a], b.live[a], plural(b.live[a]),
                 wrong[a] == 1 ? "is" : "are"),
          kByRepair);
  }
}

// Areas: live messages of areas that msgarea.bbs does not list, or lists
// only with the skip flag (class 5); one pass over msgarea.bbs.
void check_areas(const Base& b, Report& r) {
  os::FileHandle f = b.files.open_file("msgarea.bbs", "rb");
  int64_t length = f ? os::length(*f) : -1;
  if (length < 0) {
    notice(r, 5, "msgarea.bbs not found: the area checks are skipped", kByNone);
    return;
  }
  check_tail(r, "msgarea.bbs", length, 0, kAreaSize, "record", kByNone);
  enum : uint8_t { kListed = 1, kSkipped = 2 };
  std::vector<uint8_t> listed(kAreaSlots, 0);
  bool ok = read_records(*f, kAreaSize, record_count(length, kAreaSize), [&](int64_t, const uint8_t* p) {
    listed[area_index(get_s16le(p, kAreAreaNumber))] |= p[kAreSkipFlag] != 0 ? kSkipped : kListed;
  });
  if (!ok) {
    error(r, 5, "msgarea.bbs cannot be read: the area checks are skipped", kByNone);
    return;
  }
  for (size_t a = 0; a < kAreaSlots; ++a) {
    if (b.live[a] == 0 || (listed[a] & kListed)) continue;
    error(r, 5,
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
        error(r, 6, at + format(" lies outside 1 to %ld", n), kByThread);
        continue;
      }
      const HeaderInfo& o = b.headers[static_cast<size_t>(x - 1)];
      if (o.flags & kFlagDeleted) {
        error(r, 6, at + " names a deleted message", kByThread);
      } else if (o.area != h.area) {
        error(r, 6, at + format(" is in area %d", o.area), kByThread);
      } else if (forward ? x <= m : x >= m) {
        error(r, 6, at + (forward ? " is not a later message" : " is not an earlier message"), kByThread);
      } else if ((forward ? o.prev : o.next) != m) {
        error(r, 6,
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
      error(r, 6,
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

// Bodies (class 7): every range inside msgbody.bbs, no two live bodies
// sharing bytes, live bodies in header order (a notice), and the totals.
void check_bodies(const Base& b, Report& r) {
  os::FileHandle f = b.files.open_file("msgbody.bbs", "rb");
  int64_t length = f ? os::length(*f) : -1;
  if (length < 0) {
    if (b.body_referenced)
      error(r, 7, "msgbody.bbs not found, and headers name bodies in it", kByNone);
    else
      notice(r, 7, "msgbody.bbs not found (no header names a body)", kByNone);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(length);
  uint64_t live_sum = 0, deleted_sum = 0, prev_end_all = 0;
  bool plain = true;  // every body after the one before it, none beyond the end: the totals are sums
  uint64_t prev_live_end = 0;
  long prev_live = 0;
  bool live_in_order = true;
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
        notice(r, 7, text + "; the message is deleted", kByCrunch);
      else
        error(r, 7, text, kByNone);
      plain = false;
    }
    if (start < prev_end_all) plain = false;
    prev_end_all = end;
    (dead ? deleted_sum : live_sum) += std::min(end, size) - std::min(start, size);
    if (dead) continue;
    if (prev_live != 0 && start < prev_live_end) {
      live_in_order = false;
      notice(r, 7,
             format("message %ld: body at %lu starts before the end of message %ld's body (%llu): out of header order, "
                    "kvcrunch2 -w cannot pack in place",
                    m, static_cast<unsigned long>(h.offset), prev_live, static_cast<unsigned long long>(prev_live_end)),
             kByCrunch);
    }
    prev_live = m;
    prev_live_end = end;
  }

  std::vector<Range> ranges, live_ranges;
  if (!live_in_order || !plain) {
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
  if (!live_in_order) {
    // Overlaps of live bodies: each body against the furthest-reaching one before it.
    uint64_t reach = 0;
    long owner = 0;
    for (const Range& g : live_ranges) {
      if (owner != 0 && g.start < reach)
        error(r, 7, format("message %ld: body shares bytes with the body of message %ld", g.message, owner), kByCrunch);
      if (g.end > reach) {
        reach = g.end;
        owner = g.message;
      }
    }
  }
  uint64_t live_bytes = live_sum, deleted_bytes = deleted_sum, unreferenced = 0;
  if (plain && live_in_order) {
    unreferenced = size - live_sum - deleted_sum;
  } else {
    for (Range& g : live_ranges) {
      g.start = std::min(g.start, size);
      g.end = std::min(g.end, size);
    }
    uint64_t any = covered(ranges);
    live_bytes = covered(live_ranges);
    deleted_bytes = any - live_bytes;
    unreferenced = size - any;
  }
  info(r, 7,
       format("msgbody.bbs: %llu byte%s: %llu live, %llu deleted, %llu unreferenced",
              static_cast<unsigned long long>(size), plural(static_cast<long long>(size)),
              static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(deleted_bytes),
              static_cast<unsigned long long>(unreferenced)));
}

// Lastread (class 8): a whole block for every user of userlist.bbs, no
// repeated area slots, no pointer below 0 or above its area's live count
// (kvrepair moves those two into its new numbering).
void check_lastread(const Base& b, Report& r) {
  int64_t users = -1;
  {
    os::FileHandle u = b.files.open_file("userlist.bbs", "rb");
    int64_t length = u ? os::length(*u) : -1;
    if (length < 0) {
      notice(r, 8, "userlist.bbs not found: the users' blocks are not counted", kByNone);
    } else {
      users = record_count(length, kUserSize);
      check_tail(r, "userlist.bbs", length, 0, kUserSize, "user record", kByNone);
    }
  }
  os::FileHandle f = b.files.open_file("msgread.bbs", "rb");
  int64_t length = f ? os::length(*f) : -1;
  if (length < 0) {
    notice(r, 8, "msgread.bbs not found: the lastread checks are skipped", kByNone);
    return;
  }
  uint8_t word[2];
  if (length < 2 || !os::read_exact(*f, word, 2)) {
    error(r, 8,
          format("msgread.bbs: %lld byte%s, too short for its area count", static_cast<long long>(length),
                 plural(length)),
          kByNone);
    return;
  }
  int slots = get_s16le(word, kLrdAreaCount);
  if (slots < 0) {
    error(r, 8, format("msgread.bbs: area count %d", slots), kByNone);
    return;
  }
  if (slots == 0) return;
  int64_t list_end = 2 + 2 * static_cast<int64_t>(slots);
  std::vector<uint8_t> list(static_cast<size_t>(2 * slots));
  if (length < list_end || !os::read_exact(*f, list.data(), list.size())) {
    error(r, 8,
          format("msgread.bbs: %lld bytes, too short for its %d area slot%s", static_cast<long long>(length), slots,
                 plural(slots)),
          kByNone);
    return;
  }
  std::vector<int16_t> area(static_cast<size_t>(slots));
  std::vector<uint8_t> used(static_cast<size_t>(slots), 0);  // the first slot of its area
  std::vector<int32_t> first_slot(kAreaSlots, -1);
  for (int i = 0; i < slots; ++i) {
    area[static_cast<size_t>(i)] = get_s16le(list.data(), 2 * static_cast<size_t>(i));
    int32_t& first = first_slot[area_index(area[static_cast<size_t>(i)])];
    if (first < 0) {
      first = i;
      used[static_cast<size_t>(i)] = 1;
    } else {
      notice(r, 8,
             format("msgread.bbs: slot %d repeats area %d of slot %d; only the first is used", i,
                    area[static_cast<size_t>(i)], first),
             kByNone);
    }
  }

  const int64_t block = 2 * static_cast<int64_t>(slots);
  int64_t blocks = (length - list_end) / block;
  check_tail(r, "msgread.bbs", length, list_end, static_cast<size_t>(block), "user block", kByNone);
  if (users >= 0 && blocks < users) {
    std::string who = users - blocks == 1 ? format("user %lld (from 0) has none", static_cast<long long>(blocks))
                                          : format("users %lld to %lld (from 0) have none",
                                                   static_cast<long long>(blocks), static_cast<long long>(users - 1));
    error(r, 8,
          format("msgread.bbs: blocks for %lld user%s, userlist.bbs has %lld: ", static_cast<long long>(blocks),
                 plural(blocks), static_cast<long long>(users)) +
              who,
          kByNone);
  }
  if (users >= 0 && blocks > users)
    notice(r, 8,
           format("msgread.bbs: blocks for %lld users, userlist.bbs has %lld: %lld block%s belong%s to no user",
                  static_cast<long long>(blocks), static_cast<long long>(users), static_cast<long long>(blocks - users),
                  plural(blocks - users), blocks - users == 1 ? "s" : ""),
           kByNone);

  // The pointers of every user with a block, one pass; counted per slot.
  int64_t checked = users >= 0 ? std::min(blocks, users) : blocks;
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
  std::vector<SlotFaults> negative(static_cast<size_t>(slots)), above(static_cast<size_t>(slots));
  const int64_t per_read = std::max<int64_t>(1, (1 << 18) / block);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(checked, 1), per_read) * block));
  for (int64_t u0 = 0; u0 < checked; u0 += per_read) {
    int64_t n = std::min(per_read, checked - u0);
    if (!os::read_exact(*f, buffer.data(), static_cast<size_t>(n * block))) {
      error(r, 8, "msgread.bbs cannot be read to its end", kByNone);
      return;
    }
    for (int64_t u = 0; u < n; ++u) {
      for (size_t s = 0; s < static_cast<size_t>(slots); ++s) {
        if (!used[s]) continue;
        int16_t p = get_s16le(buffer.data(), static_cast<size_t>(u * block) + 2 * s);
        if (p < 0)
          negative[s].add(u0 + u, p);
        else if (p > b.live[area_index(area[s])])
          above[s].add(u0 + u, p);
      }
    }
  }
  for (size_t s = 0; s < static_cast<size_t>(slots); ++s) {
    int live = b.live[area_index(area[s])];
    std::string where = format("area %d (slot %zu): ", area[s], s);
    auto example = [](const SlotFaults& x) {
      return format(" (first: user %lld, pointer %d)", static_cast<long long>(x.first_user), x.first_value);
    };
    if (negative[s].count > 0)
      error(r, 8,
            where +
                format("%d user%s a pointer below 0", negative[s].count, negative[s].count == 1 ? " has" : "s have") +
                example(negative[s]),
            kByRepair);
    if (above[s].count > 0)
      notice(r, 8,
             where +
                 format("%d user%s a pointer above its %d live message%s; new messages up to it will look read",
                        above[s].count, above[s].count == 1 ? " has" : "s have", live, plural(live)) +
                 example(above[s]),
             kByRepair);
  }
}

// config.bbs: its length tells its layout (class 9).
void check_config(const Base& b, Report& r) {
  os::FileHandle f = b.files.open_file("config.bbs", "rb");
  int64_t length = f ? os::length(*f) : -1;
  if (length < 0) {
    notice(r, 9, "config.bbs not found: the configuration check is skipped", kByNone);
    return;
  }
  long long n = length;
  if (length == static_cast<int64_t>(kConfigSize)) return;
  if (length > static_cast<int64_t>(kConfigSize))
    notice(r, 9, format("config.bbs: %lld bytes; the %lld after its 2043-byte record are ignored", n, n - 2043),
           kByNone);
  else if (length == static_cast<int64_t>(kConfigSizePre10502))
    error(r, 9, "config.bbs: 1723 bytes, the layout of 1.05 up to 1.05.02", kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre105))
    error(r, 9, "config.bbs: 1567 bytes, the layout of 1.02 up to 1.05", kByConv2 | kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre102))
    error(r, 9, "config.bbs: 1565 bytes, the layout from before 1.02", kByConv1 | kByConv2 | kByConv3);
  else
    error(r, 9, format("config.bbs: %lld byte%s, no known layout (2043 bytes are current)", n, plural(n)), kByNone);
}

// The findings class by class, errors first, at most kShownPerClass lines a class.
void print_findings(const Report& r) {
  for (int cls = 1; cls <= kClasses; ++cls) {
    const ClassFindings& c = r.classes[static_cast<size_t>(cls)];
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
    if (!more.empty()) put_text(stdout, format("more %d: ", cls) + more + " not listed\n");
  }
}

// The summary table and the verdict; returns the exit status.
int print_summary(const Report& r, bool quiet) {
  if (!quiet) put_text(stdout, "\n");
  put_text(stdout, "Class                  Errors  Notices  Mended by\n");
  long errors = 0, notices = 0;
  for (int cls = 1; cls <= kClasses; ++cls) {
    const ClassFindings& c = r.classes[static_cast<size_t>(cls)];
    put_text(stdout, format("%d %-19s %7ld  %7ld  %s\n", cls, kClassNames[cls], c.error_count, c.notice_count,
                            kClassMenders[cls]));
    errors += c.error_count;
    notices += c.notice_count;
  }
  std::string verdict = format("Verdict: %ld error%s, %ld notice%s", errors, plural(errors), notices, plural(notices));
  if (errors == 0) {
    verdict += ": the message base is sound.\n";
  } else {
    unsigned menders = r.menders;
    // Deleting the messages of unknown areas breaks their chains: kvrepair asks for kvthread2 after it.
    if (r.classes[5].error_count > 0) menders |= kByThread;
    if (menders != 0) verdict += "; run " + mend_text(menders);
    if (r.unmended > 0)
      verdict += format("; %ld error%s no program of the suite mends", r.unmended, plural(r.unmended));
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
    lock_base_or_exit(lock, base.files, LockMode::Shared, "kvcheck", stdout);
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
      error(report, 1,
            format("%s: an in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed and the other "
                   "checks are skipped",
                   kInPlaceJournal),
            kByCrunch);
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
