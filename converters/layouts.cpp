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
    move_string(0, 0, 41),
    move_string(41, 41, 16),
    move_string(57, 57, 31),
    move_string(88, 88, 15),
    move_string(103, 103, 15),
    move_bytes(118, 118, 1),
    move_bytes(119, 121, 1),
    move_bytes(120, 122, 2, 8),  // eight 16-bit fields
    move_bytes(136, 138, 4),
    move_bytes(140, 142, 2),
    move_bytes(142, 144, 4),
};

constexpr FieldMove kUserPre105ToCurrent[] = {
    move_string(0, 0, 41, 103),  // into the 103-byte room
    move_string(41, 166, 16),
    move_string(57, 103, 31, 63),  // into the 63-byte room
    move_string(88, 182, 15),
    move_string(103, 197, 15),
    move_bytes(118, 212, 1),
    move_bytes(119, 213, 2),
    move_bytes(121, 220, 1),
    move_bytes(122, 221, 2, 8),  // eight 16-bit fields
    move_bytes(138, 237, 4),
    move_bytes(142, 241, 2),
    move_bytes(144, 243, 4),
};

constexpr FieldMove kAreaPre105ToPre10502[] = {
    move_bytes(0, 0, 2),         // area_number
    move_string(2, 2, 41),       // area_name
    move_bytes(43, 43, 1, 4),
    move_string(47, 47, 66),
    move_bytes(113, 114, 1),     // the new byte at 113 stays 0
};

constexpr FieldMove kAreaPre10502ToCurrent[] = {
    move_bytes(0, 0, 2),         // area_number
    move_string(2, 2, 41),       // area_name
    move_bytes(43, 43, 1, 2),
    move_bytes(45, 47, 1),
    move_bytes(46, 50, 1),
    move_string(47, 51, 66),
    move_bytes(113, 117, 1),     // old 114 not carried; skip_flag 0
};

constexpr FieldMove kMsgCombPre10502ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_bytes(2, 4, 1250),
};

constexpr FieldMove kFileAreaPre10502ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_string(2, 2, 41),
    move_string(43, 43, 61),
    move_string(104, 104, 61),
    move_bytes(165, 165, 1),
};

constexpr FieldMove kMenuItemPre102ToCurrent[] = {
    move_bytes(0, 0, 2),
    move_bytes(2, 2, 1, 3),
    move_bytes(5, 7, 1, 4),       // the new 16-bit field at 5 stays 0
    move_string(9, 11, 71, 71, 2),
    move_bytes(151, 153, 1),
};

// clang-format on

void build(std::span<const FieldMove> moves, size_t new_size, const uint8_t* old_rec, uint8_t* new_rec) {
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
