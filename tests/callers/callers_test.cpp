// kvcalls end to end: the list file, the unlisted names, the entry limit,
// both screens byte for byte, the failures and every write point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "caller.h"
#include "dates.h"
#include "durability.h"
#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

struct Call {
  std::string name;
  uint16_t date;
  uint16_t time;
};

uint16_t day(int y, int m, int d) { return kv::pack_date(y, m, d); }
uint16_t at(int h, int m, int s = 0) { return kv::pack_time(h, m, s); }

// A list record as the tool writes it: zero-filled, name, date, time.
Bytes record(const Call& c) { return to_bytes(make_caller(c.name, c.date, c.time)).substr(0, 45); }
Bytes records(const std::vector<Call>& calls) {
  Bytes out;
  for (const Call& c : calls) out += record(c);
  return out;
}

// A data directory: config.bbs, userinfo.bbs with the last call and, when
// given, kvcalls.dat with `stored` (in that order).
void setup(const std::string& dir, const Call& caller, const std::vector<Call>& stored = {},
           const std::string& bbs_name = "Test Board", const std::string& screen_path = "") {
  write_file(dir + "config.bbs", to_bytes(make_config(bbs_name, screen_path)));
  write_file(dir + "userinfo.bbs", to_bytes(make_caller(caller.name, caller.date, caller.time, 42)));
  if (!stored.empty()) write_file(dir + "kvcalls.dat", records(stored));
}

RunResult calls(const std::string& dir, std::vector<std::string> args = {"10"}, long fault_at = 0,
                bool kill = false, bool log = false) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.fault_at = fault_at;
  opts.fault_kill = kill;
  opts.log_operations = log;
  return run_tool("kvcalls", dir, opts);
}

const std::string kBanner =
    "KVCALLS (v 1.03 of Mar 15 1992): Korvane Recent Callers Screen Generator.\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n";
const std::string kHead =
    kBanner +
    "Reading config.bbs....\n"
    "Reading userinfo.bbs....\n"
    "Opening kvcalls.dat data file....\n";
const std::string kScreens =
    "Generating kvcalls.ans recent callers ansi file....\n"
    "Generating kvcalls.asc recent callers ascii file....\n"
    "Finished!\n";

const std::string kEdge(77, '\xc4');
const std::string kBlank(77, ' ');

// The lines of a screen, split at CR LF.
std::vector<std::string> lines_of(const Bytes& screen) {
  std::string s = text_of(screen);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t crlf; (crlf = s.find("\r\n", start)) != std::string::npos; start = crlf + 2)
    out.push_back(s.substr(start, crlf - start));
  EXPECT_EQ(start, s.size()) << "the screen ends in CR LF";
  return out;
}

// The rows of the plain screen between the list frame's top and bottom lines.
std::vector<std::string> list_rows(const Bytes& asc) {
  std::vector<std::string> l = lines_of(asc);
  if (l.size() < 7) return {};
  return std::vector<std::string>(l.begin() + 4, l.end() - 2);
}

std::string row(const std::string& content) { return "\xb3" + content + "\xb3"; }

// A cell of the plain screen: time, the name padded to 25, `tail` blanks.
std::string cell(const std::string& time, const std::string& name, size_t tail) {
  return "  " + time + " " + name + std::string(25 - name.size(), ' ') + std::string(tail, ' ');
}

// The name colour codes of an ANSI screen, in order.
std::vector<int> name_colours(const Bytes& ans) {
  std::string s = text_of(ans);
  std::vector<int> out;
  // Each cell: the time colour, 10 characters of time, then "\x1b[0;NN;44;1m ".
  const std::string time_colour = "\x1b[0;36;44;1m";
  for (size_t p = 0; (p = s.find(time_colour, p)) != std::string::npos; ++p)
    out.push_back(std::stoi(s.substr(p + time_colour.size() + 10 + 4, 2)));
  return out;
}

const Call kAlice{"Alice Example", day(1992, 3, 15), at(20, 47)};
const Call kBob{"Bob Sample", day(1992, 3, 15), at(9, 5)};
const Call kCarol{"Carol Test", day(1992, 3, 14), at(0, 30)};

}  // namespace

TEST(Calls, WorkedExampleBothScreensByteForByte) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice, {kCarol, kBob});  // stored oldest first: the order on disk is not relied on

  RunResult r = calls(dir, {"10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kHead +
                       "Reading records from kvcalls.dat data file....\n"
                       "Checking last username against unlisted user names....\n"
                       "Adding record to kvcalls.dat data file....\n" +
                       kScreens);
  EXPECT_EQ(r.files["kvcalls.dat"], records({kAlice, kBob, kCarol}));

  std::string asc = std::string("\xda") + kEdge + "\xbf\r\n" +
                    "\xb3                            Callers to Test Board                            \xb3\r\n" +
                    "\xc0" + kEdge + "\xd9\r\n" +
                    "\xda" + kEdge + "\xbf\r\n" +
                    "\xb3" + kBlank + "\xb3\r\n" +
                    "\xb3                           Sunday, March 15, 1992                            \xb3\r\n" +
                    "\xb3   8:47 pm Alice Example                 9:05 am Bob Sample                  \xb3\r\n" +
                    "\xb3" + kBlank + "\xb3\r\n" +
                    "\xb3                          Saturday, March 14, 1992                           \xb3\r\n" +
                    "\xb3  12:30 am Carol Test                                                        \xb3\r\n" +
                    "\xb3" + kBlank + "\xb3\r\n" +
                    "\xc0" + kEdge + "\xd9\r\n" +
                    "Press ENTER to continue...`4\r\n";
  EXPECT_EQ(text_of(r.files["kvcalls.asc"]), asc);

  const std::string blue = "\x1b[0;37;44;1m";
  const std::string row_end = blue + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m";
  std::string ans =
      std::string("\x1b[0m\x1b[2J\x1b[0;37;41;1m\xda") + kEdge + "\xbf\x1b[0m\x1b[K\r\n\x1b[37;41;1m\xb3" +
      "\x1b[0;33;41;1m                            Callers to Test Board                            " +
      "\x1b[0;37;41;1m\xb3\x1b[0m\x1b[K\r\n\x1b[37;41;1m\xc0" + kEdge + "\xd9\r\n" +
      blue + "\xda" + kEdge + "\xbf\r\n" +
      // first date group, one full row
      "\xb3" + kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xb3\x1b[0;32;44;1m" +
      "                           Sunday, March 15, 1992                            " +
      blue + "\xb3\x1b[0m\x1b[K\r\n" + blue + "\xb3" +
      "\x1b[0;36;44;1m   8:47 pm\x1b[0;37;44;1m Alice Example              " +
      "\x1b[0;36;44;1m   9:05 am\x1b[0;33;44;1m Bob Sample                  " + row_end +
      // second date group, a row with a blank right cell
      "\xb3" + kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xb3\x1b[0;32;44;1m" +
      "                          Saturday, March 14, 1992                           " +
      blue + "\xb3\x1b[0m\x1b[K\r\n" + blue + "\xb3" +
      "\x1b[0;36;44;1m  12:30 am\x1b[0;35;44;1m Carol Test                 " + std::string(39, ' ') + row_end +
      "\xb3" + kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xc0" + kEdge + "\xd9\r\n" +
      "\x1b[0;31;1mPress \x1b[0;36;1;5mENTER \x1b[0;31;1mto continue...\x1b[K`4\r\n";
  EXPECT_EQ(text_of(r.files["kvcalls.ans"]), ans);
}

TEST(Calls, NoArgumentPrintsUsageAndTouchesNothing) {
  TempDir tmp;
  setup(tmp.dir(), kAlice);
  RunResult r = calls(tmp.dir(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Usage is: KVCALLS number_of_entries\n\n");
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.files.size(), 2u);
}

TEST(Calls, FirstRunCreatesTheListAndTheSameLoginTwiceChangesNothing) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice);
  RunResult first = calls(dir);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.files["kvcalls.dat"], record(kAlice));

  // The same call again, the name in other letter case; the stored record
  // carries bytes after its NUL that a rewrite would lose.
  Bytes stored = record(kAlice);
  stored[30] = 0x5A;
  write_file(dir + "kvcalls.dat", stored);
  write_file(dir + "userinfo.bbs", to_bytes(make_caller("ALICE example", kAlice.date, kAlice.time)));
  ::remove((dir + "kvcalls.asc").c_str());
  RunResult again = calls(dir, {"10"}, 0, false, true);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "User \"ALICE example\" login is already in the database....\n");
  EXPECT_EQ(again.err, kHead + "Reading records from kvcalls.dat data file....\n" + kScreens);
  EXPECT_EQ(again.files["kvcalls.dat"], stored);
  EXPECT_EQ(again.files["kvcalls.asc"], first.files["kvcalls.asc"]);  // screens still written
  for (const std::string& op : again.operations) EXPECT_EQ(op.find("kvcalls.dat"), std::string::npos) << op;

  // A time that differs only in its two-second field is another call.
  write_file(dir + "userinfo.bbs", to_bytes(make_caller("Alice Example", kAlice.date, kAlice.time + 1)));
  RunResult other = calls(dir);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.files["kvcalls.dat"].size(), 90u);
}

// A name that fills all 41 bytes (no NUL) is stored whole, so the same call
// is recognised on the next run instead of being added once per run.
TEST(Calls, NameOfAll41BytesIsRecognisedAgain) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice);
  const std::string name(41, 'N');
  kv::CallerRecord caller = make_caller("", kAlice.date, kAlice.time, 42);
  std::copy(name.begin(), name.end(), caller.begin() + kv::kCalCallerName);
  write_file(dir + "userinfo.bbs", to_bytes(caller));
  RunResult first = calls(dir);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.files["kvcalls.dat"], to_bytes(caller).substr(0, 45));
  RunResult second = calls(dir);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "User \"" + name + "\" login is already in the database....\n");
  EXPECT_EQ(second.files["kvcalls.dat"], first.files["kvcalls.dat"]);
}

TEST(Calls, EveryMatchingEntryIsReportedAndKept) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kBob, {kBob, kCarol, kBob});
  Bytes before = read_file(dir + "kvcalls.dat");
  RunResult r = calls(dir);
  std::string line = "User \"Bob Sample\" login is already in the database....\n";
  EXPECT_EQ(r.out, line + line);
  EXPECT_EQ(r.files["kvcalls.dat"], before);
  EXPECT_EQ(list_rows(r.files["kvcalls.asc"]).size(), 2 * 2 + 2 + 1);  // two groups: Bob and Bob, Carol
}

TEST(Calls, UnlistedNames) {
  struct Case {
    std::string cfg;
    bool skipped;
  } cases[] = {
      {"JOHN SMITH\r\n", true},
      {"Somebody\njohn smith \t\v\f\r\n", true},
      {"Somebody\r\nJohn Smith", true},              // last line without a line end
      {std::string(99, 'X') + "John Smith\n", true},  // a long line is read in pieces of 99 bytes
      {"  John Smith\n", false},                      // leading blanks are kept
      {"John Smit\n", false},                         // whole names only
      {"John Smith Jr\n", false},
      {"John\rSmith\n", false},  // the name ends at the CR
      {"\n\r\n   \n", false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string dir = tmp.dir();
    setup(dir, {"John Smith", day(1992, 3, 15), at(20, 47)});
    write_text(dir + "kvcalls.cfg", c.cfg);
    RunResult r = calls(dir);
    EXPECT_EQ(r.status, 0) << c.cfg;
    std::string check = kHead +
                        "Opening kvcalls.cfg data file and reading unlisted user names....\n"
                        "Reading records from kvcalls.dat data file....\n"
                        "Checking last username against unlisted user names....\n";
    if (c.skipped) {
      EXPECT_EQ(r.err, check + "Skipping adding \"John Smith\"....\n" + kScreens) << c.cfg;
      EXPECT_EQ(r.files["kvcalls.dat"], Bytes()) << c.cfg;  // created empty, never written
    } else {
      EXPECT_EQ(r.err, check + "Adding record to kvcalls.dat data file....\n" + kScreens) << c.cfg;
      EXPECT_EQ(r.files["kvcalls.dat"].size(), 45u) << c.cfg;
    }
  }
}

TEST(Calls, UnlistedCallerWithNoListGivesEmptyScreens) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice);
  write_text(dir + "kvcalls.cfg", "alice example\n");
  RunResult r = calls(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.files.count("kvcalls.dat"));
  EXPECT_EQ(r.files["kvcalls.dat"], Bytes());
  std::string asc = std::string("\xda") + kEdge + "\xbf\r\n" +
                    "\xb3                            Callers to Test Board                            \xb3\r\n" +
                    "\xc0" + kEdge + "\xd9\r\n" + "\xda" + kEdge + "\xbf\r\n" + "\xb3" + kBlank + "\xb3\r\n" +
                    "\xc0" + kEdge + "\xd9\r\n" + "Press ENTER to continue...`4\r\n";
  EXPECT_EQ(text_of(r.files["kvcalls.asc"]), asc);
  std::string ans = text_of(r.files["kvcalls.ans"]);
  EXPECT_NE(ans.find(kEdge + "\xbf\r\n\xb3" + kBlank + "\xb3\x1b[0m\x1b[K\r\n\x1b[37;44;1m\xc0"), std::string::npos);
}

TEST(Calls, ListedAndUnlistedCallerGetsOnlyTheAlreadyListedLine) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice, {kAlice});
  write_text(dir + "kvcalls.cfg", "Alice Example\n");
  RunResult r = calls(dir);
  EXPECT_EQ(r.out, "User \"Alice Example\" login is already in the database....\n");
  EXPECT_EQ(r.err, kHead +
                       "Opening kvcalls.cfg data file and reading unlisted user names....\n"
                       "Reading records from kvcalls.dat data file....\n" +
                       kScreens);
}

TEST(Calls, EntryLimit) {
  // The list after adding one call to `stored` entries. A list at or above
  // its limit drops exactly one entry, however long it is.
  struct Case {
    std::string arg;
    int stored;
    size_t after;
  } cases[] = {
      {"2", 1, 2},     {"2", 2, 2},      {"3", 2, 3},      {"3", 3, 3},         {"3", 5, 5},
      {"100", 99, 100}, {"100", 100, 100}, {" +27", 26, 27}, {"27x", 26, 27},
  };
  // Arguments that give the default of 26: 25 stored grow to 26, 26 stay 26;
  // the run ends with status 2, the argument having been refused.
  std::vector<std::string> defaults = {"1", "101", "0", "-5", "-27", "word", "", "99999999999999999999",
                                       "-99999999999999999999", "4294967299"};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const std::string& d : defaults) {
    all.push_back({d, 25, 26});
    all.push_back({d, 26, 26});
  }
  for (const Case& c : all) {
    TempDir tmp;
    std::string dir = tmp.dir();
    std::vector<Call> stored;
    for (int i = 0; i < c.stored; ++i) stored.push_back({"Caller " + std::to_string(i), day(1992, 3, 1), static_cast<uint16_t>(at(10, 0, 2 * (i % 30)) + (i / 30 << 5))});
    setup(dir, {"Newest", day(1992, 3, 2), at(1, 0)}, stored);
    RunResult r = calls(dir, {c.arg});
    bool refused = std::find(defaults.begin(), defaults.end(), c.arg) != defaults.end();
    ASSERT_EQ(r.status, refused ? 2 : 0) << c.arg;
    EXPECT_EQ(r.out, refused ? "Error: Invalid number of entries \"" + c.arg + "\"; the list keeps 26.\n" : "")
        << c.arg;
    const Bytes& dat = r.files["kvcalls.dat"];
    ASSERT_EQ(dat.size(), c.after * 45) << "argument '" << c.arg << "' with " << c.stored << " stored";
    EXPECT_EQ(dat.substr(0, 45), record({"Newest", day(1992, 3, 2), at(1, 0)})) << c.arg;
  }
}

TEST(Calls, OldestEntryDroppedAndListRewrittenNewestFirst) {
  TempDir tmp;
  std::string dir = tmp.dir();
  Call old1{"Old One", day(1991, 12, 31), at(23, 0)};
  Call old2{"Old Two", day(1992, 1, 1), at(8, 0)};
  Call old3{"Old Three", day(1992, 1, 1), at(9, 0)};
  Call late{"Late", day(2000, 1, 1), at(0, 0)};  // compared as unsigned words
  Bytes stored = records({old2, late, old1});
  stored += Bytes(20, 0x41);  // a trailing piece is ignored and dropped
  setup(dir, old3);
  write_file(dir + "kvcalls.dat", stored);
  RunResult r = calls(dir, {"3"});
  EXPECT_EQ(r.files["kvcalls.dat"], records({late, old3, old2}));
}

TEST(Calls, RowsTimesNamesAndColours) {
  TempDir tmp;
  std::string dir = tmp.dir();
  std::vector<Call> stored = {
      {"%s%n 100% Sure", day(1992, 3, 16), at(23, 59)},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", day(1992, 3, 16), at(12, 0)},
      {"Esc\x1b[2J\x01\x1f\x7fName", day(1992, 3, 16), at(0, 0, 58)},
      {"Bob", day(1992, 3, 15), at(9, 5)},
      {"Nina \x80\xff", day(1992, 3, 15), at(13, 7)},
  };
  setup(dir, stored[0], stored);
  RunResult r = calls(dir);
  EXPECT_EQ(r.status, 0);
  std::string name_cut = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  std::vector<std::string> expected = {
      row(kBlank),
      row(std::string(27, ' ') + "Monday, March 16, 1992" + std::string(28, ' ')),
      row(cell("11:59 pm", "%s%n 100% Sure", 2) + cell("12:00 pm", name_cut, 3)),
      row(cell("12:00 am", "Esc [2J   Name", 2) + std::string(39, ' ')),
      row(kBlank),
      row(std::string(27, ' ') + "Sunday, March 15, 1992" + std::string(28, ' ')),
      row(cell(" 1:07 pm", "Nina \x80\xff", 2) + cell(" 9:05 am", "Bob", 3)),
      row(kBlank),
  };
  EXPECT_EQ(list_rows(r.files["kvcalls.asc"]), expected);
  std::string ans = text_of(r.files["kvcalls.ans"]);
  EXPECT_EQ(name_colours(r.files["kvcalls.ans"]), (std::vector<int>{37, 33, 35, 37, 33}));
  EXPECT_EQ(ans.find("\x1b[2J", 10), std::string::npos);  // only the screen's own clear
  EXPECT_NE(ans.find(" Esc [2J   Name"), std::string::npos);
  EXPECT_EQ(r.files["kvcalls.dat"], records(stored));  // the list keeps the bytes as read
}

TEST(Calls, TitleCentring) {
  struct Case {
    std::string bbs_name;
    size_t before;
  } cases[] = {
      {"Test Board", 28},           // 21 characters: 28 + 28
      {"Test Board!", 27},          // 22 characters: 27 + 28
      {"", 33},                     // "Callers to " alone
      {std::string(60, 'N'), 3},    // the longest name: 71 characters
      {"100% %s %n", 28},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string dir = tmp.dir();
    setup(dir, kAlice, {}, c.bbs_name);
    RunResult r = calls(dir);
    std::string title = "Callers to " + c.bbs_name;
    std::string centred = std::string(c.before, ' ') + title + std::string(77 - c.before - title.size(), ' ');
    std::vector<std::string> l = lines_of(r.files["kvcalls.asc"]);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[1], row(centred)) << c.bbs_name;
    EXPECT_NE(text_of(r.files["kvcalls.ans"]).find("\x1b[0;33;41;1m" + centred + "\x1b[0;37;41;1m\xb3"), std::string::npos)
        << c.bbs_name;
  }
}

TEST(Calls, DateHeadings) {
  // Newest date word first. Words that are no calendar date show the month
  // as January when it is out of range, and get the weekday of the day
  // counted on from the first of the shown month.
  struct Case {
    uint16_t date;
    std::string heading;
  } cases[] = {
      {day(2107, 15, 30), "Sunday, January 30, 2107"},
      {day(2107, 12, 31), "Saturday, December 31, 2107"},
      {day(2000, 1, 1), "Saturday, January 1, 2000"},
      {day(1992, 13, 1), "Wednesday, January 1, 1992"},
      {day(1992, 3, 0), "Saturday, March 0, 1992"},
      {day(1992, 2, 30), "Sunday, February 30, 1992"},
      {day(1992, 2, 29), "Saturday, February 29, 1992"},
      {day(1992, 0, 15), "Wednesday, January 15, 1992"},
      {day(1980, 1, 1), "Tuesday, January 1, 1980"},
      {day(1980, 0, 0), "Monday, January 0, 1980"},
  };
  TempDir tmp;
  std::string dir = tmp.dir();
  std::vector<Call> stored;
  for (const Case& c : cases) stored.push_back({"X", c.date, at(12, 0)});
  setup(dir, stored[0], stored);
  RunResult r = calls(dir);
  std::vector<std::string> rows = list_rows(r.files["kvcalls.asc"]);
  ASSERT_EQ(rows.size(), 3 * std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string h = rows[3 * i + 1];
    size_t first = h.find_first_not_of(" \xb3"), last = h.find_last_not_of(" \xb3");
    EXPECT_EQ(h.substr(first, last - first + 1), cases[i].heading);
  }

  // The word 0xFFFF is the "no heading yet" mark: first in the list, its
  // row comes without a heading of its own.
  Call odd{"Y", 0xFFFF, at(12, 0)};
  setup(dir, odd, {odd, stored[0]});
  rows = list_rows(calls(dir).files["kvcalls.asc"]);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], row(cell("12:00 pm", "Y", 2) + std::string(39, ' ')));
  EXPECT_NE(rows[2].find("Sunday, January 30, 2107"), std::string::npos);
}

TEST(Calls, ScreenPathsAndFileNames) {
  // Screens in screen_path with or without its separator; names of the
  // data files found in any letter case and kept as spelled.
  for (std::string screens : {"screens", "screens/"}) {
    TempDir tmp;
    std::string dir = tmp.dir();
    ::mkdir((dir + "screens").c_str(), 0755);
    write_file(dir + "CONFIG.BBS", to_bytes(make_config("Test Board", screens)));
    write_file(dir + "UserInfo.Bbs", to_bytes(make_caller(kAlice.name, kAlice.date, kAlice.time)));
    write_file(dir + "KVCALLS.DAT", records({kBob}));
    write_text(dir + "KvCalls.Cfg", "bob sample\n");
    write_file(dir + "screens/KVCALLS.ASC", Bytes(5, 'x'));
    RunResult r = calls(dir, {"10"}, 0, false, true);
    EXPECT_EQ(r.status, 0) << screens;
    EXPECT_EQ(r.files["KVCALLS.DAT"], records({kAlice, kBob}));
    EXPECT_FALSE(r.files.count("kvcalls.dat"));
    EXPECT_NE(r.err.find("Opening kvcalls.cfg"), std::string::npos);
    auto shown = read_all_files(dir + "screens");
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(lines_of(shown["KVCALLS.ASC"]).size(), 10u);
    EXPECT_TRUE(shown.count("kvcalls.ans"));
    EXPECT_FALSE(r.files.count("kvcalls.ans"));
  }
}

// The BBS's after-call event may pass more than the number: the call is
// counted all the same, each further argument is named, and the run ends
// with status 2.
TEST(Calls, ArgumentsAfterTheFirstAreIgnoredAndTheCallCounted) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice, {kBob});
  RunResult r = calls(dir, {"10", "node2", "-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Warning: Argument \"node2\" ignored.\nWarning: Argument \"-x\" ignored.\n");
  EXPECT_EQ(r.files["kvcalls.dat"], records({kAlice, kBob}));
  EXPECT_TRUE(r.files.count("kvcalls.ans") && r.files.count("kvcalls.asc"));
}

// Nodes ending their calls one after another while an earlier run holds
// kvcalls.lck: each run reads its own call from userinfo.bbs before it
// waits, so that no call is lost when the next node overwrites the file.
TEST(Calls, ConcurrentCallsAreAllCounted) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice);
  constexpr int kNodes = 5;
  std::vector<Call> made;
  NodeRuns runs = calls_while_locked(
      dir, "kvcalls.lck", kNodes,
      [&](int node) {
        Call c{"Node " + std::to_string(node) + " Caller", day(1992, 3, 15), at(10, node)};
        made.push_back(c);
        write_file(dir + "userinfo.bbs", to_bytes(make_caller(c.name, c.date, c.time, 42)));
      },
      [dir] { return calls(dir); });
  ASSERT_TRUE(runs.ready);
  for (int node = 0; node < kNodes; ++node)
    EXPECT_TRUE(runs.read_at_once[node]) << "node " << node << ": the call was not read before the lock was waited for";
  for (const RunResult& r : runs.results) EXPECT_EQ(r.status, 0);
  Bytes dat = read_file(dir + "kvcalls.dat");
  std::sort(made.begin(), made.end(), [](const Call& a, const Call& b) { return a.time > b.time; });
  EXPECT_EQ(dat, records(made));
}

TEST(Calls, FatalErrors) {
  struct Case {
    std::string what;
    std::string out;
    std::string err;
    std::string detail;  // the line naming the file: its name and the reason
  } cases[] = {
      {"no config", "Fatal Error: Unable to find/open config.bbs!\n", kBanner, "config.bbs: No such file or directory"},
      {"short config", "Fatal Error: Unable to read from config.bbs!\n", kBanner + "Reading config.bbs....\n",
       "config.bbs: the file ends early"},
      {"no userinfo", "Fatal Error: Unable to find/open userinfo.bbs!\n", kBanner + "Reading config.bbs....\n",
       "userinfo.bbs: No such file or directory"},
      {"short userinfo", "Fatal Error: Unable to read from userinfo.bbs!\n",
       kBanner + "Reading config.bbs....\nReading userinfo.bbs....\n", "userinfo.bbs: the file ends early"},
      {"list is a directory", "Fatal Error: Unable to find/open/create kvcalls.dat!\n", kHead,
       "kvcalls.dat: Is a directory"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string dir = tmp.dir();
    setup(dir, kAlice);
    if (c.what == "no config") ::remove((dir + "config.bbs").c_str());
    if (c.what == "short config") write_file(dir + "config.bbs", to_bytes(make_config()).substr(0, 2042));
    if (c.what == "no userinfo") ::remove((dir + "userinfo.bbs").c_str());
    if (c.what == "short userinfo") write_file(dir + "userinfo.bbs", to_bytes(make_caller("A", 1, 1)).substr(0, 64));
    if (c.what == "list is a directory") ::mkdir((dir + "kvcalls.dat").c_str(), 0755);
    RunResult r = calls(dir);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out + "  " + dir + c.detail + "\n") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_FALSE(r.files.count("kvcalls.dat")) << c.what;
    EXPECT_FALSE(r.files.count("kvcalls.ans")) << c.what;
  }
}

TEST(Calls, ScreenThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  TempDir tmp;
  std::string dir = tmp.dir();
  setup(dir, kAlice, {}, "Test Board", "no such dir");
  RunResult r = calls(dir);
  EXPECT_EQ(r.status, 3);  // no screen was written
  EXPECT_EQ(r.out, "Error: Unable to open kvcalls.ans....\n  " + dir +
                       "no such dir/kvcalls.ans.kvtmp: No such file or directory\n"
                       "Error: Unable to open kvcalls.asc....\n  " +
                       dir + "no such dir/kvcalls.asc.kvtmp: No such file or directory\n");
  EXPECT_EQ(r.err.substr(r.err.size() - kScreens.size()), kScreens);
  EXPECT_EQ(r.files["kvcalls.dat"], record(kAlice));
}

TEST(Calls, FailureAtAnyWritePointThenARerunGivesOneCleanRun) {
  if (!fault_hooks_built()) GTEST_SKIP() << "needs -DKV_FAULT_HOOKS=ON";
  auto prepare = [](const std::string& dir) {
    setup(dir, kAlice, {kBob, kCarol});
    write_text(dir + "kvcalls.ans", "old screen");
    write_text(dir + "kvcalls.asc", "old screen");
  };
  TempDir clean_tmp;
  prepare(clean_tmp.dir());
  RunResult clean = calls(clean_tmp.dir(), {"10"}, 0, false, true);
  ASSERT_EQ(clean.status, 0);
  ASSERT_GT(clean.operations.size(), 6u);
  EXPECT_EQ(durability_faults(clean.operations), std::vector<std::string>{});

  for (bool kill : {false, true}) {
    for (long n = 1; n <= static_cast<long>(clean.operations.size()); ++n) {
      TempDir tmp;
      std::string dir = tmp.dir();
      prepare(dir);
      Bytes before = read_file(dir + "kvcalls.dat");
      RunResult failed = calls(dir, {"10"}, n, kill);
      std::string at = std::string(kill ? "kill" : "fail") + " at " + clean.operations[n - 1];
      // Every file is either its old or its new self, never a piece.
      const Bytes& dat = failed.files["kvcalls.dat"];
      EXPECT_TRUE(dat == before || dat == clean.files["kvcalls.dat"]) << at;
      for (const char* screen : {"kvcalls.ans", "kvcalls.asc"}) {
        const Bytes& s = failed.files[screen];
        EXPECT_TRUE(text_of(s) == "old screen" || s == clean.files[screen]) << at << " " << screen;
      }
      // A directory sync that fails after kvcalls.dat was renamed into place
      // is as fatal as a failed write of it.
      bool dat_sync =
          at.find(" dirsync ") != std::string::npos && clean.operations[n - 2].find("kvcalls.dat") != std::string::npos;
      if (!kill) {
        if (dat == before || dat_sync) {
          EXPECT_EQ(failed.status, 1) << at;
          EXPECT_EQ(failed.out.substr(0, 42), "Fatal Error: Unable to write kvcalls.dat!\n") << at;
          EXPECT_NE(failed.out.find(": No space left on device\n"), std::string::npos) << at;
        } else {
          EXPECT_EQ(failed.status, 3) << at;  // a screen was not written
          EXPECT_NE(failed.out.find("Error: Unable to "), std::string::npos) << at;
        }
        EXPECT_EQ(failed.files.size(), clean.files.size()) << at << ": no temporary file is left";
      }
      RunResult rerun = calls(dir);
      EXPECT_EQ(rerun.status, 0) << at;
      EXPECT_EQ(rerun.files, clean.files) << at;
    }
  }
}
