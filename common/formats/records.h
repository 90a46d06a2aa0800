// Reading a run of fixed-size records from an open file in large blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "os.h"

namespace kv {

// Bytes read at a time: large enough that a pass over a big file costs few
// system calls, small enough to sit beside the tables the passes build.
constexpr size_t kRecordBlockBytes = size_t{1} << 18;

// Reads `count` records of `size` bytes from byte `offset` of `f`, a block
// at a time, and hands each to `use(index, bytes)`, index from 0. Returns the
// number of whole records handed over: `count` unless a read fell short.
template <typename Use>
int64_t read_records(os::File& f, int64_t offset, size_t size, int64_t count, Use use) {
  if (count <= 0) return 0;
  const int64_t per_block = std::max<int64_t>(1, static_cast<int64_t>(kRecordBlockBytes / size));
  std::vector<uint8_t> block(static_cast<size_t>(std::min(count, per_block)) * size);
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(std::min(count - done, per_block));
    int64_t at = offset + done * static_cast<int64_t>(size);
    size_t got = want;
    // Reads by offset, so the file's own position plays no part; a block
    // cut short is read again a record at a time to hand over what is whole.
    if (!os::read_at(f, block.data(), want * size, at)) {
      got = 0;
      while (got < want && os::read_at(f, block.data() + got * size, size, at + static_cast<int64_t>(got * size)))
        ++got;
    }
    for (size_t i = 0; i < got; ++i) use(done + static_cast<int64_t>(i), block.data() + i * size);
    done += static_cast<int64_t>(got);
    if (got < want) break;
  }
  return done;
}

}  // namespace kv
