// The start-up frame that every program shares: banner, data directory,
// data-file paths, option syntax and the counted-noun plural.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "exit_status.h"

namespace kv {

// The directory separator of this host; it takes the place of the
// backslash of the original system wherever a directory is tested or built.
constexpr char kSeparator = '/';

// Title line "<name> (v <major>.<minor:02> of <date>): <title>\n", then the
// two-line ownership notice and an empty line, all on standard error.
void print_banner(std::string_view name, int major, int minor, std::string_view date,
                  std::string_view title);
// The converters' variant: the title line as given, a one-line notice and
// an empty line.
void print_short_banner(std::string_view title_line);

// Appends the separator unless the text is empty or already ends in one.
std::string with_separator(std::string dir);

// The data directory: $KORVANE when set (even when empty), else the current
// directory; empty or ending in the separator.
std::string data_directory();

// The path of data file `name` in `dir`, found without regard to case
// (a file that does not exist yet gets the name in lower case).
std::string data_path(const std::string& dir, std::string_view name);

// "" when n is 1, "s" otherwise.
const char* plural(long long n);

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

// Text made from one of the program's own printf formats and its values;
// data only ever goes in as a value, never as the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Console lines: `say` writes to standard error (banner, progress); `tell`
// to standard output, flushing standard error first and standard output
// after, so that the two streams keep their order on one console or log.
void say(std::string_view text);
void tell(std::string_view text);
// Gives standard error a full buffer, for the programs that print a
// progress line per message; `tell` and `die` flush it first, so the order
// on the console stays the same.
void buffer_progress_lines();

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

// `path` made absolute: a relative one is taken from the current directory.
std::string absolute_path(const std::string& path);
// The detail line that follows an "Unable to ..." message about a file:
// "  <absolute path>: <reason>\n", the reason being the system's text for
// `error` (errno, captured right after the failing call), or "the file
// ends early" when `error` is 0 (a short read).
std::string file_error_detail(const std::string& path, int error);
// The same with a reason of our own.
std::string file_detail(const std::string& path, std::string_view reason);

// Prints text verbatim (never as a format) to a stream.
void put_text(std::FILE* stream, std::string_view text);

// The one way a program ends a run early: writes `text` verbatim to
// `stream` (standard error flushed first, so the console keeps its order),
// flushes and exits with `status` (a name of exit_status.h). Only main and
// its own step routines call it; code in common/ returns false and fills
// an error text instead.
[[noreturn]] void die(std::FILE* stream, std::string_view text, int status);

// How a step that may end the run came out: go on (kExitOk), or end the
// run with `status` after `text`.
struct Outcome {
  int status = kExitOk;
  std::string text;
};

// Ends the run as `outcome` says (die), unless it says go on.
void die_unless_ok(std::FILE* stream, const Outcome& outcome);

}  // namespace kv
