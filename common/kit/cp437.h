// Message text for people and scripts: the board's bytes are in the 8-bit
// PC code page 437; iconv converts them to the terminal's character set or
// to UTF-8. Control bytes never reach a terminal as they are: a message
// must not be able to drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// A conversion from code page 437 to one character set, through iconv.
class Cp437 {
 public:
  Cp437() = default;
  ~Cp437();
  Cp437(const Cp437&) = delete;
  Cp437& operator=(const Cp437&) = delete;

  // Converts to `charset` (an iconv name, "UTF-8" for instance), with
  // look-alikes where the set lacks a character. False when iconv knows no
  // such conversion.
  bool convert_to(const std::string& charset);
  // Converts to the character set of the terminal's locale (LC_CTYPE); when
  // iconv cannot, to ASCII.
  void convert_for_terminal();
  // The bytes converted; a character the set has no form for becomes '?'.
  std::string convert(const uint8_t* p, size_t n);
  std::string convert(std::string_view text) {
    return convert(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

 private:
  void* cd_ = nullptr;  // an iconv_t
};

// True for the bytes shown escaped: 0x00-0x1F except TAB, and 0x7F.
inline bool is_control_byte(uint8_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
// Such a byte is shown in the caret form of the frame (caret_form: ^[, ^?).

// Text of a message for a terminal, fed in pieces in order: CR and CR LF
// become line ends, every other control byte is escaped, the rest converted.
class DisplayText {
 public:
  explicit DisplayText(Cp437& to) : to_(to) {}
  std::string feed(const uint8_t* p, size_t n);
  // True when the last text fed ended a line (or nothing was fed).
  bool at_line_start() const { return line_start_; }

 private:
  Cp437& to_;
  bool after_cr_ = false;
  bool line_start_ = true;
};

// A header field (name, subject, area name) for a terminal: every control
// byte, CR and TAB included, escaped; the rest converted.
std::string display_field(Cp437& to, std::string_view text);

}  // namespace kv
