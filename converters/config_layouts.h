// config.bbs between its four layouts: the field moves of each version step
// and the builders of a newer record from the one before it.
//
// Every field, by its offset in each layout ("-": not in that layout,
// widths in parentheses where the older layouts are narrower):
//   2043  SIZE  TYPE      1723        1567      1565
//      0     2  16-bit       0           0         0
//      2     2  16-bit       2           2         2
//      4    61  string       4           4         4
//     65    21  string      65          65        65
//     86    21  dial_prefix  -           -         -   "ATDT" when created
//    107    21  dial_suffix  -           -         -   "|" when created
//    128    42  string      86 (21)     86 (21)   86 (21)
//    170..338 (42 each)    107..191    107..191  107..191  five more such strings
//    380    42  string     212 (21)      -         -
//    422..485 (21 each)    233..296    212..275  212..275  four strings
//    506     2  system_flags 317       296       296
//    508..512 (2 each)     319..323    306..310  306..310
//    514     2  16-bit       -  (1723: 325, dropped)
//    516..536 (5x16-bit)   327..347    312..332  312..332  three arrays
//    546    10  bytes        -  (1723: 357..366, dropped)
//    556    41  string     367         342       342
//    597    61  bbs_name   408         383       383
//    658    75  string     469 (66)    444 (66)  444 (66)
//    733+61k (k=0..12) 61  535+61k     510+61k   510+61k   menu_path, screen_path, attach_path among them
//   1526    61  string    1328           -         -
//   1587..1770 (61 each)  1389..1572  1303..1486 1303..1486
//   1831    61  string    1633           -         -
//   1892     1            1694        1547      1547
//   1893     2            1695        1548         -
//   1895, 1897 (2 each)   1697, 1699  1550,1552 1548,1550
//   1899     1            1701           -         -
//   1900, 1901 (1 each)   1702, 1703  1554,1555 1552,1553
//   1902, 1904 (2 each)   1704, 1706   298, 300  298, 300
//   1906, 1907, 1908         -           -         -   0, 1, 0 when created
//   (dropped in 2043)     1708        1556      1554
//   (bit 0x10 of flags)   1709        1557      1555
//   (bit 0x20 of flags)   1710        1558      1556
//   1909     1            1711        1559      1557
//   (dropped in 1723)        -        1560      1558
//   1910     1            1712           -         -
//   1911, 1912 (1 each)   1713, 1714  1561,1562 1559,1560
//   1913, 1915 (2 each)   1715, 1717  1563,1565 1561,1563
//   1917, 1919 (2 each)   1719, 1721   302, 304  302, 304
//   1921   122  bytes        -           -         -
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "config.h"
#include "field_moves.h"

namespace kv {

constexpr size_t kC10502SystemFlags = 317;
constexpr size_t kC10502BbsName = 408;
constexpr size_t kC10502MenuPath = 535;
constexpr size_t kC10502ScreenPath = 596;
constexpr size_t kC10502AttachPath = 718;

constexpr size_t kC105SystemFlags = 296;
constexpr size_t kC105BbsName = 383;
constexpr size_t kC105MenuPath = 510;
constexpr size_t kC105ScreenPath = 571;
constexpr size_t kC105AttachPath = 693;

// The 1565-byte layout has the same offsets as the 1567-byte one up to 1547.
constexpr size_t kC102MenuPath = 510;

using ConfigRecordPre102 = std::array<uint8_t, kConfigSizePre102>;
using ConfigRecordPre105 = std::array<uint8_t, kConfigSizePre105>;
using ConfigRecordPre10502 = std::array<uint8_t, kConfigSizePre10502>;

// Bytes of the 1723-byte layout that become bits of system_flags.
constexpr size_t kC10502FlagByte10 = 1709;  // not 0: bit 0x10
constexpr size_t kC10502FlagByte20 = 1710;  // not 0: bit 0x20
constexpr uint16_t kSystemFlag10 = 0x10;
constexpr uint16_t kSystemFlag20 = 0x20;
// The three bytes new in 1.05.02 and their first values.
constexpr size_t kCfgNew1906 = 1906, kCfgNew1907 = 1907, kCfgNew1908 = 1908;

// The moves of each version step.
std::span<const FieldMove> config_moves_pre102_to_pre105();     // 1565 -> 1567
std::span<const FieldMove> config_moves_pre105_to_pre10502();   // 1567 -> 1723
std::span<const FieldMove> config_moves_pre10502_to_current();  // 1723 -> 2043

// Builders: `new_rec` is written whole (zero-filled, then the moves, then
// the values the step gives to the fields it creates).
void build_config_pre105(const uint8_t* old_rec, uint8_t* new_rec);    // from 1565 bytes to 1567
void build_config_pre10502(const uint8_t* old_rec, uint8_t* new_rec);  // from 1567 bytes to 1723
void build_config_current(const uint8_t* old_rec, uint8_t* new_rec);   // from 1723 bytes to 2043

}  // namespace kv
