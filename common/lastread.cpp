/*
 * Reads the slot table at the head of the lastread file into a LastreadFile, which lastread_slot
 * searches, and counts whole user pointer blocks in a file length.
 */
#include "lastread.h"

#include "bytes.h"

namespace kv {

bool read_lastread_areas(os::File& f, LastreadFile& lr) {
  uint8_t b[2];
  lr.areas.clear();
  if (!os::seek(f, 0) || !os::read_exact(f, b, 2)) return false;
  lr.area_count = get_s16le(b, 0);
  // A zero or negative count succeeds with no slots.
  if (lr.area_count <= 0) return true;
  std::vector<uint8_t> list(static_cast<size_t>(lr.area_count) * 2);
  if (!os::read_exact(f, list.data(), list.size())) return false;
  for (int i = 0; i < lr.area_count; ++i) lr.areas.push_back(get_s16le(list.data(), 2 * i));
  return true;
}

int lastread_slot(const LastreadFile& lr, int16_t area) {
  for (size_t i = 0; i < lr.areas.size(); ++i)
    if (lr.areas[i] == area) return static_cast<int>(i);
  return -1;
}

int64_t lastread_users_in_file(int64_t length, int64_t n) {
  if (n <= 0) return 0;
  // N=3, length 26: body 18, 18/6 = 3 users; a partial block is dropped.
  int64_t body = length - 2 - 2 * n;
  return body <= 0 ? 0 : body / (2 * n);
}

}  // namespace kv
