// kvmsg lastread: the users' lastread pointers shown and changed.

#include "kvmsg.h"

namespace kvmsg {

// -------------------------------------------------------------------------
// lastread

// Reads msgread.bbs and the names of userlist.bbs. Without a usable
// msgread.bbs a change is refused (status 1); the showing says so and
// returns false (a damaged file: status 3).
bool load_readers(Base& b, Readers& r, bool to_change) {
  // The name as found is kept in `r.entry` so that a later write goes back to that same file.
  r.entry = b.files.find("msgread.bbs");
  os::FileHandle f = b.files.open_file(r.entry, "rb");
  // A length of -1 stands for a file that could not be opened, so the read check below fails for
  // it.
  int64_t length = f ? os::length(*f) : -1;
  // Only the showing accepts a missing file; a missing or unopenable file while changing, or an
  // existing one that cannot be opened, reaches the fatal error below.
  if (!f && !b.files.exists(r.entry) && !to_change) {
    say("Note: msgread.bbs not found; the base keeps no lastread pointers\n");
    return false;
  }
  r.bytes.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!f || length < 0 || !os::read_exact(*f, r.bytes.data(), r.bytes.size())) {
    // errno is saved before building the message, which could otherwise overwrite it.
    int error = errno;
    die(stderr, "Error: Unable to read msgread.bbs\n" + file_error_detail(b.files.label(r.entry), error), kExitFatal);
  }
  f.reset();
  // The file must hold the 2-byte area count, a count of 0 or more, and 2 bytes for each listed
  // area; a count of 3 needs at least 8 bytes.
  bool listed = r.bytes.size() >= 2 && get_s16le(r.bytes.data(), kLrdAreaCount) >= 0 &&
                r.bytes.size() >= 2 + 2 * static_cast<size_t>(get_s16le(r.bytes.data(), kLrdAreaCount));
  if (!listed) {
    std::string text =
        format("msgread.bbs: %zu bytes, too short for its area list or with an area count below 0", r.bytes.size());
    if (to_change) die(stderr, "Error: " + text + "; nothing was changed.\n", kExitFatal);
    warn(b, text);
    return false;
  }
  r.lr.area_count = get_s16le(r.bytes.data(), kLrdAreaCount);
  for (int i = 0; i < r.lr.area_count; ++i)
    r.lr.areas.push_back(get_s16le(r.bytes.data(), kLrdAreas + 2 * static_cast<size_t>(i)));
  // Only the slot that lastread_slot gives back for its own area is kept, so an area listed twice
  // yields one slot and its pointers are read once.
  for (int i = 0; i < r.lr.area_count; ++i)
    if (lastread_slot(r.lr, r.lr.areas[static_cast<size_t>(i)]) == i) r.slots.push_back(i);
  // With no areas there are no pointer blocks, so the user count is 0 and no helper is asked to
  // divide the file by an empty block.
  r.users = r.lr.area_count > 0 ? lastread_users_in_file(static_cast<int64_t>(r.bytes.size()), r.lr.area_count) : 0;
  // Without userlist.bbs the user count is not capped and `names` stays empty, so names show as
  // "?" and a name cannot be matched.
  os::FileHandle u = b.files.open_file(b.files.find("userlist.bbs"), "rb");
  if (u) {
    int64_t ulength = os::length(*u);
    int64_t count = record_count(ulength, kUserSize);
    r.users = std::min(r.users, count);
    read_records(*u, 0, kUserSize, count,
                 [&](int64_t, const uint8_t* p) { r.names.push_back(get_string(p, kUsrString0, kUsrString0Width)); });
  }
  return true;
}

// The users that USER names: every user, one by record number, or those
// of a name (without regard to case). Status 2 when none is found.
std::vector<int64_t> users_named(const Readers& r, const std::string& user) {
  std::vector<int64_t> out;
  if (user.empty() || user == "all") {
    for (int64_t u = 0; u < r.users; ++u) out.push_back(u);
    return out;
  }
  long v;
  // A word of digits is always taken as a record number, never as a name.
  if (parse_number(user, 0, 99999999, v)) {
    if (v < r.users) return {v};
    if (r.users == 0) die(stderr, "Error: msgread.bbs keeps lastread pointers for no user\n", kExitUsage);
    die(stderr,
        format("Error: There is no user %ld; the lastread pointers are kept for users 0 to %lld\n", v,
               static_cast<long long>(r.users - 1)),
        kExitUsage);
  }
  // Several users may share a name, and every one of them is returned; names beyond the pointer
  // blocks in use are not searched.
  for (int64_t u = 0; u < r.users && u < static_cast<int64_t>(r.names.size()); ++u)
    if (equal_ignore_case(r.names[static_cast<size_t>(u)], user)) out.push_back(u);
  if (out.empty())
    die(stderr, format("Error: No user with lastread pointers is named \"%s\" in userlist.bbs\n", user.c_str()),
        kExitUsage);
  return out;
}

// The slot in use of `area`; status 2 when the area has none.
int slot_of(const Readers& r, int16_t area) {
  int slot = lastread_slot(r.lr, area);
  if (slot < 0) die(stderr, format("Error: Area %d keeps no lastread pointers in msgread.bbs\n", area), kExitUsage);
  return slot;
}

// What the pointers are measured against: the live messages of an area, by
// local number.
struct LiveArea {
  // Pairs sort by local number first, so `back()` is the highest local number.
  std::vector<std::pair<int16_t, uint16_t>> messages;  // (local number, date), sorted
  long count() const { return static_cast<long>(messages.size()); }
  // Live messages numbered above pointer p: those still unread.
  long unread(int16_t p) const {
    long n = 0;
    // A pointer below 0 counts every message unread; with locals 1, 2 and 5 and pointer 2, one is
    // unread.
    for (const auto& m : messages) n += m.first > p;
    return n;
  }
};

std::map<int16_t, LiveArea> live_areas(const Base& b) {
  std::map<int16_t, LiveArea> out;
  for (const Message& m : b.messages)
    if (!(m.flags & kFlagDeleted)) out[m.area].messages.emplace_back(m.local, m.date);
  for (auto& [area, a] : out) std::sort(a.messages.begin(), a.messages.end());
  return out;
}

void print_lastread(Base& b, const Options& o) {
  Readers r;
  // A missing or damaged msgread.bbs has already been reported, so nothing more is printed.
  if (!load_readers(b, r, false)) return;
  std::vector<int64_t> users = users_named(r, o.user);
  std::vector<int> slots = r.slots;
  // With an area given, only its slot is shown; an area without a slot ends the run with status 2.
  if (o.area_given) slots = {slot_of(r, o.area)};
  std::map<int16_t, LiveArea> live = live_areas(b);
  Cp437 to;
  to.convert_for_terminal();
  std::string out = "  User  Name                    Area  Pointer    Live  Unread\n";
  long rows = 0;
  for (int64_t u : users) {
    std::string name = u < static_cast<int64_t>(r.names.size()) ? display_field(to, r.names[static_cast<size_t>(u)])
                                                                : std::string("?");
    for (int slot : slots) {
      int16_t area = r.lr.areas[static_cast<size_t>(slot)];
      // `live[area]` adds an empty entry for an area with no live messages, which then counts 0.
      const LiveArea& a = live[area];
      int16_t p = r.pointer(u, slot);
      out += format("%6lld  ", static_cast<long long>(u)) + padded(name, 20) +
             format("  %6d  %7d  %6ld  %6ld", area, p, a.count(), a.unread(p));
      if (p < 0) out += "  (below 0)";
      if (p > a.count()) out += "  (above the live count)";
      out += "\n";
      ++rows;
    }
  }
  if (rows == 0) out += "(no pointers)\n";
  tell(out);
}

// msgread.bbs written whole beside itself and renamed into place.
void write_readers(Base& b, const Readers& r) {
  if (!write_whole_file(b.files, r.entry, r.bytes.data(), r.bytes.size())) {
    int error = errno;
    die(stderr, "Error: Unable to write msgread.bbs\n" + file_error_detail(b.files.label(r.entry), error), kExitFatal);
  }
}

void change_lastread(Base& b, const Options& o) {
  Readers r;
  // Its result is not checked because, when changing, every failure ends the run inside
  // load_readers.
  load_readers(b, r, true);
  std::map<int16_t, LiveArea> live = live_areas(b);
  long changed = 0;
  std::string out;
  switch (o.lastread) {
    case LastreadAction::kShow:
      return;
    case LastreadAction::kSet: {
      int slot = slot_of(r, o.area);
      long count = live[o.area].count();
      std::vector<int64_t> users = users_named(r, o.user);
      // Users are resolved before this check, so an unknown user is reported ahead of a pointer
      // that is out of range.
      if (o.pointer > count)
        die(stderr,
            format("Error: Area %d holds %ld live message%s; a pointer of %ld is past them\n", o.area, count,
                   plural(count), o.pointer),
            kExitUsage);
      for (int64_t u : users) {
        // Pointers already at N are not counted, so setting every pointer to its present value
        // writes nothing.
        if (r.pointer(u, slot) == o.pointer) continue;
        r.set_pointer(u, slot, static_cast<int16_t>(o.pointer));
        ++changed;
      }
      out = format("Area %d: pointer set to %ld for %zu user%s, %ld changed\n", o.area, o.pointer, users.size(),
                   plural(static_cast<long long>(users.size())), changed);
      break;
    }
    case LastreadAction::kClamp:
      for (int slot : r.slots) {
        int16_t area = r.lr.areas[static_cast<size_t>(slot)];
        long count = live[area].count(), above = 0, below = 0;
        for (int64_t u = 0; u < r.users; ++u) {
          int16_t p = r.pointer(u, slot);
          // With 4 live messages, a pointer of 7 becomes 4 and a pointer of -2 becomes 0; pointers
          // from 0 to 4 are left alone.
          if (p > count) {
            r.set_pointer(u, slot, static_cast<int16_t>(count));
            ++above;
          } else if (p < 0) {
            r.set_pointer(u, slot, 0);
            ++below;
          }
        }
        if (above + below == 0) continue;
        out += format("Area %d: %ld pointer%s above its %ld live message%s set to %ld, %ld below 0 set to 0\n", area,
                      above, plural(above), count, plural(count), count, below);
        changed += above + below;
      }
      break;
    case LastreadAction::kSeed:
      for (int slot : r.slots) {
        int16_t area = r.lr.areas[static_cast<size_t>(slot)];
        const LiveArea& a = live[area];
        // Just before the first message newer than the days given; after
        // the last when none is newer.
        long seed = a.messages.empty() ? 0 : a.messages.back().first;
        for (const auto& [local, date] : a.messages)
          if (real_date(date) && days_since(date) < o.seed_days) {
            seed = local - 1;
            break;
          }
        // A seed of 0, from an empty area or a first local of 1 that is already new, would change
        // nothing.
        if (seed <= 0) continue;
        long seeded = 0;
        for (int64_t u = 0; u < r.users; ++u)
          if (r.pointer(u, slot) == 0) {
            r.set_pointer(u, slot, static_cast<int16_t>(seed));
            ++seeded;
          }
        if (seeded == 0) continue;
        out += format("Area %d: %ld pointer%s of 0 set to %ld (%ld of %ld message%s unread)\n", area, seeded,
                      plural(seeded), seed, a.unread(static_cast<int16_t>(seed)), a.count(), plural(a.count()));
        changed += seeded;
      }
      break;
  }
  // msgread.bbs is rewritten only when at least one pointer differs from before.
  if (changed > 0) write_readers(b, r);
  tell(out);
  say(changed > 0 ? format("%ld pointer%s changed in msgread.bbs\n", changed, plural(changed))
                  : std::string("No pointer changed; msgread.bbs is left as it was\n"));
}

}  // namespace kvmsg
