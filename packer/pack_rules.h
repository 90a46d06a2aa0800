// The rules that both packs of kvcrunch2 (through a backup file, and in
// place) follow for each live message: how much of its body moves, and its
// reply links in the new numbering.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "header.h"

namespace kv::packing {

// The part of a body that msgbody.bbs holds (of `body_size` bytes when the
// pack began): its length cut at the end of the file.
inline uint32_t available_length(const HeaderRecord& h, int64_t body_size) {
  int64_t offset = header_body_offset(h);
  int64_t length = header_body_length(h);
  if (offset >= body_size) return 0;
  return static_cast<uint32_t>(std::min(length, body_size - offset));
}

// Puts message `number`'s reply links into the new numbering `map`. A link
// that names a deleted message or one outside the file, or that runs the
// wrong way, becomes 0.
inline void renumber_links(HeaderRecord& h, long number, const std::vector<uint16_t>& map) {
  long prev = header_prev_reply(h);
  long next = header_next_reply(h);
  long size = static_cast<long>(map.size());
  set_header_prev_reply(h, static_cast<int16_t>(prev >= 1 && prev < number && prev < size ? map[prev] : 0));
  set_header_next_reply(h, static_cast<int16_t>(next > number && next < size ? map[next] : 0));
}

}  // namespace kv::packing
