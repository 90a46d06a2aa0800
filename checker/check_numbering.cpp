#include <string>
#include <vector>

#include "area.h"
#include "dates.h"
#include "findings.h"
#include "frame.h"
#include "header.h"
#include "records.h"

namespace kv::check {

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

// Live messages dated after today, per area (notices of class 5): the age
// rules of the clean count their age from today, and a wrong clock on the
// system that wrote them is worth knowing of.
void check_future_dates(const Base& b, Report& r) {
  for (size_t a = 0; a < kAreaSlots; ++a) {
    if (b.future[a] == 0) continue;
    DateParts d = unpack_date(b.latest[a]);
    notice(r, Class::kAreas,
           format("area %d: %d live message%s dated in the future (the latest: %04d-%02d-%02d)", area_of_index(a),
                  b.future[a], plural(b.future[a]), d.year, d.month, d.day),
           kByNone);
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

}  // namespace kv::check
