/*
 * Holds one move table per builder; each builder zero-fills its new record and applies the table.
 * The conversion steps and the menu conversion call a builder once per record, so any new field
 * that no move writes stays 0.
 */
#include "layouts.h"

#include <cstring>
#include <span>

#include "area.h"
#include "field_moves.h"
#include "user.h"

namespace kv {

namespace {

// clang-format off
constexpr FieldMove kUserPre102ToPre105[] = {
    move_string(kU105String0, kU105String0, kU105String0Width),
    move_string(kU105String41, kU105String41, kU105String41Width),
    move_string(kU105String57, kU105String57, kU105String57Width),
    move_string(kU105String88, kU105String88, kU105String88Width),
    move_string(kU105String103, kU105String103, kU105String103Width),
    move_bytes(kU102Byte118, kU105Byte118, 1),
    move_bytes(kU102Byte119, kU105Byte121, 1),  // the new word at 119 stays 0
    move_bytes(kU102Words120, kU105Words122, 2, 8),  // eight 16-bit fields
    move_bytes(kU102Long136, kU105Long138, 4),
    move_bytes(kU102Word140, kU105Word142, 2),
    move_bytes(kU102Long142, kU105Long144, 4),
};

// Two strings widen into their new room; every other field keeps its width at a new offset, and
// the gaps stay 0.
constexpr FieldMove kUserPre105ToCurrent[] = {
    move_string(kU105String0, kUsrString0, kU105String0Width, kUsrString0Width),  // into the wider room
    move_string(kU105String41, kUsrString166, kU105String41Width),
    move_string(kU105String57, kUsrString103, kU105String57Width, kUsrString103Width),  // into the wider room
    move_string(kU105String88, kUsrString182, kU105String88Width),
    move_string(kU105String103, kUsrString197, kU105String103Width),
    move_bytes(kU105Byte118, kUsrByte212, 1),
    move_bytes(kU105Word119, kUsrWord213, 2),
    move_bytes(kU105Byte121, kUsrByte220, 1),
    move_bytes(kU105Words122, kUsrWords221, 2, 8),  // eight 16-bit fields
    move_bytes(kU105Long138, kUsrLong237, 4),
    move_bytes(kU105Word142, kUsrWord241, 2),
    move_bytes(kU105Long144, kUsrLong243, 4),
};

// Only the last move changes offset; every other field stays where it was.
constexpr FieldMove kAreaPre105ToPre10502[] = {
    move_bytes(kAreOldAreaNumber, kAreOldAreaNumber, 2),
    move_string(kAreOldAreaName, kAreOldAreaName, kAreAreaNameWidth),
    move_bytes(kAreOldByte43, kAreOldByte43, 1, 4),
    move_string(kAreOldString47, kAreOldString47, kAreStringWidth),
    move_bytes(kAreOldByte113, kAre10502Byte114, 1),  // the new byte at 113 stays 0
};

// Of the four bytes at 43, two stay a run; the next two move singly to their own new offsets.
constexpr FieldMove kAreaPre10502ToCurrent[] = {
    move_bytes(kAreOldAreaNumber, kAreAreaNumber, 2),
    move_string(kAreOldAreaName, kAreAreaName, kAreAreaNameWidth),
    move_bytes(kAreOldByte43, kAreByte43, 1, 2),
    move_bytes(kAreOldByte45, kAreByte47, 1),
    move_bytes(kAreOldByte46, kAreByte50, 1),
    move_string(kAreOldString47, kAreString51, kAreStringWidth),
    move_bytes(kAreOldByte113, kAreByte117, 1),  // old 114 not carried; skip_flag 0
};

// The first 16-bit field stays; the other 1250 bytes shift by 2 as one run, so the 1252 old bytes
// fill 0..1 and 4..1253 of 1254.
constexpr FieldMove kMsgCombPre10502ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_bytes(2, 4, 1250),
};

// Offsets stay and strings keep their widths; old byte 166 is read by no move, so new bytes
// 166..168 stay 0.
constexpr FieldMove kFileAreaPre10502ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_string(2, 2, 41),
    move_string(43, 43, 61),
    move_string(104, 104, 61),
    move_bytes(165, 165, 1),
};

// Both 71-byte strings are one run of count 2: 9..79 goes to 11..81, and 80..150 goes to 82..152.
constexpr FieldMove kMenuItemPre102ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_bytes(2, 2, 1, 3),
    move_bytes(5, 7, 1, 4),       // the new 16-bit field at 5 stays 0
    move_string(9, 11, 71, 71, 2),
    move_bytes(151, 153, 1),
};

// clang-format on

void build(std::span<const FieldMove> moves, size_t new_size, const uint8_t* old_rec, uint8_t* new_rec) {
  // Zero-filling first makes the unwritten fields 0, because apply_moves writes only the bytes its
  // moves cover.
  std::memset(new_rec, 0, new_size);
  apply_moves(old_rec, new_rec, moves);
}

}  // namespace

void build_user_pre105(const uint8_t* o, uint8_t* n) { build(kUserPre102ToPre105, kUserSizePre105, o, n); }
void build_user_current(const uint8_t* o, uint8_t* n) { build(kUserPre105ToCurrent, kUserSize, o, n); }
void build_area_pre10502(const uint8_t* o, uint8_t* n) { build(kAreaPre105ToPre10502, kAreaSizePre10502, o, n); }
void build_area_current(const uint8_t* o, uint8_t* n) { build(kAreaPre10502ToCurrent, kAreaSize, o, n); }
void build_msgcomb_current(const uint8_t* o, uint8_t* n) { build(kMsgCombPre10502ToCurrent, kMsgCombSize, o, n); }
void build_filearea_current(const uint8_t* o, uint8_t* n) { build(kFileAreaPre10502ToCurrent, kFileAreaSize, o, n); }
void build_menu_item(const uint8_t* o, uint8_t* n) { build(kMenuItemPre102ToCurrent, kMenuItemSize, o, n); }

}  // namespace kv
