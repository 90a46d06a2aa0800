// The texts of messages: the program's own printf formats filled in, the
// counted-noun plural, and the detail line about a file.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Text made from one of the program's own printf formats and its values;
// data only ever goes in as a value, never as the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "" when n is 1, "s" otherwise.
const char* plural(long long n);
// `count` numbers from `first` as a range: "7" for one, "7-9" for three.
std::string number_range(long long first, long long count);

// Text read from a data file (a name, a directory field, a lock file's
// note), made safe for the operator's terminal: each control byte (0x00 to
// 0x1F and 0x7F) is shown in caret form ("^[" for escape, "^?" for 0x7F),
// every other byte stays as it is. The program's own texts around it are
// never passed through it.
std::string printable(std::string_view text);
// The caret form of control byte `byte` ("^@" to "^_", "^?").
std::string caret_form(unsigned char byte);

// A detail line "  <subject>: <reason>\n" about something named in a data
// file (a directory field of config.bbs as written), both parts printable.
std::string detail_line(std::string_view subject, std::string_view reason);

// The detail line that follows an "Unable to ..." message about a file:
// "  <absolute path>: <reason>\n" (printable: a path may come from a data
// file), the reason being the system's text for
// `error` (errno, captured right after the failing call), or "the file
// ends early" when `error` is 0 (a short read).
std::string file_error_detail(const std::string& path, int error);
// The same with a reason of our own.
std::string file_detail(const std::string& path, std::string_view reason);

}  // namespace kv
