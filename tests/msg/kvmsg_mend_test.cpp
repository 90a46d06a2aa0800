// kvmsg's mending subcommands end to end: the bytes each change gives, the
// refusals that change nothing, and a run killed at any write point
// followed by the next run.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base_lock.h"
#include "config.h"
#include "data_dir.h"
#include "dates.h"
#include "durability.h"
#include "export.h"
#include "fixtures.h"
#include "frame.h"
#include "header.h"
#include "msglink.h"
#include "runner.h"
#include "sample_base.h"

using namespace kv;
using kvt::Bytes;

namespace {

// Builds one message for a test base: its area, a date the given number of days before today, and
// its flags and local number, both 0 unless given.
kvt::Msg msg(int16_t area, int days, uint16_t flags = 0, int16_t local = 0) {
  kvt::Msg m;
  m.area = area;
  m.date = kvt::days_ago(days);
  m.flags = flags;
  m.local = local;
  return m;
}

// Areas 1 and 2 with lastread slots, area 3 without.
// Area 1: numbers 1 to 3, 400, 30 and 5 days old; area 2: numbers 1 and 2,
// 100 and 90 days old, and a deleted message between them.
kvt::Base lastread_base() {
  kvt::Base base;
  base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Files"), kvt::make_area(3, "Other")};
  // File order interleaves the areas, so each area's numbers follow file order within it. The
  // deleted message of area 2 is left out of its live count of 2, which the pointer limits in the
  // cases below use.
  base.messages = {msg(1, 400), msg(2, 100), msg(1, 30), msg(2, 95, kFlagDeleted), msg(2, 90), msg(1, 5), msg(3, 1)};
  return base;
}

// Deleted messages to give back, in file order:
//   #1 area 1 number 1, #2 area 1 deleted, #3 area 1 number 2, #4 area 2
//   number 1, #5 area 1 deleted, #6 area 2 deleted still numbered 7,
//   #7 area 1 number 3, #8 area 2 deleted (the last body of msgbody.bbs).
kvt::Base undelete_base() {
  kvt::Base base;
  // Numbering anew is off, so every local number passed below stays as given. #2 and #5 both keep
  // 0 and #6 keeps 7, which the refusals for ambiguous and leftover numbers rely on.
  base.renumber = false;
  base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Files")};
  base.messages = {msg(1, 50, 0, 1),         msg(1, 49, kFlagDeleted),    msg(1, 48, 0, 2), msg(2, 47, 0, 1),
                   msg(1, 46, kFlagDeleted), msg(2, 45, kFlagDeleted, 7), msg(1, 44, 0, 3), msg(2, 43, kFlagDeleted)};
  return base;
}

// A base with msgread.bbs (slots for areas 1 and 2) and three users.
struct MendFixture {
  kvt::TempDir tmp;
  // Each inner vector of pointers is one user's lastread pointers for areas 1 and 2, in user
  // order. The default gives Ann 2 and 1, Bob 1 and 0, and Cy 3 and 2.
  explicit MendFixture(const std::vector<std::vector<int>>& pointers = {{2, 1}, {1, 0}, {3, 2}},
                       const kvt::Base& base = lastread_base()) {
    kvt::write_base(tmp.dir(), base);
    // Only areas 1 and 2 get slots, which makes area 3 the area without pointers in the refusals.
    kvt::write_file(tmp.dir() + "msgread.bbs", kvt::make_lastread({1, 2}, pointers));
    Bytes users;
    // Users are numbered by their place in userlist.bbs, so Ann is user 0, Bob Smith 1 and Cy 2.
    for (const char* u : {"Ann", "Bob Smith", "Cy"}) users += kvt::to_bytes(kvt::make_user(u));
    kvt::write_file(tmp.dir() + "userlist.bbs", users);
  }
  // A fault_at of 0 runs without a fault; a positive value stops the run at that write point,
  // killing it outright when kill is set. log asks for the list of operations that the sweeps
  // index by write point, and input is fed to standard input.
  kvt::RunResult run(std::vector<std::string> args, long fault_at = 0, bool kill = false, bool log = false,
                     const std::string& input = "") {
    kvt::RunOptions o;
    o.args = std::move(args);
    o.input = input;
    o.fault_at = fault_at;
    o.fault_kill = kill;
    o.log_operations = log;
    return kvt::run_tool("kvmsg", tmp.dir(), o);
  }
};

// kvcheck finds nothing to report.
void expect_clean(const std::string& dir, const std::string& where) {
  // Runs kvcheck over the whole directory and takes a status of 0 as a sound base; where labels
  // any failure.
  kvt::RunResult c = kvt::run_tool("kvcheck", dir, std::vector<std::string>{});
  EXPECT_EQ(c.status, 0) << where << "\n" << c.out << c.err;
}

TEST(KvmsgLastread, ShowsEachPointerAgainstItsAreasLiveMessages) {
  // Bob's -1 and Cy's 4 lie outside area 1's three live messages. Unread is the live count less
  // the pointer, kept within 0 and the live count. For Ann in area 1 that is 3 - 2 = 1; Bob's -1
  // gives 3 with a below-0 note, and Cy's 4 gives 0 with an above note.
  MendFixture f({{2, 1}, {-1, 0}, {4, 2}});
  const std::string title = "  User  Name                    Area  Pointer    Live  Unread\n";
  // After lastread, the first argument picks users by name in any letter case, by number, or all
  // of them; the second limits the rows to one area.
  struct Case {
    std::vector<std::string> args;
    std::string rows;
  } cases[] = {
      {{"lastread"},
       "     0  Ann                        1        2       3       1\n"
       "     0  Ann                        2        1       2       1\n"
       "     1  Bob Smith                  1       -1       3       3  (below 0)\n"
       "     1  Bob Smith                  2        0       2       2\n"
       "     2  Cy                         1        4       3       0  (above the live count)\n"
       "     2  Cy                         2        2       2       0\n"},
      {{"lastread", "bob smith", "2"}, "     1  Bob Smith                  2        0       2       2\n"},
      {{"lastread", "all", "2"},
       "     0  Ann                        2        1       2       1\n"
       "     1  Bob Smith                  2        0       2       2\n"
       "     2  Cy                         2        2       2       0\n"},
      {{"lastread", "2", "1"},
       "     2  Cy                         1        4       3       0  (above the live count)\n"},
  };
  // All cases share one fixture, which holds only because showing writes nothing, as checked
  // below.
  for (const Case& c : cases) {
    kvt::RunResult r = f.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, title + c.rows) << c.args.size();
  }
  // Showing changes nothing; unknown users and areas are named.
  auto before = kvt::read_all_files(f.tmp.path);
  // Each refusal exits with status 2 and prints nothing on standard output. User 3 is past the
  // three users, Dee matches no record, and area 3 has no slot in msgread.bbs.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"lastread", "3"}, "Error: There is no user 3; the lastread pointers are kept for users 0 to 2\n"},
           {{"lastread", "Dee"}, "Error: No user with lastread pointers is named \"Dee\" in userlist.bbs\n"},
           {{"lastread", "0", "3"}, "Error: Area 3 keeps no lastread pointers in msgread.bbs\n"}}) {
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The directory, read after both the successful and the refused runs, must still match the
  // snapshot.
  EXPECT_EQ(kvt::read_all_files(f.tmp.path), before);
}

// Each change gives the expected msgread.bbs, and kvcheck finds the base clean.
TEST(KvmsgLastread, ChangesGiveTheExpectedPointers) {
  // before and after are each user's pointers for areas 1 and 2. Clamping pulls a pointer into the
  // range 0 to the live count: Ann's 9 in area 1 becomes 3, and Bob's -4 becomes 0 while his 3 in
  // area 2 becomes 2. Cy's pointers already fit.
  struct Case {
    const char* what;
    std::vector<std::vector<int>> before;
    std::vector<std::string> args;
    std::vector<std::vector<int>> after;
  } cases[] = {
      {"set for all", {{2, 1}, {1, 0}, {3, 2}}, {"--set", "1", "0", "all"}, {{0, 1}, {0, 0}, {0, 2}}},
      {"set by name", {{2, 1}, {1, 0}, {3, 2}}, {"--set", "2", "2", "BOB SMITH"}, {{2, 1}, {1, 2}, {3, 2}}},
      {"set by number", {{2, 1}, {1, 0}, {3, 2}}, {"--set", "1", "3", "0"}, {{3, 1}, {1, 0}, {3, 2}}},
      {"set to the same", {{2, 1}, {1, 0}, {3, 2}}, {"--set", "1", "3", "2"}, {{2, 1}, {1, 0}, {3, 2}}},
      {"clamp", {{9, 1}, {-4, 3}, {3, 2}}, {"--clamp"}, {{3, 1}, {0, 2}, {3, 2}}},
      {"clamp with nothing to do", {{2, 1}, {1, 0}, {3, 2}}, {"--clamp"}, {{2, 1}, {1, 0}, {3, 2}}},
      // Area 1: the first message newer than 60 days is number 2; area 2
      // has none, so its pointers of 0 go past its last message.
      {"seed", {{0, 0}, {1, 0}, {0, 2}}, {"--seed-new", "60"}, {{1, 2}, {1, 2}, {1, 2}}},
      {"seed newer than 1000 days", {{0, 0}, {1, 0}, {0, 2}}, {"--seed-new=1000"}, {{0, 0}, {1, 0}, {0, 2}}},
      {"seed newer than 0 days", {{0, 0}, {1, 0}, {0, 2}}, {"--seed-new", "0"}, {{3, 2}, {1, 2}, {3, 2}}},
  };
  for (const Case& c : cases) {
    // Seeding only raises pointers: to one below the first message newer than the days given, or
    // to the live count when none is newer. With 1000 days area 1's target is 0, so Bob's 1 stays.
    // With 0 days even the 5-day-old message is not newer, so area 1 goes to 3 and area 2 to 2.
    MendFixture f(c.before);
    std::vector<std::string> args = {"lastread"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    // The file is compared whole against one built from the expected pointers, so any other byte
    // that moved also fails.
    EXPECT_EQ(r.files["msgread.bbs"], kvt::make_lastread({1, 2}, c.after)) << c.what;
    EXPECT_EQ(kvt::temporary_files(r.files), std::vector<std::string>{}) << c.what;
    // Cases whose pointers come out as they went in must say so on standard error, while still
    // exiting with 0.
    if (c.before == c.after) {
      EXPECT_NE(r.err.find("No pointer changed"), std::string::npos) << c.what;
    }
    expect_clean(f.tmp.dir(), c.what);
  }
}

// Bad input of any kind: a clear error, its status, and no file changed.
TEST(KvmsgMend, BadInputChangesNothing) {
  // status is the expected exit code: 2 for a command line the tool refuses, 1 for a base in a
  // state it will not touch. prepare, when set, alters the fresh fixture before the snapshot, so
  // the alteration itself is part of what must stay unchanged.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string error;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"an area without pointers",
       {"lastread", "--set", "3", "0", "all"},
       2,
       "Error: Area 3 keeps no lastread pointers in msgread.bbs\n",
       nullptr},
      {"a pointer past the area",
       {"lastread", "--set", "2", "3", "all"},
       2,
       "Error: Area 2 holds 2 live messages; a pointer of 3 is past them\n",
       nullptr},
      {"an unknown user", {"lastread", "--set", "1", "0", "Dee"}, 2, "is named \"Dee\"", nullptr},
      {"no pointer", {"lastread", "--set", "1", "x", "all"}, 2, "Error: \"x\" is no pointer (0 to 32767)\n", nullptr},
      {"too few values", {"lastread", "--set", "1", "0"}, 2, "Error: --set needs an area", nullptr},
      {"two changes", {"lastread", "--clamp", "--seed-new", "3"}, 2, "Error: Give one of --set", nullptr},
      {"a change and a user", {"lastread", "0", "--clamp"}, 2, "Invalid command line argument \"0\"", nullptr},
      {"no days", {"lastread", "--seed-new", "-1"}, 2, "Error: --seed-new needs a number of days", nullptr},
      {"an unfinished in-place pack",
       {"lastread", "--clamp"},
       1,
       "Error: An in-place pack of the message base is unfinished.",
       [](const std::string& dir) { kvt::write_text(dir + "kvinplace.jnl", "x"); }},
      {"a damaged journal",
       {"lastread", "--clamp"},
       1,
       "Error: kvrepair.jnl is damaged",
       [](const std::string& dir) { kvt::write_text(dir + "kvrepair.jnl", "KVJOURNAL 1\nbroken\n"); }},
      {"an older layout",
       {"lastread", "--clamp"},
       1,
       "Error: config.bbs is in the layout of 1.02 up to 1.05; convert the installation with kvconv2",
       [](const std::string& dir) { kvt::write_file(dir + "config.bbs", Bytes(kConfigSizePre105, 0)); }},
      {"no msgread.bbs",
       {"lastread", "--clamp"},
       1,
       "Error: Unable to read msgread.bbs\n",
       [](const std::string& dir) { std::remove((dir + "msgread.bbs").c_str()); }},
      {"a msgread.bbs too short",
       {"lastread", "--clamp"},
       1,
       "too short for its area list",
       [](const std::string& dir) {
         kvt::write_file(dir + "msgread.bbs", kvt::u16s({5, 1}));
       }},
  };
  for (const Case& c : cases) {
    MendFixture f;
    if (c.prepare) c.prepare(f.tmp.dir());
    auto before = kvt::read_all_files(f.tmp.path);
    kvt::RunResult r = f.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    // Every file in the directory, msgread.bbs included, must be byte for byte as it was before
    // the refused run.
    EXPECT_EQ(kvt::read_all_files(f.tmp.path), before) << c.what;
  }
  // The lock held by another run.
  MendFixture f;
  // Takes the base lock from this process, as another maintenance run would, and keeps it while
  // kvmsg runs.
  DataDir dir;
  ASSERT_TRUE(dir.open(f.tmp.dir()));
  RunLock lock;
  std::string holder;
  int reason = 0;
  // The holder name kvcheck is what the refused run must report; reason is printed only if taking
  // the lock fails.
  ASSERT_EQ(lock.acquire(dir, kBaseLockName, LockMode::Shared, 0, "kvcheck", &holder, &reason), LockResult::Taken)
      << reason;
  auto before = kvt::read_all_files(f.tmp.path);
  kvt::RunResult r = f.run({"lastread", "--set", "1", "0", "all"});
  // Status 4 marks a base in use by another run; the lock stays held until lock goes out of scope
  // at the end of the test.
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("Error: another maintenance run is using the message base\n  held by kvcheck"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.files, before);
}

// A run killed at any write point leaves the files all old or all new
// unless its journal names the swap; the same command run again then gives
// the files of a clean run, and kvcheck finds the base sound.
void kill_sweep(const std::vector<std::string>& args, const std::vector<std::vector<int>>& pointers,
                const kvt::Base& base = lastread_base()) {
  // Without a build that can stop the tool at a chosen write point, the calling test is marked
  // skipped and this sweep returns.
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  MendFixture clean(pointers, base);
  auto before = kvt::read_all_files(clean.tmp.path);
  // A clean run with the operation log on serves as the reference. Its files are the expected end
  // state, and each logged operation is one write point to kill at.
  kvt::RunResult reference = clean.run(args, 0, false, true);
  ASSERT_EQ(reference.status, 0) << reference.err;
  // The clean run's own operation sequence must have nothing named by kvt::durability_faults.
  EXPECT_EQ(kvt::durability_faults(reference.operations), std::vector<std::string>{});
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 0);
  // Write points are numbered from 1, which is why the label below reads operations[n - 1]; the
  // step of kvt::sweep_stride(3) decides which of them are visited.
  for (long n = 1; n <= points; n += kvt::sweep_stride(3)) {
    MendFixture f(pointers, base);
    // Each kill starts from a fresh fixture with the same pointers and base, so earlier kills
    // leave nothing behind.
    kvt::RunResult killed = f.run(args, n, true);
    std::string where = "killed at " + reference.operations[static_cast<size_t>(n - 1)];
    // Signal 9 shows the run was killed at the point rather than ending on its own.
    EXPECT_EQ(killed.signal, 9) << where;
    int old_files = 0, new_files = 0, files = 0;
    for (const auto& [name, bytes] : killed.files) {
      // Temporary and journal files are skipped, so only the base's own files must each be either
      // untouched or exactly as the clean run left them.
      if (name.ends_with(".kvtmp") || name.ends_with(".jnl")) continue;
      ++files;
      old_files += bytes == before[name];
      new_files += bytes == reference.files[name];
      EXPECT_TRUE(bytes == before[name] || bytes == reference.files[name]) << name << " " << where;
    }
    // A leftover kvmsg.jnl lets the files be a mix of old and new; without one they must be all
    // old or all new.
    if (killed.files.count("kvmsg.jnl")) {
      // Until a run finishes it, the check names the change cut short.
      kvt::RunResult check = kvt::run_tool("kvcheck", f.tmp.dir(), std::vector<std::string>{});
      EXPECT_EQ(check.status, 1) << where;
      EXPECT_NE(check.out.find("kvmsg.jnl: a kvmsg change was cut short"), std::string::npos) << where << check.out;
    } else {
      EXPECT_TRUE(old_files == files || new_files == files) << where << ": a mix of old and new files";
    }
    // Running the same command again must reach the same set of files and bytes as the clean run.
    kvt::RunResult again = f.run(args);
    EXPECT_EQ(again.status, 0) << where << "\n" << again.err;
    EXPECT_EQ(again.files, reference.files) << where;
    expect_clean(f.tmp.dir(), where);
  }
}

TEST(KvmsgLastread, KilledAtAnyPointTheNextRunFinishes) {
  // A change that rewrites every user's area 1 pointer.
  kill_sweep({"lastread", "--set", "1", "0", "all"}, {{2, 1}, {1, 0}, {3, 2}});
  // Out-of-range pointers, so the clamp has pointers to move in both areas.
  kill_sweep({"lastread", "--clamp"}, {{9, 1}, {-4, 3}, {3, 2}});
}

// Each undelete gives the expected flags, numbers, counts and pointers:
// the area numbered anew in file order, every pointer moved so that no
// user's read or unread messages change.
TEST(KvmsgUndelete, GivesBackTheMessagesAndMovesThePointers) {
  // data is the whole expected msgdata.bbs as 16-bit values, and pointers is each user's pointers
  // for areas 1 and 2 afterwards.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> numbers;  // local number of each header, -1: still deleted
    std::vector<int> data;     // msgdata.bbs
    std::vector<std::vector<int>> pointers;
  } cases[] = {
      {"by message number", {"#2"}, {1, 2, 3, 1, -1, -1, 4, -1}, {8, 3, 1, 4, 2, 1}, {{3, 1}, {4, 0}, {1, 1}}},
      {"by the number it still holds",
       {"2", "7"},
       {1, -1, 2, 1, -1, 2, 3, -1},
       {8, 3, 1, 3, 2, 2},
       {{2, 1}, {3, 0}, {1, 1}}},
      {"every one of an area",
       {"--all", "1"},
       {1, 2, 3, 1, 4, -1, 5, -1},
       {8, 2, 1, 5, 2, 1},
       {{3, 1}, {5, 0}, {1, 1}}},
      {"of two areas at once",
       {"#5", "#8", "#6"},
       {1, -1, 2, 1, 3, 2, 4, 3},
       {8, 1, 1, 4, 2, 3},
       {{2, 1}, {4, 0}, {1, 1}}},
      {"a message that is not deleted",
       {"#1"},
       {1, -1, 2, 1, -1, -1, 3, -1},
       {8, 4, 1, 3, 2, 1},
       {{2, 1}, {3, 0}, {1, 1}}},
      {"a dry run of a whole area",
       {"--all", "2", "--dry-run"},
       {1, -1, 2, 1, -1, -1, 3, -1},
       {8, 4, 1, 3, 2, 1},
       {{2, 1}, {3, 0}, {1, 1}}},
      {"a dry run", {"#2", "--dry-run"}, {1, -1, 2, 1, -1, -1, 3, -1}, {8, 4, 1, 3, 2, 1}, {{2, 1}, {3, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    // For #2, area 1 becomes #1, #2, #3 and #7, numbered 1 to 4. Ann had read #1 and #3, so her
    // pointer goes from 2 to 3 to keep #3 read. Bob had read all three and goes to 4. Cy had read
    // only #1 and stays at 1, leaving #2 unread.
    MendFixture f({{2, 1}, {3, 0}, {1, 1}}, undelete_base());
    auto before = kvt::read_all_files(f.tmp.path);
    std::vector<std::string> args = {"undelete"};
    // With 2 7, the deleted #6 of area 2 is found by the 7 it still holds and numbered 2 after #4.
    // The area 2 pointers of 1 and 0 already cover only #4, so none moves.
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    // Both files are split into header records so each can be checked by its place: c.numbers[i]
    // describes #i+1.
    std::vector<HeaderRecord> headers = kvt::headers_in(r.files["msghead.bbs"]);
    std::vector<HeaderRecord> old = kvt::headers_in(before["msghead.bbs"]);
    ASSERT_EQ(headers.size(), c.numbers.size()) << c.what;
    for (size_t i = 0; i < headers.size(); ++i) {
      bool deleted = c.numbers[i] < 0;
      EXPECT_EQ(header_deleted(headers[i]), deleted) << c.what << " #" << i + 1;
      if (!deleted) {
        EXPECT_EQ(header_local_number(headers[i]), c.numbers[i]) << c.what << " #" << i + 1;
      }
      // Nothing else of a header changes.
      HeaderRecord h = headers[i];
      // Copying the old flags and local number into the new header leaves only what the run must
      // not touch, so the equality shows that those two are all undelete changes.
      set_header_flags(h, header_flags(old[i]));
      set_header_local_number(h, header_local_number(old[i]));
      EXPECT_EQ(h, old[i]) << c.what << " #" << i + 1;
    }
    // The case with #1 and the dry runs expect the same file, the one the base was written with.
    EXPECT_EQ(r.files["msgdata.bbs"], kvt::u16s(c.data)) << c.what;
    EXPECT_EQ(r.files["msgread.bbs"], kvt::make_lastread({1, 2}, c.pointers)) << c.what;
    // Undelete only turns headers back; each body stays where it was in msgbody.bbs.
    EXPECT_EQ(r.files["msgbody.bbs"], before["msgbody.bbs"]) << c.what;
    // A finished run leaves no journal of its own behind.
    EXPECT_EQ(r.files.count("kvmsg.jnl"), 0u) << c.what;
    EXPECT_EQ(kvt::temporary_files(r.files), std::vector<std::string>{}) << c.what;
    expect_clean(f.tmp.dir(), c.what);
  }
}

TEST(KvmsgUndelete, RefusesWhatItCannotGiveBack) {
  // status is 2 for requests naming what is not there or cannot be told apart, and 1 for files
  // that disagree with msghead.bbs or journals in the way.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string error;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"no such message", {"#9"}, 2, "Error: There is no message #9; msghead.bbs holds 8\n", nullptr},
      {"no such number", {"1", "5"}, 2, "Error: Area 1 has no deleted message numbered 5\n", nullptr},
      {"a number two deleted messages hold",
       {"1", "0"},
       2,
       "Error: Area 1 has 2 deleted messages numbered 0 (#2, #5); name the one meant by its message number\n",
       nullptr},
      {"an unknown area", {"--all", "4"}, 2, "Error: Area 4 is not in msgarea.bbs and holds no message\n", nullptr},
      {"a body gone, beside one that is whole",
       {"#2", "#8"},
       2,
       "Error: #8 cannot be given back: 5 of the body's 30 bytes lie past the end of msgbody.bbs",
       [](const std::string& dir) {
         // Cutting the last five bytes reaches into #8's body, the last in msgbody.bbs. #2 is
         // still whole, yet the whole command is refused and nothing is given back.
         Bytes body = kvt::read_file(dir + "msgbody.bbs");
         kvt::write_file(dir + "msgbody.bbs", Bytes(body.begin(), body.end() - 5));
       }},
      {"an area no longer listed",
       {"#6"},
       2,
       "Error: #6 is of area 2, which msgarea.bbs no longer lists",
       [](const std::string& dir) { kvt::write_file(dir + "msgarea.bbs", kvt::to_bytes(kvt::make_area(1, "G"))); }},
      {"no area", {"--all"}, 2, "Error: undelete --all needs an area number\n", nullptr},
      {"a local number without its area", {"#2", "3"}, 2, "Error: \"3\" is no message number", nullptr},
      {"msglink.bbs short",
       {"#2"},
       1,
       "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs",
       [](const std::string& dir) { kvt::write_file(dir + "msglink.bbs", Bytes(8, 0)); }},
      {"an unfinished in-place pack",
       {"#2"},
       1,
       "Error: An in-place pack of the message base is unfinished.",
       [](const std::string& dir) { kvt::write_text(dir + "kvinplace.jnl", "x"); }},
      {"a damaged journal of its own",
       {"#2"},
       1,
       "Error: kvmsg.jnl is damaged",
       [](const std::string& dir) { kvt::write_text(dir + "kvmsg.jnl", "KVJOURNAL 1\nbroken\n"); }},
  };
  for (const Case& c : cases) {
    // Every refusal faces the same eight headers and pointers as the successful cases.
    MendFixture f({{2, 1}, {3, 0}, {1, 1}}, undelete_base());
    if (c.prepare) c.prepare(f.tmp.dir());
    auto before = kvt::read_all_files(f.tmp.path);
    std::vector<std::string> args = {"undelete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    // A refusal leaves every file as it was, including the ones prepare altered.
    EXPECT_EQ(r.files, before) << c.what;
  }
}

TEST(KvmsgUndelete, KilledAtAnyPointTheNextRunFinishes) {
  // Restores #2 and #5 and renumbers area 1 around them.
  kill_sweep({"undelete", "--all", "1"}, {{2, 1}, {3, 0}, {1, 1}}, undelete_base());
  // Restores two messages of area 2, one of them holding a leftover number.
  kill_sweep({"undelete", "#6", "#8"}, {{2, 1}, {3, 0}, {1, 1}}, undelete_base());
}

// A post appends one header, its body, its link record and its counts; the
// rest of every file stays as it was.
TEST(KvmsgPost, AppendsOneMessageAsTheBoardWould) {
  // Lengths at the limits named in the refusals: 81 for the name and 70 for the subject, one below
  // the refused ones.
  const std::string name81(81, 'n'), subject70(70, 's');
  // Standard input has LF turned into CR LF, while a --file body is stored as it is, with its lone
  // CR and missing final line end.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input, file, body;  // standard input, the --file's bytes, the body stored
    std::string name, subject;
  } cases[] = {
      {"from standard input, LF lines",
       {"--from", "Sysop", "--subject", "News"},
       "One\nTwo\n",
       "",
       "One\r\nTwo\r\n",
       "Sysop",
       "News"},
      {"from a file, CR and CR LF lines kept",
       {"--from=Ann", "--subject=Caf\x82"},
       "",
       "a\rb\r\nc",
       "a\rb\r\nc",
       "Ann",
       "Caf\x82"},
      {"an empty body, fields filled to the last byte",
       {"--from", name81, "--subject", subject70},
       "",
       "",
       "",
       name81,
       subject70},
  };
  for (const Case& c : cases) {
    MendFixture f;
    auto before = kvt::read_all_files(f.tmp.path);
    // Area 2 holds numbers 1 and 2 and a deleted message, so the post becomes its number 3 and the
    // eighth header, #8.
    std::vector<std::string> args = {"post", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The body file is written into the directory first and the snapshot retaken, so body.txt
    // counts as an unchanged file.
    if (!c.file.empty()) {
      kvt::write_text(f.tmp.path + "/body.txt", c.file);
      args.push_back("--file");
      args.push_back(f.tmp.path + "/body.txt");
      before = kvt::read_all_files(f.tmp.path);
    }
    kvt::RunResult r = f.run(args, 0, false, false, c.input);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    // The reported size is that of the stored body after any line-end change: One and Two with LF
    // give 10 bytes. The word is byte only for a size of 1.
    EXPECT_EQ(r.out, "Posted #8: area 2, number 3, " + std::to_string(c.body.size()) + " byte" +
                         (c.body.size() == 1 ? "" : "s") + " of body\n")
        << c.what;
    Bytes old_body = before["msgbody.bbs"];
    // The body goes at the end of msgbody.bbs, after every old byte.
    EXPECT_EQ(r.files["msgbody.bbs"], old_body + Bytes(c.body.begin(), c.body.end())) << c.what;
    std::vector<HeaderRecord> headers = kvt::headers_in(r.files["msghead.bbs"]);
    ASSERT_EQ(headers.size(), 8u) << c.what;
    // All but the last kHeaderSize bytes of msghead.bbs must be the old file, so the post only
    // appends.
    EXPECT_EQ(Bytes(r.files["msghead.bbs"].begin(), r.files["msghead.bbs"].end() - kHeaderSize), before["msghead.bbs"])
        << c.what;
    // The expected header is dated today, and its body offset is the old size of msgbody.bbs.
    kvt::Msg m;
    m.area = 2;
    m.local = 3;
    m.name = c.name;
    m.subject = c.subject;
    m.date = today_packed_date();
    m.offset = static_cast<uint32_t>(old_body.size());
    m.length = static_cast<uint32_t>(c.body.size());
    EXPECT_EQ(headers.back(), kvt::make_header(m)) << c.what;
    // msglink.bbs gains exactly the link record derived from the new header.
    EXPECT_EQ(r.files["msglink.bbs"], before["msglink.bbs"] + kvt::to_bytes(link_from_header(headers.back())))
        << c.what;
    EXPECT_EQ(r.files["msgdata.bbs"], kvt::u16s({8, 1, 1, 3, 2, 3, 3, 1})) << c.what;
    // Posting leaves the lastread pointers untouched.
    EXPECT_EQ(r.files["msgread.bbs"], before["msgread.bbs"]) << c.what;
    EXPECT_EQ(kvt::temporary_files(r.files), std::vector<std::string>{}) << c.what;
    expect_clean(f.tmp.dir(), c.what);
  }
}

TEST(KvmsgPost, RefusesNamesItWouldCutAndUnknownAreas) {
  // Standard input holds a body in each case, so only the arguments decide. Status 2 is for the
  // arguments, 1 for a body file that cannot be opened.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {"a name too long",
       {"2", "--from", std::string(82, 'n'), "--subject", "s"},
       2,
       "Error: The name is 82 characters long; the header holds at most 81, and it is not cut\n"},
      {"a subject too long",
       {"2", "--from", "n", "--subject", std::string(71, 's')},
       2,
       "Error: The subject is 71 characters long; the header holds at most 70, and it is not cut\n"},
      {"a control character",
       {"2", "--from", "n", "--subject", "a\nb"},
       2,
       "Error: The subject holds a control character\n"},
      {"no subject", {"2", "--from", "n"}, 2, "Error: post needs --from NAME and --subject TEXT\n"},
      {"an empty name", {"2", "--from=", "--subject", "s"}, 2, "Error: The name after --from is empty\n"},
      {"no area", {"--from", "n", "--subject", "s"}, 2, "Error: post needs an area number\n"},
      {"an unknown area",
       {"7", "--from", "n", "--subject", "s"},
       2,
       "Error: Area 7 is not in msgarea.bbs; nothing was posted\n"},
      {"a body file that is not there",
       {"2", "--from", "n", "--subject", "s", "--file", "/nonexistent/body"},
       1,
       "Error: Unable to find/open /nonexistent/body\n"},
  };
  for (const Case& c : cases) {
    MendFixture f;
    auto before = kvt::read_all_files(f.tmp.path);
    std::vector<std::string> args = {"post"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = f.run(args, 0, false, false, "body\n");
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.files, before) << c.what;
  }
}

// A post killed at any write point is in the base once or not at all after
// the next run that finishes its journal; posting again where it is not
// gives the files of a clean run.
TEST(KvmsgPost, KilledAtAnyPointIsPostedOnceOrNotAtAll) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  const std::vector<std::string> args = {"post", "1", "--from", "Sysop", "--subject", "Nightly report"};
  const std::string body = "All well.\n";
  MendFixture clean;
  auto before = kvt::read_all_files(clean.tmp.path);
  // The reference run reads the same body from standard input, with the operation log on.
  kvt::RunResult reference = clean.run(args, 0, false, true, body);
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(kvt::durability_faults(reference.operations), std::vector<std::string>{});
  long points = static_cast<long>(reference.operations.size());
  for (long n = 1; n <= points; n += kvt::sweep_stride(3)) {
    MendFixture f;
    kvt::RunResult killed = f.run(args, n, true, false, body);
    std::string where = "killed at " + reference.operations[static_cast<size_t>(n - 1)];
    EXPECT_EQ(killed.signal, 9) << where;
    // The next kvmsg run must first settle what the killed post left. lastread --clamp is used
    // because with these pointers it has nothing of its own to change.
    kvt::RunResult next = f.run({"lastread", "--clamp"});
    EXPECT_EQ(next.status, 0) << where << "\n" << next.err;
    EXPECT_EQ(kvt::temporary_files(next.files), std::vector<std::string>{}) << where;
    // Files back where they started mean the post was undone or never began, so it is posted
    // again. Otherwise it must already be in once. Either way the files must equal the reference.
    if (next.files == before) {
      next = f.run(args, 0, false, false, body);
      EXPECT_EQ(next.status, 0) << where << "\n" << next.err;
    }
    EXPECT_EQ(next.files, reference.files) << where;
    expect_clean(f.tmp.dir(), where);
  }
}

// Copies to find, in file order: #1 the first; #2 a copy whose routing
// lines differ (its reply chain runs to #5); #3 the same header with
// another body; #4 the same in area 2; #5 another message; #6 a copy with
// CR LF line ends and other routing lines; #7 a deleted copy; #8 a copy of
// #4 in area 2.
kvt::Base dupes_base(Bytes& bodies) {
  // The text the copies are measured against: CR line ends, a line starting with byte 1, and
  // SEEN-BY and PATH lines. Setting those lines and the line-end style aside leaves only Hello in
  // #1, #2, #4, #6 and #8, while #3 says Hello!.
  const std::string first = "Hello\r\x01MSGID: 1:2/3 abc\rSEEN-BY: 1/2\rPATH: 1/2\r";
  const std::vector<std::pair<int16_t, std::string>> texts = {
      {1, first},
      {1, "Hello\r\x01MSGID: 1:2/3 xyz\rSEEN-BY: 1/2 3/4\rPATH: 1/2 3/4\r"},
      {1, "Hello!\r\x01MSGID: 1:2/3 abc\r"},
      {2, first},
      {1, "Another\r"},
      {1, "Hello\r\n\x01MSGID: 1:9/9 q\r\nSEEN-BY: 9/9\r\n"},
      {1, first},
      {2, "Hello\r\x01PATH: 5/5\rPATH: 5/5\r"},
  };
  kvt::Base base;
  // Off because the real bodies are written to msgbody.bbs afterwards from this buffer.
  base.body_fill = false;
  base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Files")};
  for (size_t i = 0; i < texts.size(); ++i) {
    // All eight are 20 days old; only #7 (i == 6) is deleted.
    kvt::Msg m = msg(texts[i].first, 20, i == 6 ? kFlagDeleted : 0);
    m.name = "Joe";
    // #5 alone has another subject, so it groups with nothing.
    m.subject = i == 4 ? "Other" : "Hi";
    // Each body starts where the buffer ends so far, giving offsets into the msgbody.bbs written
    // later.
    m.offset = static_cast<uint32_t>(bodies.size());
    m.length = static_cast<uint32_t>(texts[i].second.size());
    // #2 and #5 form a reply chain that deleting #2 must close.
    if (i == 1) m.next = 5;
    if (i == 4) m.prev = 2;
    bodies += Bytes(texts[i].second.begin(), texts[i].second.end());
    base.messages.push_back(m);
  }
  return base;
}

// Only the buffer that dupes_base fills and DupesFixture writes out.
struct DupesBodies {
  Bytes bodies;
};
// The bodies are made before the base that points into them.
struct DupesFixture : DupesBodies, MendFixture {
  // Base classes are built in the order listed, so DupesBodies must stay first for bodies to exist
  // when dupes_base fills it.
  DupesFixture() : MendFixture({{2, 1}, {5, 1}, {3, 0}}, dupes_base(bodies)) {
    // MendFixture has written the base; this writes msgbody.bbs with the bodies the headers point
    // into.
    kvt::write_file(tmp.dir() + "msgbody.bbs", bodies);
  }
};

TEST(KvmsgDupes, FindsCopiesWhoseRoutingLinesDifferAndNoOthers) {
  // Every copy is 20 days old, so both groups print the same date text.
  std::string date = date_text(kvt::days_ago(20));
  const std::string area1 = "Area 1: 3 copies from Joe, subject Hi, " + date + ": #1 #2 #6\n";
  const std::string area2 = "Area 2: 2 copies from Joe, subject Hi, " + date + ": #4 #8\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, summary;
  } cases[] = {
      {{"1"}, area1, "1 group of copies; 2 copies beyond the first (--kill deletes them)\n"},
      {{"all"}, area1 + area2, "2 groups of copies; 3 copies beyond the first (--kill deletes them)\n"},
      {{"all", "--kill", "--dry-run"},
       area1 + area2,
       "2 groups of copies; 3 copies would be deleted (dry run: nothing was changed)\n"},
  };
  // Area 1 has 3 copies, 2 beyond the first, and area 2 has 2, one beyond, which gives 3 for all.
  // Even --kill with --dry-run must leave every file alone.
  for (const Case& c : cases) {
    DupesFixture f;
    auto before = kvt::read_all_files(f.tmp.path);
    std::vector<std::string> args = {"dupes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = f.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.ends_with(c.summary)) << r.err;
    EXPECT_EQ(r.files, before);
  }
  DupesFixture f;
  kvt::RunResult r = f.run({"dupes", "4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: Area 4 is not in msgarea.bbs and holds no message\n"), std::string::npos) << r.err;
}

// --kill deletes all but the first copy as the cleaner deletes: chains
// closed, the area numbered anew, counts and pointers moved along.
TEST(KvmsgDupes, KillDeletesAllButTheFirstAsTheCleanerDoes) {
  DupesFixture f;
  auto before = kvt::read_all_files(f.tmp.path);
  // Deletes #2 and #6, the copies of #1 in area 1; #7 was already deleted and counts as no copy.
  kvt::RunResult r = f.run({"dupes", "1", "--kill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("2 copies deleted in 1 group; 3 read pointers moved; kvcrunch2 removes them for good\n"))
      << r.err;
  std::vector<HeaderRecord> h = kvt::headers_in(r.files["msghead.bbs"]);
  ASSERT_EQ(h.size(), 8u);
  // Deleted headers carry local number 0, hence the max with 0. Area 1's live #1, #3 and #5 are
  // numbered 1 to 3 anew, while area 2 keeps #4 and #8 as 1 and 2.
  const int numbers[] = {1, -1, 2, 1, 3, -1, -1, 2};  // -1: deleted
  for (size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(header_deleted(h[i]), numbers[i] < 0) << "#" << i + 1;
    EXPECT_EQ(header_local_number(h[i]), std::max(numbers[i], 0)) << "#" << i + 1;
  }
  // #2's link to #5 is cleared at both ends.
  EXPECT_EQ(header_next_reply(h[1]), 0);
  EXPECT_EQ(header_prev_reply(h[4]), 0);  // the chain closed around the copy
  EXPECT_EQ(r.files["msgdata.bbs"], kvt::u16s({8, 3, 1, 3, 2, 2}));
  // With area 1 numbered #1, #2, #3, #5, #6 before the kill, Ann had read #1 and #2 and keeps only
  // #1, so 2 becomes 1. Bob's 5 covered all and becomes 3, and Cy's 3 covered #1 to #3 and becomes
  // 2. These are the 3 pointers moved; area 2's stay.
  EXPECT_EQ(r.files["msgread.bbs"], kvt::make_lastread({1, 2}, {{1, 1}, {3, 1}, {2, 0}}));
  // The copies are only marked deleted; their bodies stay in msgbody.bbs.
  EXPECT_EQ(r.files["msgbody.bbs"], before["msgbody.bbs"]);
  expect_clean(f.tmp.dir(), "dupes --kill");
  // Run again: nothing left to delete.
  r = f.run({"dupes", "1", "--kill"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Nothing to delete; the base is left as it was\n"), std::string::npos) << r.err;
}

// Copies planted in a generated base by posting one report twice with
// other routing lines, and once with another body: one group of two.
TEST(KvmsgDupes, FindsThePlantedCopiesInAGeneratedBase) {
  kvt::TempDir tmp;
  // A generated base of 120 messages, in which no copies are found before the posts.
  kvt::SampleOptions o = kvt::small_sample();
  o.messages = 120;
  kvt::generate_sample_base(tmp.dir(), o);
  // Each post goes to area 2 with the same name and subject, its body taken from standard input.
  auto post = [&](const std::string& body) {
    kvt::RunOptions p;
    p.args = {"post", "2", "--from", "Echo Mail", "--subject", "Weekly"};
    p.input = body;
    kvt::RunResult r = kvt::run_tool("kvmsg", tmp.dir(), p);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  kvt::RunResult r = kvt::run_tool("kvmsg", tmp.dir(), std::vector<std::string>{"dupes", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No duplicates found\n");
  // The number of headers before posting, so the first post becomes #headers+1.
  long headers = static_cast<long>(kvt::read_file(tmp.dir() + "msghead.bbs").size() / kHeaderSize);
  // The first two bodies differ only in MSGID, SEEN-BY and PATH lines, so they form one group; the
  // third adds a full stop and stays out.
  post("Text\n\x01MSGID: 1\nSEEN-BY: 1/1\nPATH: 1/1\n");
  post("Text\n\x01MSGID: 2\nSEEN-BY: 2/2 3/3\n");
  post("Text.\n\x01MSGID: 3\n");
  r = kvt::run_tool("kvmsg", tmp.dir(), std::vector<std::string>{"dupes", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Posts are dated today, so the group's date text is today's.
  EXPECT_EQ(r.out, "Area 2: 2 copies from Echo Mail, subject Weekly, " + date_text(today_packed_date()) +
                       format(": #%ld #%ld\n", headers + 1, headers + 2));
}

TEST(KvmsgDupes, KilledAtAnyPointTheNextRunFinishes) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  DupesFixture clean;
  auto before = kvt::read_all_files(clean.tmp.path);
  const std::vector<std::string> args = {"dupes", "all", "--kill"};
  kvt::RunResult reference = clean.run(args, 0, false, true);
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(kvt::durability_faults(reference.operations), std::vector<std::string>{});
  long points = static_cast<long>(reference.operations.size());
  for (long n = 1; n <= points; n += kvt::sweep_stride(3)) {
    DupesFixture f;
    kvt::RunResult killed = f.run(args, n, true);
    std::string where = "killed at " + reference.operations[static_cast<size_t>(n - 1)];
    EXPECT_EQ(killed.signal, 9) << where;
    // A journal left behind means the change was cut short. Otherwise every file but the
    // temporaries must be all old or all new.
    if (killed.files.count("kvmsg.jnl")) {
      // Until a run finishes it, the check names the change cut short.
      kvt::RunResult check = kvt::run_tool("kvcheck", f.tmp.dir(), std::vector<std::string>{});
      EXPECT_EQ(check.status, 1) << where;
      EXPECT_NE(check.out.find("kvmsg.jnl: a kvmsg change was cut short"), std::string::npos) << where << check.out;
    } else {
      int olds = 0, news = 0, files = 0;
      for (const auto& [name, bytes] : killed.files) {
        if (name.ends_with(".kvtmp")) continue;
        ++files;
        olds += bytes == before[name];
        news += bytes == reference.files[name];
      }
      EXPECT_TRUE(olds == files || news == files) << where << ": a mix of old and new files";
    }
    // Running --kill again from any of these states must reach the clean run's files.
    kvt::RunResult again = f.run(args);
    EXPECT_EQ(again.status, 0) << where << "\n" << again.err;
    EXPECT_EQ(again.files, reference.files) << where;
    expect_clean(f.tmp.dir(), where);
  }
}

}  // namespace
