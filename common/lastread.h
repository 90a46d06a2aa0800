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
#include <vector>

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
// The first slot of `area`, or -1.
int lastread_slot(const LastreadFile& lr, int16_t area);
// Byte offset of the pointer of user u for slot i.
inline int64_t lastread_pointer_offset(int64_t n, int64_t u, int64_t i) {
  return 2 + 2 * n + 2 * (n * u + i);
}
// Users with a whole pointer block in a file of `length` bytes.
int64_t lastread_users_in_file(int64_t length, int64_t n);

}  // namespace kv
