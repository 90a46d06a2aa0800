#include "config_layouts.h"

#include <cstring>

#include "bytes.h"

namespace kv {

namespace {

// clang-format off
// 1565 -> 1567: the first 1548 bytes as one block (bytes after a string's
// NUL included), then every later field 2 bytes higher; 1548 is new.
constexpr FieldMove kPre102ToPre105[] = {
    move_bytes(0, 0, 1548),
    move_bytes(1548, 1550, 2, 2),  // two 16-bit fields
    move_bytes(1552, 1554, 1, 9),  // nine 8-bit fields
    move_bytes(1561, 1563, 2, 2),  // two 16-bit fields
};

// 1567 -> 1723. New: string at 212, word at 325, bytes 357..366, strings at
// 1328 and 1633, bytes at 1701 and 1712. Dropped: the byte at 1560.
constexpr FieldMove kPre105ToPre10502[] = {
    move_bytes(0, 0, 2, 2),
    move_string(4, 4, 61),
    move_string(65, 65, 21, 21, 7),
    move_string(212, 233, 21, 21, 4),
    move_bytes(296, 317, 2),      // system_flags
    move_bytes(298, 1704, 2, 2),  // towards the end
    move_bytes(302, 1719, 2, 2),  // to the end
    move_bytes(306, 319, 2, 3),
    move_bytes(312, 327, 10, 3),  // three arrays of five 16-bit values
    move_string(342, 367, 41),
    move_string(383, 408, 61),  // bbs_name
    move_string(444, 469, 66),
    move_string(510, 535, 61, 61, 13),  // menu_path, screen_path, attach_path among them
    move_string(1303, 1389, 61, 61, 4),
    move_bytes(1547, 1694, 1),
    move_bytes(1548, 1695, 2, 3),
    move_bytes(1554, 1702, 1, 2),
    move_bytes(1556, 1708, 1, 4),
    move_bytes(1561, 1713, 1, 2),
    move_bytes(1563, 1715, 2, 2),
};

// 1723 -> 2043. Dropped: the word at 325, bytes 357..366, the byte at 1708;
// the bytes at 1709 and 1710 become flag bits (see build_config_current).
constexpr FieldMove kPre10502ToCurrent[] = {
    move_bytes(0, 0, 2, 2),
    move_string(4, 4, 61),
    move_string(65, 65, 21),
    move_string(86, 128, 21, 42, 7),  // seven strings widened to 42 bytes
    move_string(233, 422, 21, 21, 4),
    move_bytes(317, 506, 2),  // system_flags
    move_bytes(319, 508, 2, 3),
    move_bytes(327, 516, 10, 3),  // three arrays of five 16-bit values
    move_string(367, 556, 41),
    move_string(408, 597, 61),      // bbs_name
    move_string(469, 658, 66, 75),  // widened to 75 bytes
    move_string(535, 733, 61, 61, 19),
    move_bytes(1694, 1892, 1),
    move_bytes(1695, 1893, 2, 3),
    move_bytes(1701, 1899, 1),
    move_bytes(1702, 1900, 1, 2),
    move_bytes(1704, 1902, 2, 2),
    move_bytes(1711, 1909, 1, 4),
    move_bytes(1715, 1913, 2, 4),
};

// clang-format on

}  // namespace

std::span<const FieldMove> config_moves_pre102_to_pre105() { return kPre102ToPre105; }
std::span<const FieldMove> config_moves_pre105_to_pre10502() { return kPre105ToPre10502; }
std::span<const FieldMove> config_moves_pre10502_to_current() { return kPre10502ToCurrent; }

void build_config_pre105(const uint8_t* old_rec, uint8_t* new_rec) {
  std::memset(new_rec, 0, kConfigSizePre105);
  apply_moves(old_rec, new_rec, kPre102ToPre105);
}

void build_config_pre10502(const uint8_t* old_rec, uint8_t* new_rec) {
  std::memset(new_rec, 0, kConfigSizePre10502);
  apply_moves(old_rec, new_rec, kPre105ToPre10502);
}

void build_config_current(const uint8_t* old_rec, uint8_t* new_rec) {
  std::memset(new_rec, 0, kConfigSize);
  apply_moves(old_rec, new_rec, kPre10502ToCurrent);
  put_string(new_rec, kCfgDialPrefix, kCfgDialPrefixWidth, "ATDT");
  put_string(new_rec, kCfgDialSuffix, kCfgDialSuffixWidth, "|");
  uint16_t flags = get_u16le(new_rec, kCfgSystemFlags);
  if (old_rec[kC10502FlagByte10] != 0) flags |= kSystemFlag10;
  if (old_rec[kC10502FlagByte20] != 0) flags |= kSystemFlag20;
  put_u16le(new_rec, kCfgSystemFlags, flags);
  new_rec[kCfgNew1906] = 0;
  new_rec[kCfgNew1907] = 1;
  new_rec[kCfgNew1908] = 0;
}

}  // namespace kv
