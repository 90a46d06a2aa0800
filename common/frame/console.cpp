/*
 * Prints the suite's banners and console lines and ends runs early. A flag, set by
 * keep_standard_output_for_document, sends what tell and die write to standard error, so that
 * standard output carries only the document. tell and die flush standard error before writing, so
 * lines keep their order even when buffer_progress_lines has given standard error a full buffer.
 */
#include "console.h"

#include <cstdio>
#include <cstdlib>

#include "messages.h"

namespace kv {

void put_text(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void say(std::string_view text) { put_text(stderr, text); }

namespace {
bool document_on_stdout = false;  // keep_standard_output_for_document
}  // namespace

void keep_standard_output_for_document() { document_on_stdout = true; }

void buffer_progress_lines() {
  // Static, because setvbuf needs the buffer to live as long as the stream uses it. setvbuf must
  // also come before any other operation on stderr, so this belongs at the start of a run.
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

void tell(std::string_view text) {
  std::fflush(stderr);
  // Flushing the target stream right away keeps a later `say` on standard error from overtaking
  // this line.
  put_text(document_on_stdout ? stderr : stdout, text);
  std::fflush(document_on_stdout ? stderr : stdout);
}

void die(std::FILE* stream, std::string_view text, int status) {
  if (document_on_stdout) stream = stderr;
  std::fflush(stderr);
  put_text(stream, text);
  std::fflush(stream);
  std::fflush(stdout);
  std::exit(status);
}

void die_unless_ok(std::FILE* stream, const Outcome& outcome) {
  if (outcome.status != kExitOk) die(stream, outcome.text, outcome.status);
}

void print_banner(std::string_view name, int major, int minor, std::string_view date, std::string_view title) {
  std::string line(name);
  line += " (v ";
  // Major 1 and minor 5 print as "1.05".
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

}  // namespace kv
