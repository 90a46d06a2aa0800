// The console of a run and its end: banners, the two streams kept in order,
// and the one way a program ends a run early.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "exit_status.h"

namespace kv {

// Title line "<name> (v <major>.<minor:02> of <date>): <title>\n", then the
// two-line ownership notice and an empty line, all on standard error.
void print_banner(std::string_view name, int major, int minor, std::string_view date, std::string_view title);
// The converters' variant: the title line as given, a one-line notice and
// an empty line.
void print_short_banner(std::string_view title_line);

// Console lines: `say` writes to standard error (banner, progress); `tell`
// to standard output, flushing standard error first and standard output
// after, so that the two streams keep their order on one console or log.
void say(std::string_view text);
void tell(std::string_view text);
// For a run whose standard output carries one document (a preview as
// JSON): from here on `tell` and `die` write to standard error whatever
// stream they are given, so that nothing but the document reaches
// standard output.
void keep_standard_output_for_document();
// Gives standard error a full buffer, for the programs that print a
// progress line per message; `tell` and `die` flush it first, so the order
// on the console stays the same.
void buffer_progress_lines();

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
