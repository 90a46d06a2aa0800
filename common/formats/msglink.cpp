#include "msglink.h"

namespace kv {

uint16_t name_checksum(std::string_view name) {
  uint16_t sum = 0;
  for (char ch : name) {
    if (ch == 0) break;
    int v = static_cast<int8_t>(static_cast<uint8_t>(ch));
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
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kLinkSize)) return false;
  return os::read_exact(f, l.data(), kLinkSize);
}

bool write_link(os::File& f, long n, const LinkRecord& l) {
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kLinkSize)) return false;
  return os::write(f, l.data(), kLinkSize);
}

bool read_data_header(os::File& f, DataHeader& d) {
  uint8_t b[kDataHeaderSize];
  if (!os::seek(f, 0) || !os::read_exact(f, b, sizeof b)) return false;
  d.total_messages = data_total_messages(b);
  d.deleted_messages = data_deleted_messages(b);
  return true;
}

bool write_data_header(os::File& f, const DataHeader& d) {
  uint8_t b[kDataHeaderSize];
  put_s16le(b, kDatTotalMessages, d.total_messages);
  put_s16le(b, kDatDeletedMessages, d.deleted_messages);
  return os::seek(f, 0) && os::write(f, b, sizeof b);
}

bool find_area_count(os::File& f, int16_t area, int64_t& pos, AreaCount& entry) {
  if (!os::seek(f, kDataHeaderSize)) return false;
  uint8_t b[kAreaCountSize];
  int64_t at = kDataHeaderSize;
  while (os::read_exact(f, b, sizeof b)) {
    if (count_area(b) == area) {
      pos = at;
      entry.area_number = area;
      entry.message_count = count_messages(b);
      return true;
    }
    at += kAreaCountSize;
  }
  return false;
}

bool write_area_count(os::File& f, int64_t pos, const AreaCount& entry) {
  return os::seek(f, pos) && append_area_count(f, entry);
}

bool append_area_count(os::File& f, const AreaCount& entry) {
  uint8_t b[kAreaCountSize];
  put_s16le(b, kCntAreaNumber, entry.area_number);
  put_s16le(b, kCntMessageCount, entry.message_count);
  return os::write(f, b, sizeof b);
}

}  // namespace kv
