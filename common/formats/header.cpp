/*
 * Moves 189-byte header records between msghead.bbs and a HeaderRecord. This works through an open
 * file or through a copy held whole in memory, with message n at offset (n - 1) * 189.
 */
#include "header.h"

#include <algorithm>

namespace kv {

bool read_header(os::File& f, long n, HeaderRecord& h) {
  // Header 1 is at offset 0 and header 3 at 378; an n below 1 fails before any seek.
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kHeaderSize)) return false;
  return os::read_exact(f, h.data(), kHeaderSize);
}

bool get_header(const Bytes& file, long n, HeaderRecord& h) {
  // Only whole records count: a 400-byte file holds headers 1 and 2, so n = 3 fails.
  if (n < 1 || static_cast<uint64_t>(n) > file.size() / kHeaderSize) return false;
  std::copy_n(file.data() + static_cast<size_t>(n - 1) * kHeaderSize, kHeaderSize, h.data());
  return true;
}

bool put_header(Bytes& file, long n, const HeaderRecord& h) {
  if (n < 1 || static_cast<uint64_t>(n) > file.size() / kHeaderSize) return false;
  std::copy_n(h.data(), kHeaderSize, file.data() + static_cast<size_t>(n - 1) * kHeaderSize);
  return true;
}

bool write_header(os::File& f, long n, const HeaderRecord& h) {
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kHeaderSize)) return false;
  return os::write(f, h.data(), kHeaderSize);
}

}  // namespace kv
