// The command line: option syntax, numbers typed as arguments, and the help
// and version every program answers first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// True when `arg` begins with '-' or '/'.
bool is_option(const char* arg);
// True when the letters after the prefix start with `letters`, in either case.
bool option_starts(const char* arg, std::string_view letters);
// True when the letters after the prefix are exactly `word`, in either case.
bool option_is(const char* arg, std::string_view word);

// The decimal number formed by the leading digits of `text` (0 when there
// are none). Saturates instead of wrapping: a value above 2^31-1 reads as
// 2^31-1, so a typed number never turns into another one.
int64_t read_number(const char* text);

// Help and version, handled first thing in every program, before the
// banner and before any file is opened. An argument "-h", "-?", "/h", "/?"
// or "--help" prints `usage`, then "See the manual page: man <program>",
// on standard output and ends the run with status 0; "--version" prints
// "<program> (Korvane BBS maintenance suite) <version>" and does the same.
// Returns when neither was asked for.
void handle_help_and_version(int argc, char** argv, std::string_view program, std::string_view usage);
bool is_help_option(const char* arg);
bool is_version_option(const char* arg);

// The line "Error: Invalid command line argument \"<arg>\"\n" and a
// pointer to --help, for the programs that stop at an unknown option.
std::string invalid_option_text(std::string_view program, const char* arg);

}  // namespace kv
