/*
 * Parses command-line arguments. An option starts with '-' or '/' and its letters compare in
 * either case. Numbers are read from leading digits with a ceiling of 2^31-1.
 * handle_help_and_version runs first and ends the run on a help or version request.
 */
#include "options.h"

#include "bytes.h"
#include "console.h"
#include "exit_status.h"
#include "version.h"

namespace kv {

bool is_help_option(const char* arg) {
  if (!arg) return false;
  std::string_view a(arg);
  // Only the letter h is matched in either case; "--help" must be lowercase.
  return a == "--help" || equal_ignore_case(a, "-h") || equal_ignore_case(a, "/h") || a == "-?" || a == "/?";
}

bool is_version_option(const char* arg) { return arg && std::string_view(arg) == "--version"; }

void handle_help_and_version(int argc, char** argv, std::string_view program, std::string_view usage) {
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

bool is_option(const char* arg) { return arg && (arg[0] == '-' || arg[0] == '/'); }

bool option_starts(const char* arg, std::string_view letters) {
  if (!is_option(arg)) return false;
  std::string_view rest(arg + 1);
  // This is a prefix match: "/PACK" starts with "p" and with "pa", while option_is needs the whole
  // word.
  return rest.size() >= letters.size() && equal_ignore_case(rest.substr(0, letters.size()), letters);
}

bool option_is(const char* arg, std::string_view word) {
  return is_option(arg) && equal_ignore_case(std::string_view(arg + 1), word);
}

int64_t read_number(const char* text) {
  const int64_t limit = 2147483647;
  int64_t value = 0;
  for (const char* p = text; p && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping after every digit keeps value below ten times the limit, so the multiplication
    // cannot overflow however long the input is.
    if (value > limit) value = limit;
  }
  return value;
}

}  // namespace kv
