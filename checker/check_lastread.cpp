#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "findings.h"
#include "frame.h"
#include "header.h"
#include "lastread.h"
#include "records.h"
#include "user.h"

namespace kv::check {

namespace {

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
  std::vector<int32_t> live;  // live messages of each slot's area
  int64_t list_end = 0;       // byte offset of the first user block
  int64_t block = 0;          // bytes of a user block
  size_t count() const { return area.size(); }
};

// Reads the area count and the slot list and reports repeated areas; false
// when there is nothing more to check (a finding says why, unless there
// are no slots).
bool read_lastread_slots(os::File& f, int64_t length, const Base& b, Report& r, LastreadSlots& s) {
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
  s.live.resize(static_cast<size_t>(slots));
  std::unordered_map<int16_t, int> first_slot;
  first_slot.reserve(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    int16_t area = s.area[static_cast<size_t>(i)] = get_s16le(list.data(), 2 * static_cast<size_t>(i));
    s.live[static_cast<size_t>(i)] = b.live(area);
    auto [first, added] = first_slot.try_emplace(area, i);
    if (added)
      s.used[static_cast<size_t>(i)] = 1;
    else
      notice(r, Class::kLastread,
             format("msgread.bbs: slot %d repeats area %d of slot %d; only the first is used", i, area, first->second),
             kByNone);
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
bool scan_pointers(os::File& f, const LastreadSlots& s, int64_t users, PointerFaults& faults) {
  faults.negative.assign(s.count(), SlotFaults{});
  faults.above.assign(s.count(), SlotFaults{});
  int64_t read = read_in_steps(f, s.list_end, static_cast<size_t>(s.block), users, [&](int64_t u, const uint8_t* p) {
    for (size_t i = 0; i < s.count(); ++i) {
      if (!s.used[i]) continue;
      int16_t pointer = get_s16le(p, 2 * i);
      if (pointer < 0)
        faults.negative[i].add(u, pointer);
      else if (pointer > s.live[i])
        faults.above[i].add(u, pointer);
    }
  });
  return read == users;
}

// One finding per slot and kind of fault, with its first example.
void report_pointer_faults(Report& r, const LastreadSlots& s, const PointerFaults& faults) {
  auto example = [](const SlotFaults& x) {
    return format(" (first: user %lld, pointer %d)", static_cast<long long>(x.first_user), x.first_value);
  };
  for (size_t i = 0; i < s.count(); ++i) {
    int live = s.live[i];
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

}  // namespace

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
  if (!read_lastread_slots(*f, length, b, r, slots)) return;
  int64_t blocks = check_user_blocks(r, length, slots, users);
  PointerFaults faults;
  if (!scan_pointers(*f, slots, users >= 0 ? std::min(blocks, users) : blocks, faults)) {
    error(r, Class::kLastread, "msgread.bbs cannot be read to its end", kByNone);
    return;
  }
  report_pointer_faults(r, slots, faults);
}

}  // namespace kv::check
