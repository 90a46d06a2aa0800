// msglink.bbs, the link index, and msgdata.bbs, the count file; both are
// derived from msghead.bbs.
//
// LinkRecord, 8 bytes, one per header in header order:
//   OFFSET  SIZE  FIELD
//        0     2  area_number    signed, the header's area_number
//        2     2  local_number   signed, the header's local_number
//        4     2  flags          the header's whole flags word
//        6     2  name_checksum  checksum of the header's header_name
//
// msgdata.bbs: a DataHeader, then AreaCount entries to the end of the file.
//   OFFSET  SIZE  FIELD
//        0     2  total_messages    signed, headers in msghead.bbs
//        2     2  deleted_messages  signed, headers with the deleted flag
//   4 + 4i     2  area_number       signed, area of entry i
//   6 + 4i     2  message_count     signed, live messages of that area
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "bytes.h"
#include "header.h"
#include "os.h"

namespace kv {

constexpr size_t kLinkSize = 8;
constexpr size_t kLnkAreaNumber = 0;
constexpr size_t kLnkLocalNumber = 2;
constexpr size_t kLnkFlags = 4;
constexpr size_t kLnkNameChecksum = 6;

using LinkRecord = std::array<uint8_t, kLinkSize>;

// Fields of the link record whose bytes start at `l`.
inline int16_t link_area(const uint8_t* l) { return get_s16le(l, kLnkAreaNumber); }
inline int16_t link_local_number(const uint8_t* l) { return get_s16le(l, kLnkLocalNumber); }
inline uint16_t link_flags(const uint8_t* l) { return get_u16le(l, kLnkFlags); }
inline uint16_t link_name_checksum(const uint8_t* l) { return get_u16le(l, kLnkNameChecksum); }
inline bool link_deleted(const uint8_t* l) { return (link_flags(l) & kFlagDeleted) != 0; }
inline void set_link_flags(uint8_t* l, uint16_t v) { put_u16le(l, kLnkFlags, v); }

// The same on a whole record.
inline int16_t link_area(const LinkRecord& l) { return link_area(l.data()); }
inline int16_t link_local_number(const LinkRecord& l) { return link_local_number(l.data()); }
inline uint16_t link_flags(const LinkRecord& l) { return link_flags(l.data()); }
inline uint16_t link_name_checksum(const LinkRecord& l) { return link_name_checksum(l.data()); }
inline bool link_deleted(const LinkRecord& l) { return link_deleted(l.data()); }
inline void set_link_flags(LinkRecord& l, uint16_t v) { set_link_flags(l.data(), v); }

// Sum of the name's bytes as signed 8-bit values, ASCII a-z counted as
// upper case, in 16 bits with wrap-around.
uint16_t name_checksum(std::string_view name);

LinkRecord link_from_header(const HeaderRecord& h);

// Reads / writes link record n (1-based, as message numbers).
bool read_link(os::File& f, long n, LinkRecord& l);
bool write_link(os::File& f, long n, const LinkRecord& l);
// msglink.bbs held whole in memory: link record n (1-based) copied out of
// or into `file`; false when no whole record n is there.
bool get_link(const Bytes& file, long n, LinkRecord& l);
bool put_link(Bytes& file, long n, const LinkRecord& l);

constexpr size_t kDataHeaderSize = 4;
constexpr size_t kDatTotalMessages = 0;
constexpr size_t kDatDeletedMessages = 2;
constexpr size_t kAreaCountSize = 4;
constexpr size_t kCntAreaNumber = 0;
constexpr size_t kCntMessageCount = 2;

struct DataHeader {
  int16_t total_messages = 0;
  int16_t deleted_messages = 0;
};

struct AreaCount {
  int16_t area_number = 0;
  int16_t message_count = 0;
};

// Fields of the DataHeader and of an AreaCount entry whose bytes start at `p`.
inline int16_t data_total_messages(const uint8_t* p) { return get_s16le(p, kDatTotalMessages); }
inline int16_t data_deleted_messages(const uint8_t* p) { return get_s16le(p, kDatDeletedMessages); }
inline int16_t count_area(const uint8_t* p) { return get_s16le(p, kCntAreaNumber); }
inline int16_t count_messages(const uint8_t* p) { return get_s16le(p, kCntMessageCount); }

// Writes the DataHeader at offset 0 (no flush).
bool write_data_header(os::File& f, const DataHeader& d);
// Appends an entry at the current position.
bool append_area_count(os::File& f, const AreaCount& entry);

// msgdata.bbs held whole in memory.
// The DataHeader; false when the file is shorter.
bool get_data_header(const Bytes& file, DataHeader& d);
// Writes the DataHeader over the first four bytes, lengthening a shorter
// file to them.
void put_data_header(Bytes& file, const DataHeader& d);
// The first whole entry of `area`; `pos` is its byte offset. False when none.
bool find_area_count(const Bytes& file, int16_t area, int64_t& pos, AreaCount& entry);
// Writes the entry at byte offset `pos`; false when no whole entry is there.
bool put_area_count(Bytes& file, int64_t pos, const AreaCount& entry);

}  // namespace kv
