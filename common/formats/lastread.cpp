/*
 * Reads the slot list at the head of msgread.bbs, from an open file or from a whole copy in
 * memory, finds an area's slot and counts the user blocks that a file length holds. It also builds
 * the map that moves lastread pointers when an area is renumbered. start_number_map empties the
 * map and sets its limit, and note_old_number and note_survivor then record the area's old
 * numbers. finish_number_map must run before map_pointer, which looks a pointer up by binary
 * search over old numbers.
 */
#include "lastread.h"

#include <algorithm>
#include <iterator>

#include "bytes.h"

namespace kv {

bool read_lastread_areas(os::File& f, LastreadFile& lr) {
  uint8_t b[2];
  lr.areas.clear();
  if (!os::seek(f, 0) || !os::read_exact(f, b, 2)) return false;
  lr.area_count = get_s16le(b, 0);
  // A count of zero or below is not a failure: `areas` stays empty while `area_count` keeps the
  // stored value.
  if (lr.area_count <= 0) return true;
  std::vector<uint8_t> list(static_cast<size_t>(lr.area_count) * 2);
  if (!os::read_exact(f, list.data(), list.size())) return false;
  for (int i = 0; i < lr.area_count; ++i) lr.areas.push_back(get_s16le(list.data(), 2 * i));
  return true;
}

bool read_lastread_areas(const Bytes& file, LastreadFile& lr) {
  lr.areas.clear();
  if (file.size() < 2) return false;
  lr.area_count = get_s16le(file.data(), 0);
  if (lr.area_count <= 0) return true;
  if (file.size() < 2 + 2 * static_cast<size_t>(lr.area_count)) return false;
  for (int i = 0; i < lr.area_count; ++i) lr.areas.push_back(get_s16le(file.data(), 2 + 2 * static_cast<size_t>(i)));
  return true;
}

int lastread_slot(const LastreadFile& lr, int16_t area) {
  for (size_t i = 0; i < lr.areas.size(); ++i)
    if (lr.areas[i] == area) return static_cast<int>(i);
  return -1;
}

int64_t lastread_users_in_file(int64_t length, int64_t n) {
  if (n <= 0) return 0;
  // The header takes 2 + 2N bytes and each user block 2N, so with N = 3 and length 44 the body is
  // 36 bytes, giving 6 users; a part block at the end is dropped by the division.
  int64_t body = length - 2 - 2 * n;
  return body <= 0 ? 0 : body / (2 * n);
}

void start_number_map(NumberMap& map, int64_t headers) {
  map.survivors.clear();
  map.limit = headers;
}

void note_old_number(NumberMap& map, int16_t old_local) { map.limit = std::max<int64_t>(map.limit, old_local); }

void note_survivor(NumberMap& map, int16_t old_local, int16_t new_local) {
  note_old_number(map, old_local);
  map.survivors.emplace_back(old_local, new_local);
}

void finish_number_map(NumberMap& map) {
  std::stable_sort(map.survivors.begin(), map.survivors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Worked example: survivors (2,1),(5,3),(7,2) become (2,1),(5,3),(7,3). stable_sort keeps
  // repeated old numbers in the order they were noted.
  int16_t newest = 0;
  for (auto& s : map.survivors) {
    newest = std::max(newest, s.second);
    s.second = newest;
  }
}

int16_t map_pointer(const NumberMap& map, int16_t p) {
  if (p <= 0 || p > map.limit) return 0;
  // The last survivor whose old number is not above p.
  auto after = std::upper_bound(map.survivors.begin(), map.survivors.end(), p,
                                [](int16_t value, const auto& s) { return value < s.first; });
  // With that map, p = 6 finds (7,…) as `after` and returns 3 from (5,3); p = 1 finds nothing at
  // or below it and returns 0.
  return after == map.survivors.begin() ? 0 : std::prev(after)->second;
}

}  // namespace kv
