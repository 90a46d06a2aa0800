// kvmsg: the export read back byte for byte, and each subcommand's output
// on a small base of awkward messages (CR LF, 8-bit text, escape bytes, an
// empty body, a body past its file's end, an area only in headers), with
// the base left exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dates.h"
#include "export.h"
#include "fixtures.h"
#include "header.h"
#include "lastread.h"
#include "base_lock.h"
#include "runner.h"
#include "cp437.h"

using namespace kv;
using kvt::Bytes;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// ---------------------------------------------------------------------------
// The export module: whatever the body, reading an export back gives the
// same header and body bytes, in both forms, however the stream is cut.

struct Entry {
  HeaderRecord header;
  Bytes body;
  uint64_t missing = 0;
};

// Writes each entry with write_export_entry into one string, numbering messages from 1 and
// converting text through a Cp437 converter set to UTF-8 output. Any writer error fails the test
// but the loop goes on, so later entries are still written.
std::string export_entries(ExportFormat format, const std::vector<Entry>& entries) {
  Cp437 utf8;
  EXPECT_TRUE(utf8.convert_to("UTF-8"));
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    ExportItem item;
    item.message = static_cast<long>(i + 1);
    item.header = e.header.data();
    // Even-indexed entries are marked as having a known area and odd ones are not, so both forms
    // of the area header appear in every export.
    item.area_known = i % 2 == 0;
    // The area name carries an 8-bit byte and an escape byte, so every entry's area header needs
    // conversion and encoding.
    item.area_name = "Caf\x82 \x1b";
    item.body_bytes = e.body.size();
    item.body_missing = e.missing;
    // The reader refuses any range that reaches past the stored body. A writer that tried to read
    // the missing bytes would therefore fail. For example, with a 20-byte body, at 16 and n 8
    // gives 24 > 20, so it returns false.
    item.read_body = [&e](uint64_t at, uint8_t* buf, size_t n) {
      if (at + n > e.body.size()) return false;
      std::copy_n(e.body.data() + at, n, buf);
      return true;
    };
    EXPECT_EQ(write_export_entry(format, item, utf8,
                                 [&](std::string_view s) {
                                   out += s;
                                   return true;
                                 }),
              ExportError::kNone);
  }
  return out;
}

// Reads an export back, handing it over `piece` bytes at a time.
std::vector<ExportedMessage> read_back(ExportFormat format, const std::string& text, size_t piece, std::string* err) {
  // Position in text of the next byte to hand to the reader. It is shared by reference with the
  // source lambda below.
  size_t at = 0;
  ExportReader reader(format, [&](char* buf, size_t n) {
    // Hands over the smallest of the reader's room, the piece size and what is left. Once at
    // reaches the end this is 0, which ends the input.
    size_t k = std::min({n, piece, text.size() - at});
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  });
  std::vector<ExportedMessage> out;
  // One message object is reused for every call, and each push_back keeps a copy of it. Reading
  // stops at the first false from next, leaving any error text in err.
  ExportedMessage m;
  while (reader.next(m, err)) out.push_back(m);
  return out;
}

TEST(ExportRoundTrip, EveryBodyReadsBackByteForByte) {
  Bytes every_byte;
  // Holds every byte value from 0 to 255 exactly once, so no byte escapes either encoding.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<uint8_t>(c);
  // The fixed seed 7 gives the same large body on every run.
  std::mt19937 random(7);
  Bytes large;  // several of the writer's pieces
  // About one byte in seven is a CR and the rest range from 32 to 255. This makes many short lines
  // of mixed plain and 8-bit text.
  for (int i = 0; i < 200000; ++i) large += static_cast<uint8_t>(random() % 7 == 0 ? '\r' : 32 + random() % 224);
  const std::vector<std::pair<const char*, Bytes>> bodies = {
      {"empty", Bytes()},
      {"CR lines", bytes_of("Line one\rLine two\r")},
      {"CR LF lines", bytes_of("Line one\r\nLine two\r\n")},
      {"LF lines", bytes_of("one\ntwo\n")},
      {"mixed ends", bytes_of("a\r\nb\rc\nd\n\re\r\r\n")},
      {"a lone CR at the end after CR LF", bytes_of("a\r\nb\r")},
      {"no line end", bytes_of("no end")},
      {"only a line end", bytes_of("\r")},
      {"blank lines", bytes_of("\r\r\r")},
      {"From at line starts", bytes_of("From here\r>From there\r>>From x\rFrom")},
      {"blanks before line ends", bytes_of("tail \r\ttab\t\r  \r")},
      {"equals signs", bytes_of("a=b\r=\r=3D\r==")},
      {"long line", Bytes(300, 'x') + bytes_of("\r") + Bytes(150, ' ')},
      {"8-bit and escapes", bytes_of("Gr\x81\xe1"
                                     "e \x1b[2J\x07\x00\xff")},
      {"every byte", every_byte},
      {"large", large},
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < bodies.size(); ++i) {
    Entry e;
    // Each header is filled from its 1-based index.
    kvt::fill_pattern(e.header, static_cast<unsigned>(i + 1));
    e.body = bodies[i].second;
    // Only the fourth entry, the LF lines, claims 28 bytes missing. This checks that the missing
    // count travels through both formats.
    e.missing = i == 3 ? 28 : 0;
    entries.push_back(e);
  }
  for (ExportFormat format : {ExportFormat::kMbox, ExportFormat::kJson}) {
    std::string text = export_entries(format, entries);
    if (format == ExportFormat::kMbox) {
      // The only lines that begin like a From line are the entries' own.
      size_t from_lines = 0;
      // Walks from one line start to the next.
      for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        // Skips any leading '>' quotes first. A line such as ">From there" that is still written
        // that way would then be found at i != at and fail. So the writer must keep every body
        // line from reading as a From line, quoted or not.
        size_t i = text.find_first_not_of('>', at);
        if (text.compare(i, 5, "From ") == 0) {
          EXPECT_EQ(i, at) << text.substr(at, 40);
          ++from_lines;
        }
      }
      // Exactly one From line per entry means each separator is the entry's own.
      EXPECT_EQ(from_lines, entries.size());
    }
    // 65536 hands over the text in large reads. 7 cuts it at many points inside lines and escapes,
    // so the reader must join pieces itself.
    for (size_t piece : {size_t{1} << 16, size_t{7}}) {
      std::string err;
      std::vector<ExportedMessage> back = read_back(format, text, piece, &err);
      EXPECT_EQ(err, "");
      // This is an ASSERT because the loop below indexes back by the entry count.
      ASSERT_EQ(back.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(std::string(bodies[i].first) + (format == ExportFormat::kMbox ? " (mbox)" : " (json)"));
        EXPECT_EQ(back[i].message, static_cast<long>(i + 1));
        EXPECT_EQ(back[i].header, entries[i].header);
        EXPECT_EQ(back[i].body, entries[i].body);
        EXPECT_EQ(back[i].body_missing, entries[i].missing);
      }
    }
  }
}

TEST(ExportRoundTrip, MboxIsQuotedPrintableWithUtf8Headers) {
  Entry e;
  // Area 3, a name holding an 8-bit byte, and the date 15 March 1993 give known text for the From
  // line and the headers below.
  kv::set_header_area(e.header, 3);
  put_string(e.header.data(), kHdrName, kHdrNameWidth, "Ren\x82");
  put_string(e.header.data(), kHdrSubject, kHdrSubjectWidth, "Plain subject");
  set_header_msg_date(e.header, pack_date(1993, 3, 15));
  // The body starts with "From", holds an 8-bit byte, an '=' and a blank before CR LF, and ends
  // without a line end.
  e.body = bytes_of("From the board\r\nCaf\x82 = 1 \r\nend");
  std::string text = export_entries(ExportFormat::kMbox, {e});
  // The separator line replaces the name's 8-bit byte with '_' and gives the date in fixed
  // asctime-like form.
  EXPECT_TRUE(text.starts_with("From Ren_ Mon Mar 15 00:00:00 1993\n")) << text;
  // The name goes into the From header as an RFC 2047 encoded word. The address is built from the
  // area number.
  EXPECT_NE(text.find("\nFrom: =?UTF-8?B?UmVuw6k=?= <area3@korvane.invalid>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSubject: Plain subject\nDate: Mon, 15 Mar 1993 00:00:00 +0000\n"), std::string::npos);
  // CR LF lines are written as LF and the kind of line end is recorded in a header. A line-leading
  // "From" has its first letter encoded, '=' becomes =3D, the trailing blank becomes =20, the
  // 8-bit byte becomes =82, and the final line ends in a soft break.
  EXPECT_NE(text.find("\nX-Korvane-Line-End: CRLF\n\n=46rom the board\nCaf=82 =3D 1=20\nend=\n\n"), std::string::npos)
      << text;
  // Every line stays within the 76 characters of quoted-printable.
  std::string long_line = export_entries(ExportFormat::kMbox, {Entry{e.header, Bytes(500, '\xe1'), 0}});
  // The body starts after the first blank line that ends the headers.
  size_t body = long_line.find("\n\n");
  // Each body line is measured without its newline.
  for (size_t at = body + 2, nl; (nl = long_line.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_LE(nl - at, 76u);
}

TEST(ExportRoundTrip, ReaderChecksEveryEntry) {
  Entry e;
  // A body of 5 bytes ending in a lone CR.
  e.body = bytes_of("text\r");
  std::string good = export_entries(ExportFormat::kMbox, {e});
  auto fails = [](const std::string& text, ExportFormat format = ExportFormat::kMbox) {
    std::string err;
    read_back(format, text, 1 << 16, &err);
    return err;
  };
  EXPECT_EQ(fails(good), "");
  // A copy whose lines gained CR LF (a transfer in text mode) reads back the same.
  std::string crlf;
  // Turns every LF into CR LF, as a text-mode transfer would.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string err;
  auto back = read_back(ExportFormat::kMbox, crlf, 1 << 16, &err);
  ASSERT_EQ(back.size(), 1u) << err;
  EXPECT_EQ(back[0].body, e.body);
  std::string shorter = good;
  // Drops one letter, so the decoded body has 4 bytes against the declared 5 of "text\r".
  shorter.replace(shorter.find("text\n"), 5, "tex\n");
  EXPECT_NE(fails(shorter).find("X-Korvane-Body-Length says 5"), std::string::npos) << fails(shorter);
  std::string no_header = good;
  // Renaming the header line removes the record the reader requires.
  no_header.replace(no_header.find("X-Korvane-Header:"), 17, "X-Other:");
  EXPECT_NE(fails(no_header).find("no X-Korvane-Header"), std::string::npos);
  std::string broken = good;
  // "=Z" is not a valid quoted-printable escape, because Z is not a hex digit.
  broken.replace(broken.find("text\n"), 5, "te=Zt\n");
  EXPECT_NE(fails(broken).find("broken quoted-printable"), std::string::npos);
  // The header field is too short for a whole record, and the error names the 189-byte size.
  EXPECT_NE(fails("{\"header\":\"AAAA\"}\n", ExportFormat::kJson).find("189 bytes"), std::string::npos);
  EXPECT_NE(fails("not json\n", ExportFormat::kJson).find("not a JSON object"), std::string::npos);
}

// ---------------------------------------------------------------------------
// kvmsg end to end, on one small base.

struct TestMessage {
  int16_t area;
  std::string name, subject;
  int days_ago;
  uint16_t flags;
  std::string body;
  // For message 7 this is 40 while its text is 12 bytes.
  uint32_t length = 0;  // when more than the body: the rest lies past the end of msgbody.bbs
  // prev and next are message numbers of the reply links; 0 means none, which the listing shows as
  // "-".
  int16_t prev = 0, next = 0;
};

// The messages become #1 to #7 in this order. Their bodies are laid end to end in msgbody.bbs:
// 20+6+4+31+0+3+12 = 76 bytes. Message 7 starts at 64 and claims 40 bytes, so 28 lie past the
// file's end.
const std::vector<TestMessage> kMessages = {
    {1, "Sysop", "CR LF", 400, 0, "Line one\r\nLine two\r\n", 0, 0, 2},
    {1, "Ren\x82", "8-bit \x84", 30, kFlagReceived,
     "Gr\x81\xe1"
     "e\r",
     0, 1, 0},
    {1, "Gone", "Deleted", 500, kFlagDeleted, "old\r"},
    {2, "Mallory", "Esc\x1b[2J", 100, 0, "\x1b[31mred\x1b[0m\x07\rTab\there\nLF only\r"},
    {2, "Quiet", "Empty body", 90, 0, ""},
    {9, "Nobody", "FILE.ZIP", 1000, kFlagFileAttach, "Hi\r"},
    {1, "Cut", "Past the end", 5, 0, "Twelve bytes", 40},
};

// Builds the base in a fresh temporary directory. It keeps the headers as read back from disk and
// the body file's bytes for comparison with the tool's output.
struct Fixture {
  kvt::TempDir tmp;
  std::vector<HeaderRecord> headers;
  Bytes body;
  Fixture() {
    kvt::Base base;
    base.body_fill = false;
    // Areas 1, 2 and 5 are known. Area 5 has no messages, and area 9, used by message 6, is absent
    // from msgarea.bbs.
    base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Caf\x82"), kvt::make_area(5, "Empty")};
    for (const TestMessage& t : kMessages) {
      kvt::Msg m;
      m.area = t.area;
      m.name = t.name;
      m.subject = t.subject;
      m.date = kvt::days_ago(t.days_ago);
      m.flags = t.flags;
      m.prev = t.prev;
      m.next = t.next;
      // Each body starts where the previous one ended; for example, message 4 starts at 20+6+4 =
      // 30.
      m.offset = static_cast<uint32_t>(body.size());
      // A nonzero length from the table overrides the text's own size. This is how message 7 gets
      // 40.
      m.length = t.length ? t.length : static_cast<uint32_t>(t.body.size());
      body += bytes_of(t.body);
      base.messages.push_back(m);
    }
    kvt::write_base(tmp.dir(), base);
    kvt::write_file(tmp.dir() + "msgbody.bbs", body);
    kvt::write_file(tmp.dir() + "msgread.bbs", kvt::make_lastread({1, 2}, {{2, 1}, {1, 0}, {3, 2}}));
    Bytes users;
    for (const char* u : {"Ann", "Bob", "Cy"}) users += kvt::to_bytes(kvt::make_user(u));
    kvt::write_file(tmp.dir() + "userlist.bbs", users);
    // Expected headers come from the written file, so tests compare against exactly what lies on
    // disk.
    headers = kvt::read_headers(tmp.dir() + "msghead.bbs");
  }
  kvt::RunResult run(std::vector<std::string> args) {
    kvt::RunOptions o;
    o.args = std::move(args);
    // Every run gets the same UTF-8 locale, since expected output holds UTF-8 text.
    o.env["LC_ALL"] = "C.UTF-8";
    return kvt::run_tool("kvmsg", tmp.dir(), o);
  }
};

// Formats the date a number of days back with date_text, as the expected output does.
std::string date_ago(int days) { return date_text(kvt::days_ago(days)); }

// Builds one expected row of the areas listing. Oldest and newest show "-" when given 0, and the
// Days column repeats the newest's age.
std::string area_row(int area, int live, int deleted, int live_bytes, int deleted_bytes, int oldest, int newest,
                     const char* lastread, const char* read_to_end, const std::string& name) {
  char line[300];
  std::snprintf(line, sizeof line, "%6d %6d  %7d  %11d  %13d  %-10s  %-10s  %5s  %-8s  %11s  %s\n", area, live, deleted,
                live_bytes, deleted_bytes, oldest ? date_ago(oldest).c_str() : "-",
                newest ? date_ago(newest).c_str() : "-", newest ? std::to_string(newest).c_str() : "-", lastread,
                read_to_end, name.c_str());
  return line;
}

const char* const kAreasTitle =
    "  Area   Live  Deleted   Live bytes  Deleted bytes  Oldest      Newest       Days  Lastread  Read to end  Name\n";

// Every file of the directory with its bytes and modification time.
std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>> snapshot(const std::string& dir) {
  std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>> s;
  // Lock files are left out, so a run that only creates its lock still counts as changing nothing.
  // Contents and modification times are both compared.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".lck")
      s[e.path().filename().string()] = {kvt::read_file(e.path().string()), e.last_write_time()};
  return s;
}

TEST(Kvmsg, AreasListsEveryAreaWithItsFigures) {
  Fixture f;
  kvt::RunResult r = f.run({"areas"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Area 1 has live messages 1, 2 and 7 with 20+6+40 = 66 bytes, and deleted message 3 with 4
  // bytes. Oldest is 400 days, because the deleted one at 500 is not counted, and newest is 5. The
  // totals are 3+2+0+1 = 6 live and 66+31+3 = 100 bytes.
  EXPECT_EQ(r.out, std::string(kAreasTitle) + area_row(1, 3, 1, 66, 4, 400, 5, "yes", "1", "General") +
                       area_row(2, 2, 0, 31, 0, 100, 90, "yes", "1", "Caf\xc3\xa9") +
                       area_row(5, 0, 0, 0, 0, 0, 0, "no", "-", "Empty") +
                       area_row(9, 1, 0, 3, 0, 1000, 1000, "no", "-", "(unknown: not in msgarea.bbs)") +
                       " Total      6        1          100              4  " + date_ago(1000) + "  " + date_ago(5) +
                       "                                4 areas\n");

  // The files in another letter case are the same base.
  std::string all_areas = r.out;
  // Renaming the files to upper case checks that the lookup ignores case.
  for (const char* name : {"msghead.bbs", "msgarea.bbs", "msgread.bbs", "userlist.bbs"}) {
    std::string upper = name;
    for (char& c : upper) c = ascii_upper(c);
    std::filesystem::rename(f.tmp.dir() + name, f.tmp.dir() + upper);
  }
  EXPECT_EQ(f.run({"areas"}).out, all_areas);

  // With 50 days, General is hidden because its newest message is 5 days old. Areas whose newest
  // is 90 or 1000 days old, or that have none, stay.
  r = f.run({"areas", "--dormant", "50"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("General"), std::string::npos) << r.out;
  for (const char* shown : {"Caf\xc3\xa9\n", "Empty\n", "(unknown", "3 areas\n"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;

  r = f.run({"areas", "--json"});
  EXPECT_EQ(r.status, 0);
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["name"], "General");
  EXPECT_EQ(j[0]["live_bytes"], 66);
  EXPECT_EQ(j[0]["oldest"], date_ago(400));
  EXPECT_EQ(j[1]["name"], "Caf\xc3\xa9");
  EXPECT_TRUE(j[2]["oldest"].is_null());
  // The area missing from msgarea.bbs has a null name and known set to false.
  EXPECT_TRUE(j[3]["name"].is_null());
  EXPECT_EQ(j[3]["known"], false);
  EXPECT_FALSE(j[0].contains("policy"));  // no policy file at hand
}

// The rule in force per area from the policy file at hand: --policy FILE,
// else kvpolicy.cfg of the data directory. An area not named and not covered
// by a default (or missing from msgarea.bbs, where the default does not
// apply) is not cleaned. A file that cannot be used leaves the rules out.
TEST(Kvmsg, AreasShowTheRetentionRuleInForce) {
  struct Case {
    const char* name;
    const char* in_directory;  // kvpolicy.cfg of the data directory, null: none
    const char* given;         // --policy FILE, null: not given
    std::vector<const char*> rules;  // areas 1, 2, 5, 9; null: no rule; empty vector: no column
    int status;
    const char* warning;
  };
  // Names a null entry of a rules list: the area has no line in force.
  const char* const no_line = nullptr;
  const std::vector<Case> cases = {
      {"directory file", "# retention\ndefault maxdays 365\narea 1 maxdays 30 kill-received\narea 5 none\n", nullptr,
       {"maxdays 30 kill-received", "maxdays 365", "none", no_line}, 0, ""},
      {"given file wins", "default maxdays 365\n", "area 2 keep 10 protect first 3\narea 9 kill-all\n",
       {no_line, "keep 10 protect first 3", no_line, "kill-all"}, 0, ""},
      {"protections add to the default", nullptr, "default maxdays 60\narea 1-2 protect unread\n",
       {"maxdays 60 protect unread", "maxdays 60 protect unread", "maxdays 60", no_line}, 0, ""},
      {"empty file", "", nullptr, {no_line, no_line, no_line, no_line}, 0, ""},
      {"broken line", "default maxdays 365\narea 1 keep\n", nullptr, {}, 3, "@KVPOLICY.CFG:2: missing number after \"keep\"\n"},
      {"broken given file", nullptr, "area 1 frobnicate\n", {}, 3, "@given.cfg:1: unknown word \"frobnicate\"\n"},
      {"given file missing", nullptr, "", {}, 3, "Unable to find/open the policy file @given.cfg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string plain = f.run({"areas"}).out;
    // Written in upper case, so it must be found regardless of case, and the warning names it by
    // this spelling.
    if (c.in_directory) kvt::write_text(f.tmp.dir() + "KVPOLICY.CFG", c.in_directory);
    std::vector<std::string> args = {"areas"};
    std::string given = f.tmp.dir() + "given.cfg";
    if (c.given) {
      // An empty given text writes no file but still passes --policy, so the file is missing.
      if (*c.given) kvt::write_text(given, c.given);
      args.insert(args.end(), {"--policy", given});
    }
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.warning) {
      std::string warning = c.warning;  // @: the data directory
      // '@' stands for the data directory path, which differs on every run.
      warning.replace(warning.find('@'), 1, f.tmp.dir());
      EXPECT_NE(r.err.find("\nWarning: " + warning), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
    // The text form: the rows of the plain listing with the rule after the name.
    std::string expected;
    std::istringstream lines(plain);
    size_t row = 0;
    for (std::string line; std::getline(lines, line);) {
      // Area rows start with a blank. The title starts with two blanks and "Area", and the total
      // row with " Total".
      bool area_row = line.starts_with(" ") && !line.starts_with(" Total") && !line.starts_with("  Area");
      if (area_row && !c.rules.empty())
        line += std::string("  policy: ") + (c.rules[row] ? c.rules[row] : "not cleaned (no line)");
      // row counts area rows so rules is indexed in listing order: areas 1, 2, 5, 9.
      row += area_row;
      expected += line + "\n";
    }
    EXPECT_EQ(row, 4u);
    EXPECT_EQ(r.out, expected);

    args.push_back("--json");
    r = f.run(args);
    EXPECT_EQ(r.status, c.status);
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      // The JSON has three states: no policy key when the file was unusable or absent, a text
      // rule, or null for an area with no line.
      if (c.rules.empty())
        EXPECT_FALSE(j[i].contains("policy")) << j[i];
      else if (c.rules[i])
        EXPECT_EQ(j[i]["policy"], c.rules[i]);
      else
        EXPECT_TRUE(j[i]["policy"].is_null()) << j[i];
    }
  }
  // --policy belongs to areas alone.
  Fixture f;
  // Status 2 is the usage-error status: --policy given to list, and --policy with no file.
  EXPECT_EQ(f.run({"list", "1", "--policy", "x"}).status, 2);
  EXPECT_EQ(f.run({"areas", "--policy"}).status, 2);
}

TEST(Kvmsg, ListShowsOneLinePerMessage) {
  Fixture f;
  const std::string title =
      "Number  Message  Date        Flags   Length    Prev    Next  From                  Subject\n";
  auto line = [&](int local, int message, int days, const char* flags, int length, const char* prev, const char* next,
                  const std::string& from, const std::string& subject) {
    char s[300];
    std::snprintf(s, sizeof s, "%6d  %7d  %-10s  %-5s  %7d  %6s  %6s  ", local, message, date_ago(days).c_str(), flags,
                  length, prev, next);
    // The name is padded to 20 columns. The UTF-8 name is 5 bytes but 4 columns wide, so 4 is used
    // for it.
    std::string padded = from + std::string(20 - (from == "Ren\xc3\xa9" ? 4 : from.size()), ' ');
    return s + padded + "  " + subject + "\n";
  };
  const std::string m1 = line(1, 1, 400, "---", 20, "-", "#2", "Sysop", "CR LF");
  const std::string m2 = line(2, 2, 30, "-R-", 6, "#1", "-", "Ren\xc3\xa9", "8-bit \xc3\xa4");
  // The deleted message gets local number 0 and appears only with --all.
  const std::string m3 = line(0, 3, 500, "D--", 4, "-", "-", "Gone", "Deleted");
  const std::string m7 = line(3, 7, 5, "---", 40, "-", "-", "Cut", "Past the end");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"list", "1"}, title + m1 + m2 + m7},
      {{"list", "1", "--all"}, title + m1 + m2 + m3 + m7},
      {{"list", "1", "2-3"}, title + m2 + m7},
      {{"list", "1", "3"}, title + m7},
      {{"list", "5"}, title + "(no messages)\n"},
      {{"list", "2"},
       title + line(1, 4, 100, "---", 31, "-", "-", "Mallory", "Esc^[[2J") +
           line(2, 5, 90, "---", 0, "-", "-", "Quiet", "Empty body")},
      {{"list", "9"}, title + line(1, 6, 1000, "--A", 3, "-", "-", "Nobody", "FILE.ZIP")},
  };
  for (const Case& c : cases) {
    kvt::RunResult r = f.run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  kvt::RunResult r = f.run({"list", "1", "--all", "--json"});
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[1]["message"], 2);
  EXPECT_EQ(j[1]["number"], 2);
  EXPECT_EQ(j[1]["name"], "Ren\xc3\xa9");
  EXPECT_EQ(j[1]["subject"], "8-bit \xc3\xa4");
  EXPECT_EQ(j[1]["received"], true);
  EXPECT_EQ(j[1]["prev_reply"], 1);
  EXPECT_EQ(j[2]["deleted"], true);
  EXPECT_EQ(j[3]["length"], 40);
}

TEST(Kvmsg, ShowEscapesControlBytesAndConvertsText) {
  Fixture f;
  auto fields = [&](int message, int area, const std::string& area_name, int local, const std::string& from,
                    const std::string& subject, int days, const std::string& flags, const std::string& replies,
                    int length) {
    // The body offset comes from the header on disk. Message 4, for example, is at 30.
    const HeaderRecord& h = f.headers[static_cast<size_t>(message - 1)];
    return "Message:  #" + std::to_string(message) + ", area " + std::to_string(area) + " (" + area_name +
           "), number " + std::to_string(local) + "\nFrom:     " + from + "\nSubject:  " + subject +
           "\nDate:     " + date_ago(days) + "\nFlags:    " + flags + "\nReplies:  " + replies +
           "\nBody:     " + std::to_string(length) + " byte" + (length == 1 ? "" : "s") + " at " +
           std::to_string(header_body_offset(h)) + " of msgbody.bbs\n\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"show", "1", "1"},
       0,
       fields(1, 1, "General", 1, "Sysop", "CR LF", 400, "none (0x0000)", "previous -, next #2", 20) +
           "Line one\nLine two\n"},
      {{"show", "1", "2"},
       0,
       fields(2, 1, "General", 2, "Ren\xc3\xa9", "8-bit \xc3\xa4", 30, "received (0x0004)", "previous #1, next -", 6) +
           "Gr\xc3\xbc\xc3\x9f"
           "e\n"},
      {{"show", "#4"},
       0,
       fields(4, 2, "Caf\xc3\xa9", 1, "Mallory", "Esc^[[2J", 100, "none (0x0000)", "previous -, next -", 31) +
           "^[[31mred^[[0m^G\nTab\there^JLF only\n"},
      {{"show", "2", "2"},
       0,
       fields(5, 2, "Caf\xc3\xa9", 2, "Quiet", "Empty body", 90, "none (0x0000)", "previous -, next -", 0)},
      {{"show", "#6"},
       0,
       fields(6, 9, "unknown: not in msgarea.bbs", 1, "Nobody", "FILE.ZIP", 1000, "file attached (0x0080)",
              "previous -, next -", 3) +
           "Hi\n"},
      {{"show", "#3"},
       0,
       fields(3, 1, "General", 0, "Gone", "Deleted", 500, "deleted (0x0001)", "previous -, next -", 4) + "old\n"},
      {{"show", "1", "3"},
       3,
       fields(7, 1, "General", 3, "Cut", "Past the end", 5, "none (0x0000)", "previous -, next -", 40) +
           "Twelve bytes\n[28 of the body's 40 bytes lie past the end of msgbody.bbs (76 bytes)]\n"},
      {{"show", "2", "1", "--raw"}, 0, "\x1b[31mred\x1b[0m\x07\rTab\there\nLF only\r"},
      {{"show", "1", "9"}, 2, ""},
      {{"show", "#8"}, 2, ""},
      {{"show", "7", "1"}, 2, ""},
  };
  for (const Case& c : cases) {
    kvt::RunResult r = f.run(c.args);
    // The index wraps to the first argument when only two are given.
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2 % c.args.size()] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  kvt::RunResult r = f.run({"show", "1", "9"});
  EXPECT_NE(r.err.find("Error: Area 1 has no message numbered 9\n"), std::string::npos) << r.err;
  r = f.run({"show", "#8"});
  EXPECT_NE(r.err.find("Error: There is no message #8; msghead.bbs holds 7\n"), std::string::npos) << r.err;
  r = f.run({"show", "7", "1"});
  EXPECT_NE(r.err.find("Error: Area 7 is not in msgarea.bbs and holds no message\n"), std::string::npos) << r.err;
  // A number that is not there does not stop the others.
  r = f.run({"show", "1", "9", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Line one\nLine two\n"), std::string::npos);
}

TEST(Kvmsg, ExportReadsBackEveryMessageExactly) {
  Fixture f;
  for (const char* format : {"mbox", "json"}) {
    SCOPED_TRACE(format);
    kvt::TempDir out;
    std::string file = out.dir() + "export." + format;
    kvt::RunResult r = f.run({"export", "all", "--all", "--format", format, "-o", file});
    // Status 3 because message 7 cannot be read whole, though every message is still written.
    EXPECT_EQ(r.status, 3) << r.err;  // the body past the end could not be read whole
    EXPECT_NE(r.err.find("message #7: 28 of the body's 40 bytes lie past the end of msgbody.bbs"), std::string::npos)
        << r.err;
    std::string text = kvt::text_of(kvt::read_file(file));
    std::string err;
    auto back =
        read_back(std::string(format) == "mbox" ? ExportFormat::kMbox : ExportFormat::kJson, text, 1 << 16, &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(back.size(), kMessages.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].message, static_cast<long>(i + 1));
      EXPECT_EQ(back[i].header, f.headers[i]) << i;
      const HeaderRecord& h = f.headers[i];
      // For message 7, substr stops at the file's end and gives the 12 bytes present; body_missing
      // then carries the other 28.
      EXPECT_EQ(back[i].body, f.body.substr(header_body_offset(h), header_body_length(h))) << i;
      EXPECT_EQ(back[i].body_missing, i == 6 ? 28u : 0u);
    }
  }
  // Live messages of one area, in order, on standard output.
  kvt::RunResult r = f.run({"export", "1"});
  EXPECT_EQ(r.status, 3);
  std::string err;
  auto back = read_back(ExportFormat::kMbox, r.out, 1 << 16, &err);
  ASSERT_EQ(back.size(), 3u) << err;
  EXPECT_EQ(back[0].message, 1);
  EXPECT_EQ(back[1].message, 2);
  EXPECT_EQ(back[2].message, 7);
  r = f.run({"export", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The area name appears as a UTF-8 encoded word.
  EXPECT_NE(r.out.find("\nX-Korvane-Area-Name: =?UTF-8?B?Q2Fmw6k=?=\n"), std::string::npos) << r.out;
}

TEST(Kvmsg, ChangesNothingInTheBase) {
  Fixture f;
  auto before = snapshot(f.tmp.path);
  kvt::TempDir out_dir;
  std::string out = out_dir.dir() + "export.mbox";
  // Runs every subcommand, including exports to standard output and to another directory, before
  // comparing.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"areas"},
                                                                             {"areas", "--json"},
                                                                             {"list", "1", "--all"},
                                                                             {"show", "1", "1", "2", "3"},
                                                                             {"show", "#4", "--raw"},
                                                                             {"export", "all", "--all"},
                                                                             {"export", "all", "-o", out}})
    f.run(args);
  EXPECT_TRUE(before == snapshot(f.tmp.path));
  // The export never replaces a file of the base.
  kvt::RunOptions o;
  // An output name matching msghead.bbs in another letter case is refused with status 2.
  o.args = {"export", "all", "-o", "MSGHEAD.BBS"};
  kvt::RunResult r = kvt::run_tool("kvmsg", f.tmp.dir(), o);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: MSGHEAD.BBS has the name of the base's msghead.bbs"), std::string::npos) << r.err;
  // A link to the body file is refused by what it points to, not by its name. The snapshot is
  // retaken because the link itself is new.
  std::filesystem::create_symlink(f.tmp.dir() + "msgbody.bbs", f.tmp.dir() + "body.link");
  before = snapshot(f.tmp.path);
  o.args = {"export", "all", "-o", "body.link"};
  r = kvt::run_tool("kvmsg", f.tmp.dir(), o);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: body.link is the base's msgbody.bbs"), std::string::npos) << r.err;
  EXPECT_TRUE(before == snapshot(f.tmp.path));
}

TEST(Kvmsg, DamagedAndMissingFiles) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Each case damages a fresh base, then checks the status and that the error text appears in
  // standard error.
  const std::vector<Case> cases = {
      {"msghead.bbs missing",
       [](const std::string& d) { std::filesystem::remove(d + "msghead.bbs"); },
       {"areas"},
       1,
       "Error: Unable to find/open msghead.bbs\n"},
      {"a partial header at the end",
       [](const std::string& d) {
         // 50 bytes is less than a whole header, so the trailing bytes are dropped with a warning
         // and status 3.
         kvt::write_file(d + "msghead.bbs", kvt::read_file(d + "msghead.bbs") + Bytes(50, 1));
       },
       {"areas"},
       3,
       "Warning: msghead.bbs: 50 bytes after the last whole header are left out\n"},
      {"msgarea.bbs missing",
       [](const std::string& d) { std::filesystem::remove(d + "msgarea.bbs"); },
       {"list", "1"},
       0,
       "Note: msgarea.bbs not found; every area is shown as unknown\n"},
      {"msgbody.bbs missing",
       [](const std::string& d) { std::filesystem::remove(d + "msgbody.bbs"); },
       {"show", "1", "1"},
       3,
       "the body of 20 bytes cannot be read: msgbody.bbs not found"},
      {"msgread.bbs missing",
       [](const std::string& d) { std::filesystem::remove(d + "msgread.bbs"); },
       {"areas"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.damage(f.tmp.dir());
    kvt::RunResult r = f.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif

// A body is streamed: a body of 64 MB goes out with 32 MB of address space.
// The export to a device is written into it; the device stays a device.
TEST(Kvmsg, ExportStreamsBodiesLargerThanItsMemory) {
#ifdef KV_UNDER_ASAN
  GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
#else
  Fixture f;
  // 64 MiB, twice the address-space limit given below.
  const uint32_t big = 64u << 20;
  // Extends the file past its 76 bytes of fixture bodies.
  std::filesystem::resize_file(f.tmp.dir() + "msgbody.bbs", big + 76);  // sparse: no disk used
  kvt::Msg m;
  m.area = 2;
  // The new message's body starts right after the existing 76 bytes.
  m.offset = 76;
  m.length = big;
  kvt::write_file(f.tmp.dir() + "msghead.bbs",
                  kvt::read_file(f.tmp.dir() + "msghead.bbs") + kvt::to_bytes(kvt::make_header(m)));
  kvt::RunOptions o;
  o.args = {"export", "2", "-o", "/dev/null"};
  // With 32 MiB of address space, the body must be streamed rather than held in memory whole.
  o.address_space_limit = 32ll << 20;
  kvt::RunResult r = kvt::run_tool("kvmsg", f.tmp.dir(), o);
  EXPECT_EQ(r.status, 0) << r.err;
  // Area 2 holds messages 4 and 5 plus the new one, hence 3.
  EXPECT_NE(r.err.find("3 messages exported to /dev/null"), std::string::npos) << r.err;
  // The export writes into the device and leaves it a character device.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
#endif
}

// Beside a check, under the shared lock; never during a change.
TEST(Kvmsg, TakesTheBaseLockShared) {
  Fixture f;
  for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
    DataDir dir;
    ASSERT_TRUE(dir.open(f.tmp.dir()));
    RunLock lock;
    std::string holder;
    int reason = 0;
    // The test takes the base lock itself under the holder name kvtest, then runs the tool while
    // holding it.
    ASSERT_EQ(lock.acquire(dir, kBaseLockName, mode, 0, "kvtest", &holder, &reason), LockResult::Taken) << reason;
    kvt::RunResult r = f.run({"list", "2"});
    if (mode == LockMode::Shared) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      // A held exclusive lock makes the tool stop with status 4, name the holder, and print
      // nothing.
      EXPECT_EQ(r.status, 4);
      EXPECT_NE(r.err.find("Error: another maintenance run is using the message base\n  held by kvtest"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Kvmsg, CommandLine) {
  Fixture f;
  kvt::RunResult r = f.run({"--version"});
  EXPECT_EQ(r.out, "kvmsg (Korvane BBS maintenance suite) 1.3.0\n");
  r = f.run({"list", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage is: kvmsg areas")) << r.out;
  EXPECT_EQ(r.err, "");
  // Each of these must end with status 2 and print nothing to standard output.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"list"},
      {"list", "x"},
      {"list", "1", "5-2"},
      {"areas", "--raw"},
      {"areas", "--dormant"},
      {"show", "1"},
      {"show", "#0"},
      {"show", "#1", "2"},
      {"export"},
      {"export", "1", "--format", "xml"},
      {"list", "1", "--bogus"},
      {"areas", "1"},
  };
  for (const auto& args : wrong) {
    r = f.run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
