#include <bitset>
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
// file order (class 4); one finding per area, from the tallies of
// load_headers.
void check_local_numbers(const Base& b, Report& r) {
  for (const AreaTally& t : b.areas) {
    if (t.misnumbered == 0) continue;
    error(r, Class::kLocalNumbers,
          format("area %d: message %d has local_number %d where %d is due; %d of %d live message%s %s misnumbered",
                 t.area, t.first_misnumbered, t.first_had, t.first_due, t.misnumbered, t.live, plural(t.live),
                 t.misnumbered == 1 ? "is" : "are"),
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
  std::bitset<kAreaSlots> listed, skipped;
  int64_t count = record_count(length, kAreaSize);
  int64_t read = read_in_steps(*f, 0, kAreaSize, count, [&](int64_t, const uint8_t* p) {
    (area_skip_flag(p) != 0 ? skipped : listed)[area_index(area_number(p))] = true;
  });
  if (read != count) {
    error(r, Class::kAreas, "msgarea.bbs cannot be read: the area checks are skipped", kByNone);
    return;
  }
  for (const AreaTally& t : b.areas) {
    size_t a = area_index(t.area);
    if (listed[a]) continue;
    error(r, Class::kAreas,
          format("area %d: %d live message%s (first: message %d), area %s; kvrepair would delete them", t.area, t.live,
                 plural(t.live), t.first_live,
                 skipped[a] ? "marked skipped (skip_flag) in msgarea.bbs" : "not in msgarea.bbs"),
          kByRepair);
  }
}

// Live messages dated after today, per area (notices of class 5): the age
// rules of the clean count their age from today, and a wrong clock on the
// system that wrote them is worth knowing of.
void check_future_dates(const Base& b, Report& r) {
  for (const AreaTally& t : b.areas) {
    if (t.future == 0) continue;
    DateParts d = unpack_date(t.latest);
    notice(r, Class::kAreas,
           format("area %d: %d live message%s dated in the future (the latest: %04d-%02d-%02d)", t.area, t.future,
                  plural(t.future), d.year, d.month, d.day),
           kByNone);
  }
}

// Reply chains of the live messages (class 6): links in range, doubly
// linked, never to a deleted message, within one area, prev earlier and
// next later, no loops. Links held by deleted headers are not checked.
void check_chains(const Base& b, Report& r) {
  const long n = static_cast<long>(b.headers.size());
  auto live = [&](long m) { return m >= 1 && m <= n && !(b.headers[static_cast<size_t>(m - 1)].flags & kFlagDeleted); };
  // A walk along next_reply can only come back to where it was when some
  // live message's next_reply leads to a live one that is not later.
  bool backward = false;
  for (long m = 1; m <= n; ++m) {
    const HeaderInfo& h = b.headers[static_cast<size_t>(m - 1)];
    if (h.flags & kFlagDeleted) continue;
    if (h.next != 0 && h.next <= m && live(h.next)) backward = true;
    for (int forward = 1; forward >= 0; --forward) {
      long x = forward ? h.next : h.prev;
      if (x == 0) continue;
      // The start of a finding's text, made only for a link that is wrong:
      // a sound base has tens of thousands of links and no finding.
      auto at = [&] {
        return format("message %ld (area %d): %s %ld", m, h.area, forward ? "next_reply" : "prev_reply", x);
      };
      if (x < 1 || x > n) {
        error(r, Class::kReplyChains, at() + format(" lies outside 1 to %ld", n), kByThread);
        continue;
      }
      const HeaderInfo& o = b.headers[static_cast<size_t>(x - 1)];
      if (o.flags & kFlagDeleted) {
        error(r, Class::kReplyChains, at() + " names a deleted message", kByThread);
      } else if (o.area != h.area) {
        error(r, Class::kReplyChains, at() + format(" is in area %d", o.area), kByThread);
      } else if (forward ? x <= m : x >= m) {
        error(r, Class::kReplyChains, at() + (forward ? " is not a later message" : " is not an earlier message"),
              kByThread);
      } else if ((forward ? o.prev : o.next) != m) {
        error(r, Class::kReplyChains,
              at() + format(", but message %ld has %s %d", x, forward ? "prev_reply" : "next_reply",
                            forward ? o.prev : o.next),
              kByThread);
      }
    }
  }
  if (!backward) return;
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
