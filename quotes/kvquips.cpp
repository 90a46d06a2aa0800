// kvquips: the quote file compiler.
//
// Compiles a text file of one-line quotations, NAME.q, into the indexed
// file NAME.cq beside it, so that a reader can go straight to any quotation
// by its number.
//
// Usage: kvquips source       (the extension given is replaced by .q/.cq)
// Progress goes to standard output, errors to standard error. Exit status 0
// when done and when the usage text is shown; 1 after any failure (the
// source or the compiled file that cannot be opened included); 2 for an
// option it does not know or a second argument (nothing is opened then).
// -h, -?, --help and --version answer without touching a file.
//
// The source is read in chunks that end after an LF or at 511 bytes. A
// chunk whose first byte is a control byte (0x00-0x1F, 0x7F) holds no
// quotation; otherwise the quotation is the chunk up to its first control
// byte.
//
// NAME.cq, little-endian (a source without quotations gives a 0-byte file):
//   OFFSET   SIZE  FIELD
//        0     14  signature      "Korvane Quote" and a NUL
//       14      2  quote_count    N
//       16     4N  quote_offsets  file offset of each text, in source order
//   16 + 4N     -  texts          each followed by a NUL
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base_lock.h"
#include "bytes.h"
#include "datadir.h"
#include "exit_status.h"
#include "frame.h"
#include "os.h"

namespace {

using namespace kv;

constexpr size_t kChunkLimit = 511;
constexpr size_t kHeaderSize = 16;
constexpr size_t kSignatureSize = 14;
constexpr size_t kCountOffset = 14;
constexpr size_t kMaxQuotes = 0xFFFF;
const char kSignature[kSignatureSize + 1] = "Korvane Quote";

// Where a quotation lies in the source; its text is read again when the
// compiled file is written, so only this much is held per quotation.
struct Quote {
  int64_t source_offset;
  uint16_t length;
};

struct Names {
  std::string base;      // lower case, as the messages show it
  std::string source;    // the .q file, as named in its directory
  std::string compiled;  // the .cq file, as named in its directory
};

// Ends the run: `text` on standard error, with `status`.
[[noreturn]] void fatal(const std::string& text, int status) { die(stderr, text, status); }

// The same for a message about the file at `path`: the detail line follows.
[[noreturn]] void file_fatal(const std::string& text, const std::string& path) {
  int error = errno;
  die(stderr, text + file_error_detail(path, error), kExitFatal);
}

const char* const kUsage = "Usage is: \"KVQUIPS source.q\" to compile quote file.\n\n";
// The lines the help adds to it.
const char* const kHelpMore =
    "  -h (also -? and --help) shows this help.\n"
    "  --version shows the version of the suite.\n";

bool is_control(uint8_t b) { return b < 0x20 || b == 0x7F; }

// Splits the argument into its directory (kept as typed) and its base name
// (lower-cased, extension dropped); both files are found in any letter case.
Names file_names(const std::string& arg, Directory& dir) {
  size_t slash = arg.rfind(kSeparator);
  std::string path = slash == std::string::npos ? "" : arg.substr(0, slash + 1);
  std::string file = arg.substr(path.size());
  dir.open(path);
  size_t dot = file.rfind('.');
  Names n;
  n.base = ascii_lower(dot == std::string::npos ? file : file.substr(0, dot));
  n.source = dir.find(n.base + ".q");
  n.compiled = dir.find(n.base + ".cq");
  return n;
}

enum class IndexStatus { kOk, kOutOfMemory, kTooMany, kReadFailed };

// Pass 1: the position and length of every quotation of the source. The
// whole file must have been read: a read error is not taken for its end.
IndexStatus index_quotes(os::File& src, std::vector<Quote>& quotes) {
  // The source is read a block at a time; a quotation may run across blocks.
  constexpr size_t kReadBlock = size_t{1} << 16;
  std::vector<uint8_t> buf(kReadBlock);
  int64_t chunk_start = 0;
  size_t chunk_size = 0, text_size = 0;
  bool text_ended = false;
  int64_t position = 0;
  try {
    auto end_chunk = [&]() {
      if (chunk_size > 0 && text_size > 0) {
        if (quotes.size() == kMaxQuotes) return false;
        quotes.push_back(Quote{chunk_start, static_cast<uint16_t>(text_size)});
      }
      chunk_start = position;
      chunk_size = text_size = 0;
      text_ended = false;
      return true;
    };
    for (;;) {
      size_t got = os::read(src, buf.data(), buf.size());
      if (got == 0) break;
      for (size_t i = 0; i < got; ++i) {
        uint8_t b = buf[i];
        ++position;
        ++chunk_size;
        if (is_control(b)) text_ended = true;
        if (!text_ended) ++text_size;
        if ((b == '\n' || chunk_size == kChunkLimit) && !end_chunk()) return IndexStatus::kTooMany;
      }
    }
    if (!end_chunk()) return IndexStatus::kTooMany;
    if (position != os::length(src)) return IndexStatus::kReadFailed;
  } catch (const std::bad_alloc&) {
    return IndexStatus::kOutOfMemory;
  }
  return IndexStatus::kOk;
}

// Pass 2: header, offset table and texts, front to back. False when the
// source no longer holds a quotation where pass 1 found it, or a write
// fails.
bool write_compiled(os::File& src, os::File& dst, const std::vector<Quote>& quotes, bool& read_failed) {
  read_failed = false;
  if (quotes.empty()) return true;
  std::vector<uint8_t> head(kHeaderSize + 4 * quotes.size());
  for (size_t i = 0; i < kSignatureSize; ++i) head[i] = static_cast<uint8_t>(kSignature[i]);
  put_u16le(head.data(), kCountOffset, static_cast<uint16_t>(quotes.size()));
  uint32_t offset = static_cast<uint32_t>(head.size());
  for (size_t i = 0; i < quotes.size(); ++i) {
    put_u32le(head.data(), kHeaderSize + 4 * i, offset);
    offset += quotes[i].length + 1u;
  }
  if (!os::write(dst, head.data(), head.size())) return false;

  std::vector<uint8_t> text(kChunkLimit + 1);
  for (const Quote& q : quotes) {
    if (!os::seek(src, q.source_offset) || !os::read_exact(src, text.data(), q.length)) {
      read_failed = true;
      return false;
    }
    text[q.length] = 0;
    if (!os::write(dst, text.data(), q.length + 1u)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvquips", std::string(kUsage) + kHelpMore);
  print_banner("KVQUIPS", 1, 0, "May 07 1991", "Korvane Quote File Compiler.");
  if (argc < 2) {
    tell(kUsage);
    return kExitOk;
  }
  // One file name; an option is none (a file whose name starts with '-'
  // is given as ./-name).
  for (int i = 1; i < argc; ++i)
    if (i > 1 || argv[i][0] == '-') die(stderr, invalid_option_text("kvquips", argv[i]), kExitUsage);
  Directory dir;
  Names names = file_names(argv[1], dir);
  std::string source = dir.label(names.source), compiled = dir.label(names.compiled);

  // The second pass reads the source a quotation at a time: through a
  // buffer, in large reads.
  constexpr size_t kSourceBuffer = size_t{1} << 16;
  std::vector<char> src_buffer(kSourceBuffer);
  os::FileHandle src = dir.open_file(names.source, "rb");
  if (!src) file_fatal("Fatal Error: Unable to open source file \"" + names.base + ".q\"\n", source);
  os::use_buffer(*src, src_buffer);
  // One compile of a quote file at a time in its directory.
  RunLock lock;
  die_unless_ok(stderr, take_lock(lock, dir, "kvquips.lck", LockMode::Exclusive, 0, "kvquips",
                                  "Error: another run is using \"" + names.base + ".cq\"\n"));
  // The compiled file is written beside the old one and renamed over it
  // only when complete: a failed run leaves the old file as it was.
  Replacement dst;
  if (!dst.begin(dir, names.compiled))
    file_fatal("Fatal Error: Unable to open destination file \"" + names.base + ".cq\"\n", compiled + ".kvtmp");

  tell("Reading \"" + names.base + ".q\"...");
  std::vector<Quote> quotes;
  IndexStatus indexed = index_quotes(*src, quotes);
  if (indexed != IndexStatus::kOk) {
    dst.abandon();
    if (indexed == IndexStatus::kOutOfMemory) fatal("Fatal Error: Out of memory.\n\n", kExitFatal);
    if (indexed == IndexStatus::kReadFailed)
      file_fatal("Fatal Error: Unable to read source file \"" + names.base + ".q\"\n", source);
    fatal("Fatal Error: More than 65535 quote lines; a quote file holds no more.\n\n", kExitFatal);
  }

  char count[80];
  std::snprintf(count, sizeof count, "Found %d quote line%s!\n", static_cast<int>(quotes.size()),
                plural(static_cast<long long>(quotes.size())));
  tell(std::string(count) + "Writing \"" + names.base + ".cq\"...\n");

  bool read_failed = false;
  if (!write_compiled(*src, dst.file(), quotes, read_failed)) {
    dst.abandon();
    if (read_failed) file_fatal("Fatal Error: Unable to read source file \"" + names.base + ".q\"\n", source);
    file_fatal("Fatal Error: Unable to write destination file \"" + names.base + ".cq\"\n", compiled);
  }
  if (!dst.commit()) file_fatal("Fatal Error: Unable to write destination file \"" + names.base + ".cq\"\n", compiled);
  src.reset();
  tell("Done!\n\n");
  return kExitOk;
}
