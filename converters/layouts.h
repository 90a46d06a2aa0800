// The record layouts that only the converters read or write, and the field
// moves of every record file they convert (config.bbs: config_layouts.h).
//
// userlist.bbs, 152 -> 152 bytes (before 1.02 -> 1.02): strings at 0, 41,
//   57, 88, 103 stay; 118 stays; 119 -> 121; eight 16-bit 120.. -> 122..;
//   32-bit 136 -> 138; 16-bit 140 -> 142; 32-bit 142 -> 144; 119 (16-bit)
//   new; old 146..151 not carried.
// userlist.bbs, 152 -> 256 bytes (1.02 -> 1.05): see user.h.
// msgarea.bbs, 114 -> 115 -> 119 bytes: see area.h.
// MsgCombRecord, msgcomb.bbs, 1252 -> 1254 bytes:
//   0 (16-bit) stays; 2 (16-bit) new; old 2..1251 -> 4..1253.
// FileAreaRecord, filearea.bbs, 167 -> 169 bytes:
//   0 (16-bit), strings 2 (41), 43 (61), 104 (61), 165 (8-bit) stay;
//   old byte 166 not carried; 166..168 new.
// A menu file N.mnu: a 60-byte MenuHeader, then entries to the end of the
// file, no count. MenuItemPre102 (152 bytes) -> MenuItem (154 bytes):
//   0 (16-bit), 2, 3, 4 stay; 5 (16-bit) new; 5..8 -> 7..10;
//   strings 9 (71), 80 (71) -> 11, 82; 151 -> 153.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t kMsgCombSizePre10502 = 1252;
constexpr size_t kMsgCombSize = 1254;
constexpr size_t kFileAreaSizePre10502 = 167;
constexpr size_t kFileAreaSize = 169;
constexpr size_t kMenuHeaderSize = 60;
constexpr size_t kMenuItemSizePre102 = 152;
constexpr size_t kMenuItemSize = 154;

// Builders of one new record from one old record; `new_rec` is written whole.
void build_user_pre105(const uint8_t* old_rec, uint8_t* new_rec);       // 152 -> 152
void build_user_current(const uint8_t* old_rec, uint8_t* new_rec);      // 152 -> 256
void build_area_pre10502(const uint8_t* old_rec, uint8_t* new_rec);     // 114 -> 115
void build_area_current(const uint8_t* old_rec, uint8_t* new_rec);      // 115 -> 119
void build_msgcomb_current(const uint8_t* old_rec, uint8_t* new_rec);   // 1252 -> 1254
void build_filearea_current(const uint8_t* old_rec, uint8_t* new_rec);  // 167 -> 169
void build_menu_item(const uint8_t* old_rec, uint8_t* new_rec);         // 152 -> 154

}  // namespace kv
