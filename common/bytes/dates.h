// PackedDate and PackedTime: 16-bit date and time words in the FAT packing.
//
//   PackedDate  bits 15-9 year - 1980, bits 8-5 month (1-12), bits 4-0 day
//   PackedTime  bits 15-11 hour, bits 10-5 minute, bits 4-0 seconds / 2
//
// Compared as unsigned 16-bit numbers the words order chronologically.
#pragma once

#include <cstdint>

namespace kv {

using PackedDate = uint16_t;
using PackedTime = uint16_t;

struct DateParts {
  int year;   // field + 1980
  int month;  // as stored: 1-12 for valid words, 0 or 13-15 passed on
  int day;    // as stored: 0-31
};

struct TimeParts {
  int hour;    // as stored: 0-31
  int minute;  // as stored: 0-63
  int second;  // field * 2
};

DateParts unpack_date(PackedDate d);
TimeParts unpack_time(PackedTime t);
PackedDate pack_date(int year, int month, int day);
PackedTime pack_time(int hour, int minute, int second);

// Today's date from the system clock (local time), packed.
PackedDate today_packed_date();

}  // namespace kv
