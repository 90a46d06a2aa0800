/*
 * Implements the string-field and case helpers that bytes.h declares. Fixed-width NUL-padded
 * fields are read and written in place, and names are folded and matched against wildcards by
 * ASCII case alone.
 */
#include "bytes.h"

#include <cstring>

namespace kv {

std::string get_string(const uint8_t* rec, size_t off, size_t width) {
  const uint8_t* p = rec + off;
  const void* nul = std::memchr(p, 0, width);
  // With no NUL in the field the text is all `width` bytes, so a name filling a 41-byte field
  // comes back 41 characters long.
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : width;
  return std::string(reinterpret_cast<const char*>(p), len);
}

void put_string(uint8_t* rec, size_t off, size_t width, std::string_view text) {
  // Without this, width - 1 would wrap to the largest size_t.
  if (width == 0) return;
  // One byte is always kept for the NUL: with width 5, "abcdefg" stores "abcd" and then zeros.
  size_t len = text.size() < width - 1 ? text.size() : width - 1;
  std::memset(rec + off, 0, width);
  std::memcpy(rec + off, text.data(), len);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool wildcard_match(const char* p, const char* s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      // A star tries each split in turn, matching no characters first and one more each round;
      // "*.b" against "a.b" fails at "a.b" and succeeds at ".b".
      for (const char* t = s;; ++t) {
        if (wildcard_match(p + 1, t)) return true;
        if (!*t) return false;
      }
    }
    // A pattern character left over once the name has ended fails, even a '?'.
    if (!*s) return false;
    if (*p != '?' && ascii_lower(*p) != ascii_lower(*s)) return false;
  }
  // The name must be used up as well, so "a?" does not match "abc".
  return *s == 0;
}

}  // namespace kv
