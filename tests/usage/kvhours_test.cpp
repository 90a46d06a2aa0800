// kvhours end to end: options, counting a call once, spreading its minutes
// over the hours, both chart files byte for byte, and failures at every
// write point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "dates.h"
#include "durability.h"
#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

// Expected on stderr at the start of every run, including runs refused with the usage text.
const char* const kBanner =
    "KVHOURS (v 1.02 of Mar 15 1992): Korvane Active Usage Chart Generator.\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n";
// Printed on stdout, after any option errors, whenever no -G option is accepted.
const char* const kUsage =
    "Usage is: KVHOURS -G [-I]\n"
    "   where  -G generates usage files.\n"
    "     and  -I uses IBM box characters.\n\n";

// The date and time of the current call in Board's default caller; kSince is the start date shown
// in most headers.
const uint16_t kDate = kv::pack_date(1993, 6, 14);
const uint16_t kTime = kv::pack_time(20, 47, 10);
const uint16_t kSince = kv::pack_date(1992, 3, 1);

using Counters = std::map<int, uint32_t>;

// A kvhours.dat record.
Bytes usage_record(const std::string& name, uint16_t date, uint16_t time, uint16_t since, const Counters& c) {
  // A 143-byte record. Name bytes 0 to 39 (longer names are cut and byte 40 stays 0), date at 41,
  // time at 43, since at 45, then 24 little-endian 32-bit counters from 47: 47 + 24 * 4 = 143.
  Bytes b(143, 0);
  for (size_t i = 0; i < name.size() && i < 40; ++i) b[i] = static_cast<uint8_t>(name[i]);
  kv::put_u16le(b.data(), 41, date);
  kv::put_u16le(b.data(), 43, time);
  kv::put_u16le(b.data(), 45, since);
  // Hour h's counter sits at 47 + 4 * h, so hour 20 is at 127; hours missing from c stay 0.
  for (const auto& [h, v] : c) kv::put_u32le(b.data(), 47 + 4 * static_cast<size_t>(h), v);
  return b;
}

// The default caller's last argument is the call's length in minutes, here 30, as the spreading
// cases use it.
struct Board {
  std::string bbs_name = "Test Board";
  std::string screen_path = "screens";
  kv::CallerRecord caller = make_caller("John Smith", kDate, kTime, 30);
  // Left unset, no kvhours.dat is written and the tool starts a new one.
  std::optional<Bytes> usage;  // kvhours.dat, none when empty
};

// Writes config.bbs, userinfo.bbs, the screen directory and kvhours.dat.
void write_board(const std::string& dir, const Board& b) {
  write_file(dir + "config.bbs", to_bytes(make_config(b.bbs_name, b.screen_path)));
  write_file(dir + "userinfo.bbs", to_bytes(b.caller));
  ::mkdir((dir + "screens").c_str(), 0755);
  if (b.usage) write_file(dir + "kvhours.dat", *b.usage);
}

// A board whose stored record is the current call, so that the run only
// draws the given counters.
Board drawn(const Counters& c, const std::string& bbs_name = "Test Board", uint16_t since = kSince) {
  // The stored record has the caller's name, date and time, so the run skips it as a duplicate and
  // charts c unchanged.
  Board b;
  b.bbs_name = bbs_name;
  b.usage = usage_record("John Smith", kDate, kTime, since, c);
  return b;
}

// fault_at n of 1 or more makes the nth counted write operation fail; kill stops the process there
// instead, which shows as signal 9. The default 0 is used for a normal run.
RunResult hours(const std::string& dir, std::vector<std::string> args = {"-G"}, long fault_at = 0,
                bool kill = false) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.fault_at = fault_at;
  opts.fault_kill = kill;
  return run_tool("kvhours", dir, opts);
}

// Every line, the last included, ends with CRLF, as in both chart files.
std::string lines(const std::vector<std::string>& ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\r\n";
  return s;
}

// The worked example: 60 minutes at 9, 90 at 20, 30 at 21.
const std::vector<std::string> kExampleRows = {
    " 60% +",
    "     |",
    "     |",
    "     |",
    "     |                                                             **",
    " 45% +                                                             **",
    "     |                                                             **",
    "     |                                                             **",
    "     |                                                             **",
    "     |                            **                               **",
    " 30% +                            **                               **",
    "     |                            **                               **",
    "     |                            **                               **",
    "     |                            **                               **",
    "     |                            **                               **",
    " 15% +                            **                               ** **",
    "     |                            **                               ** **",
    "     |                            **                               ** **",
    "     |                            **                               ** **",
    "     |                            **                               ** **",
};
// The axis below the bars: 72 dashes, three columns for each of the 24 hours.
const char* const kZeroLine = "  0% +------------------------------------------------------------------------";
// Hours on a 12-hour clock starting at midnight. Each label's right digit lines up with the last
// of its hour's two bar columns.
const char* const kHourLine = "       12  1  2  3  4  5  6  7  8  9 10 11 12  1  2  3  4  5  6  7  8  9 10 11";
const char* const kHalvesLine = "       +------------ Morning ------------+ +------------ Evening ------------+";

// The chart has three header lines, 20 bar rows, the zero line, the hour and halves lines and the
// prompt, 27 lines in all. The sample totals 180 minutes, hence 3 hours 0 minutes.
std::string example_asc(const std::vector<std::string>& rows, const std::string& zero) {
  std::vector<std::string> ls = {"Chart of Average Usage since March 1, 1992 for", "Test Board",
                                 "Chart's 100% is equal to 3 hours 0 minutes of use"};
  ls.insert(ls.end(), rows.begin(), rows.end());
  ls.insert(ls.end(), {zero, kHourLine, kHalvesLine, "Press ENTER to continue...`4"});
  return lines(ls);
}

// Same text as the ascii file, preceded by a clear-screen sequence, with each line given its own
// colour sequence. In a bar row the first six characters (label and axis mark) take one colour and
// the bars another.
std::string example_ans(const std::vector<std::string>& rows, const std::string& zero) {
  std::string s = "\x1b[2J\x1b[0;33;1mChart of Average Usage since March 1, 1992 for\r\n"
                  "\x1b[36;1mTest Board\r\n"
                  "\x1b[37;1mChart's 100% is equal to 3 hours 0 minutes of use\r\n";
  for (const auto& r : rows) s += "\x1b[32;1m" + r.substr(0, 6) + "\x1b[31;1m" + r.substr(6) + "\r\n";
  s += "\x1b[32;1m" + zero + "\r\n";
  s += std::string("\x1b[35;1m") + kHourLine + "\r\n";
  s += std::string("\x1b[0;35m") + kHalvesLine + "\r\n";
  s += "\x1b[0;36mPress \x1b[36;1;5mENTER \x1b[0;36mto continue...\x1b[K`4\r\n";
  return s;
}

// The code page 437 picture of the same rows: the axis mark of the top
// row, of the labelled rows and of the others, and the bar pieces.
std::vector<std::string> ibm(std::vector<std::string> rows) {
  // Column 5 is the axis mark. The top row, the labelled rows (those with '+') and the rest each
  // get their own box character, and every '*' becomes a block.
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string& s = rows[r];
    s[5] = r == 0 ? '\xBF' : s[5] == '+' ? '\xB4' : '\xB3';
    for (char& ch : s)
      if (ch == '*') ch = '\xDB';
  }
  return rows;
}

std::string text(const Bytes& b) { return text_of(b); }

}  // namespace

// The expected stderr shows the ansi chart written before the ascii one, and the skipped duplicate
// because drawn stores the current call.
TEST(Hours, WorkedExampleBothFiles) {
  TempDir tmp;
  // The counters total 180 minutes. Hour 9 is 33.3%, hour 20 is 50% and hour 21 is 16.7%. The peak
  // of 50 gives a top of 60%, or 3% per row, so hour 9's bar starts on the row for 33, hour 20's
  // on 48 and hour 21's on 15.
  write_board(tmp.dir(), drawn({{9, 60}, {20, 90}, {21, 30}}));
  RunResult r = hours(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kBanner) +
                       "Reading config.bbs....\n"
                       "Reading userinfo.bbs....\n"
                       "Opening kvhours.dat data file....\n"
                       "Reading records from kvhours.dat data file....\n"
                       "Skipping duplicate record for \"John Smith\"....\n"
                       "Generating kvhours.ans usage ansi file....\n"
                       "Generating kvhours.asc usage ascii file....\n"
                       "Finished!\n");
  auto screens = read_all_files(tmp.dir() + "screens");
  // Exactly two files, so no temporary chart file is left behind.
  EXPECT_EQ(screens.size(), 2u);
  EXPECT_EQ(text(screens["kvhours.asc"]), example_asc(kExampleRows, kZeroLine));
  EXPECT_EQ(text(screens["kvhours.ans"]), example_ans(kExampleRows, kZeroLine));

  // -I draws the same picture with box and block characters.
  r = hours(tmp.dir(), {"-G", "-I"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rows = ibm(kExampleRows);
  EXPECT_EQ(rows[0], " 60% \xBF");
  EXPECT_EQ(rows[1], "     \xB3");
  EXPECT_EQ(rows[15].substr(0, 6), " 15% \xB4");
  EXPECT_EQ(rows[15].substr(rows[15].size() - 5), "\xDB\xDB \xDB\xDB");
  std::string zero = "  0% \xC1" + std::string(72, '\xC4');
  screens = read_all_files(tmp.dir() + "screens");
  EXPECT_EQ(text(screens["kvhours.asc"]), example_asc(rows, zero));
  EXPECT_EQ(text(screens["kvhours.ans"]), example_ans(rows, zero));
}

// The vertical scale follows the peak percent; a bar is drawn on every row
// whose threshold the hour's percent reaches.
TEST(Hours, ScaleThresholdsAndBars) {
  // A top of 100 (labels 100, 75, 50, 25) covers peaks above 80, and a top of 20 covers peaks of
  // 20 or less.
  struct Case {
    const char* name;
    Counters counters;
    const char* top;     // label of the top row
    int hour, bar_rows;  // rows on which this hour shows a bar
  } cases[] = {
      {"peak 80", {{0, 80}, {1, 20}}, " 80% +", 0, 20},
      {"peak 81", {{0, 81}, {1, 19}}, "100% +", 0, 16},
      {"peak 20", {{0, 20}, {1, 20}, {2, 20}, {3, 20}, {4, 20}}, " 20% +", 4, 20},
      {"peak 21", {{0, 21}, {1, 20}, {2, 20}, {3, 20}, {4, 19}}, " 40% +", 4, 9},
      {"all in one hour", {{13, 7}}, "100% +", 13, 20},
      {"5% at scale 1", {{0, 5}, {1, 19}, {2, 19}, {3, 19}, {4, 19}, {5, 19}}, " 20% +", 0, 5},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), drawn(c.counters));
    RunResult r = hours(tmp.dir());
    EXPECT_EQ(r.status, 0) << c.name;
    std::string asc = text(read_file(tmp.dir() + "screens/kvhours.asc"));
    std::vector<std::string> ls;
    // Splits on CRLF; a final piece without CRLF would be dropped, so the 27-line count also
    // checks the last terminator.
    for (size_t at = 0, nl; (nl = asc.find("\r\n", at)) != std::string::npos; at = nl + 2)
      ls.push_back(asc.substr(at, nl - at));
    ASSERT_EQ(ls.size(), 27u) << c.name;
    EXPECT_EQ(ls[3].substr(0, 6), c.top) << c.name;
    // The first bar column of an hour is 6 + 3h + 1; hour 13 gives 46.
    size_t column = 6 + 3 * static_cast<size_t>(c.hour) + 1;
    for (int row = 0; row < 20; ++row) {
      const std::string& line = ls[3 + static_cast<size_t>(row)];
      // Rows are not padded past their last bar, so a short line simply has no bar there.
      bool bar = line.size() >= column + 2 && line.compare(column, 2, "**") == 0;
      // 20 - row numbers the rows from the bottom, so a bar must appear on exactly the lowest
      // bar_rows rows. For peak 81, hour 0's 81% at 5% per row fills 16 rows.
      EXPECT_EQ(bar, 20 - row <= c.bar_rows) << c.name << ", row " << 20 - row;
    }
    // With a top of 100 the labelled rows 5, 10 and 15 read 75, 50 and 25.
    if (std::string(c.name) == "all in one hour") {
      EXPECT_EQ(ls[8].substr(0, 6), " 75% +");
      EXPECT_EQ(ls[13].substr(0, 6), " 50% +");
      EXPECT_EQ(ls[18].substr(0, 6), " 25% +");
    }
  }
}

// The three header lines: totals in hours and minutes, the start date and
// the board's name.
TEST(Hours, HeaderLines) {
  // A null asc only checks that the name stands whole on its own line; a null ans skips the ansi
  // check.
  struct Case {
    const char* name;
    Counters counters;
    std::string bbs_name;
    uint16_t since;
    const char* asc;  // the first three lines
    const char* ans;
  } cases[] = {
      {"61 minutes", {{3, 61}}, "Test Board", kSince,
       "Chart of Average Usage since March 1, 1992 for\r\nTest Board\r\n"
       "Chart's 100% is equal to 1 hour 1 minute of use\r\n",
       nullptr},
      {"120 minutes", {{3, 100}, {4, 20}}, "Test Board", kSince,
       "Chart of Average Usage since March 1, 1992 for\r\nTest Board\r\n"
       "Chart's 100% is equal to 2 hours 0 minutes of use\r\n",
       nullptr},
      {"1 minute, year 2003", {{3, 1}}, "B", kv::pack_date(2003, 11, 30),
       "Chart of Average Usage since November 30, 2003 for\r\nB\r\n"
       "Chart's 100% is equal to 0 hours 1 minute of use\r\n",
       nullptr},
      {"month 13", {{3, 1}}, "B", static_cast<uint16_t>((12 << 9) | (13 << 5) | 2),
       "Chart of Average Usage since December 2, 1992 for\r\nB\r\n"
       "Chart's 100% is equal to 0 hours 1 minute of use\r\n",
       nullptr},
      {"empty bbs_name", {{3, 59}}, "", kSince,
       "Chart of Average Usage since March 1, 1992 \r\n\r\n"
       "Chart's 100% is equal to 0 hours 59 minutes of use\r\n",
       "\x1b[2J\x1b[0;33;1mChart of Average Usage since March 1, 1992 \r\n\r\n"
       "\x1b[37;1mChart's 100% is equal to 0 hours 59 minutes of use\r\n"},
      {"60-character name", {{3, 1}}, std::string(60, 'N'), kSince, nullptr,
       nullptr},
  };
  // Each case gets a fresh directory, so one case's counters never reach the next.
  for (const auto& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), drawn(c.counters, c.bbs_name, c.since));
    RunResult r = hours(tmp.dir());
    EXPECT_EQ(r.status, 0) << c.name;
    std::string asc = text(read_file(tmp.dir() + "screens/kvhours.asc"));
    std::string ans = text(read_file(tmp.dir() + "screens/kvhours.ans"));
    if (c.asc) {
      EXPECT_EQ(asc.substr(0, std::string(c.asc).size()), c.asc) << c.name;
    } else {
      EXPECT_NE(asc.find("\r\n" + c.bbs_name + "\r\n"), std::string::npos) << c.name;
    }
    if (c.ans) {
      EXPECT_EQ(ans.substr(0, std::string(c.ans).size()), c.ans) << c.name;
    }
  }
}

// No minute counted at all: every percent is 0, no bar, scale 1.
TEST(Hours, ZeroTotalDrawsAnEmptyChart) {
  // drawn({}) stores a record of zero counters for the current call; the duplicate is skipped, so
  // the total stays 0.
  TempDir tmp;
  write_board(tmp.dir(), drawn({}));
  RunResult r = hours(tmp.dir(), {"-G"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rows;
  for (int row = 20; row >= 1; --row)
    rows.push_back(row % 5 == 0 ? (row < 10 ? "  " : " ") + std::to_string(row) + "% +" : "     |");
  std::string expect = example_asc(rows, kZeroLine);
  // 17 is the length of "3 hours 0 minutes".
  expect.replace(expect.find("3 hours 0 minutes"), 17, "0 hours 0 minutes");
  EXPECT_EQ(text(read_file(tmp.dir() + "screens/kvhours.asc")), expect);
}

// How one call's minutes fall into the hours, from a fresh kvhours.dat or
// onto stored counters of an earlier call.
TEST(Hours, SpreadsTheMinutesOfACall) {
  // With stored empty there is no kvhours.dat, and the new record's since date becomes the call's
  // own date. A call of 0 minutes still counts 1, and a minute field of 63 is read as 11:03. 1500
  // minutes wraps past midnight, giving hour 0 120. Negative lengths and hour fields of 24 or more
  // count nothing, but the record is still written.
  struct Case {
    const char* name;
    int hour, minute;
    int16_t minutes;
    Counters want;
    Counters stored = {};
  } cases[] = {
      {"0 minutes count 1", 10, 15, 0, {{10, 1}}},
      {"within the hour", 10, 15, 45, {{10, 45}}},
      {"a whole hour from its start", 10, 0, 60, {{10, 60}}},
      {"150 minutes", 10, 20, 150, {{10, 40}, {11, 60}, {12, 50}}},
      {"across midnight", 23, 50, 30, {{23, 10}, {0, 20}}},
      {"longer than a day", 0, 0, 1500, {{0, 120}, {1, 60},  {2, 60},  {3, 60},  {4, 60},  {5, 60},
                                         {6, 60},  {7, 60},  {8, 60},  {9, 60},  {10, 60}, {11, 60},
                                         {12, 60}, {13, 60}, {14, 60}, {15, 60}, {16, 60}, {17, 60},
                                         {18, 60}, {19, 60}, {20, 60}, {21, 60}, {22, 60}, {23, 60}}},
      {"minute field past 59", 10, 63, 30, {{11, 30}}},
      {"negative minutes", 10, 15, -5, {}},
      {"hour field 24", 24, 15, 30, {}},
      {"hour field 24, minutes past its end", 24, 15, 120, {}},
      {"hour field 31", 31, 0, 0, {}},
      {"counters stop at their largest value",
       10,
       15,
       30,
       {{9, 0xFFFFFFFF}, {10, 0xFFFFFFFF}, {11, 7}},
       {{9, 0xFFFFFFFF}, {10, 0xFFFFFFF0}, {11, 7}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Board b;
    // Hour in the top five bits and minute from bit 5, with 3 in the low field.
    uint16_t time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | 3);
    b.caller = make_caller("Jane Doe", kDate, time, c.minutes);
    uint16_t since = kDate;
    // The stored date, June 1, differs from the call's, so it is an earlier call: its counters are
    // added to, and kSince is kept.
    if (!c.stored.empty()) {
      since = kSince;
      b.usage = usage_record("Jane Doe", kv::pack_date(1993, 6, 1), time, since, c.stored);
    }
    write_board(tmp.dir(), b);
    RunResult r = hours(tmp.dir());
    EXPECT_EQ(r.status, 0) << c.name;
    // The whole record is compared, so a wrong date, since or untouched counter fails too.
    EXPECT_EQ(r.files["kvhours.dat"], usage_record("Jane Doe", kDate, time, since, c.want)) << c.name;
    EXPECT_TRUE(file_exists(tmp.dir() + "screens/kvhours.asc")) << c.name;
  }
}

// A stored record: the same call is counted once; a new call adds to the
// counters and keeps since_date, the name field's tail and any bytes after
// the record; a short file starts anew.
TEST(Hours, CountsEachCallOnce) {
  // The stored name is 18 characters. "Bob" and a 0 overwrite only bytes 0 to 3, so the rest of
  // the old name stays. The call runs 30 minutes from 20:47, giving 13 minutes at hour 20 (100 +
  // 13 = 113) and 17 at hour 21.
  TempDir tmp;
  Board b;
  Bytes stored = usage_record("Alexander Longname", kv::pack_date(1993, 6, 1), kTime, kSince, {{20, 100}});
  b.usage = stored + Bytes{0xEE, 0xEF};
  b.caller = make_caller("Bob", kDate, kTime, 30);
  write_board(tmp.dir(), b);
  RunResult r = hours(tmp.dir());
  EXPECT_EQ(r.status, 0);
  Bytes want = usage_record("Alexander Longname", kDate, kTime, kSince, {{20, 113}, {21, 17}});
  want[0] = 'B', want[1] = 'o', want[2] = 'b', want[3] = 0;
  want += Bytes{0xEE, 0xEF};
  EXPECT_EQ(r.files["kvhours.dat"], want);
  auto screens = read_all_files(tmp.dir() + "screens");

  // The same call again, the name in other letters: nothing changes.
  write_file(tmp.dir() + "userinfo.bbs", to_bytes(make_caller("BOB", kDate, kTime, 30)));
  r = hours(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Reading records from kvhours.dat data file....\n"
                       "Skipping duplicate record for \"BOB\"....\n"
                       "Generating kvhours.ans"),
            std::string::npos);
  EXPECT_EQ(r.files["kvhours.dat"], want);
  EXPECT_EQ(read_all_files(tmp.dir() + "screens"), screens);

  // A time two seconds later is another call.
  write_file(tmp.dir() + "userinfo.bbs", to_bytes(make_caller("Bob", kDate, kTime + 1, 30)));
  r = hours(tmp.dir());
  EXPECT_EQ(r.err.find("Skipping"), std::string::npos);
  EXPECT_EQ(kv::get_u32le(r.files["kvhours.dat"].data(), 47 + 4 * 20), 126u);

  // A damaged, short file: the statistics start again from this call.
  write_file(tmp.dir() + "kvhours.dat", Bytes(142, 0x55));
  r = hours(tmp.dir());
  EXPECT_EQ(r.status, 0);
  Bytes fresh = usage_record("Bob", kDate, kTime + 1, kDate, {{20, 13}, {21, 17}});
  EXPECT_EQ(r.files["kvhours.dat"], fresh);
}

// Nodes ending calls while another run holds kvhours.dat: each run reads
// its call before it waits, so a later call overwriting userinfo.bbs during
// the wait loses none of them.
TEST(Hours, ConcurrentCallsAreAllCounted) {
  TempDir tmp;
  std::string dir = tmp.dir();
  write_board(dir, drawn({}));
  // The calls last 10 + node minutes from (8 + node):30, each inside its own hour, for 10 + 11 +
  // 12 + 13 = 46 minutes in all.
  constexpr int kNodes = 4;
  uint32_t minutes = 0;
  NodeRuns runs = calls_while_locked(
      dir, "kvhours.lck", kNodes,
      [&](int node) {
        uint16_t length = static_cast<uint16_t>(10 + node);
        minutes += length;
        write_file(dir + "userinfo.bbs", to_bytes(make_caller("Node " + std::to_string(node), kDate,
                                                              kv::pack_time(8 + node, 30, 0), length)));
      },
      [dir] { return hours(dir); });
  // The calls and runs are not checked unless the helper reports ready.
  ASSERT_TRUE(runs.ready);
  for (int node = 0; node < kNodes; ++node)
    EXPECT_TRUE(runs.read_at_once[node]) << "node " << node << ": the call was not read before the lock was waited for";
  for (const RunResult& r : runs.results) EXPECT_EQ(r.status, 0);
  Bytes dat = read_file(dir + "kvhours.dat");
  // All calls merge into one record; no second record is appended.
  ASSERT_EQ(dat.size(), 143u);
  uint32_t counted = 0;
  for (size_t h = 0; h < 24; ++h) counted += kv::get_u32le(dat.data(), 47 + 4 * h);
  // The stored starting record holds zero counters, so the sum equals the calls' minutes exactly
  // when each call is counted once.
  EXPECT_EQ(counted, minutes);
}

// Options take '-' or '/', in either letter case, and only the first letter counts ("-Go" runs). A
// refused option is echoed with its '/' shown as '-'. A word without a prefix, or a lone "-", is
// refused, and "-%s%n" is echoed literally. -I alone, or no options, shows the usage.
TEST(Hours, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    bool runs;
    const char* out;
  } cases[] = {
      {{}, false, ""},
      {{"-I"}, false, ""},
      {{"/i", "G"}, false, "Error: Invalid command line option \"G\"!\n"},
      {{"-g"}, true, ""},
      {{"/G"}, true, ""},
      {{"-Go"}, true, ""},
      {{"-x", "-G"}, true, "Error: Invalid command line option \"-x\"!\n"},
      {{"-G", "/xyz", "word", "-"}, true,
       "Error: Invalid command line option \"-xyz\"!\n"
       "Error: Invalid command line option \"word\"!\n"
       "Error: Invalid command line option \"-\"!\n"},
      {{"-%s%n"}, false, "Error: Invalid command line option \"-%s%n\"!\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), Board{});
    // A snapshot of the whole directory, compared after the refused runs to prove nothing was
    // written.
    auto before = read_all_files(tmp.path);
    RunResult r = hours(tmp.dir(), c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    // A refused option makes the status 2, whether the run went on or not.
    EXPECT_EQ(r.status, std::string(c.out).empty() ? 0 : 2) << name;
    // A run that proceeds sends only the option errors to stdout; the progress lines go to stderr.
    if (c.runs) {
      EXPECT_EQ(r.out, c.out) << name;
      EXPECT_TRUE(r.files.count("kvhours.dat")) << name;
      EXPECT_NE(r.err.find("Finished!\n"), std::string::npos) << name;
    } else {
      EXPECT_EQ(r.out, std::string(c.out) + kUsage) << name;
      EXPECT_EQ(r.err, kBanner) << name;
      EXPECT_EQ(r.files, before) << name;
      EXPECT_TRUE(read_all_files(tmp.dir() + "screens").empty()) << name;
    }
  }
}

// Each case stops with status 1, changes no file, and gives a stdout message followed by a line
// with the data directory, file name and reason. stderr ends at the progress line of the step that
// failed, or with no progress line when config.bbs is missing.
TEST(Hours, FatalErrorsWriteNothing) {
  struct Case {
    const char* name;
    std::optional<Bytes> config, userinfo;
    bool dat_is_directory;
    const char* out;
    const char* err_tail;
    const char* detail;  // the line naming the file, after the data directory
  } cases[] = {
      {"no config.bbs", std::nullopt, to_bytes(make_caller("A", 1, 1)), false,
       "Fatal Error: Unable to find/open config.bbs!\n", "", "config.bbs: No such file or directory"},
      {"short config.bbs", Bytes(2042, 0), to_bytes(make_caller("A", 1, 1)), false,
       "Fatal Error: Unable to read from config.bbs!\n", "Reading config.bbs....\n", "config.bbs: the file ends early"},
      {"no userinfo.bbs", to_bytes(make_config()), std::nullopt, false,
       "Fatal Error: Unable to find/open userinfo.bbs!\n", "Reading config.bbs....\n",
       "userinfo.bbs: No such file or directory"},
      {"64-byte userinfo.bbs", to_bytes(make_config()), Bytes(64, 'A'), false,
       "Fatal Error: Unable to read from userinfo.bbs!\n", "Reading userinfo.bbs....\n",
       "userinfo.bbs: the file ends early"},
      {"kvhours.dat cannot be opened", to_bytes(make_config()), to_bytes(make_caller("A", 1, 1)), true,
       "Fatal Error: Unable to find/open/create kvhours.dat!\n", "Opening kvhours.dat data file....\n",
       "kvhours.dat: Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.config) write_file(tmp.dir() + "config.bbs", *c.config);
    if (c.userinfo) write_file(tmp.dir() + "userinfo.bbs", *c.userinfo);
    if (c.dat_is_directory) ::mkdir((tmp.dir() + "kvhours.dat").c_str(), 0755);
    auto before = read_all_files(tmp.path);
    RunResult r = hours(tmp.dir());
    EXPECT_EQ(r.status, 1) << c.name;
    // The detail line is indented two spaces and starts with the data directory path.
    EXPECT_EQ(r.out, c.out + ("  " + tmp.dir()) + c.detail + "\n") << c.name;
    std::string tail = c.err_tail;
    ASSERT_GE(r.err.size(), tail.size()) << c.name;
    // Only the tail is compared, since the banner and earlier progress lines come before it.
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << c.name;
    EXPECT_EQ(r.files, before) << c.name;
  }
}

// An existing kvhours.dat that cannot be opened for update is never created
// anew in its place: the counters stay.
TEST(Hours, UnopenableCountFileIsFatalAndKept) {
  // The file is made write-only and the tool runs as an unprivileged user, so opening it for
  // update fails with Permission denied.
  TempDir tmp;
  Board b;
  b.usage = usage_record("Jane Doe", kDate, kTime, kSince, {{9, 120}});
  write_board(tmp.dir(), b);
  ::chmod((tmp.dir() + "kvhours.dat").c_str(), 0200);  // write-only
  give_to_unprivileged_user(tmp.path);                 // root could read it
  // The test is skipped when the unprivileged user cannot run the tool in this directory.
  if (!unprivileged_run_possible("kvhours", tmp.path)) GTEST_SKIP() << "user nobody cannot run the programs here";
  RunOptions opts;
  opts.args = {"-G"};
  opts.unprivileged = true;
  RunResult r = run_tool("kvhours", tmp.dir(), opts);
  ::chmod((tmp.dir() + "kvhours.dat").c_str(), 0644);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Fatal Error: Unable to find/open/create kvhours.dat!\n  " + tmp.dir() +
                       "kvhours.dat: Permission denied\n");
  // The counters survive: the file is not truncated or recreated.
  EXPECT_EQ(read_file(tmp.dir() + "kvhours.dat"), *b.usage);
}

// The screen directory with or without its separator, empty (the current
// directory), or missing (both files reported and skipped, the count kept);
// files in other letter cases are replaced under their own spelling.
TEST(Hours, ScreenDirectoryAndFileNames) {
  // A screen path with or without its trailing '/' writes the same chart into screens/.
  for (std::string path : {"screens", "screens/"}) {
    TempDir tmp;
    Board b = drawn({{9, 60}, {20, 90}, {21, 30}});
    b.screen_path = path;
    write_board(tmp.dir(), b);
    hours(tmp.dir());
    EXPECT_EQ(text(read_file(tmp.dir() + "screens/kvhours.asc")), example_asc(kExampleRows, kZeroLine)) << path;
  }

  TempDir tmp;
  Board b = drawn({{9, 60}, {20, 90}, {21, 30}});
  // An empty screen path puts the charts in the data directory. KVHOURS.DAT is found in its
  // upper-case spelling, since the duplicate is recognised, so no lower-case copy appears.
  // KvHours.Asc is rewritten under that spelling, while kvhours.ans, which does not exist, is made
  // in lower case.
  b.screen_path = "";
  write_board(tmp.dir(), b);
  ::rename((tmp.dir() + "kvhours.dat").c_str(), (tmp.dir() + "KVHOURS.DAT").c_str());
  write_file(tmp.dir() + "KvHours.Asc", Bytes(3, 'x'));
  RunResult r = hours(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Skipping duplicate"), std::string::npos);
  EXPECT_FALSE(r.files.count("kvhours.dat"));
  EXPECT_FALSE(r.files.count("kvhours.asc"));
  EXPECT_EQ(text(r.files["KvHours.Asc"]), example_asc(kExampleRows, kZeroLine));
  EXPECT_EQ(text(r.files["kvhours.ans"]), example_ans(kExampleRows, kZeroLine));

  // Both charts are written through a .kvtmp file in the missing directory, so both fail to open
  // and the status is 3. The count still happens: with no stored file the new record gets since
  // kDate and the default call's 13 and 17 minutes.
  TempDir gone;
  Board g;
  g.screen_path = "nowhere";
  write_board(gone.dir(), g);
  r = hours(gone.dir());
  EXPECT_EQ(r.status, 3);  // no chart was written
  EXPECT_EQ(r.out, "Error: Unable to open kvhours.ans file.\n  " + gone.dir() +
                       "nowhere/kvhours.ans.kvtmp: No such file or directory\n"
                       "Error: Unable to open kvhours.asc file.\n  " +
                       gone.dir() + "nowhere/kvhours.asc.kvtmp: No such file or directory\n");
  EXPECT_NE(r.err.find("Generating kvhours.asc usage ascii file....\nFinished!\n"), std::string::npos);
  Bytes want = usage_record("John Smith", kDate, kTime, kDate, {{20, 13}, {21, 17}});
  EXPECT_EQ(r.files["kvhours.dat"], want);
}

// A run stopped at any write point: a failed write of kvhours.dat is fatal
// (status 1, no chart touched); a chart that cannot be written is reported
// and keeps its old bytes. No half-written file is ever left, and a normal
// run afterwards gives the files of one clean run.
TEST(Hours, EveryWritePointFailsSafely) {
  // Old charts of five 'a' and five 'b' bytes let each failed run show whether a chart kept its
  // old bytes or got the new ones.
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  auto setup = [](const std::string& dir) {
    write_board(dir, Board{});
    write_file(dir + "screens/kvhours.ans", Bytes(5, 'a'));
    write_file(dir + "screens/kvhours.asc", Bytes(5, 'b'));
  };
  TempDir clean;
  setup(clean.dir());
  RunOptions opts;
  opts.args = {"-G"};
  opts.log_operations = true;
  RunResult reference = run_tool("kvhours", clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  auto reference_screens = read_all_files(clean.dir() + "screens");
  // Every operation logged by a clean run is one write point, and each is then failed or killed in
  // turn.
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 8);
  EXPECT_EQ(durability_faults(reference.operations), std::vector<std::string>{});
  for (bool kill : {false, true}) {
    for (long n = 1; n <= points; ++n) {
      TempDir tmp;
      setup(tmp.dir());
      // A directory sync belongs to the file renamed just before it.
      std::string op = reference.operations[static_cast<size_t>(n - 1)];
      // A directory sync is named after the operation just before it, so the file-name checks
      // below sort it by that file. This needs n of at least 2 whenever the op is a sync.
      if (op.find(" dirsync ") != std::string::npos) op += " after " + reference.operations[static_cast<size_t>(n - 2)];
      RunResult failed = hours(tmp.dir(), {"-G"}, n, kill);
      std::string where = (kill ? "killed at " : "failed at ") + op;
      auto screens = read_all_files(tmp.dir() + "screens");
      for (const char* name : {"kvhours.ans", "kvhours.asc"}) {
        Bytes got = screens[name];
        // name[9] is 'n' only in "kvhours.ans", so that file's old bytes are 'a' and kvhours.asc's
        // are 'b'.
        EXPECT_TRUE(got == Bytes(5, name[9] == 'n' ? 'a' : 'b') || got == reference_screens[name])
            << where << ": " << name;
      }
      if (kill) {
        EXPECT_EQ(failed.signal, 9) << where;
      } else if (op.find("kvhours.dat") != std::string::npos) {
        EXPECT_EQ(failed.status, 1) << where;
        EXPECT_EQ(failed.err.find("Generating"), std::string::npos) << where;
        EXPECT_NE(failed.out.find("Fatal Error: Unable to "), std::string::npos) << where;
      } else {
        EXPECT_EQ(failed.status, 3) << where;
        std::string name = op.find("kvhours.ans") != std::string::npos ? "kvhours.ans" : "kvhours.asc";
        // A failed create reports "open" and the .kvtmp path. A failure at any later step reports
        // "write" and the chart's final name. The injected error is always no space left on
        // device.
        bool opened = op.find(" create ") == std::string::npos;
        EXPECT_EQ(failed.out, "Error: Unable to " + std::string(opened ? "write " : "open ") + name + " file.\n  " +
                                  tmp.dir() + "screens/" + name + (opened ? "" : ".kvtmp") +
                                  ": No space left on device\n")
            << where;
        EXPECT_EQ(screens.size(), 2u) << where;  // no temporary file left
      }
      // Whether or not the failed run saved the count, the rerun ends with the reference record.
      // An already saved call is skipped as a duplicate, and an unsaved one is counted now, so
      // each call counts once.
      RunResult again = hours(tmp.dir());
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_EQ(again.files["kvhours.dat"], reference.files["kvhours.dat"]) << where;
      EXPECT_EQ(read_all_files(tmp.dir() + "screens"), reference_screens) << where;
    }
  }
  // The total shows how many points were tried, each both failed and killed.
  std::printf("kvhours: %ld write points tried, each failed and killed\n", points);
}
