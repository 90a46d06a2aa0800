// userinfo.bbs: the BBS's record of the most recent call; its first 65
// bytes are one CallerRecord.
//
//   OFFSET  SIZE  FIELD
//        0    41  caller_name   NUL-terminated when shorter than 41 characters
//       41     2  call_date     PackedDate
//       43     2  call_time     PackedTime
//       45     2  (not read)
//       47     2  minutes_used  signed
//       49    16  (not read)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"

namespace kv {

namespace os {
struct File;
}

constexpr size_t kCallerSize = 65;
constexpr size_t kCalCallerName = 0, kCalCallerNameWidth = 41;
constexpr size_t kCalCallDate = 41;
constexpr size_t kCalCallTime = 43;
constexpr size_t kCalMinutesUsed = 47;
// The leading fields that the tools' own files copy unchanged.
constexpr size_t kCallerKeptBytes = 45;

using CallerRecord = std::array<uint8_t, kCallerSize>;

inline std::string caller_name(const uint8_t* r) { return get_string(r, kCalCallerName, kCalCallerNameWidth); }
inline uint16_t caller_date(const uint8_t* r) { return get_u16le(r, kCalCallDate); }
inline uint16_t caller_time(const uint8_t* r) { return get_u16le(r, kCalCallTime); }
inline int16_t caller_minutes(const CallerRecord& r) { return get_s16le(r, kCalMinutesUsed); }
// Copies the name field as read: up to and including its NUL, all 41 bytes
// when the name fills them (cut to 40, such a name would never match the
// same caller again). The bytes after the NUL are left as they were.
inline void copy_caller_name(uint8_t* to, const uint8_t* from) {
  for (size_t i = 0; i < kCalCallerNameWidth; ++i) {
    to[kCalCallerName + i] = from[kCalCallerName + i];
    if (from[kCalCallerName + i] == 0) break;
  }
}

// Reads the record from the start of an open userinfo.bbs. False (errno
// set, or 0 when the file ends early) when it cannot be read.
bool read_caller_record(os::File& f, CallerRecord& r);

// Same call: names equal ignoring ASCII case, equal date and time words.
// Works on any record that starts with the three caller fields.
bool same_login(const uint8_t* a, const uint8_t* b);

extern const char* const month_names[12];
extern const char* const day_names[7];

}  // namespace kv
