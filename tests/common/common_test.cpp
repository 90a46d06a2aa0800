// The shared formats and the tool frame.
#include <gtest/gtest.h>

#include <cstdlib>

#include "area.h"
#include "caller.h"
#include "config.h"
#include "data_dir.h"
#include "dates.h"
#include "fixtures.h"
#include "frame.h"
#include "header.h"
#include "lastread.h"
#include "msglink.h"
#include "user.h"

using namespace kv;

// The year bits hold the year minus 1980, so 12 reads as 1992 and 2000 packs as 20. The month sits
// in bits 5 to 8 and the day in bits 0 to 4. Times hold the hour from bit 11 and the minute from
// bit 5. With the year highest, packed dates compare as the dates do.
TEST(Dates, UnpackAndPackRoundTrip) {
  DateParts d = unpack_date(static_cast<PackedDate>((12 << 9) | (3 << 5) | 15));
  EXPECT_EQ(d.year, 1992);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 15);
  TimeParts t = unpack_time(static_cast<PackedTime>((20 << 11) | (47 << 5)));
  EXPECT_EQ(t.hour, 20);
  EXPECT_EQ(t.minute, 47);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(unpack_date(pack_date(2000, 1, 1)).year, 2000);
  EXPECT_EQ(pack_date(2000, 1, 1) >> 9, 20);
  // Out-of-range fields are passed on, not validated.
  DateParts odd = unpack_date(static_cast<PackedDate>((5 << 9) | (14 << 5)));
  EXPECT_EQ(odd.month, 14);
  EXPECT_EQ(odd.day, 0);
  EXPECT_LT(pack_date(1999, 12, 31), pack_date(2000, 1, 1));
  EXPECT_EQ(unpack_time(pack_time(23, 59, 58)).second, 58);
}

// The checksum adds the name's bytes with ASCII letters upper-cased, so "abc" gives 65+66+67 = 198
// in any case. Bytes from 0x80 up count as negative signed values: 0xE9 adds -23 and two 0xFF give
// -2. The sum wraps into 16 bits, and an empty name sums to 0.
TEST(LinkIndex, NameChecksum) {
  struct Case { std::string name; uint16_t sum; } cases[] = {
      {"abc", 198}, {"ABC", 198}, {"aBc", 198}, {"", 0},
      {"\xE9", static_cast<uint16_t>(-23)}, {"A\xE9z", static_cast<uint16_t>(65 - 23 + 90)},
      {"\xFF\xFF", static_cast<uint16_t>(-2)},
  };
  for (const auto& c : cases) EXPECT_EQ(name_checksum(c.name), c.sum) << c.name;
}

TEST(LinkIndex, BuiltFromHeaderAndDataFileEntries) {
  kvt::Msg m;
  m.area = 7;
  m.local = 3;
  m.name = "abc";
  m.flags = 0x0085;
  m.pattern = 9;
  HeaderRecord h = kvt::make_header(m);
  // The link record carries the header's area, local number and flags, plus the checksum of the
  // header's name.
  LinkRecord l = link_from_header(h);
  EXPECT_EQ(link_area(l), 7);
  EXPECT_EQ(link_local_number(l), 3);
  EXPECT_EQ(link_flags(l), 0x0085);
  EXPECT_EQ(link_name_checksum(l), 198);

  // After the DataHeader's total and deleted counts, (area, count) entries follow from byte 4:
  // (5,4) at 4, (9,1) at 8 and (5,7) at 12. The stray byte at 16 is no entry, so writing there
  // fails and changes nothing.
  Bytes data = kvt::u16s({10, 2, 5, 4, 9, 1, 5, 7});
  data.push_back(9);  // a partial entry is none
  DataHeader d;
  ASSERT_TRUE(get_data_header(data, d));
  EXPECT_EQ(d.total_messages, 10);
  EXPECT_EQ(d.deleted_messages, 2);
  int64_t pos = 0;
  AreaCount e;
  ASSERT_TRUE(find_area_count(data, 5, pos, e));  // the first entry of area 5
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(e.message_count, 4);
  ASSERT_TRUE(find_area_count(data, 9, pos, e));
  EXPECT_EQ(pos, 8);
  EXPECT_FALSE(find_area_count(data, 6, pos, e));
  ASSERT_TRUE(put_area_count(data, 8, AreaCount{9, 0}));
  EXPECT_FALSE(put_area_count(data, 16, AreaCount{9, 0}));
  Bytes want = kvt::u16s({10, 2, 5, 4, 9, 0, 5, 7});
  want.push_back(9);
  EXPECT_EQ(data, want);
  // A count file shorter than its DataHeader has none; writing one makes it.
  Bytes stub = kvt::u16s({3});
  EXPECT_FALSE(get_data_header(stub, d));
  // put_data_header writes the header even into a stub too short to hold it, growing it from two
  // bytes to four.
  put_data_header(stub, DataHeader{4, 1});
  EXPECT_EQ(stub, kvt::u16s({4, 1}));

  // Headers and link records held whole: only whole records are copied.
  Bytes heads(2 * kHeaderSize + 5, 0), links(2 * kLinkSize + 3, 0);
  EXPECT_TRUE(put_header(heads, 2, h));
  EXPECT_FALSE(put_header(heads, 3, h));
  EXPECT_FALSE(put_header(heads, 0, h));
  HeaderRecord back{};
  EXPECT_TRUE(get_header(heads, 2, back));
  EXPECT_EQ(back, h);
  EXPECT_FALSE(get_header(heads, 3, back));
  EXPECT_EQ(heads.size(), 2 * kHeaderSize + 5);
  EXPECT_TRUE(put_link(links, 1, l));
  EXPECT_FALSE(put_link(links, 3, l));
  LinkRecord lb{};
  EXPECT_TRUE(get_link(links, 1, lb));
  EXPECT_EQ(lb, l);
  EXPECT_FALSE(get_link(links, 3, lb));
}

// Setting the local number, the deleted mark and the previous-reply link rewrites only those
// bytes; every other byte, including those no accessor reads, keeps its value. The deleted mark is
// bit 0 of the flags, and the other flag bits must survive.
TEST(HeaderRecord, RewriteKeepsUninterpretedBytes) {
  kvt::Msg m;
  m.pattern = 3;
  m.subject = std::string(70, 'S');
  HeaderRecord h = kvt::make_header(m);
  HeaderRecord original = h;
  EXPECT_EQ(h[kHdrSubject + 70], 0);  // NUL of a 70-character subject in byte 156
  set_header_local_number(h, 42);
  set_header_deleted(h);
  set_header_prev_reply(h, 0);
  for (size_t i = 0; i < kHeaderSize; ++i) {
    bool changed_field = (i >= kHdrLocalNumber && i < kHdrLocalNumber + 2) || i == kHdrFlags ||
                         (i >= kHdrPrevReply && i < kHdrPrevReply + 2);
    if (!changed_field) {
      EXPECT_EQ(h[i], original[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(header_flags(h) & 0xFFFE, header_flags(original) & 0xFFFE);
  EXPECT_EQ(header_subject(h).size(), 70u);
}

TEST(Records, SizesAndCounts) {
  EXPECT_EQ(sizeof(HeaderRecord), 189u);
  EXPECT_EQ(sizeof(LinkRecord), 8u);
  EXPECT_EQ(sizeof(AreaRecord), 119u);
  EXPECT_EQ(sizeof(ConfigRecord), 2043u);
  EXPECT_EQ(sizeof(CallerRecord), 65u);
  // record_count rounds down. 400 bytes of 189-byte headers hold 2 records with 22 bytes left
  // over, 378 bytes are exactly 2, and a zero or negative size gives 0.
  EXPECT_EQ(record_count(400, kHeaderSize), 2);
  EXPECT_EQ(record_count(378, kHeaderSize), 2);
  EXPECT_EQ(record_count(512 + 255, kUserSize), 2);
  EXPECT_EQ(record_count(0, kAreaSize), 0);
  EXPECT_EQ(record_count(-1, kAreaSize), 0);
  // The last field of each layout ends at the record's end.
  EXPECT_EQ(kAreSkipFlag + 1, kAreaSize);
  EXPECT_EQ(kUsrNew247 + kUsrNew247Width, kUserSize);
  EXPECT_EQ(kU105Tail148 + kU105Tail148Width, kUserSizePre105);
  EXPECT_EQ(kU102Tail146 + kU102Tail146Width, kUserSizePre102);
  EXPECT_EQ(kHdrBodyLength + 4, kHeaderSize);
  EXPECT_EQ(kCalMinutesUsed + 2 + 16, kCallerSize);
}

// With no NUL in the field, the name runs to the field's end, 41 bytes. put_string keeps at most
// 40 characters of a longer value so that a NUL fits, and leaves the byte at kAreByte43 untouched.
TEST(Strings, FieldWithoutNulEndsAtFieldEnd) {
  AreaRecord a{};
  for (size_t i = 0; i < kAreaSize; ++i) a[i] = 'x';
  EXPECT_EQ(area_name(a), std::string(41, 'x'));
  put_string(a, kAreAreaName, kAreAreaNameWidth, std::string(50, 'n'));
  EXPECT_EQ(area_name(a), std::string(40, 'n'));
  EXPECT_EQ(a[kAreAreaName + 40], 0);
  EXPECT_EQ(a[kAreByte43], 'x');
}

// A lastread file starts with a 16-bit area count and that many area numbers, then one block of
// two-byte pointers per user, one per area. With 3 areas, user 2's slot 2 is at 2 + 6 + 2*6 + 2*2
// = 24. So 20 bytes hold 2 users, while 19 hold only 1. An area listed twice resolves to its first
// slot, and an area list cut short fails to read.
TEST(Lastread, SlotsAndPointerOffsets) {
  EXPECT_EQ(lastread_pointer_offset(3, 2, 2), 24);
  EXPECT_EQ(lastread_users_in_file(2 + 6 + 12, 3), 2);
  EXPECT_EQ(lastread_users_in_file(2 + 6 + 11, 3), 1);  // a partial block is no user
  EXPECT_EQ(lastread_users_in_file(2, 0), 0);
  Bytes file = kvt::make_lastread({10, 20, 10}, {{1, 2, 3}});
  LastreadFile lr;
  ASSERT_TRUE(read_lastread_areas(file, lr));
  EXPECT_EQ(lr.area_count, 3);
  EXPECT_EQ(lastread_slot(lr, 10), 0);  // the first of two slots
  EXPECT_EQ(lastread_slot(lr, 20), 1);
  EXPECT_EQ(lastread_slot(lr, 30), -1);
  int16_t p = 0;
  ASSERT_TRUE(get_lastread_pointer(file, lastread_pointer_offset(3, 0, 1), p));
  EXPECT_EQ(p, 2);
  ASSERT_TRUE(put_lastread_pointer(file, lastread_pointer_offset(3, 0, 1), 7));
  EXPECT_EQ(file, kvt::make_lastread({10, 20, 10}, {{1, 7, 3}}));
  EXPECT_FALSE(get_lastread_pointer(file, lastread_pointer_offset(3, 1, 0), p));  // past the end
  EXPECT_FALSE(read_lastread_areas(kvt::u16s({3, 10}), lr));                    // the slot list cut short
  ASSERT_TRUE(read_lastread_areas(kvt::u16s({0}), lr));
  EXPECT_TRUE(lr.areas.empty());
  // The same from an open file.
  kvt::TempDir tmp;
  std::string path = tmp.dir() + "msgread.bbs";
  kvt::write_file(path, kvt::make_lastread({10, 20}, {{1, 2}}));
  os::FileHandle f = os::open_file(path, "rb");
  ASSERT_TRUE(read_lastread_areas(*f, lr));
  EXPECT_EQ(lr.areas, (std::vector<int16_t>{10, 20}));
}

// Logins match when the names are equal ignoring ASCII case and the stored date and time fields
// are equal. Name tables index from 0: day 0 is Sunday and month 11 is December.
TEST(Caller, SameLogin) {
  CallerRecord a = kvt::make_caller("JOHN SMITH", 0x1A6F, 0xA5E0);
  CallerRecord b = kvt::make_caller("John Smith", 0x1A6F, 0xA5E0);
  CallerRecord c = kvt::make_caller("John Smith", 0x1A6F, 0xA5E1);  // two seconds later
  CallerRecord d = kvt::make_caller("J\xC9N", 0x1A6F, 0xA5E0);
  CallerRecord e = kvt::make_caller("j\xE9n", 0x1A6F, 0xA5E0);
  EXPECT_TRUE(same_login(a.data(), b.data()));
  EXPECT_FALSE(same_login(a.data(), c.data()));
  EXPECT_FALSE(same_login(d.data(), e.data()));  // bytes from 0x80 up match exactly
  EXPECT_STREQ(month_names[11], "December");
  EXPECT_STREQ(day_names[0], "Sunday");
}

// Asked for "userinfo.bbs", DataDir finds "USERINFO.BBS", so names are matched regardless of case.
// A 64-byte file is short of one record and fails to read. Bytes after a whole record are ignored,
// and a 40-character name comes back whole.
TEST(Caller, ReadRecord) {
  kvt::TempDir tmp;
  DataDir dir;
  ASSERT_TRUE(dir.open(tmp.path));
  CallerRecord r;
  EXPECT_FALSE(dir.open_file("userinfo.bbs", "rb"));
  kvt::write_file(tmp.dir() + "USERINFO.BBS", kvt::Bytes(64, 1));
  os::FileHandle short_file = dir.open_file("userinfo.bbs", "rb");
  ASSERT_TRUE(short_file);
  EXPECT_FALSE(read_caller_record(*short_file, r));
  kvt::Bytes rec = kvt::to_bytes(kvt::make_caller(std::string(40, 'N'), 1, 2)) + kvt::Bytes(10, 9);
  kvt::write_file(tmp.dir() + "USERINFO.BBS", rec);
  os::FileHandle f = dir.open_file("userinfo.bbs", "rb");
  ASSERT_TRUE(f);
  ASSERT_TRUE(read_caller_record(*f, r));
  EXPECT_EQ(caller_name(r.data()), std::string(40, 'N'));
}

// A directory field gets exactly one trailing '/', and an empty field stays empty rather than
// becoming "/". A config file of the older kConfigSizePre10502 size is refused, while bytes past a
// full record are ignored.
TEST(Config, DirectoryFieldsBecomePaths) {
  ConfigRecord c = kvt::make_config("Board", "/bbs/screens", "/bbs/files/", "");
  std::string dir, err;
  ASSERT_TRUE(config_screen_dir(c, dir, err));
  EXPECT_EQ(dir, "/bbs/screens/");
  ASSERT_TRUE(config_attach_dir(c, dir, err));
  EXPECT_EQ(dir, "/bbs/files/");
  ASSERT_TRUE(config_menu_dir(c, dir, err));
  EXPECT_EQ(dir, "");
  ConfigRecord full = kvt::make_config(std::string(60, 'B'));
  EXPECT_EQ(config_bbs_name(full).size(), 60u);
  EXPECT_EQ(full[kCfgBbsName + 60], 0);

  kvt::TempDir tmp;
  DataDir data;
  ASSERT_TRUE(data.open(tmp.path));
  ConfigRecord read;
  EXPECT_FALSE(data.open_file("config.bbs", "rb"));
  kvt::write_file(tmp.dir() + "config.bbs", kvt::Bytes(kConfigSizePre10502, 0));
  os::FileHandle short_file = data.open_file("config.bbs", "rb");
  ASSERT_TRUE(short_file);
  EXPECT_FALSE(read_config(*short_file, read));
  kvt::write_file(tmp.dir() + "config.bbs", kvt::to_bytes(c) + kvt::Bytes(5, 7));
  os::FileHandle f = data.open_file("config.bbs", "rb");
  ASSERT_TRUE(f);
  ASSERT_TRUE(read_config(*f, read));
  EXPECT_EQ(read, c);
}

// setenv changes the whole test process's environment, which is why KORVANE is unset at the end.
// The value gets one trailing '/' unless it is empty, '%' signs pass through untouched, and a path
// over 300 characters is not cut. With the variable unset, the directory is still non-empty and
// ends in '/'.
TEST(Frame, DataDirectoryAndPaths) {
  ::setenv("KORVANE", "/bbs", 1);
  EXPECT_EQ(data_directory(), "/bbs/");
  ::setenv("KORVANE", "/bbs/", 1);
  EXPECT_EQ(data_directory(), "/bbs/");
  ::setenv("KORVANE", "", 1);
  EXPECT_EQ(data_directory(), "");
  ::setenv("KORVANE", "/tmp/100%s%n/", 1);
  EXPECT_EQ(data_directory() + "msghead.bbs", "/tmp/100%s%n/msghead.bbs");
  std::string long_dir = "/" + std::string(300, 'd');
  ::setenv("KORVANE", long_dir.c_str(), 1);
  EXPECT_EQ(data_directory(), long_dir + "/");
  ::unsetenv("KORVANE");
  std::string cwd = data_directory();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(cwd.back(), '/');
  EXPECT_EQ(with_separator("/"), "/");
}

// An option starts with '-' or '/'. option_is compares the whole rest of it ignoring case, while
// option_starts compares only a prefix. read_number takes the leading digits and stops at the
// first other character. It gives 0 when there are none and stops at 2147483647 rather than
// wrapping. plural gives "" only for 1.
TEST(Frame, OptionsNumbersAndPlural) {
  EXPECT_TRUE(is_option("-q"));
  EXPECT_TRUE(is_option("/Q"));
  EXPECT_FALSE(is_option("q"));
  EXPECT_TRUE(option_is("-DATE", "date"));
  EXPECT_TRUE(option_is("/date", "date"));
  EXPECT_FALSE(option_is("-dates", "date"));
  EXPECT_TRUE(option_starts("/KD5", "kd"));
  struct Case { const char* text; int64_t value; } cases[] = {
      {"30", 30}, {"", 0}, {"x5", 0}, {"12abc", 12}, {"65566", 65566},
      {"99999", 99999}, {"99999999999999999999", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.text), c.value) << c.text;
  EXPECT_STREQ(plural(1), "");
  EXPECT_STREQ(plural(0), "s");
  EXPECT_STREQ(plural(2), "s");
}
