/*
 * Converts code page 437 text through an iconv descriptor held by Cp437, which maps non-ASCII
 * bytes to '?' when none is open. DisplayText and display_field split text at the bytes they
 * escape, convert the runs between them, and put caret forms or line ends in place of those bytes.
 */
#include "cp437.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>

#include "messages.h"

namespace kv {

namespace {

iconv_t handle(void* cd) { return static_cast<iconv_t>(cd); }

}  // namespace

Cp437::~Cp437() {
  if (cd_) iconv_close(handle(cd_));
}

bool Cp437::convert_to(const std::string& charset) {
  // Transliteration gives look-alikes for missing characters. The old descriptor is closed only
  // after the new one opens, so a failed request keeps the previous conversion.
  iconv_t cd = iconv_open((charset + "//TRANSLIT").c_str(), "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  if (cd_) iconv_close(handle(cd_));
  cd_ = cd;
  return true;
}

void Cp437::convert_for_terminal() {
  // Without setlocale the program stays in the C locale, and nl_langinfo reports that locale's
  // code set rather than the terminal's.
  std::setlocale(LC_CTYPE, "");
  const char* charset = nl_langinfo(CODESET);
  if (!charset || !*charset || !convert_to(charset)) convert_to("ASCII");
}

std::string Cp437::convert(const uint8_t* p, size_t n) {
  std::string out;
  if (!cd_) {
    for (size_t i = 0; i < n; ++i) out += p[i] < 0x80 ? static_cast<char>(p[i]) : '?';
    return out;
  }
  iconv(handle(cd_), nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
  size_t in_left = n;
  char block[1024];
  while (in_left > 0) {
    char* o = block;
    size_t o_left = sizeof block;
    size_t r = iconv(handle(cd_), &in, &in_left, &o, &o_left);
    out.append(block, static_cast<size_t>(o - block));
    // E2BIG only means the block filled, and the loop drains it again. Any other failure skips one
    // input byte.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte with no form in the set: a question mark, and on.
      out += '?';
      ++in;
      --in_left;
      iconv(handle(cd_), nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = block;
  size_t o_left = sizeof block;
  iconv(handle(cd_), nullptr, nullptr, &o, &o_left);
  out.append(block, static_cast<size_t>(o - block));
  return out;
}

std::string DisplayText::feed(const uint8_t* p, size_t n) {
  std::string out;
  // after_cr_ survives between calls, so a CR ending one piece and an LF starting the next still
  // make one line end: "a\r" then "\nb" give "a\n" and "b".
  size_t run = 0;  // start of the bytes still to convert
  auto flush_run = [&](size_t end) {
    if (end > run) out += to_.convert(p + run, end - run);
  };
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    bool was_after_cr = after_cr_;
    after_cr_ = false;
    if (!is_control_byte(c)) continue;
    flush_run(i);
    run = i + 1;
    if (c == '\r') {
      out += '\n';
      after_cr_ = true;
    } else if (c == '\n' && was_after_cr) {
      // The LF of a CR LF: the line has ended already.
    } else {
      out += caret_form(c);
    }
  }
  flush_run(n);
  if (!out.empty()) line_start_ = out.back() == '\n';
  return out;
}

std::string display_field(Cp437& to, std::string_view text) {
  std::string out;
  size_t run = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    if (p[i] >= 0x20 && p[i] != 0x7F) continue;
    if (i > run) out += to.convert(p + run, i - run);
    out += caret_form(p[i]);
    run = i + 1;
  }
  if (text.size() > run) out += to.convert(p + run, text.size() - run);
  return out;
}

}  // namespace kv
