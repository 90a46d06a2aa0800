/*
 * Builds message texts: printf-style formatting, plurals, number ranges, and detail lines in which
 * any text taken from a data file is passed through printable before it reaches the terminal.
 */
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "os.h"
#include "paths.h"

namespace kv {

std::string format(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

const char* plural(long long n) { return n == 1 ? "" : "s"; }

std::string number_range(long long first, long long count) {
  std::string text = std::to_string(first);
  // One number prints alone, and a count of 0 also yields just first. With first 7 and count 3 the
  // last number is 7+3-1, giving "7-9".
  if (count > 1) {
    text += '-';
    text += std::to_string(first + count - 1);
  }
  return text;
}

// XOR with 0x40 maps 0x00-0x1F onto '@' to '_' and 0x7F onto '?', so escape (0x1B) becomes "^[".
std::string caret_form(unsigned char byte) { return {'^', static_cast<char>(byte ^ 0x40)}; }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      out += caret_form(byte);
    else
      out += c;
  }
  return out;
}

std::string detail_line(std::string_view subject, std::string_view reason) {
  return "  " + printable(subject) + ": " + printable(reason) + "\n";
}

std::string file_detail(const std::string& path, std::string_view reason) {
  return detail_line(absolute_path(path), reason);
}

std::string file_error_detail(const std::string& path, int error) {
  // A file missing because the data directory KORVANE names is missing:
  // the line names the directory and where its name came from.
  if (error == ENOENT) {
    const char* env = std::getenv("KORVANE");
    if (env && *env) {
      std::string dir = with_separator(env);
      if (path.compare(0, dir.size(), dir) == 0 && !os::is_directory(dir))
        return file_detail(dir, "the data directory does not exist (named by KORVANE)");
    }
  }
  // A zero error means a read came up short rather than a system call failing.
  return file_detail(path, error != 0 ? os::reason_text(error) : std::string("the file ends early"));
}

}  // namespace kv
