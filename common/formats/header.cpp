#include "header.h"

namespace kv {

bool read_header(os::File& f, long n, HeaderRecord& h) {
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kHeaderSize)) return false;
  return os::read_exact(f, h.data(), kHeaderSize);
}

bool write_header(os::File& f, long n, const HeaderRecord& h) {
  if (n < 1 || !os::seek(f, static_cast<int64_t>(n - 1) * kHeaderSize)) return false;
  return os::write(f, h.data(), kHeaderSize);
}

}  // namespace kv
