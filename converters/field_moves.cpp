/*
 * Walks a move table to carry fields from an old record into a new one, and measures how far a
 * table reaches into each record.
 */
#include "field_moves.h"

#include <algorithm>
#include <cstring>

namespace kv {

void apply_moves(const uint8_t* old_rec, uint8_t* new_rec, std::span<const FieldMove> moves) {
  for (const FieldMove& m : moves) {
    for (size_t k = 0; k < m.count; ++k) {
      const uint8_t* from = old_rec + m.from + k * m.width;
      uint8_t* to = new_rec + m.to + k * m.new_width;
      size_t n = m.width;
      if (m.kind == MoveKind::kString) {
        const void* nul = std::memchr(from, 0, m.width);
        // A string stops after its NUL: with width 41 and a NUL at offset 9, n is 10; with no NUL
        // all 41 bytes go, clipped to new_width.
        if (nul) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - from) + 1;
      }
      std::memcpy(to, from, std::min(n, static_cast<size_t>(m.new_width)));
    }
  }
}

size_t moves_old_end(std::span<const FieldMove> moves) {
  size_t end = 0;
  for (const FieldMove& m : moves) end = std::max(end, static_cast<size_t>(m.from) + size_t{m.width} * m.count);
  return end;
}

size_t moves_new_end(std::span<const FieldMove> moves) {
  size_t end = 0;
  for (const FieldMove& m : moves) end = std::max(end, static_cast<size_t>(m.to) + size_t{m.new_width} * m.count);
  return end;
}

}  // namespace kv
