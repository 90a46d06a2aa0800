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

// The detail line that follows an "Unable to ..." message about a file:
// "  <absolute path>: <reason>\n", the reason being the system's text for
// `error` (errno, captured right after the failing call), or "the file
// ends early" when `error` is 0 (a short read).
std::string file_error_detail(const std::string& path, int error);
// The same with a reason of our own.
std::string file_detail(const std::string& path, std::string_view reason);

}  // namespace kv
