/*
 * Packs and unpacks FAT date and time words with masks and shifts, and gives today's local date in
 * that packing.
 */
#include "dates.h"

#include <ctime>

namespace kv {

DateParts unpack_date(PackedDate d) {
  return DateParts{((d >> 9) & 0x7F) + 1980, (d >> 5) & 0x0F, d & 0x1F};
}

TimeParts unpack_time(PackedTime t) {
  return TimeParts{(t >> 11) & 0x1F, (t >> 5) & 0x3F, (t & 0x1F) * 2};
}

PackedDate pack_date(int year, int month, int day) {
  // Each field is masked to its width, so an out-of-range year wraps instead of spilling into the
  // month: 2108 packs as 1980.
  return static_cast<PackedDate>((((year - 1980) & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

PackedTime pack_time(int hour, int minute, int second) {
  // Seconds lose their low bit: 59 packs as 29 and unpacks as 58.
  return static_cast<PackedTime>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) | ((second / 2) & 0x1F));
}

PackedDate today_packed_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return pack_date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace kv
