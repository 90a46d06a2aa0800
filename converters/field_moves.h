// Field moves: how a record of one layout becomes a record of the next.
//
// A move copies a run of `count` fields, each `width` bytes wide in the old
// record and `new_width` bytes wide in the new one, the fields lying back to
// back in both. A byte field (numbers of any width, whole byte ranges) is
// copied byte for byte; a string field up to and including its NUL, or its
// whole old width when it holds none. The new record starts zero-filled, so
// what no move writes (new fields, the widened part of a string, the bytes
// after a NUL) stays 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

enum class MoveKind : uint8_t { kBytes, kString };

struct FieldMove {
  uint16_t from;       // offset in the old record
  uint16_t to;         // offset in the new record
  uint16_t width;      // width of one field in the old record
  uint16_t new_width;  // width of one field in the new record
  uint16_t count;      // fields in the run
  MoveKind kind;
};

// `count` byte fields of `width` bytes each.
constexpr FieldMove move_bytes(uint16_t from, uint16_t to, uint16_t width, uint16_t count = 1) {
  return FieldMove{from, to, width, width, count, MoveKind::kBytes};
}
// `count` string fields, from `width` into `new_width` bytes each (never narrower).
constexpr FieldMove move_string(uint16_t from, uint16_t to, uint16_t width, uint16_t new_width = 0,
                                uint16_t count = 1) {
  return FieldMove{from, to, width, new_width ? new_width : width, count, MoveKind::kString};
}

// Applies the moves from `old_rec` to `new_rec` (the caller zero-fills it).
void apply_moves(const uint8_t* old_rec, uint8_t* new_rec, std::span<const FieldMove> moves);

// The last byte a move table reads in the old record and writes in the new
// one, plus 1: for checking a table against its record sizes.
size_t moves_old_end(std::span<const FieldMove> moves);
size_t moves_new_end(std::span<const FieldMove> moves);

}  // namespace kv
