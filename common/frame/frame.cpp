/*
 * Shared helpers for every program: console output and the end of a run, help and version
 * handling, option parsing, printf-style text, and file paths. Progress goes to standard error
 * through say, and results go to standard output through tell. tell and die flush standard error
 * before writing, so lines reach the terminal in the order they were produced.
 */
#include "frame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "exit_status.h"
#include "os.h"
#include "version.h"

namespace kv {

// Writes the bytes as they are, with no format interpretation, so a percent sign or an embedded
// NUL passes through unchanged.
void put_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void say(std::string_view text) { put_text(stderr, text); }

void buffer_progress_lines() {
  // The buffer is static because setvbuf needs it to live as long as the stream uses it. The call
  // must come before any output on standard error.
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

void tell(std::string_view text) {
  // Progress still buffered on standard error goes out first, so the result line follows it.
  std::fflush(stderr);
  put_text(stdout, text);
  std::fflush(stdout);
}

bool is_help_option(const char* arg) {
  if (!arg) return false;
  std::string_view a(arg);
  return a == "--help" || equal_ignore_case(a, "-h") || equal_ignore_case(a, "/h") || a == "-?" || a == "/?";
}

bool is_version_option(const char* arg) { return arg && std::string_view(arg) == "--version"; }

void handle_help_and_version(int argc, char** argv, std::string_view program, std::string_view usage) {
  // Scanning starts after the program name, and whichever of help or version comes first among the
  // arguments decides the output.
  for (int i = 1; i < argc; ++i) {
    if (is_help_option(argv[i])) {
      std::string text(usage);
      text += "See the manual page: man ";
      text += program;
      text += "\n";
      die(stdout, text, kExitOk);
    }
    if (is_version_option(argv[i])) {
      std::string text(program);
      text += " (Korvane BBS maintenance suite) ";
      text += kSuiteVersion;
      text += "\n";
      die(stdout, text, kExitOk);
    }
  }
}

std::string invalid_option_text(std::string_view program, const char* arg) {
  std::string text = "Error: Invalid command line argument \"";
  text += arg;
  text += "\"\n";
  text += "Run \"";
  text += program;
  text += " --help\" for the options; nothing was done.\n";
  return text;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == kSeparator) return path;
  std::string here = os::current_directory();
  if (here.empty()) return path;
  return with_separator(here) + path;
}

std::string file_detail(const std::string& path, std::string_view reason) {
  std::string line = "  " + absolute_path(path) + ": ";
  line += reason;
  line += "\n";
  return line;
}

std::string file_error_detail(const std::string& path, int error) {
  // A file missing because the data directory KORVANE names is missing:
  // the line names the directory and where its name came from.
  if (error == ENOENT) {
    const char* env = std::getenv("KORVANE");
    if (env && *env) {
      std::string dir = with_separator(env);
      // The directory is compared with its separator appended. With the variable set to /bbs, the
      // path /bbs/msghead.bbs matches while /bbs2/x does not.
      if (path.compare(0, dir.size(), dir) == 0 && !os::is_directory(dir))
        return file_detail(dir, "the data directory does not exist (named by KORVANE)");
    }
  }
  return file_detail(path, error != 0 ? os::reason_text(error) : std::string("the file ends early"));
}

void die(std::FILE* stream, std::string_view text, int status) {
  // Standard error is flushed before the text and standard output after it, so pending progress
  // comes before the final message whichever stream carries it.
  std::fflush(stderr);
  put_text(stream, text);
  std::fflush(stream);
  std::fflush(stdout);
  std::exit(status);
}

void die_unless_ok(std::FILE* stream, const Outcome& outcome) {
  if (outcome.status != kExitOk) die(stream, outcome.text, outcome.status);
}

std::string format(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf consumes ap and only measures the length. The copy feeds the second pass,
  // which writes n characters plus the terminator into text.data(). A negative n gives an empty
  // string.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

void print_banner(std::string_view name, int major, int minor, std::string_view date, std::string_view title) {
  std::string line(name);
  line += " (v ";
  line += format("%d.%02d", major, minor);
  line += " of ";
  line += date;
  line += "): ";
  line += title;
  line += "\n";
  line += "Korvane BBS maintenance suite: a tool for the system operator.\n";
  line += "Run it only while the BBS is offline.\n\n";
  put_text(stderr, line);
}

void print_short_banner(std::string_view title_line) {
  std::string text(title_line);
  text += "Korvane BBS maintenance suite: run it only while the BBS is offline.\n\n";
  put_text(stderr, text);
}

std::string with_separator(std::string dir) {
  if (!dir.empty() && dir.back() != kSeparator) dir += kSeparator;
  return dir;
}

std::string data_directory() {
  if (const char* env = std::getenv("KORVANE")) return with_separator(env);
  return with_separator(os::current_directory());
}

std::string data_path(const std::string& dir, std::string_view name) {
  return os::find_file(dir, std::string(name));
}

const char* plural(long long n) { return n == 1 ? "" : "s"; }

bool is_option(const char* arg) { return arg && (arg[0] == '-' || arg[0] == '/'); }

bool option_starts(const char* arg, std::string_view letters) {
  if (!is_option(arg)) return false;
  std::string_view rest(arg + 1);
  return rest.size() >= letters.size() && equal_ignore_case(rest.substr(0, letters.size()), letters);
}

bool option_is(const char* arg, std::string_view word) {
  return is_option(arg) && equal_ignore_case(std::string_view(arg + 1), word);
}

int64_t read_number(const char* text) {
  const int64_t limit = 2147483647;
  int64_t value = 0;
  // Reading stops at the first non-digit: "12ab" gives 12, "-5" gives 0, and eleven nines give
  // 2147483647.
  for (const char* p = text; p && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) value = limit;
  }
  return value;
}

}  // namespace kv
