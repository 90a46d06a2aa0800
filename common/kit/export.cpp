/*
 * Writes messages as mbox or JSON-lines entries and reads them back to their exact header and body
 * bytes. write_export_entry picks write_mbox or write_json, and both pull the body through
 * item.read_body in chunks of kBodyChunk and push text to the sink, so no body is held whole. The
 * mbox body goes through QpEncoder, whose partial line and held CR carry across chunks, so finish
 * must follow the last feed. ExportReader splits the source into lines with one line of lookahead,
 * which next_mbox uses to stop at the next entry's From line.
 */
#include "export.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "dates.h"
#include "frame.h"

namespace kv {

namespace {

// Body bytes handled at a time: a multiple of 3, so that base64 pieces join.
constexpr size_t kBodyChunk = 3 * 21845;
// Longest line of quoted-printable text before a soft break (RFC 2045: 76).
constexpr size_t kQpLine = 73;

// The base64 characters in value order: a character's offset in this array is its 6-bit value,
// which base64_decode finds with strchr.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The result may name no real day, such as a 30 February; ok() on it tells real_date so.
std::chrono::year_month_day ymd_of(uint16_t packed) {
  DateParts d = unpack_date(packed);
  return std::chrono::year_month_day{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                     std::chrono::day(static_cast<unsigned>(d.day))};
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon Mar 15 00:00:00 1993", for the From_ line; the epoch for no date.
std::string asctime_date(uint16_t packed) {
  // A date that names no real day gives the Unix epoch, so the From_ line always carries a date a
  // reader can parse.
  if (!real_date(packed)) return "Thu Jan  1 00:00:00 1970";
  auto ymd = ymd_of(packed);
  // c_encoding counts Sunday as 0, matching kDays; "%2u" pads a one-digit day with a space as
  // asctime does, so the 5th prints as " 5".
  unsigned wd = std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding();
  return format("%s %s %2u 00:00:00 %d", kDays[wd], kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
}

// "Mon, 15 Mar 1993 00:00:00 +0000", for the Date header.
std::string rfc_date(uint16_t packed) {
  // Callers check real_date first, as write_mbox does before the Date header.
  auto ymd = ymd_of(packed);
  unsigned wd = std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding();
  return format("%s, %02u %s %d 00:00:00 +0000", kDays[wd], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

// True only for printable ASCII (0x20 to 0x7E) with no "=?", so the text cannot be taken for the
// start of an RFC 2047 word.
bool plain_header_text(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return s.find("=?") == std::string_view::npos;
}

// A header text: as it is when it is plain ASCII, else RFC 2047 words of
// UTF-8 (each at most 45 bytes, cut between characters).
std::string header_text(Cp437& utf8, const std::string& cp437) {
  if (plain_header_text(cp437)) return cp437;
  std::string u = utf8.convert(cp437);
  std::string out;
  size_t i = 0;
  while (i < u.size()) {
    // At most 45 bytes a word: 60 base64 characters, 72 with "=?UTF-8?B?" and "?=". When the byte
    // at the cut is a UTF-8 continuation byte (10xxxxxx), end moves back to the start of that
    // character so none is split between words.
    size_t end = std::min(u.size(), i + 45);
    while (end < u.size() && end > i && (static_cast<unsigned char>(u[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64_encode(reinterpret_cast<const uint8_t*>(u.data() + i), end - i) + "?=";
    i = end;
  }
  return out;
}

// The display name of the From header: a quoted string, or RFC 2047 words.
std::string from_phrase(Cp437& utf8, const std::string& name) {
  // A name with no quote or backslash needs no escaping inside the quotes; any other name goes out
  // as encoded words.
  if (plain_header_text(name) && name.find_first_of("\"\\") == std::string::npos) return "\"" + name + "\"";
  return header_text(utf8, name);
}

// The sender of the From_ line: one word of the name's letters and digits.
std::string envelope_sender(const std::string& name) {
  std::string s;
  // Each byte but an ASCII letter, digit, '.' or '-' becomes '_', so "Sys Op" gives "Sys_Op" and
  // the sender stays one word.
  for (unsigned char c : name) s += (std::isalnum(c) && c < 0x80) || c == '.' || c == '-' ? static_cast<char>(c) : '_';
  return s.empty() ? "unknown" : s;
}

std::string flag_words(uint16_t flags) {
  std::string s = format("0x%04X", flags);
  if (flags & kFlagDeleted) s += " deleted";
  if (flags & kFlagReceived) s += " received";
  if (flags & kFlagFileAttach) s += " attached";
  return s;
}

enum class LineEnd { kCr, kCrLf, kLf };
const char* line_end_name(LineEnd e) { return e == LineEnd::kCr ? "CR" : e == LineEnd::kCrLf ? "CRLF" : "LF"; }

// The line end a body's quoted-printable lines stand for: its first.
LineEnd first_line_end(const uint8_t* p, size_t n) {
  // Only the first line end counts: "ab\r\ncd\n" gives CRLF, and a body with neither CR nor LF
  // gives CR.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') return LineEnd::kLf;
    if (p[i] == '\r') return i + 1 < n && p[i + 1] == '\n' ? LineEnd::kCrLf : LineEnd::kCr;
  }
  return LineEnd::kCr;
}

// Quoted-printable of a body fed in pieces.
class QpEncoder {
 public:
  QpEncoder(LineEnd end, const ExportSink& out) : end_(end), out_(out) {}
  bool feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = p[i];
      // In CRLF mode a CR waits for the next byte: an LF makes a hard break, anything else sends
      // the CR first as =0D. pending_cr_ outlives a feed call, so a CR ending one chunk still
      // pairs with an LF starting the next.
      if (end_ == LineEnd::kCrLf && pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') {
          if (!hard_break()) return false;
          continue;
        }
        if (!put('\r')) return false;
      }
      if (end_ == LineEnd::kCrLf && c == '\r') {
        pending_cr_ = true;
      } else if ((end_ == LineEnd::kCr && c == '\r') || (end_ == LineEnd::kLf && c == '\n')) {
        if (!hard_break()) return false;
      } else if (!put(c)) {
        return false;
      }
    }
    return true;
  }
  bool finish() {
    // A CR held at the end of the body had no LF after it and goes out as =0D.
    if (pending_cr_ && !put('\r')) return false;
    pending_cr_ = false;
    // An empty line means the body ended on a line end; otherwise the soft '=' keeps the reader
    // from adding a line end the body lacks.
    if (line_.empty()) return true;
    line_ += '=';
    return emit_line();
  }

 private:
  bool put(uint8_t c) {
    static const char kHex[] = "0123456789ABCDEF";
    char token[3] = {static_cast<char>(c), 0, 0};
    size_t n = 1;
    // Printable ASCII other than '=', plus space and tab, goes as itself; every other byte, '='
    // included, becomes =XX in upper-case hex, so only a soft break ends a line in '='.
    if (!((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t')) {
      token[0] = '=';
      token[1] = kHex[c >> 4];
      token[2] = kHex[c & 15];
      n = 3;
    }
    // The break comes before the token, so a code is never split across lines.
    if (line_.size() + n > kQpLine) {
      line_ += '=';
      if (!emit_line()) return false;
    }
    line_.append(token, n);
    return true;
  }
  bool hard_break() {
    // Blanks at the end of a line are written as codes: a mail program may drop them.
    if (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t')) {
      char c = line_.back();
      line_.pop_back();
      line_ += c == ' ' ? "=20" : "=09";
    }
    return emit_line();
  }
  // Writes the line held and starts the next. A line that would begin like
  // a From line (">*From ") has its first character as a code (=46 or =3E):
  // then no mbox reader, quoting or not, can take it for one or change it.
  bool emit_line() {
    // i skips the leading '>'s: "From x" becomes "=46rom x" and ">>From x" becomes "=3E>From x".
    // Soft-broken lines pass here too, so a continuation starting "From " is coded as well.
    size_t i = line_.find_first_not_of('>');
    if (i != std::string::npos && line_.compare(i, 5, "From ") == 0)
      line_.replace(0, 1, line_[0] == 'F' ? "=46" : "=3E");
    line_ += '\n';
    bool ok = out_(line_);
    line_.clear();
    return ok;
  }

  LineEnd end_;
  const ExportSink& out_;
  std::string line_;
  bool pending_cr_ = false;
};

ExportError write_mbox(const ExportItem& item, Cp437& utf8, const ExportSink& out) {
  const uint8_t* h = item.header;
  // The first chunk is read before anything is written, since X-Korvane-Line-End in the header
  // needs the body's first line end. The buffer holds at most 3 × 21845 = 65535 bytes and is
  // reused for the rest; an empty body reads nothing and gives CR.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(item.body_bytes, kBodyChunk)));
  if (!chunk.empty() && !item.read_body(0, chunk.data(), chunk.size())) return ExportError::kRead;
  LineEnd end = first_line_end(chunk.data(), chunk.size());

  std::string name = header_name(h), subject = header_subject(h);
  uint16_t date = header_msg_date(h);
  std::string head = "From " + envelope_sender(name) + " " + asctime_date(date) + "\n";
  head += "From: " + from_phrase(utf8, name) + format(" <area%d@korvane.invalid>\n", header_area(h));
  head += "Subject: " + header_text(utf8, subject) + "\n";
  if (real_date(date)) head += "Date: " + rfc_date(date) + "\n";
  head += "MIME-Version: 1.0\nContent-Type: text/plain; charset=IBM437\nContent-Transfer-Encoding: quoted-printable\n";
  head += format("X-Korvane-Area: %d\n", header_area(h));
  if (item.area_known) head += "X-Korvane-Area-Name: " + header_text(utf8, item.area_name) + "\n";
  head += format("X-Korvane-Message: %ld\n", item.message);
  head += format("X-Korvane-Number: %d\n", header_local_number(h));
  head += "X-Korvane-Flags: " + flag_words(header_flags(h)) + "\n";
  head += format("X-Korvane-Prev-Reply: %d\n", header_prev_reply(h));
  head += format("X-Korvane-Next-Reply: %d\n", header_next_reply(h));
  // This field, with Message, Body-Length, Body-Missing and Line-End, is what next_mbox reads
  // back; the other headers serve mail readers.
  head += "X-Korvane-Header: " + base64_encode(h, kHeaderSize) + "\n";
  head += format("X-Korvane-Body-Length: %llu\n", static_cast<unsigned long long>(item.body_bytes));
  if (item.body_missing > 0)
    head += format("X-Korvane-Body-Missing: %llu\n", static_cast<unsigned long long>(item.body_missing));
  head += std::string("X-Korvane-Line-End: ") + line_end_name(end) + "\n\n";
  if (!out(head)) return ExportError::kWrite;

  QpEncoder qp(end, out);
  uint64_t at = 0;
  while (at < item.body_bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(item.body_bytes - at, kBodyChunk));
    // At 0 the buffer already holds the piece read above.
    if (at > 0 && !item.read_body(at, chunk.data(), n)) return ExportError::kRead;
    if (!qp.feed(chunk.data(), n)) return ExportError::kWrite;
    at += n;
  }
  // The "\n" is the empty line between this entry and the next From_ line; next_mbox drops it as
  // the separator.
  if (!qp.finish() || !out("\n")) return ExportError::kWrite;
  return ExportError::kNone;
}

// A JSON string's text without its quotes.
std::string json_inner(const std::string& utf8_text) {
  // error_handler_t::replace puts U+FFFD for invalid UTF-8 instead of throwing; dropping the first
  // and last characters removes the quotes so pieces join inside one string.
  std::string s = nlohmann::json(utf8_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return s.substr(1, s.size() - 2);
}

ExportError write_json(const ExportItem& item, Cp437& utf8, const ExportSink& out) {
  const uint8_t* h = item.header;
  uint16_t date = header_msg_date(h), flags = header_flags(h);
  // ordered_json keeps insertion order, and dump with indent -1 writes one line, which next_json
  // needs as it parses one line per entry.
  nlohmann::ordered_json o;
  o["area"] = header_area(h);
  o["area_name"] = item.area_known ? nlohmann::ordered_json(utf8.convert(item.area_name)) : nullptr;
  o["message"] = item.message;
  o["number"] = header_local_number(h);
  o["date"] = real_date(date) ? nlohmann::ordered_json(date_text(date)) : nullptr;
  o["name"] = utf8.convert(header_name(h));
  o["subject"] = utf8.convert(header_subject(h));
  o["deleted"] = (flags & kFlagDeleted) != 0;
  o["received"] = (flags & kFlagReceived) != 0;
  o["attached"] = (flags & kFlagFileAttach) != 0;
  o["flags"] = flags;
  o["prev_reply"] = header_prev_reply(h);
  o["next_reply"] = header_next_reply(h);
  o["length"] = header_body_length(h);
  o["body_missing"] = item.body_missing;
  o["header"] = base64_encode(h, kHeaderSize);
  std::string line = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.pop_back();  // the closing brace: the body's two fields follow, written piece by piece
  if (!out(line + ",\"text\":\"")) return ExportError::kWrite;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(item.body_bytes, kBodyChunk)));
  // The body is read twice: pass 0 writes "text", pass 1 "body". As each chunk but the last is a
  // multiple of 3 bytes, only the last base64 piece can carry '=', so the pieces form one valid
  // string. An empty body gives "text":"" and "body":"".
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !out("\",\"body\":\"")) return ExportError::kWrite;
    for (uint64_t at = 0; at < item.body_bytes;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(item.body_bytes - at, kBodyChunk));
      if (!item.read_body(at, chunk.data(), n)) return ExportError::kRead;
      // Code page 437 has one byte per character, so a chunk edge never splits a character.
      std::string piece = pass == 0 ? json_inner(utf8.convert(chunk.data(), n)) : base64_encode(chunk.data(), n);
      if (!out(piece)) return ExportError::kWrite;
      at += n;
    }
  }
  return out("\"}\n") ? ExportError::kNone : ExportError::kWrite;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number that is the whole text.
bool whole_number(std::string_view text, uint64_t& v) {
  // At most 19 digits keeps the value below 10^19, which fits in uint64_t (about 1.8 × 10^19); an
  // empty text, a sign or a blank fails.
  if (text.empty() || text.size() > 19) return false;
  v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::string date_text(uint16_t packed) {
  DateParts d = unpack_date(packed);
  return format("%04d-%02d-%02d", d.year, d.month, d.day);
}

// ok() checks the month is 1 to 12 and the day fits that month, leap years included.
bool real_date(uint16_t packed) { return ymd_of(packed).ok(); }

ExportError write_export_entry(ExportFormat format, const ExportItem& item, Cp437& utf8, const ExportSink& out) {
  return format == ExportFormat::kMbox ? write_mbox(item, utf8, out) : write_json(item, utf8, out);
}

std::string base64_encode(const uint8_t* p, size_t n) {
  std::string out;
  // Each 3 bytes give 4 characters; a last group of 1 or 2 bytes ends in "==" or "=", so 4 bytes
  // give 8 characters ending "==".
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
  return out;
}

bool base64_decode(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      const char* at = c == '=' ? nullptr : std::strchr(kBase64, c);
      // '=' is allowed only in the last group, as its third or fourth character, and after one
      // every later character must be '=': "QQ==" gives one byte, while "Q=Q=" and "QQ=Q" fail.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else if (!at || c == '\0' || pad > 0) {
        return false;
      }
      // Padding adds six zero bits, keeping the group at 24 bits; pad then drops the bytes those
      // bits would make.
      v = (v << 6) | (at ? static_cast<uint32_t>(at - kBase64) : 0);
    }
    out += static_cast<uint8_t>(v >> 16);
    if (pad < 2) out += static_cast<uint8_t>(v >> 8);
    if (pad < 1) out += static_cast<uint8_t>(v);
  }
  return true;
}

bool ExportReader::next_line(std::string& line) {
  // A line put back by next_mbox was counted when first read, so line_number_ is not raised again.
  if (held_) {
    held_ = false;
    line = std::move(held_line_);
    return true;
  }
  line.clear();
  for (;;) {
    size_t nl = buffer_.find('\n', at_);
    if (nl != std::string::npos) {
      line.append(buffer_, at_, nl - at_);
      at_ = nl + 1;
      ++line_number_;
      // A CR before the line feed is a copy's (an export writes none: a body's are =0D).
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.append(buffer_, at_, std::string::npos);
    buffer_.clear();
    at_ = 0;
    if (ended_) {
      if (line.empty()) return false;
      ++line_number_;
      return true;  // a last line without its line feed
    }
    // Refills in 64 KiB blocks; a read of 0 marks the end, after which a last line with no line
    // feed is still returned when not empty.
    buffer_.resize(1 << 16);
    size_t got = source_(buffer_.data(), buffer_.size());
    buffer_.resize(got);
    if (got == 0) ended_ = true;
  }
}

bool ExportReader::next(ExportedMessage& m, std::string* err) {
  err->clear();
  return format_ == ExportFormat::kMbox ? next_mbox(m, err) : next_json(m, err);
}

bool ExportReader::next_mbox(ExportedMessage& m, std::string* err) {
  std::string line;
  do {
    // Empty lines between entries are skipped; at the end of the source, false with err empty
    // means no more entries.
    if (!next_line(line)) return false;
  } while (line.empty());
  long entry_line = line_number_;
  entry_line_ = entry_line;
  auto fail = [&](const std::string& why) {
    *err = format("line %ld: ", entry_line) + why;
    return false;
  };
  if (!line.starts_with("From ")) return fail("no From line where an entry begins");

  // The header lines, folded ones joined.
  std::string header_b64, line_end;
  uint64_t body_length = 0, missing = 0, message = 0;
  bool have_length = false, have_message = false;
  std::vector<std::string> fields;
  // Header lines run to the first empty line; a line starting with a blank continues the one
  // before, its blank kept.
  while (next_line(line) && !line.empty()) {
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back() += line;
    else
      fields.push_back(line);
  }
  for (const std::string& f : fields) {
    size_t colon = f.find(':');
    if (colon == std::string::npos) continue;
    // Keys match without regard to case; From:, Subject: and other fields are not read back, as
    // the header bytes carry them.
    std::string key = ascii_lower(f.substr(0, colon));
    std::string value = f.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (key == "x-korvane-header")
      header_b64 = value;
    else if (key == "x-korvane-line-end")
      line_end = value;
    else if (key == "x-korvane-body-length")
      have_length = whole_number(value, body_length);
    else if (key == "x-korvane-body-missing" && !whole_number(value, missing))
      return fail("X-Korvane-Body-Missing is no number");
    else if (key == "x-korvane-message")
      have_message = whole_number(value, message);
  }
  Bytes header;
  if (!base64_decode(header_b64, header) || header.size() != kHeaderSize)
    return fail("no X-Korvane-Header of 189 bytes");
  if (!have_length) return fail("no X-Korvane-Body-Length");
  if (!have_message) return fail("no X-Korvane-Message");
  Bytes end;
  if (line_end == "CR")
    end = Bytes{'\r'};
  else if (line_end == "CRLF")
    end = Bytes{'\r', '\n'};
  else if (line_end == "LF")
    end = Bytes{'\n'};
  else
    return fail("no X-Korvane-Line-End of CR, CRLF or LF");

  // The body's lines up to the next entry; the empty line before it is the separator.
  m.body.clear();
  // With CR, body "a\r\r" is written as lines "a", "" and the separator "": "a" adds a and CR, the
  // first "" is held, the second releases it as CR and is held in turn, and the end drops it,
  // giving "a\r\r".
  bool blank_pending = false;  // an empty line held back: the separator, unless more lines follow
  while (next_line(line)) {
    // A "From " line ends the body and is kept as the next entry's From_ line; the writer codes
    // every body line that would begin so.
    if (line.starts_with("From ")) {
      held_ = true;
      held_line_ = std::move(line);
      break;
    }
    if (blank_pending) m.body += end;
    blank_pending = line.empty();
    if (blank_pending) continue;
    size_t i = 0;
    while (i < line.size() && line[i] == '>') ++i;
    // Takes off one '>' of mboxrd quoting another writer may have added.
    if (i > 0 && std::string_view(line).substr(i).starts_with("From ")) line.erase(0, 1);
    bool soft = line.back() == '=';
    size_t stop = soft ? line.size() - 1 : line.size();
    for (size_t k = 0; k < stop; ++k) {
      if (line[k] != '=') {
        m.body += static_cast<uint8_t>(line[k]);
        continue;
      }
      // An '=' needs two hex digits before the line's end or its soft '='.
      int hi = k + 2 < stop ? hex_value(line[k + 1]) : -1;
      int lo = k + 2 < stop ? hex_value(line[k + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(format("a broken quoted-printable code at line %ld", line_number_));
      m.body += static_cast<uint8_t>(hi * 16 + lo);
      k += 2;
    }
    if (!soft) m.body += end;
  }
  // Catches a body cut short or changed, as line ends are rebuilt from X-Korvane-Line-End.
  if (m.body.size() != body_length)
    return fail(format("the body holds %zu bytes, X-Korvane-Body-Length says %llu", m.body.size(),
                       static_cast<unsigned long long>(body_length)));
  std::copy(header.begin(), header.end(), m.header.begin());
  m.body_missing = missing;
  m.message = static_cast<long>(message);
  return true;
}

bool ExportReader::next_json(ExportedMessage& m, std::string* err) {
  std::string line;
  do {
    if (!next_line(line)) return false;
  } while (line.empty());
  entry_line_ = line_number_;
  auto fail = [&](const std::string& why) {
    *err = format("line %ld: ", line_number_) + why;
    return false;
  };
  // Parsed without exceptions: a bad line comes back discarded.
  nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return fail("not a JSON object");
  auto text_of = [&](const char* key, std::string& v) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  std::string header_b64, body_b64;
  Bytes header;
  // Only "header", "body", "message" and "body_missing" are read; "text" and the rest are for
  // readers of the file.
  if (!text_of("header", header_b64) || !base64_decode(header_b64, header) || header.size() != kHeaderSize)
    return fail("no \"header\" of 189 bytes");
  if (!text_of("body", body_b64) || !base64_decode(body_b64, m.body)) return fail("no \"body\" in base64");
  auto message = o.find("message");
  if (message == o.end() || !message->is_number_integer()) return fail("no \"message\"");
  auto missing = o.find("body_missing");
  // Taken as 0 when absent or not an unsigned integer.
  m.body_missing = missing != o.end() && missing->is_number_unsigned() ? missing->get<uint64_t>() : 0;
  m.message = message->get<long>();
  std::copy(header.begin(), header.end(), m.header.begin());
  return true;
}

}  // namespace kv
