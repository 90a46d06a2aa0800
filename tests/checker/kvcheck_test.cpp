// kvcheck end to end: clean bases check clean, each damaged fixture finds
// exactly its class, nothing is ever written, and the other programs'
// results check clean (the repair-then-check oracle).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "area.h"
#include "config.h"
#include "dates.h"
#include "fixtures.h"
#include "header.h"
#include "msglink.h"
#include "runner.h"
#include "sample_base.h"
#include "user.h"

using namespace kv;
using kvt::Bytes;

namespace {

const char* const kBannerLine = "KVCHECK (v 1.00 of Dec 12 2026): Korvane BBS Message Base Checker\n";

// Gathers one kvcheck run with the error and notice counts read from its summary table, indexed by
// class number 1 to 9. Slot 0 is never filled by check(), so it stays 0.
struct Check {
  kvt::RunResult run;
  int errors[10] = {};
  int notices[10] = {};
  // Sums all ten slots. Slot 0 is always 0, so the result is the sum of classes 1 to 9.
  int total_errors() const {
    int n = 0;
    for (int e : errors) n += e;
    return n;
  }
};

// Runs kvcheck and reads its summary table.
Check check(const std::string& dir, std::vector<std::string> args = {}) {
  // Parsing starts at the table's header line, so the info, error and notice lines printed above
  // the table are passed over.
  Check c;
  kvt::RunOptions opts;
  opts.args = std::move(args);
  c.run = kvt::run_tool("kvcheck", dir, opts);
  size_t at = c.run.out.find("Class                  Errors  Notices  Mended by\n");
  EXPECT_NE(at, std::string::npos) << c.run.out;
  // Without a table, the Check comes back with every count 0, so only the EXPECT above marks the
  // failure. Callers reading the counts alone would see a clean base.
  if (at == std::string::npos) return c;
  std::istringstream table(c.run.out.substr(at));
  std::string line;
  // Skips the header row. The nine class rows follow it in order.
  std::getline(table, line);
  for (int cls = 1; cls <= 9; ++cls) {
    std::getline(table, line);
    // Each row must begin with its own class digit, which catches a missing or reordered row.
    EXPECT_EQ(line[0] - '0', cls) << line;
    // Every class label is shorter than 21 characters, so column 21 lies in the padding before the
    // counts. For example, "6 reply chains              1        0  kvthread2" reads errors 1,
    // then notices 0, and the program names after them are left unread.
    std::istringstream counts(line.substr(21));
    counts >> c.errors[cls] >> c.notices[cls];
  }
  return c;
}

// Builds the short form used in failure messages and comparisons. For example, 0 errors and 2
// notices in class 5 alone give " class 5: 0E/2N", and no counts at all give " clean".
std::string summary_of(const Check& c) {
  std::string s;
  for (int cls = 1; cls <= 9; ++cls)
    if (c.errors[cls] || c.notices[cls])
      s += " class " + std::to_string(cls) + ": " + std::to_string(c.errors[cls]) + "E/" +
           std::to_string(c.notices[cls]) + "N";
  return s.empty() ? " clean" : s;
}

// Reads the whole file, overwrites two bytes little-endian and writes it back. Negative values
// wrap through uint16_t, so -2 is stored as 0xFFFE and read back by kvcheck as -2. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void patch16(const std::string& path, size_t off, int value) {
  Bytes b = kvt::read_file(path);
  ASSERT_LE(off + 2, b.size()) << path;
  put_u16le(b.data(), off, static_cast<uint16_t>(value));
  kvt::write_file(path, b);
}
// Same as patch16 for 32-bit fields such as body offsets and lengths.
void patch32(const std::string& path, size_t off, uint32_t value) {
  Bytes b = kvt::read_file(path);
  ASSERT_LE(off + 4, b.size()) << path;
  put_u32le(b.data(), off, value);
  kvt::write_file(path, b);
}
// Same for a single byte, such as a skip flag.
void patch8(const std::string& path, size_t off, uint8_t value) {
  Bytes b = kvt::read_file(path);
  ASSERT_LT(off, b.size()) << path;
  b[off] = value;
  kvt::write_file(path, b);
}
// Cuts the file to the given length, or pads it with zero bytes when it grows.
void resize(const std::string& path, size_t length) {
  Bytes b = kvt::read_file(path);
  b.resize(length, 0);
  kvt::write_file(path, b);
}
// Lengths relative to the current size, used to leave partial records at the end of a file.
void grow(const std::string& path, size_t extra) { resize(path, kvt::read_file(path).size() + extra); }
void shrink(const std::string& path, size_t less) { resize(path, kvt::read_file(path).size() - less); }
// Byte offset of a field in the header record of a 1-based message number. For example, hdr(6,
// kHdrLocalNumber) is 5 * kHeaderSize plus that field's offset within the record.
size_t hdr(int message, size_t field) { return static_cast<size_t>(message - 1) * kHeaderSize + field; }
// The same for msglink.bbs records of kLinkSize bytes.
size_t lnk(int message, size_t field) { return static_cast<size_t>(message - 1) * kLinkSize + field; }

// A small clean base, every message known by number:
//   1 area 1 chain 1-3-6, 2 area 2 chain 2-5, 4 and 8 deleted, 7 and 9
//   area 3, 10 area 1 alone. Live: area 1 four, area 2 two, area 3 two.
// Bodies of 30 bytes back to back (message 10: 31), 301 bytes in all.
// Lastread: slots 1, 2, 3 and four users; config.bbs current.
void clean_base(const std::string& d) {
  kvt::Base b;
  b.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Modems"), kvt::make_area(3, "News")};
  // prev and next are message numbers, with 0 for none. For example, message 1 has prev 0 and next
  // 3, which starts the chain 1-3-6.
  auto msg = [](int16_t area, const char* subject, int16_t prev, int16_t next, bool deleted = false) {
    kvt::Msg m;
    m.area = area;
    m.subject = subject;
    m.prev = prev;
    m.next = next;
    m.flags = deleted ? kFlagDeleted : 0;
    return m;
  };
  // The position in this list gives each message its number, 1 to 10.
  b.messages = {msg(1, "Lunch", 0, 3),      msg(2, "Modems", 0, 5),     msg(1, "Re: Lunch", 1, 6),
                msg(1, "Gone", 0, 0, true), msg(2, "Re: Modems", 2, 0), msg(1, "Re: Lunch", 3, 0),
                msg(3, "News", 0, 0),       msg(2, "Swap", 0, 0, true), msg(3, "More news", 0, 0),
                msg(1, "Disk full", 0, 0)};
  kvt::write_base(d, b);
  // Four zeroed user records, so userlist.bbs counts four users, one per lastread block below.
  kvt::write_file(d + "userlist.bbs", Bytes(4 * kUserSize, 0));
  // The file starts with a 16-bit slot count and the slot areas 1, 2 and 3 (8 bytes), then one
  // 6-byte block per user. So offset 10 is user 0's slot 1 and offset 20 is user 2's slot 0, as
  // the damage cases use. Each pointer is at most its area's live count: 4, 2 and 2.
  kvt::write_file(d + "msgread.bbs", kvt::make_lastread({1, 2, 3}, {{4, 2, 2}, {0, 0, 0}, {1, 1, 1}, {3, 2, 0}}));
  // The current layout, 2043 bytes per the class 9 cases.
  kvt::write_file(d + "config.bbs", kvt::to_bytes(kvt::make_config()));
}

// Sample bases without attached files, spread over 6 areas and 12 users. Callers override fields
// per variant.
kvt::SampleOptions sample_options(int messages = 300) {
  kvt::SampleOptions o;
  o.messages = messages;
  o.areas = 6;
  o.users = 12;
  o.attach_files = false;
  return o;
}

}  // namespace

TEST(Kvcheck, CleanBasesCheckClean) {
  {
    kvt::TempDir t;
    clean_base(t.dir());
    Check c = check(t.dir());
    EXPECT_EQ(c.run.status, 0) << c.run.out;
    // The banner goes to stderr, so stdout holds only the report compared below.
    EXPECT_EQ(c.run.err.substr(0, std::string(kBannerLine).size()), kBannerLine);
    // 301 body bytes split as 241 live, 60 deleted: deleted messages 4 and 8 hold 30 bytes each,
    // and the 8 live bodies hold 7 × 30 + 31 = 241.
    EXPECT_EQ(c.run.out,
              "info 1: msghead.bbs: 10 headers, 2 deleted, 8 live in 3 areas\n"
              "info 7: msgbody.bbs: 301 bytes: 241 live, 60 deleted, 0 unreferenced\n"
              "\n"
              "Class                  Errors  Notices  Mended by\n"
              "1 record counts             0        0  kvrepair, kvcrunch2\n"
              "2 link index                0        0  kvrepair, kvcrunch2\n"
              "3 message counts            0        0  kvrepair, kvcrunch2\n"
              "4 local numbers             0        0  kvrepair\n"
              "5 areas                     0        0  kvrepair\n"
              "6 reply chains              0        0  kvthread2\n"
              "7 message bodies            0        0  kvcrunch2\n"
              "8 lastread pointers         0        0  kvrepair\n"
              "9 configuration             0        0  kvconv1, kvconv2, kvconv3\n"
              "Verdict: 0 errors, 0 notices: the message base is sound.\n");
    // A repeated count entry holding 0, as kvrepair and kvcrunch2 leave it, is sound.
    kvt::write_file(t.dir() + "msgdata.bbs", kvt::read_file(t.dir() + "msgdata.bbs") + kvt::u16s({1, 0}));
    // The output must equal the first run's exactly, so a 0-valued repeat adds no line at all.
    Check repeated = check(t.dir());
    EXPECT_EQ(repeated.run.status, 0) << repeated.run.out;
    EXPECT_EQ(repeated.run.out, c.run.out);
  }
  // The fields map onto SampleOptions. "empty base" has 0 messages, so kvcheck must also accept
  // empty files.
  struct Variant {
    const char* name;
    int messages, subjects, deleted, attach, users;
  } variants[] = {
      {"default", 300, 40, 4, 5, 12}, {"distinct subjects", 400, 0, 10, 5, 12}, {"many deleted", 300, 10, 40, 30, 3},
      {"no users", 120, 20, 4, 5, 0}, {"empty base", 0, 40, 4, 5, 5},
  };
  for (const Variant& v : variants) {
    kvt::TempDir t;
    kvt::SampleOptions o = sample_options(v.messages);
    o.subjects = v.subjects;
    o.deleted_percent = v.deleted;
    o.attach_percent = v.attach;
    o.users = v.users;
    kvt::generate_sample_base(t.dir(), o);
    Check c = check(t.dir());
    EXPECT_EQ(c.run.status, 0) << v.name << summary_of(c) << "\n" << c.run.out;
    EXPECT_EQ(summary_of(c), " clean") << v.name;
  }
}

// One fixture per finding: the clean base with a few bytes changed finds
// its class and nothing else, with the line as given.
TEST(Kvcheck, EachDamageFindsExactlyItsClass) {
  // damage changes a fresh clean base. cls is the only class allowed any finding. is_error selects
  // whether errors (exit status 1) or notices only (exit status 0) are expected. line is the exact
  // report line.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    int cls;
    bool is_error;
    const char* line;
  };
  const Case cases[] = {
      // 1: record counts and partial records
      {"link index one short", [](const std::string& d) { shrink(d + "msglink.bbs", 8); }, 1, true,
       "error 1: msghead.bbs holds 10 headers, msglink.bbs 9 records [mend: kvrepair]"},
      {"partial header", [](const std::string& d) { grow(d + "msghead.bbs", 22); }, 1, true,
       "error 1: msghead.bbs: 22 bytes after the last whole header [mend: kvcrunch2]"},
      {"partial link record", [](const std::string& d) { grow(d + "msglink.bbs", 3); }, 1, true,
       "error 1: msglink.bbs: 3 bytes after the last whole record [mend: kvrepair]"},
      {"partial count entry", [](const std::string& d) { grow(d + "msgdata.bbs", 2); }, 1, true,
       "error 1: msgdata.bbs: 2 bytes after the last whole entry [mend: kvrepair]"},
      {"partial area record", [](const std::string& d) { grow(d + "msgarea.bbs", 5); }, 1, true,
       "error 1: msgarea.bbs: 5 bytes after the last whole record [mend: none]"},
      {"partial user record", [](const std::string& d) { grow(d + "userlist.bbs", 10); }, 1, true,
       "error 1: userlist.bbs: 10 bytes after the last whole user record [mend: none]"},
      {"partial lastread block", [](const std::string& d) { grow(d + "msgread.bbs", 1); }, 1, true,
       "error 1: msgread.bbs: 1 byte after the last whole user block [mend: none]"},
      // 2: link records against their headers
      {"link area", [](const std::string& d) { patch16(d + "msglink.bbs", lnk(5, kLnkAreaNumber), 3); }, 2, true,
       "error 2: message 5: link record differs from its header: area_number 3 (header 2) [mend: kvrepair]"},
      {"link flags", [](const std::string& d) { patch16(d + "msglink.bbs", lnk(7, kLnkFlags), 4); }, 2, true,
       "error 2: message 7: link record differs from its header: flags 0x0004 (header 0x0000) [mend: kvrepair]"},
      {"link checksum and local",
       [](const std::string& d) {
         // Two fields of one record differ, and both are named on a single line in field order.
         patch16(d + "msglink.bbs", lnk(1, kLnkNameChecksum), 0);
         patch16(d + "msglink.bbs", lnk(1, kLnkLocalNumber), 7);
       },
       2, true,
       "error 2: message 1: link record differs from its header: name_checksum 0 (header name 414), local_number 7 "
       "(header 1) [mend: kvrepair]"},
      {"stale link local number", [](const std::string& d) { patch16(d + "msglink.bbs", lnk(3, kLnkLocalNumber), 9); },
       2, false, "notice 2: message 3: link local_number 9, header 2 (stale until the next rebuild) [mend: kvrepair]"},
      // 3: msgdata.bbs
      {"total", [](const std::string& d) { patch16(d + "msgdata.bbs", 0, 11); }, 3, true,
       "error 3: msgdata.bbs: total_messages 11, msghead.bbs holds 10 headers [mend: kvrepair]"},
      {"deleted", [](const std::string& d) { patch16(d + "msgdata.bbs", 2, 0); }, 3, true,
       "error 3: msgdata.bbs: deleted_messages 0, 2 headers are deleted [mend: kvrepair]"},
      {"area count", [](const std::string& d) { patch16(d + "msgdata.bbs", 4 + 4 + 2, 3); }, 3, true,
       "error 3: area 2: message_count 3 in msgdata.bbs (entry 2), 2 live messages [mend: kvrepair]"},
      {"entry missing", [](const std::string& d) { shrink(d + "msgdata.bbs", 4); }, 3, true,
       "error 3: area 3: 2 live messages (first: message 7), no entry in msgdata.bbs [mend: kvrepair]"},
      {"repeated entry counts",
       [](const std::string& d) {
         // msgdata.bbs is a 4-byte header of total and deleted counts, then one 4-byte area/count
         // entry per area. The appended entry becomes entry 4 and holds 4 rather than 0, so unlike
         // the clean test's {1, 0} it is an error.
         Bytes b = kvt::read_file(d + "msgdata.bbs") + kvt::u16s({1, 4});
         kvt::write_file(d + "msgdata.bbs", b);
       },
       3, true,
       "error 3: area 1: repeated entry 4 of msgdata.bbs holds 4; only the first entry counts, later ones hold 0 "
       "[mend: kvrepair]"},
      {"count file cut short", [](const std::string& d) { resize(d + "msgdata.bbs", 2); }, 3, true,
       "error 3: msgdata.bbs: 2 bytes, shorter than its 4-byte header [mend: kvrepair]"},
      // 4: local numbers
      {"misnumbered",
       [](const std::string& d) {
         // Header and link record get the same wrong number, so class 2 stays quiet and only class
         // 4 fires. Area 1's live messages are 1, 3, 6 and 10, so message 6 is due number 3.
         patch16(d + "msghead.bbs", hdr(6, kHdrLocalNumber), 5);
         patch16(d + "msglink.bbs", lnk(6, kLnkLocalNumber), 5);
       },
       4, true,
       "error 4: area 1: message 6 has local_number 5 where 3 is due; 1 of 4 live messages is misnumbered [mend: "
       "kvrepair]"},
      // 5: areas
      {"area skipped", [](const std::string& d) { patch8(d + "msgarea.bbs", 2 * kAreaSize + kAreSkipFlag, 1); }, 5,
       true,
       "error 5: area 3: 2 live messages (first: message 7), area marked skipped (skip_flag) in msgarea.bbs; kvrepair "
       "would delete them [mend: kvrepair]"},
      {"area not listed", [](const std::string& d) { patch16(d + "msgarea.bbs", kAreaSize + kAreAreaNumber, 9); }, 5,
       true,
       "error 5: area 2: 2 live messages (first: message 2), area not in msgarea.bbs; kvrepair would delete them "
       "[mend: kvrepair]"},
      {"no area file", [](const std::string& d) { std::filesystem::remove(d + "msgarea.bbs"); }, 5, false,
       "notice 5: msgarea.bbs not found: the area checks are skipped [mend: none]"},
      // 6: reply chains
      {"not doubly linked", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(1, kHdrNextReply), 0); }, 6, true,
       "error 6: message 3 (area 1): prev_reply 1, but message 1 has next_reply 0 [mend: kvthread2]"},
      {"link out of range", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(6, kHdrNextReply), 11); }, 6,
       true, "error 6: message 6 (area 1): next_reply 11 lies outside 1 to 10 [mend: kvthread2]"},
      {"negative link", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(5, kHdrPrevReply), -2); }, 6, true,
       "error 6: message 5 (area 2): prev_reply -2 lies outside 1 to 10 [mend: kvthread2]"},
      {"link to deleted", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(10, kHdrPrevReply), 4); }, 6, true,
       "error 6: message 10 (area 1): prev_reply 4 names a deleted message [mend: kvthread2]"},
      {"chain across areas", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(7, kHdrNextReply), 10); }, 6,
       true, "error 6: message 7 (area 3): next_reply 10 is in area 1 [mend: kvthread2]"},
      {"prev not earlier", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(1, kHdrPrevReply), 3); }, 6, true,
       "error 6: message 1 (area 1): prev_reply 3 is not an earlier message [mend: kvthread2]"},
      {"loop", [](const std::string& d) { patch16(d + "msghead.bbs", hdr(6, kHdrNextReply), 1); }, 6, true,
       "error 6: message 1 (area 1): its reply chain loops: next_reply leads back to it [mend: kvthread2]"},
      // 7: bodies
      {"body past the end", [](const std::string& d) { patch32(d + "msghead.bbs", hdr(10, kHdrBodyLength), 1031); }, 7,
       true,
       "error 7: message 10: body of 1031 bytes at 270 runs past the end of msgbody.bbs (301 bytes) [mend: none]"},
      {"bodies overlap", [](const std::string& d) { patch32(d + "msghead.bbs", hdr(5, kHdrBodyOffset), 60); }, 7, true,
       "error 7: message 5: body shares bytes with the body of message 3 [mend: kvcrunch2]"},
      {"bodies out of header order",
       [](const std::string& d) {
         // Bodies 2 and 3 trade places: 3 at 30..60 and 2 at 60..90. Nothing overlaps, but 3
         // starts before the end of 2's body, which gives a notice rather than an error.
         patch32(d + "msghead.bbs", hdr(2, kHdrBodyOffset), 60);
         patch32(d + "msghead.bbs", hdr(3, kHdrBodyOffset), 30);
       },
       7, false,
       "notice 7: message 3: body at 30 starts before the end of message 2's body (90): out of header order, kvcrunch2 "
       "-w "
       "cannot pack in place [mend: kvcrunch2]"},
      {"deleted body past the end",
       [](const std::string& d) { patch32(d + "msghead.bbs", hdr(4, kHdrBodyLength), 5000); }, 7, false,
       "notice 7: message 4: body of 5000 bytes at 90 runs past the end of msgbody.bbs (301 bytes); the message is "
       "deleted [mend: kvcrunch2]"},
      {"no body file", [](const std::string& d) { std::filesystem::remove(d + "msgbody.bbs"); }, 7, true,
       "error 7: msgbody.bbs not found, and headers name bodies in it [mend: none]"},
      // 8: lastread
      {"user without a block", [](const std::string& d) { shrink(d + "msgread.bbs", 6); }, 8, true,
       "error 8: msgread.bbs: blocks for 3 users, userlist.bbs has 4: user 3 (from 0) has none [mend: none]"},
      {"repeated slot", [](const std::string& d) { patch16(d + "msgread.bbs", 6, 1); }, 8, false,
       "notice 8: msgread.bbs: slot 2 repeats area 1 of slot 0; only the first is used [mend: none]"},
      {"pointer above the count", [](const std::string& d) { patch16(d + "msgread.bbs", 10, 3); }, 8, false,
       "notice 8: area 2 (slot 1): 1 user has a pointer above its 2 live messages; new messages up to it will look "
       "read (first: user 0, pointer 3) [mend: kvrepair]"},
      {"negative pointer", [](const std::string& d) { patch16(d + "msgread.bbs", 20, -1); }, 8, true,
       "error 8: area 1 (slot 0): 1 user has a pointer below 0 (first: user 2, pointer -1) [mend: kvrepair]"},
      {"lastread file cut short", [](const std::string& d) { resize(d + "msgread.bbs", 1); }, 8, true,
       "error 8: msgread.bbs: 1 byte, too short for its area count [mend: none]"},
      {"no lastread file", [](const std::string& d) { std::filesystem::remove(d + "msgread.bbs"); }, 8, false,
       "notice 8: msgread.bbs not found: the lastread checks are skipped [mend: none]"},
      {"no user list", [](const std::string& d) { std::filesystem::remove(d + "userlist.bbs"); }, 8, false,
       "notice 8: userlist.bbs not found: the users' blocks are not counted [mend: none]"},
      // 9: config.bbs
      {"config 1.05", [](const std::string& d) { resize(d + "config.bbs", 1723); }, 9, true,
       "error 9: config.bbs: 1723 bytes, the layout of 1.05 up to 1.05.02 [mend: kvconv3]"},
      {"config 1.02", [](const std::string& d) { resize(d + "config.bbs", 1567); }, 9, true,
       "error 9: config.bbs: 1567 bytes, the layout of 1.02 up to 1.05 [mend: kvconv2, then kvconv3]"},
      {"config 1.01", [](const std::string& d) { resize(d + "config.bbs", 1565); }, 9, true,
       "error 9: config.bbs: 1565 bytes, the layout from before 1.02 [mend: kvconv1, then kvconv2, then kvconv3]"},
      {"config unknown", [](const std::string& d) { resize(d + "config.bbs", 1000); }, 9, true,
       "error 9: config.bbs: 1000 bytes, no known layout (2043 bytes are current) [mend: none]"},
      {"config longer", [](const std::string& d) { grow(d + "config.bbs", 7); }, 9, false,
       "notice 9: config.bbs: 2050 bytes; the 7 after its 2043-byte record are ignored [mend: none]"},
      {"no config", [](const std::string& d) { std::filesystem::remove(d + "config.bbs"); }, 9, false,
       "notice 9: config.bbs not found: the configuration check is skipped [mend: none]"},
  };
  // Each case gets its own directory and clean base, so no damage carries over.
  for (const Case& k : cases) {
    kvt::TempDir t;
    clean_base(t.dir());
    k.damage(t.dir());
    Check c = check(t.dir());
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.run.status, k.is_error ? 1 : 0) << c.run.out;
    // Appending the newline requires the report line to end where the expected text ends, so a
    // longer line does not match.
    EXPECT_NE(c.run.out.find(std::string(k.line) + "\n"), std::string::npos) << c.run.out;
    for (int cls = 1; cls <= 9; ++cls) {
      if (cls == k.cls) {
        EXPECT_GT(k.is_error ? c.errors[cls] : c.notices[cls], 0);
        // A notice-only case also requires no error within its own class.
        if (!k.is_error) {
          EXPECT_EQ(c.errors[cls], 0);
        }
      } else {
        EXPECT_EQ(c.errors[cls] + c.notices[cls], 0) << "class " << cls << "\n" << c.run.out;
      }
    }
  }
}

TEST(Kvcheck, WholeReportOfOneFault) {
  kvt::TempDir t;
  clean_base(t.dir());
  // Breaks message 1's half of the 1-3 link, which gives exactly one class 6 error, reported on
  // message 3.
  patch16(t.dir() + "msghead.bbs", hdr(1, kHdrNextReply), 0);
  std::string table =
      "Class                  Errors  Notices  Mended by\n"
      "1 record counts             0        0  kvrepair, kvcrunch2\n"
      "2 link index                0        0  kvrepair, kvcrunch2\n"
      "3 message counts            0        0  kvrepair, kvcrunch2\n"
      "4 local numbers             0        0  kvrepair\n"
      "5 areas                     0        0  kvrepair\n"
      "6 reply chains              1        0  kvthread2\n"
      "7 message bodies            0        0  kvcrunch2\n"
      "8 lastread pointers         0        0  kvrepair\n"
      "9 configuration             0        0  kvconv1, kvconv2, kvconv3\n"
      "Verdict: 1 error, 0 notices; run kvthread2.\n";
  Check c = check(t.dir());
  EXPECT_EQ(c.run.status, 1);
  // The class 6 error appears between the class 1 and class 7 info lines.
  EXPECT_EQ(c.run.out,
            "info 1: msghead.bbs: 10 headers, 2 deleted, 8 live in 3 areas\n"
            "error 6: message 3 (area 1): prev_reply 1, but message 1 has next_reply 0 [mend: kvthread2]\n"
            "info 7: msgbody.bbs: 301 bytes: 241 live, 60 deleted, 0 unreferenced\n"
            "\n" +
                table);
  // -q (in any case, with either prefix): the summary and the verdict only.
  for (const char* q : {"-q", "/Q"}) {
    // "-q" and "/Q" cover both prefixes and both cases in one loop.
    Check quiet = check(t.dir(), {q});
    EXPECT_EQ(quiet.run.status, 1);
    EXPECT_EQ(quiet.run.out, table);
  }
  // An unknown argument stops the run before anything is checked.
  kvt::RunResult odd = kvt::run_tool("kvcheck", t.dir(), {"-x", "-q"});
  // An unknown argument ends with status 2 and nothing on stdout. The "-q" after it has no effect
  // on that.
  EXPECT_EQ(odd.status, 2);
  EXPECT_EQ(odd.out, "");
  EXPECT_EQ(odd.err,
            "Error: Invalid command line argument \"-x\"\nRun \"kvcheck --help\" for the options; nothing was done.\n");
}

// Live messages dated after today: a notice per area that holds any, with
// the latest date; deleted messages and words that are no date are not
// counted, and the status and the mend line stay those of a sound base.
TEST(Kvcheck, FutureDatesAreNoticedPerArea) {
  kvt::TempDir t;
  clean_base(t.dir());
  // With -m the output ends in a part starting at its last "Mend". The sound run's copy is kept to
  // prove that future dates leave it unchanged.
  Check sound = check(t.dir(), {"-m"});
  ASSERT_EQ(sound.run.status, 0) << sound.run.out;
  const std::string mend_line = sound.run.out.substr(sound.run.out.rfind("Mend"));

  std::string head = t.dir() + "msghead.bbs";
  // Negative days_ago values lie ahead: "soon" is 3 days ahead and "later" 400 days ahead, each
  // packed into 16 bits.
  PackedDate soon = kvt::days_ago(-3), later = kvt::days_ago(-400);
  patch16(head, hdr(1, kHdrMsgDate), soon);
  patch16(head, hdr(3, kHdrMsgDate), later);
  patch16(head, hdr(4, kHdrMsgDate), later);                       // deleted
  patch16(head, hdr(9, kHdrMsgDate), soon);
  patch16(head, hdr(7, kHdrMsgDate), pack_date(2100, 13, 1));     // no month: no date
  patch16(head, hdr(2, kHdrMsgDate), kvt::days_ago(0));             // today is not the future
  Check c = check(t.dir(), {"-m"});
  EXPECT_EQ(c.run.status, 0) << c.run.out;
  // Area 1 counts messages 1 and 3 (message 4 is deleted), with "later" as the latest. Area 3
  // counts only message 9, because month 13 makes message 7 no date. Area 2's message 2 is dated
  // today and gives no notice.
  DateParts l = unpack_date(later), s = unpack_date(soon);
  char area1[120], area3[120];
  std::snprintf(area1, sizeof area1,
                "notice 5: area 1: 2 live messages dated in the future (the latest: %04d-%02d-%02d) [mend: none]\n",
                l.year, l.month, l.day);
  std::snprintf(area3, sizeof area3,
                "notice 5: area 3: 1 live message dated in the future (the latest: %04d-%02d-%02d) [mend: none]\n",
                s.year, s.month, s.day);
  // The area 1 line must be directly followed by the area 3 line: the notices come in area order,
  // and none comes for area 2.
  EXPECT_NE(c.run.out.find(std::string(area1) + area3), std::string::npos) << c.run.out;
  EXPECT_EQ(summary_of(c), " class 5: 0E/2N");
  EXPECT_NE(c.run.out.find("Verdict: 0 errors, 2 notices: the message base is sound.\n"), std::string::npos)
      << c.run.out;
  EXPECT_EQ(c.run.out.substr(c.run.out.rfind("Mend")), mend_line);
}

TEST(Kvcheck, VerdictNamesTheProgramsInTheOrderToRunThem) {
  kvt::TempDir t;
  clean_base(t.dir());
  resize(t.dir() + "config.bbs", 1723);                             // kvconv3
  patch32(t.dir() + "msghead.bbs", hdr(5, kHdrBodyOffset), 60);     // kvcrunch2
  patch16(t.dir() + "msgarea.bbs", kAreaSize + kAreAreaNumber, 9);  // kvrepair, and kvthread2 after it
  patch32(t.dir() + "msghead.bbs", hdr(10, kHdrBodyLength), 5000);  // none
  Check c = check(t.dir());
  EXPECT_EQ(c.run.status, 1);
  // The programs are named in the order to run them, not in the order the faults were made above.
  // A fault with no mending program is counted separately.
  std::string verdict = c.run.out.substr(c.run.out.rfind("Verdict"));
  EXPECT_EQ(verdict,
            "Verdict: 4 errors, 1 notice; run kvconv3, then kvrepair, then kvthread2, then kvcrunch2; 1 error no "
            "program of the suite mends.\n");
}

// Message numbers are 16-bit: a header file past 32767 headers is reported.
TEST(Kvcheck, MoreHeadersThanMessageNumbersReach) {
  // 32768 deleted headers: one more than the largest positive 16-bit message number.
  kvt::TempDir t;
  kvt::Msg m;
  m.flags = kFlagDeleted;
  HeaderRecord h = kvt::make_header(m);
  Bytes head, link;
  for (int k = 0; k < 32768; ++k) {
    head += kvt::to_bytes(h);
    // Each link record is built from its own header, so class 2 finds nothing to report.
    link += kvt::to_bytes(link_from_header(h));
  }
  kvt::write_file(t.dir() + "msghead.bbs", head);
  kvt::write_file(t.dir() + "msglink.bbs", link);
  // Total and deleted counts of 32768 wrap to -32768 in signed 16 bits, so the count file matches
  // the headers in its own terms.
  kvt::write_file(t.dir() + "msgdata.bbs", kvt::u16s({-32768, -32768}));
  Check c = check(t.dir());
  EXPECT_EQ(c.run.status, 1);
  EXPECT_NE(c.run.out.find("error 1: msghead.bbs: 32768 headers, more than the 32767 that message numbers reach "
                           "[mend: none]\n"),
            std::string::npos)
      << c.run.out;
}

// At most ten lines a class, errors first, then how many more.
TEST(Kvcheck, LongListsAreCut) {
  kvt::TempDir t;
  kvt::Base b;
  b.areas = {kvt::make_area(1, "General")};
  b.messages.resize(30);
  kvt::write_base(t.dir(), b);
  // Stale link local numbers on messages 1 to 15 give fifteen class 2 notices, as the stale case
  // above shows.
  for (int m = 1; m <= 15; ++m) patch16(t.dir() + "msglink.bbs", lnk(m, kLnkLocalNumber), 99);
  // Checksum mismatches on messages 20 to 22 give three class 2 errors.
  for (int m = 20; m <= 22; ++m) patch16(t.dir() + "msglink.bbs", lnk(m, kLnkNameChecksum), 1);
  Check c = check(t.dir());
  EXPECT_EQ(c.errors[2], 3);
  EXPECT_EQ(c.notices[2], 15);
  std::istringstream out(c.run.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    if (line.rfind("error 2:", 0) == 0 || line.rfind("notice 2:", 0) == 0 || line.rfind("more 2:", 0) == 0)
      lines.push_back(line);
  // Ten listed lines plus one "more" line: all 3 errors come first although their messages are
  // later, then 7 of the 15 notices.
  ASSERT_EQ(lines.size(), 11u) << c.run.out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)].rfind("error 2: message 2", 0), 0u) << lines[i];
  EXPECT_EQ(lines[3].rfind("notice 2: message 1:", 0), 0u);
  EXPECT_EQ(lines[9].rfind("notice 2: message 7:", 0), 0u);
  // 15 notices, 7 listed, so 8 unlisted.
  EXPECT_EQ(lines[10], "more 2: 8 more notices not listed");

  for (int m = 1; m <= 30; ++m) patch16(t.dir() + "msglink.bbs", lnk(m, kLnkFlags), 0x40);
  Check many = check(t.dir());
  EXPECT_EQ(many.errors[2], 30);
  // With 30 errors, 10 are listed and 20 are counted as unlisted.
  EXPECT_NE(many.run.out.find("\nmore 2: 20 more errors not listed\n"), std::string::npos) << many.run.out;
}

// Nothing is written: every file byte for byte and its modification time as
// they were, no file made, no counted file operation at all.
TEST(Kvcheck, NeverWritesAnything) {
  // Runs on a sound base and on a damaged one, since damage could lead the checker into a
  // different path.
  for (bool damaged : {false, true}) {
    kvt::TempDir t;
    kvt::generate_sample_base(t.dir(), sample_options(200));
    if (damaged) {
      shrink(t.dir() + "msglink.bbs", 8);
      patch16(t.dir() + "msghead.bbs", hdr(3, kHdrNextReply), 500);
      resize(t.dir() + "config.bbs", 1723);
      grow(t.dir() + "msgbody.bbs", 77);
    }
    auto before = kvt::read_all_files(t.path);
    // Back-dating by 50 hours means any rewrite during the run would leave a newer time, even on
    // file systems with coarse timestamps.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(50);
    std::map<std::string, std::filesystem::file_time_type> times;
    for (const auto& [name, bytes] : before) {
      std::filesystem::last_write_time(t.dir() + name, old_time);
      times[name] = std::filesystem::last_write_time(t.dir() + name);
    }
    kvt::RunOptions opts;
    opts.log_operations = true;
    kvt::RunResult r = kvt::run_tool("kvcheck", t.dir(), opts);
    EXPECT_EQ(r.status, damaged ? 1 : 0) << r.out;
    // Every file's bytes must equal the snapshot taken before the run.
    EXPECT_EQ(r.files, before);
    for (const auto& [name, time] : times) EXPECT_EQ(std::filesystem::last_write_time(t.dir() + name), time) << name;
    // The operation log is only filled when the fault hooks are built, so this check is skipped
    // otherwise.
    if (kvt::fault_hooks_built()) {
      EXPECT_TRUE(r.operations.empty()) << r.operations.front();
    }
  }
}

// The check cannot be made without the header file, the link index or the
// count file: exit status 2.
TEST(Kvcheck, MissingCoreFileEndsWithStatusTwo) {
  // Each core file is removed, or replaced by a directory of the same name. Both must end the run
  // with status 2 and the matching system error text.
  for (const char* name : {"msghead.bbs", "msglink.bbs", "msgdata.bbs"}) {
    for (bool as_directory : {false, true}) {
      kvt::TempDir t;
      clean_base(t.dir());
      std::filesystem::remove(t.dir() + name);
      if (as_directory) std::filesystem::create_directory(t.dir() + name);
      Check c;
      c.run = kvt::run_tool("kvcheck", t.dir());
      EXPECT_EQ(c.run.status, 2) << name;
      // The failure report goes to stdout with the path and system error text, and then a verdict.
      // The banner still goes to stderr.
      EXPECT_EQ(c.run.out, std::string("Error: Unable to find/open ") + name + "\n  " + t.dir() + name + ": " +
                               (as_directory ? "Is a directory" : "No such file or directory") +
                               "\nVerdict: the check could not be made.\n");
      EXPECT_EQ(c.run.err.substr(0, std::string(kBannerLine).size()), kBannerLine);
    }
  }
}

TEST(Kvcheck, FindsFilesInAnyCaseAndWithoutKorvane) {
  kvt::TempDir t;
  clean_base(t.dir());
  for (const char* name : {"msghead.bbs", "msglink.bbs", "msgdata.bbs", "msgarea.bbs", "msgbody.bbs", "msgread.bbs",
                           "userlist.bbs", "config.bbs"}) {
    std::string upper = name;
    // Upper-cases every file name, so each lookup must match names regardless of case.
    for (char& ch : upper) ch = ascii_upper(ch);
    std::filesystem::rename(t.dir() + name, t.dir() + upper);
  }
  patch16(t.dir() + "MSGHEAD.BBS", hdr(1, kHdrNextReply), 0);
  kvt::RunOptions opts;
  // With set_korvane off, the files are looked up in the working directory that run_tool starts
  // the tool in.
  opts.set_korvane = false;  // the current directory
  kvt::RunResult r = kvt::run_tool("kvcheck", t.dir(), opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error 6: message 3 (area 1): prev_reply 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verdict: 1 error, 0 notices; run kvthread2.\n"), std::string::npos) << r.out;
}

// The oracle for the other programs: what they leave checks clean.
namespace {

// A program is exercised only when its binary exists at tool_path, so the tests below skip or stop
// early otherwise.
bool have(const char* program) { return std::filesystem::exists(kvt::tool_path(program)); }

void run_ok(const char* program, const std::string& dir, std::vector<std::string> args = {}, std::string input = "") {
  kvt::RunOptions opts;
  opts.args = std::move(args);
  opts.input = std::move(input);
  kvt::RunResult r = kvt::run_tool(program, dir, opts);
  // A fatal ASSERT here returns from run_ok only, so the caller goes on and then checks a base the
  // program may not have finished.
  ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
}

// Damage of every kind that kvrepair and kvthread2 mend between them.
void damage_for_repair(const std::string& d) {
  // Picks the first live message outside area 2 with a next_reply to break, and another with a
  // local number above 1 to misnumber. Area 2 is passed over because it is marked skipped further
  // down.
  std::vector<kv::HeaderRecord> h = kvt::read_headers(d + "msghead.bbs");
  int broken = 0, misnumbered = 0;
  // The scan stops once both targets are found. A base without such messages leaves that damage
  // undone.
  for (size_t k = 0; k < h.size() && (!broken || !misnumbered); ++k) {
    if (header_deleted(h[k]) || header_area(h[k]) == 2) continue;
    int m = static_cast<int>(k + 1);
    if (!broken && header_next_reply(h[k]) != 0) {
      patch16(d + "msghead.bbs", hdr(m, kHdrNextReply), 0);  // class 6
      broken = m;
    } else if (!misnumbered && header_local_number(h[k]) > 1) {
      patch16(d + "msghead.bbs", hdr(m, kHdrLocalNumber), 999);  // class 4
      misnumbered = m;
    }
  }
  patch16(d + "msglink.bbs", lnk(1, kLnkFlags), 0x4000);   // class 2
  patch16(d + "msgdata.bbs", 2, 77);                       // class 3
  patch8(d + "msgarea.bbs", kAreaSize + kAreSkipFlag, 1);  // class 5: area 2 skipped
  shrink(d + "msglink.bbs", 8);                            // class 1
}

// Damage that kvcrunch2 mends: link records, counts, body order and
// unreferenced bytes.
void damage_for_pack(const std::string& d, bool body_order) {
  // Class 2 damage: one link area number and one link local number.
  patch16(d + "msglink.bbs", lnk(2, kLnkAreaNumber), 55);
  patch16(d + "msglink.bbs", lnk(4, kLnkLocalNumber), 55);
  // Class 3 damage: the total count, and at offset 6 the count of the first area entry.
  patch16(d + "msgdata.bbs", 0, 1);
  patch16(d + "msgdata.bbs", 4 + 2, 1234);
  // 500 trailing bytes that no header references.
  grow(d + "msgbody.bbs", 500);
  if (body_order) {
    // Two live messages of equal body length swap their bodies.
    std::vector<kv::HeaderRecord> h = kvt::read_headers(d + "msghead.bbs");
    // Swaps the offsets of the first pair of live, non-empty bodies with equal length. Equal
    // lengths keep each body inside the file and free of overlap, and the function returns after
    // one swap.
    for (size_t a = 0; a < h.size(); ++a) {
      if (header_deleted(h[a]) || header_body_length(h[a]) == 0) continue;
      for (size_t b = a + 1; b < h.size(); ++b) {
        if (header_deleted(h[b]) || header_body_length(h[b]) != header_body_length(h[a])) continue;
        patch32(d + "msghead.bbs", hdr(static_cast<int>(a + 1), kHdrBodyOffset), header_body_offset(h[b]));
        patch32(d + "msghead.bbs", hdr(static_cast<int>(b + 1), kHdrBodyOffset), header_body_offset(h[a]));
        return;
      }
    }
  }
}

}  // namespace

TEST(KvcheckOracle, RepairThenThreadLeavesNoError) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "generated");
    kvt::TempDir t;
    kvt::generate_sample_base(t.dir(), sample_options(300));
    if (damaged) {
      damage_for_repair(t.dir());
      Check before = check(t.dir());
      // Before repair, classes 1 to 6 must each report at least one error, which shows that every
      // planned damage landed.
      for (int cls = 1; cls <= 6; ++cls) EXPECT_GT(before.errors[cls], 0) << cls << summary_of(before);
    }
    // "y" is fed to kvrepair's standard input as the answer it reads.
    run_ok("kvrepair", t.dir(), {}, "y");
    // kvrepair leaves the reply chains as they were: only class 6 may remain.
    Check repaired = check(t.dir());
    for (int cls = 1; cls <= 9; ++cls) {
      if (cls != 6) {
        EXPECT_EQ(repaired.errors[cls], 0) << cls << summary_of(repaired) << "\n" << repaired.run.out;
      }
    }
    // Class 6 errors remain exactly when the base was damaged, since a freshly generated base has
    // sound chains.
    EXPECT_EQ(repaired.errors[6] > 0, damaged) << repaired.run.out;
    // Without kvthread2 each pass ends after the kvrepair checks. The skip below is only reached
    // after both passes.
    if (!have("kvthread2")) continue;
    run_ok("kvthread2", t.dir());
    Check c = check(t.dir());
    EXPECT_EQ(c.run.status, 0) << summary_of(c) << "\n" << c.run.out;
  }
  if (!have("kvthread2")) GTEST_SKIP() << "kvthread2 is not built: checked after kvrepair only";
}

TEST(KvcheckOracle, PackLeavesNoErrorAndNoLooseBytes) {
  if (!have("kvcrunch2")) GTEST_SKIP() << "kvcrunch2 is not built";
  struct Variant {
    const char* name;
    bool damaged;
    std::vector<std::string> args;
  } variants[] = {
      {"generated", false, {"-p"}},
      {"damaged", true, {"-p"}},
      {"generated, in place", false, {"-p", "-w"}},
      {"damaged, in place", true, {"-p", "-w"}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    kvt::TempDir t;
    kvt::SampleOptions o = sample_options(300);
    o.deleted_percent = 15;
    kvt::generate_sample_base(t.dir(), o);
    // The in-place mode needs the live bodies in header order.
    if (v.damaged) damage_for_pack(t.dir(), v.args.size() == 1);
    run_ok("kvcrunch2", t.dir(), v.args);
    Check c = check(t.dir());
    EXPECT_EQ(c.run.status, 0) << summary_of(c) << "\n" << c.run.out;
    // After packing, no stale link numbers (class 2) and no body-order notices (class 7) may
    // remain.
    EXPECT_EQ(c.notices[2] + c.notices[7], 0) << c.run.out;
    // The info 7 line must show no deleted and no unreferenced body bytes, including the 500
    // appended bytes.
    EXPECT_NE(c.run.out.find(" live, 0 deleted, 0 unreferenced\n"), std::string::npos) << c.run.out;
  }
}

// kvprune2 keeps the base consistent message by message but leaves the
// link records' local numbers stale: notices, not errors.
TEST(KvcheckOracle, PruneLeavesOnlyStaleLinkNumbers) {
  if (!have("kvprune2")) GTEST_SKIP() << "kvprune2 is not built";
  kvt::TempDir t;
  kvt::generate_sample_base(t.dir(), sample_options(300));
  run_ok("kvprune2", t.dir(), {"-q", "-n5", "-kn1", "-kr2"});
  Check c = check(t.dir());
  EXPECT_EQ(c.run.status, 0) << summary_of(c) << "\n" << c.run.out;
  // At least one class 2 notice must remain, and since notices alone leave status 0, the run above
  // still counts as sound.
  EXPECT_GT(c.notices[2], 0) << c.run.out;
}
