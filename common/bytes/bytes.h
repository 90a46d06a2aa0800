// Little-endian field access on records held as byte arrays.
//
// A record is read whole into a byte array and its fields are read and
// written at named offsets, so that the bytes no tool interprets survive
// every rewrite unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

using Bytes = std::basic_string<uint8_t>;

inline uint16_t get_u16le(const uint8_t* rec, size_t off) {
  return static_cast<uint16_t>(rec[off] | (rec[off + 1] << 8));
}
inline int16_t get_s16le(const uint8_t* rec, size_t off) {
  return static_cast<int16_t>(get_u16le(rec, off));
}
inline uint32_t get_u32le(const uint8_t* rec, size_t off) {
  return static_cast<uint32_t>(rec[off]) | (static_cast<uint32_t>(rec[off + 1]) << 8) |
         (static_cast<uint32_t>(rec[off + 2]) << 16) | (static_cast<uint32_t>(rec[off + 3]) << 24);
}
inline int32_t get_s32le(const uint8_t* rec, size_t off) {
  return static_cast<int32_t>(get_u32le(rec, off));
}
inline void put_u16le(uint8_t* rec, size_t off, uint16_t v) {
  rec[off] = static_cast<uint8_t>(v);
  rec[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_s16le(uint8_t* rec, size_t off, int16_t v) {
  put_u16le(rec, off, static_cast<uint16_t>(v));
}
inline void put_u32le(uint8_t* rec, size_t off, uint32_t v) {
  rec[off] = static_cast<uint8_t>(v);
  rec[off + 1] = static_cast<uint8_t>(v >> 8);
  rec[off + 2] = static_cast<uint8_t>(v >> 16);
  rec[off + 3] = static_cast<uint8_t>(v >> 24);
}

// The same accessors on a whole record array.
template <size_t N> uint16_t get_u16le(const std::array<uint8_t, N>& r, size_t off) { return get_u16le(r.data(), off); }
template <size_t N> int16_t get_s16le(const std::array<uint8_t, N>& r, size_t off) { return get_s16le(r.data(), off); }
template <size_t N> uint32_t get_u32le(const std::array<uint8_t, N>& r, size_t off) { return get_u32le(r.data(), off); }
template <size_t N> int32_t get_s32le(const std::array<uint8_t, N>& r, size_t off) { return get_s32le(r.data(), off); }
template <size_t N> void put_u16le(std::array<uint8_t, N>& r, size_t off, uint16_t v) { put_u16le(r.data(), off, v); }
template <size_t N> void put_s16le(std::array<uint8_t, N>& r, size_t off, int16_t v) { put_s16le(r.data(), off, v); }
template <size_t N> void put_u32le(std::array<uint8_t, N>& r, size_t off, uint32_t v) { put_u32le(r.data(), off, v); }

// Text of a NUL-terminated string field of `width` bytes. A field without a
// NUL ends at the end of the field: nothing is read past it.
std::string get_string(const uint8_t* rec, size_t off, size_t width);
template <size_t N> std::string get_string(const std::array<uint8_t, N>& r, size_t off, size_t width) {
  return get_string(r.data(), off, width);
}

// Stores `text` in a string field of `width` bytes: at most width-1
// characters, then NUL, and every byte after the NUL zero.
void put_string(uint8_t* rec, size_t off, size_t width, std::string_view text);
template <size_t N> void put_string(std::array<uint8_t, N>& r, size_t off, size_t width, std::string_view text) {
  put_string(r.data(), off, width, text);
}

// ASCII-only case folding, as the data files' names and texts use it.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view s);
// True when `name` matches the wildcard `pattern` ('*' any run, '?' any
// one character), ASCII case ignored.
bool wildcard_match(const char* pattern, const char* name);
bool equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace kv
