// msgarea.bbs: one record per message area, in definition order.
//
// AreaRecord, 119 bytes (1.05.02 and later):
//   OFFSET  SIZE  FIELD
//        0     2  area_number   signed
//        2    41  area_name     NUL-terminated, at most 40 characters
//       43     1  (carried)
//       44     1  (carried)
//       45     2  (new in 1.05.02)
//       47     1  (carried)
//       48     2  (new in 1.05.02)
//       50     1  (carried)
//       51    66  (NUL-terminated string, carried)
//      117     1  (carried; new in 1.05)
//      118     1  skip_flag     not 0: kvrepair leaves the area out
//
// AreaRecordPre10502, 115 bytes (1.05 up to 1.05.02): area_number 0,
// area_name 2, single bytes 43 44 45 46, string 47 (66 bytes), byte 113
// (new in 1.05), byte 114 (the old byte 113 of the 114-byte layout).
// AreaRecordPre105, 114 bytes: the same up to byte 113.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"

namespace kv {

constexpr size_t kAreaSize = 119;
constexpr size_t kAreaSizePre10502 = 115;
constexpr size_t kAreaSizePre105 = 114;

constexpr size_t kAreAreaNumber = 0;
constexpr size_t kAreAreaName = 2;
constexpr size_t kAreAreaNameWidth = 41;
constexpr size_t kAreByte43 = 43;
constexpr size_t kAreByte44 = 44;
constexpr size_t kAreNew45 = 45;  // 2 bytes
constexpr size_t kAreByte47 = 47;
constexpr size_t kAreNew48 = 48;  // 2 bytes
constexpr size_t kAreByte50 = 50;
constexpr size_t kAreString51 = 51;
constexpr size_t kAreStringWidth = 66;
constexpr size_t kAreByte117 = 117;
constexpr size_t kAreSkipFlag = 118;

// Offsets in the two older layouts (the same in both up to byte 113).
constexpr size_t kAreOldAreaNumber = 0;
constexpr size_t kAreOldAreaName = 2;
constexpr size_t kAreOldByte43 = 43;
constexpr size_t kAreOldByte44 = 44;
constexpr size_t kAreOldByte45 = 45;
constexpr size_t kAreOldByte46 = 46;
constexpr size_t kAreOldString47 = 47;
constexpr size_t kAreOldByte113 = 113;
constexpr size_t kAre10502Byte114 = 114;  // 115-byte layout only

using AreaRecord = std::array<uint8_t, kAreaSize>;

// Fields of the area record whose bytes start at `a`.
inline int16_t area_number(const uint8_t* a) { return get_s16le(a, kAreAreaNumber); }
inline std::string area_name(const uint8_t* a) { return get_string(a, kAreAreaName, kAreAreaNameWidth); }
inline uint8_t area_skip_flag(const uint8_t* a) { return a[kAreSkipFlag]; }

// The same on a whole record.
inline int16_t area_number(const AreaRecord& a) { return area_number(a.data()); }
inline std::string area_name(const AreaRecord& a) { return area_name(a.data()); }
inline uint8_t area_skip_flag(const AreaRecord& a) { return area_skip_flag(a.data()); }

// Tables kept for every area number have one slot per 16-bit value, area
// -32768 in slot 0.
constexpr size_t kAreaSlots = 65536;
inline size_t area_index(int16_t area) { return static_cast<size_t>(static_cast<int32_t>(area) + 32768); }
inline int16_t area_of_index(size_t i) { return static_cast<int16_t>(static_cast<int32_t>(i) - 32768); }

}  // namespace kv
