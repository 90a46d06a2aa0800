// userlist.bbs: one record per user. The suite reads only the number of
// records (the lastread blocks follow user order); the converters move the
// fields between layouts.
//
// UserRecord, 256 bytes (1.05 and later), with the offset of each field in
// UserRecordPre105 (152 bytes, 1.02 up to 1.05) and UserRecordPre102
// (152 bytes, before 1.02):
//   OFFSET  SIZE  PRE105  PRE102
//        0   103   0 (41)  0 (41)   string
//      103    63  57 (31) 57 (31)   string
//      166    16      41      41    string
//      182    15      88      88    string
//      197    15     103     103    string
//      212     1     118     118
//      213     2     119       -    new in 1.02
//      215     5       -       -    new in 1.05
//      220     1     121     119
//      221  8x2  122..136 120..134  eight 16-bit fields
//      237     4     138     136
//      241     2     142     140
//      243     4     144     142
//      247     9       -       -    new in 1.05
#pragma once

#include <cstddef>

namespace kv {

constexpr size_t kUserSize = 256;
constexpr size_t kUserSizePre105 = 152;
constexpr size_t kUserSizePre102 = 152;

// Current layout.
constexpr size_t kUsrString0 = 0, kUsrString0Width = 103;
constexpr size_t kUsrString103 = 103, kUsrString103Width = 63;
constexpr size_t kUsrString166 = 166, kUsrString166Width = 16;
constexpr size_t kUsrString182 = 182, kUsrString182Width = 15;
constexpr size_t kUsrString197 = 197, kUsrString197Width = 15;
constexpr size_t kUsrByte212 = 212;
constexpr size_t kUsrWord213 = 213;
constexpr size_t kUsrNew215 = 215, kUsrNew215Width = 5;
constexpr size_t kUsrByte220 = 220;
constexpr size_t kUsrWords221 = 221;  // eight 16-bit fields
constexpr size_t kUsrLong237 = 237;
constexpr size_t kUsrWord241 = 241;
constexpr size_t kUsrLong243 = 243;
constexpr size_t kUsrNew247 = 247, kUsrNew247Width = 9;

// UserRecordPre105.
constexpr size_t kU105String0 = 0, kU105String0Width = 41;
constexpr size_t kU105String41 = 41, kU105String41Width = 16;
constexpr size_t kU105String57 = 57, kU105String57Width = 31;
constexpr size_t kU105String88 = 88, kU105String88Width = 15;
constexpr size_t kU105String103 = 103, kU105String103Width = 15;
constexpr size_t kU105Byte118 = 118;
constexpr size_t kU105Word119 = 119;
constexpr size_t kU105Byte121 = 121;
constexpr size_t kU105Words122 = 122;  // eight 16-bit fields
constexpr size_t kU105Long138 = 138;
constexpr size_t kU105Word142 = 142;
constexpr size_t kU105Long144 = 144;
constexpr size_t kU105Tail148 = 148, kU105Tail148Width = 4;

// UserRecordPre102: strings as in UserRecordPre105.
constexpr size_t kU102Byte118 = 118;
constexpr size_t kU102Byte119 = 119;
constexpr size_t kU102Words120 = 120;  // eight 16-bit fields
constexpr size_t kU102Long136 = 136;
constexpr size_t kU102Word140 = 140;
constexpr size_t kU102Long142 = 142;
constexpr size_t kU102Tail146 = 146, kU102Tail146Width = 6;

}  // namespace kv
