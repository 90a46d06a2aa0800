/*
 * Checks record counts across the message base: journals of packs or repairs cut short, the
 * headers of msghead.bbs, the link records of msglink.bbs and the per-area counts of msgdata.bbs.
 * load_headers must run before the others, since it fills Base with each header's fields, the
 * deleted count and the per-area tallies that check_links, check_counts and the numbering checks
 * read. check_unfinished_pack returns true only when a journal was found, damaged or not. A read
 * that falls short of the expected record count is handed to cannot_check_file.
 */
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>

#include "area.h"
#include "dates.h"
#include "base_journals.h"
#include "findings.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "msglink.h"
#include "records.h"

namespace kv::check {

// Class 1: a journal of a pack or repair cut short is an error (true: the
// rest of the check waits until it is finished); without one, the new files
// of a pack cut short before its journal are notices.
bool check_unfinished_pack(Base& b, Report& r) {
  // found becomes true for any journal present, sound or damaged, and alone decides the return
  // value.
  bool found = false;
  for (const SwapJournal& kind : kSwapJournals) {
    Journal j;
    // Findings on the pack journal name kByCrunch as mender; every other journal kind names
    // kByRepair.
    unsigned mender = std::string_view(kind.name) == kPackJournal ? kByCrunch : kByRepair;
    switch (find_base_journal(b.files, kind.name, &j)) {
      case JournalFound::kFound:
        // Of the four states, only roll forward and roll back name a mender; incomplete new files
        // and a journal of another base, like a damaged journal, name none and set r.set_aside.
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
  // This notice comes whether or not a journal was found, before either early return.
  if (b.files.exists(kPruneDeletions))
    notice(r, Class::kRecordCounts,
           std::string(kPruneDeletions) +
               ": attached files of messages a clean cut short killed wait to be deleted; the next run of kvprune2 "
               "deletes them",
           kByNone);
  if (found) return true;
  // An unfinished pack in place has its new index files under way.
  if (in_place_pack_unfinished(b.files)) return false;
  // Matches are only reported, one notice each; none is removed here.
  for (const char* name : {"msghead.bak", "msgbody.bak", "*.kvtmp"})
    for (const std::string& left : b.files.find_all(name))
      notice(r, Class::kRecordCounts, left + ": left by a run cut short before it finished; no program uses it",
             kByNone);
  return false;
}

namespace {

// The name field of a header where it lies in the record, for its
// checksum, which stops at the NUL: no copy of the name a header.
std::string_view header_name_field(const uint8_t* p) {
  // The view spans all kHdrNameWidth bytes, padding included, and borrows the bytes at p, so it is
  // valid only as long as that record buffer is.
  return std::string_view(reinterpret_cast<const char*>(p + kHdrName), kHdrNameWidth);
}

}  // namespace

// Reads every header once and keeps what the later checks need; the tallies
// of each area (its live messages, the local numbers that are not due, the
// dates in the future) are counted on the way, for the checks to report.
void load_headers(os::File& f, int64_t length, Base& b, Report& r) {
  // reserve uses count so that emplace_back in the callback does not reallocate b.headers while it
  // is filled.
  int64_t count = record_count(length, kHeaderSize);
  b.headers.clear();
  b.headers.reserve(static_cast<size_t>(count));
  b.areas.clear();
  // row_of maps each area slot to a row of b.areas; 0 is also a real row, so the test below
  // compares the row's area too before trusting it.
  b.row_of.assign(kAreaSlots, 0);
  const PackedDate today = today_packed_date();
  // k is the 0-based header index; message numbers are k + 1 here and in every finding.
  int64_t loaded = read_in_steps(f, 0, kHeaderSize, count, [&](int64_t k, const uint8_t* p) {
    HeaderInfo& h = b.headers.emplace_back();
    h.area = header_area(p);
    h.local = header_local_number(p);
    h.prev = header_prev_reply(p);
    h.next = header_next_reply(p);
    h.flags = header_flags(p);
    h.checksum = name_checksum(header_name_field(p));
    h.offset = header_body_offset(p);
    h.length = header_body_length(p);
    // Deleted headers count as well, so a missing msgbody.bbs is an error whenever any header
    // names a body.
    if (h.length != 0) b.body_referenced = true;
    // Deleted headers join no area tally; they are only counted.
    if (h.flags & kFlagDeleted) {
      ++b.deleted;
    } else {
      uint16_t& row = b.row_of[area_index(h.area)];
      // A row past the end, or one owned by another area, means this area is met for the first
      // time and gets a new row.
      if (row >= b.areas.size() || b.areas[row].area != h.area) {
        row = static_cast<uint16_t>(b.areas.size());
        b.areas.push_back(AreaTally{});
        b.areas.back().area = h.area;
        b.areas.back().first_live = static_cast<int32_t>(k + 1);
      }
      AreaTally& t = b.areas[row];
      // Live messages are numbered 1, 2, 3, ... in file order.
      int32_t due = ++t.live;
      // Every mismatch is counted but only the first is kept: an area's live locals 1, 2, 4, 4 are
      // due 1, 2, 3, 4, so its third live header is the first, had 4, due 3, and misnumbered ends
      // at 1.
      if (h.local != due && t.misnumbered++ == 0) {
        t.first_misnumbered = static_cast<int32_t>(k + 1);
        t.first_had = h.local;
        t.first_due = static_cast<int16_t>(due);
      }
      // Packed dates order as numbers; a word that is no date is left to others.
      PackedDate date = header_msg_date(p);
      if (date > today) {
        DateParts d = unpack_date(date);
        // Only a date past today with month 1 to 12 and day at least 1 counts; latest keeps the
        // furthest for the notice.
        if (d.month >= 1 && d.month <= 12 && d.day >= 1) {
          ++t.future;
          t.latest = std::max(t.latest, date);
        }
      }
    }
  });
  // A short read means the headers loaded are incomplete, so the file goes to cannot_check_file.
  if (loaded != count) cannot_check_file("Error: Unable to read msghead.bbs\n", f.path);
  // The rows in area number order, as the findings come.
  std::sort(b.areas.begin(), b.areas.end(), [](const AreaTally& x, const AreaTally& y) { return x.area < y.area; });
  // Sorting moved the rows, so row_of is rebuilt; without this, any lookup through row_of would
  // land on another area's tally.
  for (size_t row = 0; row < b.areas.size(); ++row) b.row_of[area_index(b.areas[row].area)] = static_cast<uint16_t>(row);
  long areas = static_cast<long>(b.areas.size());
  info(r, Class::kRecordCounts,
       format("msghead.bbs: %lld header%s, %ld deleted, %lld live in %ld area%s", static_cast<long long>(count),
              plural(count), b.deleted, static_cast<long long>(count - b.deleted), areas, plural(areas)));
  check_tail(r, "msghead.bbs", length, 0, kHeaderSize, "header", kByCrunch);
  // Headers past kMaxHeaders are still loaded and checked; this is only a finding.
  if (count > kMaxHeaders)
    error(r, Class::kRecordCounts,
          format("msghead.bbs: %lld headers, more than the %d that message numbers reach",
                 static_cast<long long>(count), kMaxHeaders),
          kByNone);
}

// Compares every link record with its header (classes 1 and 2).
void check_links(os::File& f, int64_t length, const Base& b, Report& r) {
  // A count mismatch is reported, then only the first min(count, headers) records are compared, so
  // neither file is indexed past its end.
  int64_t count = record_count(length, kLinkSize);
  int64_t headers = static_cast<int64_t>(b.headers.size());
  if (count != headers)
    error(r, Class::kRecordCounts,
          format("msghead.bbs holds %lld header%s, msglink.bbs %lld record%s", static_cast<long long>(headers),
                 plural(headers), static_cast<long long>(count), plural(count)),
          kByRepair);
  check_tail(r, "msglink.bbs", length, 0, kLinkSize, "record", kByRepair);
  int64_t paired = std::min(count, headers);
  // k indexes both files: link record k pairs with header k.
  int64_t read = read_in_steps(f, 0, kLinkSize, paired, [&](int64_t k, const uint8_t* p) {
    const HeaderInfo& h = b.headers[static_cast<size_t>(k)];
    int16_t area = link_area(p);
    int16_t local = link_local_number(p);
    uint16_t flags = link_flags(p);
    uint16_t checksum = link_name_checksum(p);
    std::string diff;
    // differs joins faults with commas, so one message gives one error that lists all of them.
    auto differs = [&](const std::string& what) { diff += (diff.empty() ? "" : ", ") + what; };
    if (area != h.area) differs(format("area_number %d (header %d)", area, h.area));
    if (flags != h.flags) differs(format("flags 0x%04X (header 0x%04X)", flags, h.flags));
    if (checksum != h.checksum) differs(format("name_checksum %u (header name %u)", checksum, h.checksum));
    long n = static_cast<long>(k + 1);
    // A differing local number alone is a notice, as stale; when anything else differs it is added
    // to that error instead.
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
  // Without the 4-byte header neither total can be read, so nothing more is checked.
  if (length < static_cast<int64_t>(kDataHeaderSize)) {
    error(r, Class::kMessageCounts,
          format("msgdata.bbs: %lld byte%s, shorter than its 4-byte header", static_cast<long long>(length),
                 plural(length)),
          kByRepair);
    return;
  }
  check_tail(r, "msgdata.bbs", length, kDataHeaderSize, kAreaCountSize, "entry", kByRepair);
  uint8_t head[kDataHeaderSize];
  // The header is read from offset 0; the entries follow from kDataHeaderSize.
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

  // has_entry marks areas already seen: an area's first entry is compared with its live count, and
  // any later entry for it must hold 0.
  std::bitset<kAreaSlots> has_entry;
  // Integer division leaves a partial trailing entry out of the pass.
  int64_t entries = (length - static_cast<int64_t>(kDataHeaderSize)) / static_cast<int64_t>(kAreaCountSize);
  int64_t read = read_in_steps(f, kDataHeaderSize, kAreaCountSize, entries, [&](int64_t k, const uint8_t* p) {
    int16_t area = count_area(p);
    int16_t count = count_messages(p);
    size_t a = area_index(area);
    long entry = static_cast<long>(k + 1);
    if (!has_entry[a]) {
      has_entry[a] = true;
      int32_t live = b.live(area);
      if (count != live)
        error(r, Class::kMessageCounts,
              format("area %d: message_count %d in msgdata.bbs (entry %ld), %d live message%s", area, count, entry,
                     live, plural(live)),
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
  // Areas with live messages but no entry at all are found afterwards from the tallies, one error
  // each, naming the area's first live message.
  for (const AreaTally& t : b.areas)
    if (!has_entry[area_index(t.area)])
      error(r, Class::kMessageCounts,
            format("area %d: %d live message%s (first: message %d), no entry in msgdata.bbs", t.area, t.live,
                   plural(t.live), t.first_live),
            kByRepair);
}

}  // namespace kv::check
