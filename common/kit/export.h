// The export of messages, and reading one back.
//
// Two forms, each a stream of one entry per message in message-number
// order, written without holding a body in memory:
//
// mbox (read alike as mboxrd and as mboxo): any mail reader or pager opens it. An entry is
//   From <sender> <date as asctime writes it>
//   From: "<header_name>" <area<N>@korvane.invalid>
//   Subject: <subject>
//   Date: <msg_date>, 00:00:00 +0000   (left out when the word is no date)
//   MIME-Version: 1.0
//   Content-Type: text/plain; charset=IBM437
//   Content-Transfer-Encoding: quoted-printable
//   X-Korvane-Area: <area_number>
//   X-Korvane-Area-Name: <name in msgarea.bbs>   (left out for an unknown area)
//   X-Korvane-Message: <message number in the base it came from>
//   X-Korvane-Number: <local_number>
//   X-Korvane-Flags: 0x<flags> [deleted] [received] [attached]
//   X-Korvane-Prev-Reply: <prev_reply>
//   X-Korvane-Next-Reply: <next_reply>
//   X-Korvane-Header: <the 189 header bytes, base64>
//   X-Korvane-Body-Length: <body bytes carried>
//   X-Korvane-Body-Missing: <bytes the header names past the end of msgbody.bbs>   (only when some are)
//   X-Korvane-Line-End: CR | CRLF | LF
//   <empty line>
//   <the body, quoted-printable>
//   <empty line>
// Texts outside ASCII are RFC 2047 words in UTF-8. The body is quoted-
// printable of its exact bytes: a line of the entry that does not end in
// '=' stands for the line end named by X-Korvane-Line-End (the first line
// end of the body; CR when it has none), every other CR and LF is =0D or
// =0A, and a body that does not end in a line end ends with a soft break.
// A body line that would begin with ">*From " has its first character as
// a code (=3E or =46), so no line of a body needs the mbox's quoting and
// every mbox reader reads it alike; a reader still takes one '>' off a
// line that begins with ">*From " (mboxrd), as another writer may quote.
//
// json: one object per line with the header fields (texts in UTF-8),
// "header" (the 189 bytes, base64), "body_missing", "text" (the body in
// UTF-8, its bytes otherwise as they are) and "body" (its bytes, base64).
//
// Reading back gives every message's header bytes and body bytes exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "header.h"
#include "cp437.h"

namespace kv {

// Writes text to the export; false when it could not be written.
using ExportSink = std::function<bool(std::string_view)>;
// Reads `n` bytes of a body from byte `at` of the body into `buf`; false
// when they cannot be read.
using BodyReader = std::function<bool(uint64_t at, uint8_t* buf, size_t n)>;

// One message to export.
struct ExportItem {
  long message = 0;                 // its message number
  const uint8_t* header = nullptr;  // its 189 bytes
  bool area_known = false;          // msgarea.bbs lists its area
  std::string area_name;            // as msgarea.bbs holds it (code page 437)
  uint64_t body_bytes = 0;          // bytes of the body msgbody.bbs holds
  uint64_t body_missing = 0;        // bytes the header names past the end of msgbody.bbs
  BodyReader read_body;
};

enum class ExportFormat { kMbox, kJson };

// Writes one entry. `utf8` converts code page 437 to UTF-8. False, `err`
// filled, when the body cannot be read ("read") or the sink fails ("write").
enum class ExportError { kNone, kRead, kWrite };
ExportError write_export_entry(ExportFormat format, const ExportItem& item, Cp437& utf8, const ExportSink& out);

// One message read back from an export.
struct ExportedMessage {
  long message = 0;
  HeaderRecord header{};
  Bytes body;
  uint64_t body_missing = 0;
};

// Supplies the bytes of an export in order: up to n into buf; 0 at its end.
using ExportSource = std::function<size_t(char* buf, size_t n)>;

// Reads the entries of an export back, one at a time.
class ExportReader {
 public:
  ExportReader(ExportFormat format, ExportSource source) : format_(format), source_(std::move(source)) {}
  // The next entry: true with `m` filled; false at the end (`err` empty)
  // or at an entry that cannot be read (`err` says why, with its line).
  bool next(ExportedMessage& m, std::string* err);
  // The line (from 1) at which the entry `next` gave last begins.
  long entry_line() const { return entry_line_; }

 private:
  bool next_line(std::string& line);
  bool next_mbox(ExportedMessage& m, std::string* err);
  bool next_json(ExportedMessage& m, std::string* err);

  ExportFormat format_;
  ExportSource source_;
  std::string buffer_;
  size_t at_ = 0;
  bool ended_ = false;
  long line_number_ = 0;
  long entry_line_ = 0;
  bool held_ = false;  // `held_line_` is the next line
  std::string held_line_;
};

// A msg_date as "YYYY-MM-DD", its fields as stored; true from real_date
// when they name a day of the calendar.
std::string date_text(uint16_t packed);
bool real_date(uint16_t packed);

// Base64 (RFC 4648, with padding).
std::string base64_encode(const uint8_t* p, size_t n);
bool base64_decode(std::string_view text, Bytes& out);

}  // namespace kv
