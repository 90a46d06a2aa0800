// msgread.bbs, the lastread file: every user's last read local number for
// every area with lastread tracking. Little-endian 16-bit words:
//
//   OFFSET                 SIZE  CONTENT
//   0                         2  area_count N (signed)
//   2 + 2i                    2  area_number of slot i, i = 0 .. N-1
//   2 + 2N + 2(N*u + i)       2  pointer of user u for slot i (signed)
//
// User u is record u of userlist.bbs; a pointer of 0 means nothing read.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bytes.h"
#include "os.h"

namespace kv {

constexpr size_t kLrdAreaCount = 0;
constexpr size_t kLrdAreas = 2;

struct LastreadFile {
  int16_t area_count = 0;         // N as stored
  std::vector<int16_t> areas;     // the slots' area numbers
};

// Reads N and the slot list; false when the file is too short for them.
bool read_lastread_areas(os::File& f, LastreadFile& lr);
// The same from msgread.bbs held whole in memory.
bool read_lastread_areas(const Bytes& file, LastreadFile& lr);
// The first slot of `area`, or -1.
int lastread_slot(const LastreadFile& lr, int16_t area);
// Byte offset of the pointer of user u for slot i.
inline int64_t lastread_pointer_offset(int64_t n, int64_t u, int64_t i) {
  return 2 + 2 * n + 2 * (n * u + i);
}
// The pointer at byte offset `offset` of msgread.bbs held whole in memory;
// false when the file ends before it.
inline bool get_lastread_pointer(const Bytes& file, int64_t offset, int16_t& p) {
  if (offset < 0 || static_cast<uint64_t>(offset) + 2 > file.size()) return false;
  p = get_s16le(file.data(), static_cast<size_t>(offset));
  return true;
}
inline bool put_lastread_pointer(Bytes& file, int64_t offset, int16_t p) {
  if (offset < 0 || static_cast<uint64_t>(offset) + 2 > file.size()) return false;
  put_s16le(file.data(), static_cast<size_t>(offset), p);
  return true;
}
// Users with a whole pointer block in a file of `length` bytes.
int64_t lastread_users_in_file(int64_t length, int64_t n);

// How one area's local numbers move when it is renumbered, for its users'
// pointers. A user whose pointer is p has read every message numbered up to
// p, so p moves to the new number of the newest survivor whose old number is
// not above p (0 when there is none). The BBS deletes by flag and leaves
// gaps, and a damaged base may repeat or shuffle numbers, so the map is kept
// by old number, never by position. A pointer above both the header count
// and every old number of the area names no message at all and becomes 0,
// as does a pointer of 0 or below.
struct NumberMap {
  std::vector<std::pair<int16_t, int16_t>> survivors;  // (old, new) as noted; by old number once finished
  int64_t limit = 0;                                   // pointers above it name no message
};
// Empties the map; `headers` is the number of headers of the base.
void start_number_map(NumberMap& map, int64_t headers);
// A message of the area had old number `old_local`; raises the limit.
void note_old_number(NumberMap& map, int16_t old_local);
// A survivor: its old and its new number (note_old_number included).
void note_survivor(NumberMap& map, int16_t old_local, int16_t new_local);
// Sorts the survivors by old number and turns their new numbers into a
// running maximum, so that a look-up finds the newest survivor at or below.
void finish_number_map(NumberMap& map);
// The new pointer for old pointer p (after finish_number_map).
int16_t map_pointer(const NumberMap& map, int16_t p);

}  // namespace kv
