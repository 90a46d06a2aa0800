// HeaderRecord: the 189-byte record of msghead.bbs, one per message.
//
//   OFFSET  SIZE  FIELD
//        0     2  area_number    signed; the message's area
//        2     2  local_number   signed; number within the area, 0 when deleted
//        4    82  header_name    NUL-terminated name at byte 4, then text of the BBS
//       86    71  subject        NUL-terminated, at most 70 characters; the file
//                                name when the file-attach flag is set
//      157     2  msg_date       PackedDate
//      159     2  (BBS's own)
//      161     2  flags          0x0001 deleted, 0x0004 received, 0x0080 file attached
//      163    14  (BBS's own)
//      177     2  prev_reply     signed message number, 0 = none
//      179     2  next_reply     signed message number, 0 = none
//      181     4  body_offset    offset of the body in msgbody.bbs
//      185     4  body_length    unsigned length of the body
//
// The message number of record k (from 0) is k + 1.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"
#include "os.h"

namespace kv {

constexpr size_t kHeaderSize = 189;
constexpr size_t kHdrAreaNumber = 0;
constexpr size_t kHdrLocalNumber = 2;
constexpr size_t kHdrName = 4;
constexpr size_t kHdrNameWidth = 82;
constexpr size_t kHdrSubject = 86;
constexpr size_t kHdrSubjectWidth = 71;
constexpr size_t kHdrMsgDate = 157;
constexpr size_t kHdrFlags = 161;
constexpr size_t kHdrPrevReply = 177;
constexpr size_t kHdrNextReply = 179;
constexpr size_t kHdrBodyOffset = 181;
constexpr size_t kHdrBodyLength = 185;

constexpr uint16_t kFlagDeleted = 0x0001;
constexpr uint16_t kFlagReceived = 0x0004;
constexpr uint16_t kFlagFileAttach = 0x0080;

// The format's limit: message numbers are 16-bit signed.
constexpr int kMaxHeaders = 32767;

using HeaderRecord = std::array<uint8_t, kHeaderSize>;

// Fields of the header whose bytes start at `h`.
inline int16_t header_area(const uint8_t* h) { return get_s16le(h, kHdrAreaNumber); }
inline int16_t header_local_number(const uint8_t* h) { return get_s16le(h, kHdrLocalNumber); }
inline uint16_t header_msg_date(const uint8_t* h) { return get_u16le(h, kHdrMsgDate); }
inline uint16_t header_flags(const uint8_t* h) { return get_u16le(h, kHdrFlags); }
inline int16_t header_prev_reply(const uint8_t* h) { return get_s16le(h, kHdrPrevReply); }
inline int16_t header_next_reply(const uint8_t* h) { return get_s16le(h, kHdrNextReply); }
inline uint32_t header_body_offset(const uint8_t* h) { return get_u32le(h, kHdrBodyOffset); }
inline uint32_t header_body_length(const uint8_t* h) { return get_u32le(h, kHdrBodyLength); }
inline bool header_deleted(const uint8_t* h) { return (header_flags(h) & kFlagDeleted) != 0; }
inline std::string header_subject(const uint8_t* h) { return get_string(h, kHdrSubject, kHdrSubjectWidth); }
inline std::string header_name(const uint8_t* h) { return get_string(h, kHdrName, kHdrNameWidth); }

inline void set_header_area(uint8_t* h, int16_t v) { put_s16le(h, kHdrAreaNumber, v); }
inline void set_header_local_number(uint8_t* h, int16_t v) { put_s16le(h, kHdrLocalNumber, v); }
inline void set_header_msg_date(uint8_t* h, uint16_t v) { put_u16le(h, kHdrMsgDate, v); }
inline void set_header_flags(uint8_t* h, uint16_t v) { put_u16le(h, kHdrFlags, v); }
inline void set_header_prev_reply(uint8_t* h, int16_t v) { put_s16le(h, kHdrPrevReply, v); }
inline void set_header_next_reply(uint8_t* h, int16_t v) { put_s16le(h, kHdrNextReply, v); }
inline void set_header_body_offset(uint8_t* h, uint32_t v) { put_u32le(h, kHdrBodyOffset, v); }
inline void set_header_body_length(uint8_t* h, uint32_t v) { put_u32le(h, kHdrBodyLength, v); }
inline void set_header_deleted(uint8_t* h) { set_header_flags(h, header_flags(h) | kFlagDeleted); }

// The same on a whole record.
inline int16_t header_area(const HeaderRecord& h) { return header_area(h.data()); }
inline int16_t header_local_number(const HeaderRecord& h) { return header_local_number(h.data()); }
inline uint16_t header_msg_date(const HeaderRecord& h) { return header_msg_date(h.data()); }
inline uint16_t header_flags(const HeaderRecord& h) { return header_flags(h.data()); }
inline int16_t header_prev_reply(const HeaderRecord& h) { return header_prev_reply(h.data()); }
inline int16_t header_next_reply(const HeaderRecord& h) { return header_next_reply(h.data()); }
inline uint32_t header_body_offset(const HeaderRecord& h) { return header_body_offset(h.data()); }
inline uint32_t header_body_length(const HeaderRecord& h) { return header_body_length(h.data()); }
inline bool header_deleted(const HeaderRecord& h) { return header_deleted(h.data()); }
inline std::string header_subject(const HeaderRecord& h) { return header_subject(h.data()); }
inline std::string header_name(const HeaderRecord& h) { return header_name(h.data()); }
inline void set_header_area(HeaderRecord& h, int16_t v) { set_header_area(h.data(), v); }
inline void set_header_local_number(HeaderRecord& h, int16_t v) { set_header_local_number(h.data(), v); }
inline void set_header_msg_date(HeaderRecord& h, uint16_t v) { set_header_msg_date(h.data(), v); }
inline void set_header_flags(HeaderRecord& h, uint16_t v) { set_header_flags(h.data(), v); }
inline void set_header_prev_reply(HeaderRecord& h, int16_t v) { set_header_prev_reply(h.data(), v); }
inline void set_header_next_reply(HeaderRecord& h, int16_t v) { set_header_next_reply(h.data(), v); }
inline void set_header_body_offset(HeaderRecord& h, uint32_t v) { set_header_body_offset(h.data(), v); }
inline void set_header_body_length(HeaderRecord& h, uint32_t v) { set_header_body_length(h.data(), v); }
inline void set_header_deleted(HeaderRecord& h) { set_header_deleted(h.data()); }

// Whole records in a file of `length` bytes (a trailing partial record is not one).
inline int64_t record_count(int64_t length, size_t record_size) {
  return length < 0 ? 0 : length / static_cast<int64_t>(record_size);
}

// Reads header n (1-based); false when no whole record is there.
bool read_header(os::File& f, long n, HeaderRecord& h);
// Writes header n (1-based) whole, at the file's position for it.
bool write_header(os::File& f, long n, const HeaderRecord& h);

// msghead.bbs held whole in memory: header n (1-based) copied out of or
// into `file`; false when no whole record n is there (nothing is copied,
// the file is never extended).
bool get_header(const Bytes& file, long n, HeaderRecord& h);
bool put_header(Bytes& file, long n, const HeaderRecord& h);

}  // namespace kv
