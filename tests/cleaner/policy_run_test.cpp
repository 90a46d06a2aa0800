// kvprune2 --policy end to end: the policies of a file over small bases, the
// check of a file against a base, the command line of the policy form, and
// random bases under random policies (no protected message killed; without
// protections the same bytes as the command-line actions).
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lastread.h"
#include "policy.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;

namespace {

// A small board: messages of areas 1 to 3, a fourth area listed without
// messages, users with lastread pointers for areas 1 and 2 only.
struct Board {
  // Lastread slots exist for areas 1 and 2, and each row of pointers is one user, in slot order.
  // User 1 has read area 1 up to 2 and area 2 up to 1; user 2 has read them up to 3 and 0. That
  // makes the highest read 3 in area 1 and 1 in area 2.
  Base base;
  std::vector<int> slots = {1, 2};
  std::vector<std::vector<int>> pointers = {{2, 1}, {3, 0}};
};

// A message of the given area dated age days ago; a negative age dates it in the future (-30 is 30
// days ahead).
Msg message(int16_t area, int age, const std::string& subject = "Hello", uint16_t flags = 0,
            const std::string& from = "Ann Lewis") {
  Msg m;
  m.area = area;
  m.date = days_ago(age);
  m.subject = subject;
  m.flags = flags;
  m.name = from;
  return m;
}

Board small_board() {
  Board b;
  constexpr uint16_t R = kv::kFlagReceived;
  b.base.messages = {
      message(1, 200, "RULES of the echo"),
      message(1, 100, "Hi", R),
      message(2, 90, "Mail"),
      message(1, 40, "Hi"),
      message(3, 60, "x", R, "Sysop"),
      message(1, 20, "Re: Hi", R),
      message(2, 10, "Mail 2"),
      message(3, -30, "future"),
      message(1, 5, "Hi again"),
      message(2, 1, "Mail 3"),
      message(3, 2, "y"),
  };
  // Area 4 is listed in msgarea.bbs although no message uses it.
  for (int a = 1; a <= 4; ++a) b.base.areas.push_back(make_area(static_cast<int16_t>(a), "Area"));
  return b;
}

void write_board(const std::string& dir, const Board& b) {
  write_base(dir, b.base);
  write_file(dir + "config.bbs", to_bytes(make_config("Test BBS", "", "attach")));
  // One 256-byte record of spaces per pointer row, so the user count matches msgread.bbs (2 users
  // here).
  write_file(dir + "userlist.bbs", Bytes(b.pointers.size() * 256, 0x20));
  write_file(dir + "msgread.bbs", make_lastread(b.slots, b.pointers));
  ::mkdir((dir + "attach").c_str(), 0755);
}

// The survivors of each area by their place in the header file (1..), as
// "area:places" lines, e.g. "1:1 4 6 9".
std::string survivors(const Bytes& head) {
  // std::map keeps the areas in ascending order and places are appended in file order, so the
  // string is canonical: "1:1 4 6 9|2:3 7 10|" for two areas, and "" when nothing survives.
  std::map<int, std::string> by_area;
  std::vector<kv::HeaderRecord> h = headers_in(head);
  for (size_t k = 0; k < h.size(); ++k) {
    if (kv::header_deleted(h[k])) continue;
    std::string& s = by_area[kv::header_area(h[k])];
    // The separator is added only after the first place, so each list has single spaces and no
    // leading space.
    s += (s.empty() ? "" : " ") + std::to_string(k + 1);
  }
  std::string out;
  for (const auto& [area, s] : by_area) out += std::to_string(area) + ":" + s + "|";
  return out;
}

// The same runner as in the dry-run tests, without a free-space override.
RunResult prune(const std::string& dir, std::vector<std::string> args) {
  RunOptions opts;
  opts.args = std::move(args);
  return run_tool("kvprune2", dir, opts);
}

TEST(PolicyRun, PoliciesOverASmallBase) {
  // Messages by place: area 1 at 1 (RULES, 200 days), 2 (received, 100), 4 (40), 6 (received, 20), 9 (5);
  // area 2 at 3 (90), 7 (10), 10 (1); area 3 at 5 (received, Sysop, 60), 8 (dated in the future), 11 (2).
  struct Case {
    const char* policy;
    const char* survivors;
  } cases[] = {
      {"", "1:1 2 4 6 9|2:3 7 10|3:5 8 11|"},
      {"# nothing but a comment\n", "1:1 2 4 6 9|2:3 7 10|3:5 8 11|"},
      {"area 1 maxdays 30\n", "1:6 9|2:3 7 10|3:5 8 11|"},
      {"area 1 keep 2\n", "1:6 9|2:3 7 10|3:5 8 11|"},
      {"area 1 kill-received\n", "1:1 4 9|2:3 7 10|3:5 8 11|"},
      {"area 1 kill-all\n", "2:3 7 10|3:5 8 11|"},
      {"default kill-all\narea 2 none\n", "2:3 7 10|"},
      {"default maxdays 50\n", "1:4 6 9|2:7 10|3:8 11|"},  // dated in the future: kept, ages from today
      {"area 1 kill-all protect first 1\n", "1:1|2:3 7 10|3:5 8 11|"},
      {"area 1 keep 2 protect first 1\n", "1:1 9|2:3 7 10|3:5 8 11|"},  // the count counts the protected one
      {"area 1 maxdays 30 protect subject \"rules*\"\n", "1:1 6 9|2:3 7 10|3:5 8 11|"},
      {"area 3 kill-all protect from SYSOP\n", "1:1 2 4 6 9|2:3 7 10|3:5|"},
      {"area 1 kill-received protect unread\n", "1:1 4 6 9|2:3 7 10|3:5 8 11|"},     // read up to 3: 2 is read
      {"area 2 kill-all protect unread\n", "1:1 2 4 6 9|2:7 10|3:5 8 11|"},          // read up to 1
      {"area 3 kill-all protect unread\n", "1:1 2 4 6 9|2:3 7 10|"},                 // no pointers: nothing unread
      {"default maxdays 50\narea 3 protect first 1\n", "1:4 6 9|2:7 10|3:5 8 11|"},  // the default's rule
      {"area 1-3 keep 1\n", "1:9|2:10|3:11|"},
  };
  // Each case starts from a fresh board. For example, "area 1 maxdays 30" kills places 1, 2 and 4
  // (200, 100 and 40 days) and keeps 6 and 9. "default maxdays 50" also kills 3 (90 days) and 5
  // (60 days) but keeps 8, whose date lies ahead. With "kill-received protect unread" in area 1,
  // place 2 (number 2, at or below the read mark 3) dies, while place 6 (number 4) is shielded.
  for (const Case& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), small_board());
    write_text(tmp.dir() + "p.cfg", c.policy);
    RunResult r = prune(tmp.dir(), {"--policy", "p.cfg"});
    EXPECT_EQ(r.status, 0) << c.policy << r.out;
    EXPECT_EQ(survivors(r.files["msghead.bbs"]), c.survivors) << c.policy << r.out;
  }
}

// Each bad file or command line must fail with its status (2 for a wrong line or argument, 1 for a
// policy file that cannot be opened) and leave every file of the data directory as it was.
TEST(PolicyRun, WrongFilesAndCommandLinesChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* policy;
    int status;
    const char* says;
  } cases[] = {
      {{"--policy", "p.cfg"},
       "area 1 keep 2\narea 1 none\n",
       2,
       "Error: p.cfg:2: area 1 named twice (also on line 1)\n"},
      {{"--policy", "p.cfg"}, "default maxdays\n", 2, "Error: p.cfg:1: missing number after \"maxdays\"\n"},
      {{"--policy=p.cfg", "--check"}, "area 1 keep 99999\n", 2, "Error: p.cfg:1: number 99999 out of range"},
      {{"--policy", "p.cfg", "-d30", "-kd1"}, "area 1 keep 2\n", 2, "Error: \"-d30\" cannot go with --policy"},
      {{"--policy", "p.cfg", "-x"}, "area 1 keep 2\n", 2, "Error: Invalid command line argument \"-x\"\n"},
      {{"--policy", "p.cfg", "--policy", "p.cfg"}, "area 1 keep 2\n", 2, "Error: --policy is given twice\n"},
      {{"--policy"}, "area 1 keep 2\n", 2, "Error: --policy needs the name of a policy file\n"},
      {{"--check", "-ka1"}, "", 2, "Error: --check goes with --policy FILE\n"},
      {{"--policy", "missing.cfg"}, "", 1, "Error: Unable to find/open missing.cfg\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), small_board());
    write_text(tmp.dir() + "p.cfg", c.policy);
    // Read after p.cfg is written, so the policy file is part of the comparison.
    std::map<std::string, Bytes> before = read_all_files(tmp.dir());
    RunResult r = prune(tmp.dir(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.files, before) << c.policy;
  }
}

TEST(PolicyRun, CheckListsTheRulesPerAreaAndTouchesNothing) {
  TempDir tmp;
  write_board(tmp.dir(), small_board());
  write_text(tmp.dir() + "p.cfg",
             "default maxdays 365\narea 1 keep 2 protect first 1\narea 3 protect unread\narea 7 none\n");
  std::map<std::string, Bytes> before = read_all_files(tmp.dir());
  RunResult r = prune(tmp.dir(), {"--policy", "p.cfg", "--check"});
  // Area 7 is not in msgarea.bbs, and that alone makes the check fail with status 2; the listing
  // and the warnings are still printed in full.
  EXPECT_EQ(r.status, 2);  // area 7 is not in msgarea.bbs
  EXPECT_EQ(r.out,
            "Policy file p.cfg:\n"
            "  area 1: keep 2 protect first 1  (line 2)\n"
            "  area 2: maxdays 365  (default, line 1)\n"
            "  area 3: maxdays 365 protect unread  (line 3)\n"
            "  area 4: maxdays 365  (default, line 1)\n"
            "Areas of msgarea.bbs no line names: 2, 4 (the default applies).\n"
            "Warning: p.cfg: area 7 (line 4) names no area of msgarea.bbs.\n"
            "Warning: Area 3 has no lastread pointers: nothing in it is unread, protect unread keeps nothing.\n"
            "Warning: Area 3 holds 1 message dated in the future; maxdays ages them from today.\n"
            "The policy file does not fit the base.\n");
  EXPECT_EQ(r.files, before);

  // A range reaching past the listed areas is expected to be sound, unlike a single area missing
  // from msgarea.bbs.
  write_text(tmp.dir() + "p.cfg", "area 1-9 none\n");
  r = prune(tmp.dir(), {"--policy", "p.cfg", "--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The policy file is sound.\n"), std::string::npos);
  // Without a default line, areas that no line names are reported as not cleaned.
  write_text(tmp.dir() + "p.cfg", "area 2 kill-all\n");
  r = prune(tmp.dir(), {"--policy", "p.cfg", "--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  area 1: not cleaned (no line)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Areas of msgarea.bbs no line names: 1, 3, 4 (not cleaned).\n"), std::string::npos);
}

TEST(PolicyRun, AreasMissingFromTheAreaFile) {
  // Area 3 holds messages but msgarea.bbs has lost it: the default line leaves it alone, a line naming it
  // cleans it with a warning and status 3, as the command line does.
  struct Case {
    const char* policy;
    int status;
    const char* survivors;
    const char* says;
  } cases[] = {
      {"default kill-all\n", 0, "3:5 8 11|",
       "Warning: Message area 3 is not listed in msgarea.bbs; the default line does not apply to it.\n"},
      {"area 3 kill-all\n", 3, "1:1 2 4 6 9|2:3 7 10|",
       "Warning: Message area 3 is not listed in msgarea.bbs; its messages are cleaned all the same.\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Board b = small_board();
    // Areas were pushed 1 to 4 in order, so index 2 removes area 3 while its three messages stay
    // in the base.
    b.base.areas.erase(b.base.areas.begin() + 2);
    write_board(tmp.dir(), b);
    write_text(tmp.dir() + "p.cfg", c.policy);
    // The check runs first, on the untouched base; the real run after it may change the base.
    RunResult check = prune(tmp.dir(), {"--policy", "p.cfg", "--check"});
    RunResult r = prune(tmp.dir(), {"-q", "--policy", "p.cfg"});
    EXPECT_EQ(r.status, c.status) << c.policy << r.out;
    EXPECT_EQ(survivors(r.files["msghead.bbs"]), c.survivors) << c.policy;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (c.status == 0) {
      EXPECT_NE(check.out.find("  area 3: not cleaned (not in msgarea.bbs: the default line does not apply)\n"),
                std::string::npos)
          << check.out;
    } else {
      EXPECT_NE(check.out.find("  area 3: kill-all  [not in msgarea.bbs]  (line 1)\n"), std::string::npos) << check.out;
    }
    // The check fails with 2 only when a line names the missing area; a default line alone leaves
    // it sound.
    EXPECT_EQ(check.status, c.status == 0 ? 0 : 2) << check.out;
  }
}

TEST(PolicyRun, FutureDatesAgeFromTodayAndProtectionsAreReported) {
  TempDir tmp;
  write_board(tmp.dir(), small_board());
  // In area 1, "first 1" shields place 1, and "hi*" is expected to match "Hi" at 2 and 4 and "Hi
  // again" at 9 but not "Re: Hi" at 6, giving 1 + 3 = 4 protected. In area 3, maxdays 7 kills
  // place 5 (60 days) and keeps 8 and 11.
  write_text(tmp.dir() + "p.cfg", "area 1 kill-all protect first 1 protect subject \"hi*\"\narea 3 maxdays 7\n");
  RunResult r = prune(tmp.dir(), {"-q", "--policy", "p.cfg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Protected 4 messages in message area 1 (protect first 1, protect subject 3)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Warning: Area 3 holds 1 message dated in the future; maxdays ages them from today.\n"),
            std::string::npos);
  std::vector<kv::HeaderRecord> h = headers_in(r.files["msghead.bbs"]);
  // Index 7 is place 8, the message dated in the future.
  EXPECT_EQ(kv::header_msg_date(h[7]), days_ago(0));  // the message dated in the future now dates from today
  // In area 3 the survivors at places 8 and 11 are renumbered 1 and 2.
  EXPECT_EQ(kv::header_local_number(h[7]), 1);
  EXPECT_EQ(kv::header_local_number(h[10]), 2);
  EXPECT_TRUE(kv::header_deleted(h[4]));
  // Protected messages keep their place and are numbered with the survivors.
  EXPECT_EQ(kv::header_local_number(h[0]), 1);
  EXPECT_EQ(kv::header_local_number(h[1]), 2);
  EXPECT_EQ(kv::header_local_number(h[3]), 3);
  // Place 6, "Re: Hi", matches neither protection and is killed, so place 9 becomes number 4,
  // after places 1, 2 and 4.
  EXPECT_TRUE(kv::header_deleted(h[5]));
  EXPECT_EQ(kv::header_local_number(h[8]), 4);
}

TEST(PolicyRun, TheNightlyJobCleansByThePolicyFile) {
  TempDir tmp;
  SampleOptions o;
  o.messages = 150;
  o.areas = 4;
  generate_sample_base(tmp.dir(), o);
  // Counts live headers, reading the header file afresh on each call.
  auto live = [&] {
    int n = 0;
    for (const kv::HeaderRecord& h : read_headers(tmp.dir() + "msghead.bbs")) n += kv::header_deleted(h) ? 0 : 1;
    return n;
  };
  int before = live();

  // kvprune2 options win over the data directory's file; the log's first line says which policy applies.
  write_text(tmp.dir() + "kvpolicy.cfg", "default keep 5\n");
  // The kvprune2 options apply instead of kvpolicy.cfg. Keeping 32767 messages in area 1 kills
  // nothing, so the live count does not change.
  RunResult r = run_tool("kvnightly", tmp.dir(), {"-n32767", "-kn1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.substr(0, r.out.find('\n')).find("; policy of the kvprune2 options"), std::string::npos) << r.out;
  EXPECT_EQ(live(), before);

  // With neither, kvpolicy.cfg of the data directory.
  r = run_tool("kvnightly", tmp.dir(), {"--dir", tmp.path});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.substr(0, r.out.find('\n')).find("; policy file " + tmp.path + "/kvpolicy.cfg"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("clean   kvprune2 -q --policy " + tmp.path + "/kvpolicy.cfg"), std::string::npos) << r.out;
  EXPECT_EQ(live(), 4 * 5);

  // --policy FILE: its file; not with kvprune2 options; a file that cannot be read stops the job first.
  write_text(tmp.dir() + "other.cfg", "area 1 kill-all\n");
  r = run_tool("kvnightly", tmp.dir(), {"--policy", "other.cfg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("; policy file other.cfg\n"), std::string::npos) << r.out;
  // other.cfg kills all of area 1, leaving 3 areas of 5 messages each.
  EXPECT_EQ(live(), 3 * 5);
  r = run_tool("kvnightly", tmp.dir(), {"--policy", "other.cfg", "-d30", "-kd1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("kvnightly: --policy and kvprune2 options cannot go together"), std::string::npos) << r.err;
  // An unreadable policy file is reported on stderr with status 2.
  r = run_tool("kvnightly", tmp.dir(), {"--policy=missing.cfg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("  missing.cfg: not found or not readable"), std::string::npos) << r.err;

  // A wrong line stops the job at the clean, before anything is changed.
  write_text(tmp.dir() + "kvpolicy.cfg", "default keep\n");
  // An explicitly empty argument list, so the job falls back to kvpolicy.cfg, whose line now lacks
  // its number.
  r = run_tool("kvnightly", tmp.dir(), std::vector<std::string>{});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("kvpolicy.cfg:1: missing number after \"keep\""), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Random bases, random policies.

int age_of(kv::PackedDate date) {
  // Both dates are set to noon, with mktime deciding daylight saving. Half a day (43200 s) is
  // added before dividing by 86400, so a 23-hour or 25-hour day across a clock change still counts
  // as one: 82800 + 43200 = 126000, which divides to 1.
  kv::DateParts d = kv::unpack_date(date);
  std::tm then{};
  then.tm_year = d.year - 1900;
  then.tm_mon = d.month - 1;
  then.tm_mday = d.day;
  then.tm_hour = 12;
  then.tm_isdst = -1;
  std::tm now = local_days_ago(0);
  now.tm_hour = 12;
  now.tm_min = now.tm_sec = 0;
  now.tm_isdst = -1;
  return static_cast<int>((std::mktime(&now) - std::mktime(&then) + 43200) / 86400);
}

// The highest lastread pointer of any user for the area, -1 with none.
int read_up_to(const std::string& dir, int area) {
  // Returns -1 when msgread.bbs cannot be parsed, the area has no slot, or there are no user rows.
  // Users are capped by userlist.bbs (256 bytes each) and by the rows msgread.bbs holds.
  Bytes lr = read_file(dir + "msgread.bbs");
  kv::LastreadFile f;
  if (!kv::read_lastread_areas(lr, f)) return -1;
  int slot = kv::lastread_slot(f, static_cast<int16_t>(area));
  int64_t users = std::min<int64_t>(static_cast<int64_t>(read_file(dir + "userlist.bbs").size()) / 256,
                                    kv::lastread_users_in_file(static_cast<int64_t>(lr.size()), f.area_count));
  if (slot < 0 || users == 0) return -1;
  int highest = -1;
  for (int64_t u = 0; u < users; ++u) {
    int16_t p = 0;
    // The call's result is not checked; p starts at 0 for each user.
    kv::get_lastread_pointer(lr, kv::lastread_pointer_offset(f.area_count, u, slot), p);
    // A negative pointer counts as 0, so the result is at least 0 once any user is read.
    highest = std::max<int>(highest, std::max<int16_t>(p, 0));
  }
  return highest;
}

// The policy text, plus a command line that does the same, used only when the text has no
// protections.
struct RandomPolicy {
  std::string text;
  std::vector<std::string> command_line;  // the same actions, when the file has no protection
};

// A policy over areas 1 to `areas`: one period and one count for the whole
// file, so that one command line says the same.
RandomPolicy random_policy(std::mt19937& rng, int areas, bool protections) {
  // A number in 0..n-1 from the shared generator, so the whole policy follows from the seed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // days falls in 5..104 and keep in 1..20. Both are shared by every line, so one -d and one -n on
  // the command line can say the same.
  int days = 5 + pick(100), keep = 1 + pick(20);
  const char* subjects[] = {"echo*", "*meeting*", "Re: *", "Lunch"};
  const char* people[] = {"Sysop", "*smith", "Ann Lewis", "?ed *"};
  RandomPolicy p;
  std::vector<std::string> rules_of(static_cast<size_t>(areas) + 1);
  bool has_default = pick(2) == 0;
  // Each action is added by chance. "none" comes one time in eight, and keep is added whenever
  // nothing else was, so a rules line always has an action. Each piece starts with a space that
  // substr(1) drops: " maxdays 30 keep 4" becomes "maxdays 30 keep 4".
  auto make_rules = [&]() {
    std::string line;
    bool any = false;
    if (pick(8) == 0) return std::string("none");
    if (pick(6) == 0) line += " kill-all", any = true;
    if (pick(2) == 0) line += " maxdays " + std::to_string(days), any = true;
    if (pick(3) == 0) line += " kill-received", any = true;
    if (pick(2) == 0 || !any) line += " keep " + std::to_string(keep);
    if (protections) {
      if (pick(3) == 0) line += " protect first " + std::to_string(1 + pick(4));
      if (pick(3) == 0) line += " protect unread";
      if (pick(3) == 0) line += std::string(" protect subject \"") + subjects[pick(4)] + "\"";
      if (pick(3) == 0) line += std::string(" protect from \"") + people[pick(4)] + "\"";
    }
    return line.substr(1);
  };
  // Empty when there is no default line; areas left to the default then get no actions.
  std::string default_rules = has_default ? make_rules() : "";
  if (has_default) p.text += "default " + default_rules + "\n";
  int a = 1;
  while (a <= areas) {
    // Runs of one to three areas, cut at the last area: with 5 areas, a = 4 and a pick of 2 give
    // 4-5.
    int last = std::min(areas, a + pick(3));
    int what = pick(3);  // 0: not named, 1: a line, 2: protections only (the default's rules)
    // A protections-only line needs a default to take its rules from, and protections must be
    // allowed; lacking either, a full line is written instead.
    if (what == 1 || (what == 2 && (!has_default || !protections))) {
      std::string rules = make_rules();
      // A run gives a range such as "area 2-4"; the trailing "  # x" puts a comment after the
      // rules.
      p.text += "area " + std::to_string(a) + (last > a ? "-" + std::to_string(last) : "") + " " + rules + "  # x\n";
      for (int k = a; k <= last; ++k) rules_of[static_cast<size_t>(k)] = rules;
    } else if (what == 2) {
      // This line holds protections only, so the area's actions are the default's, and the run
      // shrinks to this one area.
      p.text += "area " + std::to_string(a) + " protect first 1\n";
      rules_of[static_cast<size_t>(a)] = default_rules;
      last = a;
    } else {
      for (int k = a; k <= last; ++k) rules_of[static_cast<size_t>(k)] = default_rules;
    }
    a = last + 1;
  }
  // -q, -d and -n always go on the command line; only the per-area -ka, -kd, -kr and -kn flags
  // choose what applies. The substring tests work because "kill-received" does not contain
  // "kill-all", and "none" matches none of them.
  p.command_line = {"-q", "-d" + std::to_string(days), "-n" + std::to_string(keep)};
  for (int k = 1; k <= areas; ++k) {
    const std::string& r = rules_of[static_cast<size_t>(k)];
    if (r.find("kill-all") != std::string::npos) p.command_line.push_back("-ka" + std::to_string(k));
    if (r.find("maxdays") != std::string::npos) p.command_line.push_back("-kd" + std::to_string(k));
    if (r.find("kill-received") != std::string::npos) p.command_line.push_back("-kr" + std::to_string(k));
    if (r.find("keep") != std::string::npos) p.command_line.push_back("-kn" + std::to_string(k));
  }
  return p;
}

// Everything, the base's own seed included, is drawn from rng, so each round follows from the
// test's fixed seed.
SampleOptions random_base(std::mt19937& rng) {
  SampleOptions o;
  o.areas = 3 + static_cast<int>(rng() % 5);
  o.users = static_cast<int>(rng() % 6);
  o.messages = 40 + static_cast<int>(rng() % 160);
  o.attach_percent = 10;
  o.deleted_percent = static_cast<int>(rng() % 10);
  o.received_percent = static_cast<int>(rng() % 60);
  o.subjects = 16;
  o.days = 10 + static_cast<int>(rng() % 200);
  o.seed = static_cast<unsigned>(rng());
  return o;
}

TEST(PolicyRun, WithoutProtectionsTheSameBytesAsTheCommandLine) {
  // A fixed seed, so a failing round reproduces with the same policy text and base.
  std::mt19937 rng(2611);
  for (int round = 0; round < 24; ++round) {
    SampleOptions o = random_base(rng);
    RandomPolicy p = random_policy(rng, o.areas, false);
    TempDir by_file, by_line;
    generate_sample_base(by_file.path, o);
    // The same bytes in both (a base made a moment later carries another time).
    std::filesystem::copy(by_file.path, by_line.path, std::filesystem::copy_options::recursive);
    write_text(by_file.dir() + "p.cfg", p.text);
    RunResult a = prune(by_file.dir(), {"-q", "--policy", "p.cfg"});
    RunResult b = prune(by_line.dir(), p.command_line);
    ASSERT_EQ(a.status, 0) << p.text << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    // Only by_file holds p.cfg, written after the copy, so it is dropped before the comparison.
    a.files.erase("p.cfg");
    EXPECT_EQ(a.files, b.files) << "round " << round << "\n" << p.text;
    // The attachment directories must match as well.
    EXPECT_EQ(read_all_files(by_file.path + "/attach"), read_all_files(by_line.path + "/attach")) << p.text;
  }
}

TEST(PolicyRun, NoProtectedMessageIsEverKilled) {
  std::mt19937 rng(2612);
  for (int round = 0; round < 24; ++round) {
    SampleOptions o = random_base(rng);
    RandomPolicy p = random_policy(rng, o.areas, true);
    TempDir tmp;
    generate_sample_base(tmp.path, o);
    write_text(tmp.dir() + "p.cfg", p.text);
    kv::PolicyFile file;
    // parse_policy must return nothing for the generated text, meaning the text has no errors.
    ASSERT_TRUE(kv::parse_policy("p.cfg", p.text, file).empty()) << p.text;

    // What the policy module decides for each area of the base as it was.
    std::vector<kv::HeaderRecord> before = read_headers(tmp.dir() + "msghead.bbs");
    // places[area][i] is the header index of facts[area][i], for each message live before the run.
    std::map<int, std::vector<size_t>> places;
    std::map<int, std::vector<kv::MessageFacts>> facts;
    for (size_t k = 0; k < before.size(); ++k) {
      if (kv::header_deleted(before[k])) continue;
      int area = kv::header_area(before[k]);
      kv::MessageFacts m;
      m.local = kv::header_local_number(before[k]);
      m.subject = kv::header_subject(before[k]);
      m.from = kv::header_name(before[k]);
      // Age in whole days from today, rounded as age_of does.
      m.age = age_of(kv::header_msg_date(before[k]));
      m.received = (kv::header_flags(before[k]) & kv::kFlagReceived) != 0;
      places[area].push_back(k);
      facts[area].push_back(m);
    }
    std::set<size_t> protected_places, expected_dead;
    for (const auto& [area, list] : facts) {
      kv::PolicyRules rules;
      int line = 0;
      // Areas the policy does not cover are skipped, so none of their messages are expected to
      // die.
      if (!kv::policy_for(file, static_cast<int16_t>(area), rules, line)) continue;
      // Guards use the highest pointer of any user for the area, or -1 when there is none.
      std::vector<kv::Guard> guards = kv::guards_for(rules, list, read_up_to(tmp.dir(), area));
      std::vector<kv::Fate> fates = kv::evaluate_policy(rules, list, guards);
      for (size_t i = 0; i < list.size(); ++i) {
        // Any guard other than kNone marks the message as protected.
        if (guards[i] != kv::Guard::kNone) protected_places.insert(places[area][i]);
        if (fates[i].killed) expected_dead.insert(places[area][i]);
      }
    }

    RunResult r = prune(tmp.dir(), {"-q", "--policy", "p.cfg"});
    ASSERT_EQ(r.status, 0) << p.text << r.out;
    std::vector<kv::HeaderRecord> after = headers_in(r.files["msghead.bbs"]);
    std::set<size_t> dead;
    for (size_t k = 0; k < after.size(); ++k)
      if (kv::header_deleted(after[k]) && !kv::header_deleted(before[k])) dead.insert(k);
    // No protected message may die. This is checked on its own, before the full comparison with
    // the policy module's verdict.
    for (size_t k : protected_places) EXPECT_EQ(dead.count(k), 0u) << "message " << k + 1 << "\n" << p.text;
    EXPECT_EQ(dead, expected_dead) << "round " << round << "\n" << p.text;
  }
}

}  // namespace
