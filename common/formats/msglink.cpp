/*
 * Builds msglink.bbs records and msgdata.bbs counts and moves them through an open file or within
 * a whole copy in memory. link_from_header copies a header's area, local number and flags into a
 * record and adds the checksum of its name. Records are numbered from 1, so record n starts at
 * byte (n-1)*8. When writing msgdata.bbs to a file, the order of calls matters: write_data_header
 * leaves the position just after its four bytes, where successive append_area_count calls place
 * entries one after another.
 */
#include "msglink.h"

#include <algorithm>

namespace kv {

uint16_t name_checksum(std::string_view name) {
  uint16_t sum = 0;
  for (char ch : name) {
    // Stops at the first NUL, so a name padded with zeros counts only its text.
    if (ch == 0) break;
    // Bytes above 127 count as negative, so 0xE9 adds -23.
    int v = static_cast<int8_t>(static_cast<uint8_t>(ch));
    // "ab" sums 65 + 66 = 131, the same as "AB".
    if (ch >= 'a' && ch <= 'z') v -= 32;
    sum = static_cast<uint16_t>(sum + v);
  }
  return sum;
}

LinkRecord link_from_header(const HeaderRecord& h) {
  LinkRecord l{};
  put_s16le(l, kLnkAreaNumber, header_area(h));
  put_s16le(l, kLnkLocalNumber, header_local_number(h));
  put_u16le(l, kLnkFlags, header_flags(h));
  put_u16le(l, kLnkNameChecksum, name_checksum(header_name(h)));
  return l;
}

bool read_link(os::File& f, long n, LinkRecord& l) {
  // A number below 1 or a failed seek gives false before anything is read.
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kLinkSize)) return false;
  return os::read_exact(f, l.data(), kLinkSize);
}

bool write_link(os::File& f, long n, const LinkRecord& l) {
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kLinkSize)) return false;
  return os::write(f, l.data(), kLinkSize);
}

bool write_data_header(os::File& f, const DataHeader& d) {
  uint8_t b[kDataHeaderSize];
  put_s16le(b, kDatTotalMessages, d.total_messages);
  put_s16le(b, kDatDeletedMessages, d.deleted_messages);
  return os::seek(f, 0) && os::write(f, b, sizeof b);
}

bool append_area_count(os::File& f, const AreaCount& entry) {
  uint8_t b[kAreaCountSize];
  put_s16le(b, kCntAreaNumber, entry.area_number);
  put_s16le(b, kCntMessageCount, entry.message_count);
  return os::write(f, b, sizeof b);
}

bool get_link(const Bytes& file, long n, LinkRecord& l) {
  // Only whole records count: a 20-byte file holds records 1 and 2, and asking for 3 gives false.
  if (n < 1 || static_cast<uint64_t>(n) > file.size() / kLinkSize) return false;
  std::copy_n(file.data() + static_cast<size_t>(n - 1) * kLinkSize, kLinkSize, l.data());
  return true;
}

bool put_link(Bytes& file, long n, const LinkRecord& l) {
  if (n < 1 || static_cast<uint64_t>(n) > file.size() / kLinkSize) return false;
  std::copy_n(l.data(), kLinkSize, file.data() + static_cast<size_t>(n - 1) * kLinkSize);
  return true;
}

bool get_data_header(const Bytes& file, DataHeader& d) {
  if (file.size() < kDataHeaderSize) return false;
  d.total_messages = data_total_messages(file.data());
  d.deleted_messages = data_deleted_messages(file.data());
  return true;
}

void put_data_header(Bytes& file, const DataHeader& d) {
  if (file.size() < kDataHeaderSize) file.resize(kDataHeaderSize);
  put_s16le(file.data(), kDatTotalMessages, d.total_messages);
  put_s16le(file.data(), kDatDeletedMessages, d.deleted_messages);
}

bool find_area_count(const Bytes& file, int16_t area, int64_t& pos, AreaCount& entry) {
  // Entries start after the four-byte header and run in steps of four. A trailing part entry is
  // never read, and when an area repeats, the first entry wins.
  for (size_t at = kDataHeaderSize; at + kAreaCountSize <= file.size(); at += kAreaCountSize) {
    if (count_area(file.data() + at) != area) continue;
    pos = static_cast<int64_t>(at);
    entry.area_number = area;
    entry.message_count = count_messages(file.data() + at);
    return true;
  }
  return false;
}

bool put_area_count(Bytes& file, int64_t pos, const AreaCount& entry) {
  if (pos < 0 || static_cast<uint64_t>(pos) + kAreaCountSize > file.size()) return false;
  put_s16le(file.data(), static_cast<size_t>(pos) + kCntAreaNumber, entry.area_number);
  put_s16le(file.data(), static_cast<size_t>(pos) + kCntMessageCount, entry.message_count);
  return true;
}

}  // namespace kv
