// kvprune2 end to end: the command line, the fatal errors, the kill step
// (reply chains, attached files, link index and counts), the four policies
// with renumbering and the lastread fix-up, and a failure at every write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "dates.h"
#include "durability.h"
#include "fixtures.h"
#include "lastread.h"
#include "runner.h"
#include "power_cut.h"
#include "sample_base.h"

using namespace kvt;

namespace {

const std::string kBanner =
    "KVPRUNE/2 (v 1.06 of Mar 15 1992): Korvane/2 Message Base Cleaning Utility.\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n";

const std::string kUsage =
    "Usage is: kvprune2 -options\n\n"
    "where options may be:\n"
    "\t-q      Quiet...do not show message by message activity.\n"
    "\t-dxx    Sets maximum days for message killing to xx\n"
    "\t-kdxx   Kill messages prior to maximum days on board #xx\n"
    "\t-nxx    Sets maximum number of messages to keep on boards to xx\n"
    "\t-knxx   Kill messages on board #xx keeping maximum number in area\n"
    "\t-kaxx   Kill ALL messages on board #xx\n"
    "\t-krxx   Kill all received messages on board #xx\n\n";

Msg msg(int16_t area, uint16_t flags = 0, unsigned pattern = 0) {
  Msg m;
  m.area = area;
  m.flags = flags;
  m.pattern = pattern;
  m.date = days_ago(2);
  return m;
}

Msg attach(int16_t area, const std::string& file, uint16_t flags = 0) {
  Msg m = msg(area, static_cast<uint16_t>(flags | kv::kFlagFileAttach));
  m.subject = file;
  return m;
}

// A data directory: the base, config.bbs, userlist.bbs and msgread.bbs.
struct Board {
  Base base;
  std::vector<int> slots;                  // lastread area list
  std::vector<std::vector<int>> pointers;  // one row per user
  int users = -1;                          // records of userlist.bbs; -1: one per row
  std::string attach_path = "attach";
};

void write_board(const std::string& dir, const Board& b) {
  write_base(dir, b.base);
  write_file(dir + "config.bbs", to_bytes(make_config("Test BBS", "", b.attach_path)));
  int users = b.users >= 0 ? b.users : static_cast<int>(b.pointers.size());
  write_file(dir + "userlist.bbs", Bytes(static_cast<size_t>(users) * 256, 0x20));
  write_file(dir + "msgread.bbs", make_lastread(b.slots, b.pointers));
  ::mkdir((dir + "attach").c_str(), 0755);
}

RunResult prune(const std::string& dir, std::vector<std::string> args) {
  RunOptions opts;
  opts.args = std::move(args);
  return run_tool("kvprune2", dir, opts);
}

std::vector<int> words(const Bytes& b) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
  return out;
}

// The pointers of slot `slot` for every user of a lastread file.
std::vector<int> slot_pointers(const Bytes& lastread, int slot) {
  std::vector<int> w = words(lastread);
  int n = w[0];
  std::vector<int> out;
  for (size_t i = 1 + n + slot; i < w.size(); i += n) out.push_back(w[i]);
  return out;
}

std::vector<kv::HeaderRecord> headers_of(const RunResult& r) { return kvt::headers_in(r.files.at("msghead.bbs")); }

std::vector<int> locals(const std::vector<kv::HeaderRecord>& hs) {
  std::vector<int> out;
  for (const auto& h : hs) out.push_back(kv::header_local_number(h));
  return out;
}

std::vector<int> deleted(const std::vector<kv::HeaderRecord>& hs) {
  std::vector<int> out;
  for (size_t i = 0; i < hs.size(); ++i)
    if (kv::header_deleted(hs[i])) out.push_back(static_cast<int>(i + 1));
  return out;
}

// Area 5: messages 1, 3, 4; area 6: message 2. Every header carries a
// pattern in the BBS's own bytes. Two users, slots for areas 6 and 5.
Board small_board() {
  Board b;
  b.base.areas = {make_area(5, "Five"), make_area(6, "Six")};
  b.base.messages = {msg(5, 0, 1), msg(6, 0, 2), msg(5, 0x0004, 3), msg(5, 0x0100, 4)};
  b.slots = {6, 5};
  b.pointers = {{1, 2}, {0, 3}};
  return b;
}

}  // namespace

TEST(Cleaner, UsageWithoutArguments) {
  TempDir tmp;
  write_board(tmp.dir(), small_board());
  auto files = read_all_files(tmp.path);
  RunResult r = prune(tmp.dir(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.files, files);
}

TEST(Cleaner, KillAllRewritesOnlyWhatItMust) {
  for (bool quiet : {false, true}) {
    TempDir tmp;
    write_board(tmp.dir(), small_board());
    auto before = read_headers(tmp.dir() + "msghead.bbs");
    auto links_before = read_links(tmp.dir() + "msglink.bbs");
    RunResult r = prune(tmp.dir(), quiet ? std::vector<std::string>{"-ka5", "-q"} : std::vector<std::string>{"-ka5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Killing ALL messages in message area 5\n");
    std::string progress = quiet ? "" : "\r  Killing 1 \r  Skipping 2\r  Killing 3 \r  Killing 4 ";
    EXPECT_EQ(r.err, kBanner + "There are 4 messages in the message base.\n" + progress +
                         "\r  * Killed 3 messages in area 5.....\n");

    auto after = headers_of(r);
    auto links = read_links(tmp.dir() + "msglink.bbs");
    for (size_t i = 0; i < after.size(); ++i) {
      kv::HeaderRecord want = before[i];
      kv::LinkRecord want_link = links_before[i];
      if (i != 1) {  // killed: flag, local number 0; the BBS's bytes unchanged
        kv::set_header_deleted(want);
        kv::set_header_local_number(want, 0);
        kv::set_link_flags(want_link, kv::link_flags(want_link) | kv::kFlagDeleted);
      }
      EXPECT_EQ(after[i], want) << "header " << i + 1;
      EXPECT_EQ(links[i], want_link) << "link " << i + 1;  // local number and checksum stay
    }
    EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{4, 3, 5, 0, 6, 1}));
    EXPECT_EQ(words(r.files["msgread.bbs"]), (std::vector<int>{2, 6, 5, 1, 0, 0, 0}));
  }
}

TEST(Cleaner, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<int> killed;  // messages deleted afterwards
  } cases[] = {
      // Settings are read before actions.
      {{"-kd5", "-d1"},
       "Setting message killing to messages older than 1 day.\n"
       "Killing messages older than 1 days in message area 5\n",
       {1, 3, 4}},
      // The whole line is checked first: with an error in it, nothing runs.
      {{"-d30", "-d1", "-kd5"},
       "Setting message killing to messages older than 30 days.\n"
       "Error: You cannot specify multiple kill periods\n",
       {}},
      {{"-d0", "-kd5"},
       "Error: You cannot specify a kill period of 0 days\nError: A kill period has not been specified!\n",
       {}},
      {{"-n0", "-kn5"},
       "Error: You cannot specify a maximum of 0 messages\nError: A kill period has not been specified!\n",
       {}},
      {{"-n1", "/N4", "-Kn5"},
       "Setting total messages to keep to 1 message.\n"
       "Error: You cannot specify multiple numbers of messages to keep\n",
       {}},
      {{"-n1", "-Kn5"}, "Setting total messages to keep to 1 message.\nKilling messages keeping 1 messages in message area 5\n",
       {1, 3}},
      {{"-n2"}, "Setting total messages to keep to 2 messages.\n", {}},
      {{"-ka0", "-ka10000", "-KA9999", "/kR6"},
       "Error: Message area 0 cannot exist!\nError: Message area 10000 cannot exist!\n",
       {}},
      // Numbers never wrap: 65541 is not area 5, 99999 days is not a negative period.
      {{"-ka65541", "-ka99999999999", "-ka0005"},
       "Error: Message area 65541 cannot exist!\nError: Message area 99999999999 cannot exist!\n",
       {}},
      {{"-ka0005"}, "Killing ALL messages in message area 5\n", {1, 3, 4}},
      {{"-d99999", "-n65538", "-kd5", "-kn5"},
       "Error: Invalid command line argument \"-d99999\"\nError: Invalid command line argument \"-n65538\"\n"
       "Error: A kill period has not been specified!\nError: A kill period has not been specified!\n",
       {}},
      {{"-d32767", "-n32767", "-kd5", "-kn5"},
       "Setting message killing to messages older than 32767 days.\n"
       "Setting total messages to keep to 32767 messages.\n"
       "Killing messages older than 32767 days in message area 5\n"
       "Killing messages keeping 32767 messages in message area 5\n",
       {}},
      // A plain word, and -d or -n without a number, are reported in the first
      // pass; malformed options in the second.
      {{"all", "-x", "-kx5", "-k", "-ka", "-d", "-dx", "-n", "-", "-q"},
       "Error: Invalid command line argument \"all\"\nError: Invalid command line argument \"-d\"\n"
       "Error: Invalid command line argument \"-dx\"\nError: Invalid command line argument \"-n\"\n"
       "Error: Invalid command line argument \"-x\"\n"
       "Error: Invalid command line argument \"-kx5\"\nError: Invalid command line argument \"-k\"\n"
       "Error: Invalid command line argument \"-ka\"\nError: Invalid command line argument \"-\"\n",
       {}},
      {{"-%s%n", "%d"},
       "Error: Invalid command line argument \"%d\"\nError: Invalid command line argument \"-%s%n\"\n",
       {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    TempDir tmp;
    Board b = small_board();
    b.base.messages[0].date = days_ago(5);
    write_board(tmp.dir(), b);
    auto files = read_all_files(tmp.path);
    RunResult r = prune(tmp.dir(), c.args);
    // Every refused argument or action is reported and makes the status 2.
    EXPECT_EQ(r.status, c.out.find("Error: ") != std::string::npos ? 2 : 0) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(deleted(headers_of(r)), c.killed) << name;
    if (c.killed.empty()) {
      EXPECT_EQ(r.files, files) << name;
    }
  }
}

// An action on an area that msgarea.bbs does not list runs (a base may
// hold areas its area file has lost), with a warning and status 3.
TEST(Cleaner, AreaNotListedWarnsAndRuns) {
  const std::string kWarn6 = "Warning: Message area 6 is not listed in msgarea.bbs; its messages are cleaned all the same.\n";
  struct Case {
    const char* name;
    bool area_file;  // msgarea.bbs there (listing area 5 only)
    std::vector<std::string> args;
    std::string out;
    std::vector<int> killed;
  } cases[] = {
      {"one unlisted area", true, {"-q", "-ka5", "-ka6"},
       "Killing ALL messages in message area 5\nKilling ALL messages in message area 6\n" + kWarn6, {1, 2, 3, 4}},
      {"warned once", true, {"-q", "-kr6", "-ka6"},
       "Killing all received messages in message area 6\n" + kWarn6 + "Killing ALL messages in message area 6\n", {2}},
      {"no area file", false, {"-q", "-ka6"},
       "Killing ALL messages in message area 6\n"
       "Warning: msgarea.bbs cannot be read; the areas of the command line are not checked against it.\n",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Board b = small_board();
    b.base.areas = {make_area(5, "Five")};
    write_board(tmp.dir(), b);
    if (!c.area_file) ::unlink((tmp.dir() + "msgarea.bbs").c_str());
    RunResult r = prune(tmp.dir(), c.args);
    EXPECT_EQ(r.status, 3);
    std::string out = c.out;
    if (!c.area_file) out += "  " + tmp.dir() + "msgarea.bbs: No such file or directory\n";
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(deleted(headers_of(r)), c.killed);
  }
}

TEST(Cleaner, QuietForms) {
  for (const char* q : {"-q", "-Q", "/q", "-quiet"}) {
    TempDir tmp;
    write_board(tmp.dir(), small_board());
    RunResult r = prune(tmp.dir(), {"-ka5", q});
    EXPECT_EQ(r.err, kBanner + "There are 4 messages in the message base.\n\r  * Killed 3 messages in area 5.....\n")
        << q;
  }
}

TEST(Cleaner, FatalErrorsChangeNothing) {
  const char* kNoFile = "No such file or directory";
  struct Case {
    const char* name;
    const char* file;  // removed, or replaced by `bytes`
    bool replace;
    Bytes bytes;
    std::string out;
    bool counted;        // the message count line was printed
    const char* reason;  // of the detail line naming the file, if any
  } cases[] = {
      {"no config", "config.bbs", false, {}, "Error: Unable to find/open config.bbs\n", false, kNoFile},
      {"short config", "config.bbs", true, Bytes(2042, 0), "Error: Unable to read from config.bbs\n", false,
       "the file ends early"},
      {"no headers", "msghead.bbs", false, {}, "Error: Unable to find/open msghead.bbs\n", false, kNoFile},
      {"no counts", "msgdata.bbs", false, {}, "Error: Unable to find/open msgdata.bbs\n", false, kNoFile},
      {"no links", "msglink.bbs", false, {}, "Error: Unable to find/open msglink.bbs\n", false, kNoFile},
      {"link too many", "msglink.bbs", true, Bytes(40, 0), "Error: msglink.bbs and msghead.bbs are not synchronized\n",
       false, nullptr},
      {"link too few", "msglink.bbs", true, Bytes(31, 0), "Error: msglink.bbs and msghead.bbs are not synchronized\n",
       false, nullptr},
      {"no users", "userlist.bbs", false, {}, "Error: Unable to find/open userlist.bbs\n", true, kNoFile},
      {"no lastread", "msgread.bbs", false, {}, "Error: Unable to find/open msgread.bbs\n", true, kNoFile},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_board(tmp.dir(), small_board());
    if (c.replace) {
      write_file(tmp.dir() + c.file, c.bytes);
    } else {
      ::unlink((tmp.dir() + c.file).c_str());
    }
    auto files = read_all_files(tmp.path);
    RunResult r = prune(tmp.dir(), {"-d30", "-ka5"});
    std::string detail = c.reason ? "  " + tmp.dir() + c.file + ": " + c.reason + "\n" : "";
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out + detail) << c.name;
    EXPECT_EQ(r.err, kBanner + (c.counted ? "There are 4 messages in the message base.\n" : "")) << c.name;
    EXPECT_EQ(r.files, files) << c.name;
  }
}

// A link record that names another area than its header would let one
// area's rule kill messages of another (or spare its own): an action on
// either area is refused before anything is written; other areas run.
TEST(Cleaner, AreaOfLinkAndHeaderDisagree) {
  struct Case {
    const char* name;
    int message;  // whose link record is damaged
    int16_t link_area;
    std::vector<std::string> args;
    std::string out;  // empty: the run goes through
  } cases[] = {
      {"link names the cleaned area", 3, 6, {"-ka6"},
       "Killing ALL messages in message area 6\n"
       "Error: Message 3 is in area 5 by msghead.bbs but in area 6 by msglink.bbs.  Run kvrepair to mend the base "
       "first; nothing was changed.\n"},
      {"header names the cleaned area", 3, 6, {"-q", "-ka5"},
       "Killing ALL messages in message area 5\n"
       "Error: Message 3 is in area 5 by msghead.bbs but in area 6 by msglink.bbs.  Run kvrepair to mend the base "
       "first; nothing was changed.\n"},
      {"a later action, the earlier one undone too", 2, 5, {"-q", "-kr6", "-ka5"},
       "Killing all received messages in message area 6\n"
       "Error: Message 2 is in area 6 by msghead.bbs but in area 5 by msglink.bbs.  Run kvrepair to mend the base "
       "first; nothing was changed.\n"},
      {"another area", 3, 6, {"-q", "-ka7"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Board b = small_board();
    b.base.areas.push_back(make_area(7, "Seven"));
    write_board(tmp.dir(), b);
    Bytes links = read_file(tmp.dir() + "msglink.bbs");
    kv::put_s16le(links.data(), static_cast<size_t>(c.message - 1) * kv::kLinkSize + kv::kLnkAreaNumber, c.link_area);
    write_file(tmp.dir() + "msglink.bbs", links);
    auto files = read_all_files(tmp.path);
    RunResult r = prune(tmp.dir(), c.args);
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.files, files);
  }
}

// Killing a message joins its chain neighbours, whatever their area or
// state; links outside the base are reported, never followed or written.
TEST(Cleaner, ReplyChainsAreClosedOverKilledMessages) {
  for (bool quiet : {false, true}) {
    TempDir tmp;
    Board b;
    b.base.areas = {make_area(1, "One"), make_area(2, "Two")};
    for (int i = 0; i < 12; ++i) b.base.messages.push_back(msg(1, 0, static_cast<unsigned>(i + 1)));
    auto& m = b.base.messages;
    m[4].next = 7;  // 5 -> 7 -> 9, 9 in area 2 and deleted
    m[6].prev = 5, m[6].next = 9, m[6].flags = kv::kFlagReceived;
    m[8].prev = 7, m[8].area = 2, m[8].flags = kv::kFlagDeleted;
    m[2].next = 4, m[2].flags = kv::kFlagReceived;  // 3 -> 4: the head of a chain
    m[3].prev = 3;
    m[1].prev = -3, m[1].next = 99, m[1].flags = kv::kFlagReceived;  // both invalid
    m[10].next = 13, m[10].flags = kv::kFlagReceived;                // past the header file, within total_messages
    write_board(tmp.dir(), b);
    Bytes data = read_file(tmp.dir() + "msgdata.bbs");
    data[0] = 20;  // total_messages 20 for a file of 12 headers
    write_file(tmp.dir() + "msgdata.bbs", data);
    auto before = read_headers(tmp.dir() + "msghead.bbs");

    RunResult r = prune(tmp.dir(), quiet ? std::vector<std::string>{"-q", "-kr1"} : std::vector<std::string>{"-kr1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Killing all received messages in message area 1\n"
              "\n  * Warning: Invalid prev message -3 during delete."
              "\n  * Warning: Invalid next message 99 during delete."
              "\n  * Warning: Invalid next message 13 during delete.");
    auto h = headers_of(r);
    ASSERT_EQ(h.size(), 12u);
    EXPECT_EQ(deleted(h), (std::vector<int>{2, 3, 7, 9, 11}));
    for (int k : {2, 3, 7, 11}) {
      EXPECT_EQ(kv::header_prev_reply(h[k - 1]), 0) << k;
      EXPECT_EQ(kv::header_next_reply(h[k - 1]), 0) << k;
      EXPECT_EQ(kv::header_local_number(h[k - 1]), 0) << k;
    }
    EXPECT_EQ(kv::header_next_reply(h[4]), 9);
    EXPECT_EQ(kv::header_prev_reply(h[8]), 5);
    EXPECT_EQ(kv::header_prev_reply(h[3]), 0);
    // Only the links changed in the neighbours.
    kv::HeaderRecord n5 = before[4], n9 = before[8], n4 = before[3];
    kv::set_header_next_reply(n5, 9);
    kv::set_header_local_number(n5, 3);
    kv::set_header_prev_reply(n9, 5);
    kv::set_header_prev_reply(n4, 0);
    kv::set_header_local_number(n4, 2);
    EXPECT_EQ(h[4], n5);
    EXPECT_EQ(h[8], n9);
    EXPECT_EQ(h[3], n4);
    EXPECT_EQ(locals(h), (std::vector<int>{1, 0, 0, 2, 3, 4, 0, 5, 0, 6, 0, 7}));
    EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{20, 5, 1, 7, 2, 0}));
  }
}

// A file attached by two messages of the area (names differing in case)
// outlives the first kill; a message of another area does not protect it.
TEST(Cleaner, AttachedFilesSharedWithinTheArea) {
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(3, "Three"), make_area(4, "Four")};
  b.base.messages = {attach(3, "Report.TXT", kv::kFlagReceived), attach(3, "report.txt"), attach(4, "REPORT.TXT"),
                     attach(3, "missing.zip"), msg(3)};
  write_board(tmp.dir(), b);
  write_text(tmp.dir() + "attach/REPORT.txt", "x");

  RunResult r = prune(tmp.dir(), {"-kr3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner +
                       "There are 5 messages in the message base.\n"
                       "\r  Killing 1 \r  Keeping 2 \r  Skipping 3\r  Keeping 4 \r  Keeping 5 "
                       "\r  * Killed 1 message in area 3.....\n");
  EXPECT_TRUE(file_exists(tmp.dir() + "attach/REPORT.txt"));

  r = prune(tmp.dir(), {"-ka3"});
  EXPECT_EQ(r.err, kBanner +
                       "There are 5 messages in the message base.\n"
                       "\r  Skipping 1\r  Killing 2 and file-attach file report.txt - Ok!\n"
                       "\r  Skipping 3\r  Killing 4 \r  Killing 5 \r  * Killed 3 messages in area 3.....\n");
  EXPECT_FALSE(file_exists(tmp.dir() + "attach/REPORT.txt"));
  EXPECT_EQ(deleted(headers_of(r)), (std::vector<int>{1, 2, 4, 5}));
}

// A deletion list left by a run cut short: a file goes only when no live
// message of its area attaches it any more (its kill is on disk); the list
// goes, the base stays as it is.
TEST(Cleaner, DeletionListOfAnInterruptedRun) {
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(5, "Five"), make_area(6, "Six")};
  b.base.messages = {attach(5, "live.zip"), attach(5, "dead.zip", kv::kFlagDeleted), attach(6, "other.zip")};
  write_board(tmp.dir(), b);
  for (const char* f : {"attach/live.zip", "attach/DEAD.ZIP", "attach/other.zip", "keep.txt"})
    write_text(tmp.dir() + f, "x");
  std::string list = std::string("5 dead.zip") + '\0' + "5 live.zip" + '\0' + "5 other.zip" + '\0' + "5 ../keep.txt" +
                     '\0' + "garbage" + '\0' + "99999 x" + '\0';
  write_file(tmp.dir() + "kvprune2.del", Bytes(list.begin(), list.end()));
  auto before = read_all_files(tmp.path);
  before.erase("kvprune2.del");
  RunResult r = prune(tmp.dir(), {"-q", "-d30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Deleted 2 attached files of messages killed by an interrupted clean.\n"
            "Setting message killing to messages older than 30 days.\n");
  EXPECT_EQ(r.files, before);  // the list gone, nothing else changed
  std::set<std::string> left;
  for (const auto& f : read_all_files(tmp.dir() + "attach")) left.insert(f.first);
  EXPECT_EQ(left, std::set<std::string>{"live.zip"});
}

// Only a plain name inside attach_path is ever deleted; the directory is
// taken with or without a trailing separator, and empty means the current one.
TEST(Cleaner, AttachedFileNames) {
  struct Case {
    const char* attach_path;
    const char* subject;
    const char* file;  // created relative to the data directory
    bool removed;
    const char* text;  // after "\r  Killing 1 "
  } cases[] = {
      {"attach", "notes.zip", "attach/NOTES.ZIP", true, "and file-attach file notes.zip - Ok!\n"},
      {"attach/", "notes.zip", "attach/notes.zip", true, "and file-attach file notes.zip - Ok!\n"},
      {"", "Notes.Zip", "notes.zip", true, "and file-attach file Notes.Zip - Ok!\n"},
      {"attach", "../keep.txt", "keep.txt", false, "and file-attach file ../keep.txt - Refused!\n"},
      {"attach", "sub/notes.zip", "attach/sub/notes.zip", false, "and file-attach file sub/notes.zip - Refused!\n"},
      {"attach", "a\\b", "attach/a\\b", false, "and file-attach file a\\b - Refused!\n"},
      {"attach", "..", nullptr, false, "and file-attach file .. - Refused!\n"},
      {"attach", ".", nullptr, false, "and file-attach file . - Refused!\n"},
      {"attach", "", nullptr, false, "and file-attach file  - Refused!\n"},
      {"attach", "gone.zip", nullptr, false, ""},
      {"nowhere", "notes.zip", "attach/notes.zip", false, ""},
  };
  for (const Case& c : cases) {
    for (bool quiet : {false, true}) {
      TempDir tmp;
      Board b;
      b.base.areas = {make_area(1, "One")};
      b.base.messages = {attach(1, c.subject)};
      b.attach_path = c.attach_path;
      write_board(tmp.dir(), b);
      ::mkdir((tmp.dir() + "attach/sub").c_str(), 0755);
      if (c.file) write_text(tmp.dir() + c.file, "attached");
      RunResult r = prune(tmp.dir(), quiet ? std::vector<std::string>{"-q", "-ka1"} : std::vector<std::string>{"-ka1"});
      std::string where = std::string(c.attach_path) + " " + c.subject;
      // A directory that is not there is reported once, even when quiet;
      // the files are kept and the status says the job was not all done.
      bool missing = std::string(c.attach_path) == "nowhere";
      EXPECT_EQ(r.status, missing ? 3 : 0) << where;
      EXPECT_EQ(r.out, "Killing ALL messages in message area 1\n" +
                           std::string(missing ? "Warning: The directory of attached files (attach_path of config.bbs) "
                                                 "cannot be found; attached files are kept.\n  " +
                                                     tmp.dir() + "nowhere/: No such file or directory\n"
                                               : ""))
          << where;
      EXPECT_EQ(r.err, kBanner + "There are 1 message in the message base.\n" +
                           (quiet ? "" : std::string("\r  Killing 1 ") + c.text) +
                           "\r  * Killed 1 message in area 1.....\n")
          << where;
      if (c.file) {
        EXPECT_EQ(file_exists(tmp.dir() + c.file), !c.removed) << where;
      }
      EXPECT_EQ(deleted(headers_of(r)), std::vector<int>{1}) << where;
    }
  }
}

TEST(Cleaner, FailedAttachmentDeletionIsReported) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(1, "One")};
  b.base.messages = {attach(1, "notes.zip"), msg(1)};
  write_board(tmp.dir(), b);
  write_text(tmp.dir() + "attach/notes.zip", "attached");
  TempDir probe;
  write_board(probe.dir(), b);
  write_text(probe.dir() + "attach/notes.zip", "attached");
  RunOptions opts;
  opts.args = {"-ka1"};
  opts.log_operations = true;
  RunResult logged = run_tool("kvprune2", probe.dir(), opts);
  long at = 0;
  for (const auto& op : logged.operations)
    if (op.find(" remove ") != std::string::npos && op.find("attach/notes.zip") != std::string::npos)
      at = std::stol(op);
  ASSERT_GT(at, 0);
  opts.log_operations = false;
  opts.fault_at = at;
  RunResult r = run_tool("kvprune2", tmp.dir(), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\r  Killing 1 and file-attach file notes.zip - Error!\n\r  Killing 2 "), std::string::npos);
  EXPECT_TRUE(file_exists(tmp.dir() + "attach/notes.zip"));
  EXPECT_EQ(deleted(headers_of(r)), (std::vector<int>{1, 2}));
}

// The age policy on area 2, local numbers 1 to 5 where 2 and 4 are 31 days
// old, in a base of 100 headers.
TEST(Cleaner, AgePolicyRenumbersAndMapsPointers) {
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(2, "Two"), make_area(9, "Nine")};
  for (int i = 0; i < 100; ++i) b.base.messages.push_back(msg(9));
  int ages[] = {30, 31, 0, 31, -3};  // -3: dated in the future
  for (int i = 0; i < 5; ++i) {
    Msg& m = b.base.messages[static_cast<size_t>(10 * i + 3)];
    m.area = 2;
    m.date = ages[i] >= 0 ? days_ago(ages[i]) : static_cast<uint16_t>(days_ago(0) + (1 << 9));
  }
  b.slots = {9, 2};
  for (int p : {0, 1, 2, 3, 4, 5, 9, 99, 100, 32767, -1}) b.pointers.push_back({7, p});
  write_board(tmp.dir(), b);

  RunResult r = prune(tmp.dir(), {"-q", "-kd2", "-d30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Setting message killing to messages older than 30 days.\n"
            "Killing messages older than 30 days in message area 2\n");
  EXPECT_EQ(r.err, kBanner + "There are 100 messages in the message base.\n\r  * Killed 2 messages in area 2.....\n");
  auto h = headers_of(r);
  EXPECT_EQ(deleted(h), (std::vector<int>{14, 34}));
  EXPECT_EQ(kv::header_local_number(h[3]), 1);
  EXPECT_EQ(kv::header_local_number(h[23]), 2);
  EXPECT_EQ(kv::header_local_number(h[43]), 3);
  // 100 is the last header: a pointer there still names a message.
  EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 1), (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 3, 3, 0, 0}));
  EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 0), std::vector<int>(11, 7));
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{100, 2, 2, 3, 9, 95}));
}

// Month fields of 13 to 15 count as December, a month field of 0 adds no
// months: such a message is killed or kept by its day count, never by a
// value read past the month table. A date in February of a leap year has
// its true age, counted by the C library's calendar.
TEST(Cleaner, AgeOfOddMonthFields) {
  std::tm now = local_days_ago(0);
  int year_field = now.tm_year + 1900 - 1980 - 1;  // last year
  int day_of_year = now.tm_yday + 1;
  int last_year_days = (year_field % 4 == 0) ? 366 : 365;
  auto age_of = [&now](int year, int month, int day) {
    std::tm then{}, today{};
    then.tm_year = year - 1900, then.tm_mon = month - 1, then.tm_mday = day, then.tm_hour = 12;
    today.tm_year = now.tm_year, today.tm_mon = now.tm_mon, today.tm_mday = now.tm_mday, today.tm_hour = 12;
    return static_cast<int>((::timegm(&today) - ::timegm(&then)) / 86400);
  };
  struct Case {
    int year_field;
    int month;
    int day;
    int age;
  } cases[] = {
      {year_field, 13, 31, day_of_year},
      {year_field, 14, 31, day_of_year},
      {year_field, 15, 31, day_of_year},
      {year_field, 12, 31, day_of_year},
      {year_field, 0, 31, day_of_year + last_year_days - 31},
      {year_field, 0, 1, day_of_year + last_year_days - 1},
      {2024 - 1980, 2, 15, age_of(2024, 2, 15)},
  };
  for (const Case& c : cases) {
    for (int period : {c.age - 1, c.age}) {
      if (period < 1) continue;
      TempDir tmp;
      Board b;
      b.base.areas = {make_area(1, "One")};
      Msg m = msg(1);
      m.date = static_cast<uint16_t>((c.year_field << 9) | (c.month << 5) | c.day);
      b.base.messages = {m};
      write_board(tmp.dir(), b);
      RunResult r = prune(tmp.dir(), {"-q", "-d" + std::to_string(period), "-kd1"});
      EXPECT_EQ(deleted(headers_of(r)), period < c.age ? std::vector<int>{1} : std::vector<int>{})
          << "year " << 1980 + c.year_field << " month " << c.month << " day " << c.day << " period " << period;
    }
  }
}

TEST(Cleaner, KeepNewest) {
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(1, "One"), make_area(2, "Two")};
  for (int i = 0; i < 8; ++i) b.base.messages.push_back(msg(1));
  for (int i = 0; i < 5; ++i) b.base.messages.push_back(msg(2, 0, static_cast<unsigned>(i + 1)));
  b.slots = {2, 1};
  for (int p : {0, 1, 2, 3, 4, 5, 6, 8, 12, 13, 100, -2}) b.pointers.push_back({p, 8});
  write_board(tmp.dir(), b);
  auto files = read_all_files(tmp.path);

  // Five or more to keep: nothing happens and nothing is printed.
  for (const char* n : {"-n5", "-n7"}) {
    RunResult r = prune(tmp.dir(), {n, "-kn2"});
    EXPECT_EQ(r.err, kBanner + "There are 13 messages in the message base.\n") << n;
    EXPECT_EQ(r.files, files) << n;
  }

  // An earlier action numbers area 1 from 1 to 8; nothing of its number
  // map reaches the pointers of area 2.
  RunResult r = prune(tmp.dir(), {"-q", "-d9999", "-kd1", "-n2", "-kn2"});
  EXPECT_EQ(r.out,
            "Setting message killing to messages older than 9999 days.\n"
            "Setting total messages to keep to 2 messages.\n"
            "Killing messages older than 9999 days in message area 1\n"
            "Killing messages keeping 2 messages in message area 2\n");
  EXPECT_EQ(r.err, kBanner +
                       "There are 13 messages in the message base.\n"
                       "\r  * Killed 0 messages in area 1.....\n"
                       "\r  * Killed 3 messages in area 2.....\n");
  auto h = headers_of(r);
  EXPECT_EQ(deleted(h), (std::vector<int>{9, 10, 11}));
  EXPECT_EQ(locals(h), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 2}));
  EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 0), (std::vector<int>{0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 0, 0}));
  EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 1), std::vector<int>(12, 8));
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{13, 3, 1, 8, 2, 2}));
}

// Closing the gaps moves the pointers with the numbers; msgdata.bbs stays.
TEST(Cleaner, ReceivedPolicyWithoutKillsRenumbersAndMovesPointers) {
  TempDir tmp;
  Board b;
  b.base.renumber = false;
  b.base.areas = {make_area(4, "Four")};
  Msg a = msg(4), c = msg(4), d = msg(4);
  a.local = 2, c.local = 5, d.local = 9;
  b.base.messages = {a, c, d};
  b.slots = {4};
  b.pointers = {{5}, {9}};
  write_board(tmp.dir(), b);
  Bytes data = read_file(tmp.dir() + "msgdata.bbs");
  RunResult r = prune(tmp.dir(), {"-kr4"});
  EXPECT_EQ(r.err, kBanner +
                       "There are 3 messages in the message base.\n"
                       "\r  Keeping 1 \r  Keeping 2 \r  Keeping 3 \r  * Killed 0 messages in area 4.....\n");
  EXPECT_EQ(locals(headers_of(r)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.files["msgdata.bbs"], data);
  EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 0), (std::vector<int>{2, 3}));

  // A second run finds nothing to move and changes no byte.
  auto files = read_all_files(tmp.path);
  r = prune(tmp.dir(), {"-q", "-kr4"});
  EXPECT_EQ(r.files, files);
}

// The read pointers under every policy: a pointer goes to the new number of
// the newest survivor whose old number is not above it (0 if none), whatever
// the policy; only a pointer beyond every message becomes 0.
TEST(Cleaner, PointersFollowOldNumbersUnderEveryPolicy) {
  const int kDel = kv::kFlagDeleted, kRcv = kv::kFlagReceived, kOld = -1;  // kOld: 40 days old
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> locals;   // area 5 fills the base, in file order
    std::vector<int> flags;    // per message
    std::vector<int> old_ptr;  // one user each
    std::vector<int> new_ptr;
  };
  // clang-format off
  const Case cases[] = {
      // Killing 2 and 4 of 1..6: the last message keeps its reader.
      {"age, last message", {"-d30", "-kd5"}, {1, 2, 3, 4, 5, 6}, {0, kOld, 0, kOld, 0, 0},
       {6, 5, 4, 3, 1, 0, 7, 32767, -4}, {4, 3, 2, 2, 1, 0, 0, 0, 0}},
      {"received, last message", {"-kr5"}, {1, 2, 3, 4, 5, 6}, {0, kRcv, 0, kRcv, 0, 0},
       {6, 5, 4, 3, 1, 0, 7}, {4, 3, 2, 2, 1, 0, 0}},
      // 3 deleted by the BBS: a gap in the numbering, and a header of the table.
      {"keep newest, gap", {"-n2", "-kn5"}, {1, 2, 3, 4, 5}, {0, 0, kDel, 0, 0},
       {0, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 2, 0}},
      {"age, gap", {"-d30", "-kd5"}, {1, 2, 3, 4, 5}, {kOld, 0, kDel, 0, kOld},
       {1, 2, 3, 4, 5, 6}, {0, 1, 1, 2, 2, 0}},
      {"age, numbered 1 2 4", {"-d30", "-kd5"}, {1, 2, 4}, {kOld, 0, 0}, {3, 2, 4}, {1, 1, 2}},
      // Numbers out of file order: a pointer keeps every message it had read.
      {"received, numbered 3 1 2", {"-kr5"}, {3, 1, 2}, {0, 0, 0}, {1, 2, 3, 4}, {2, 3, 3, 0}},
      // Old numbers above the header count still name messages.
      {"received, numbers above the table", {"-kr5"}, {2, 5, 9}, {0, kRcv, 0},
       {1, 2, 4, 5, 8, 9, 10}, {0, 1, 1, 1, 1, 2, 0}},
      {"keep newest, numbers above the table", {"-n1", "-kn5"}, {2, 5, 9}, {0, 0, 0},
       {1, 5, 8, 9, 10}, {0, 0, 0, 1, 0}},
      {"kill all", {"-ka5"}, {1, 2, 3}, {0, 0, 0}, {0, 1, 3, 4}, {0, 0, 0, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Board b;
    b.base.renumber = false;
    b.base.areas = {make_area(5, "Five")};
    for (size_t i = 0; i < c.locals.size(); ++i) {
      Msg m = msg(5, static_cast<uint16_t>(c.flags[i] == kOld ? 0 : c.flags[i]));
      m.local = static_cast<int16_t>(c.locals[i]);
      if (c.flags[i] == kOld) m.date = days_ago(40);
      b.base.messages.push_back(m);
    }
    b.slots = {5};
    for (int p : c.old_ptr) b.pointers.push_back({p});
    write_board(tmp.dir(), b);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-q");
    RunResult r = prune(tmp.dir(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(slot_pointers(r.files["msgread.bbs"], 0), c.new_ptr);
  }
}

// Kill all: pointers to 0, the area's count lowered but never below 0;
// a later action on the same area sees the earlier kills.
TEST(Cleaner, CountsAndPointersAcrossActions) {
  TempDir tmp;
  Board b = small_board();
  write_board(tmp.dir(), b);
  Bytes data = u16s({4, 0, 5, 2, 6, 1, 5, 7});  // area 5 undercounted; a second entry for 5
  write_file(tmp.dir() + "msgdata.bbs", data);
  RunResult r = prune(tmp.dir(), {"-q", "-kr5", "-ka5", "-ka6", "-ka7"});
  EXPECT_EQ(r.err, kBanner +
                       "There are 4 messages in the message base.\n"
                       "\r  * Killed 1 message in area 5.....\n"
                       "\r  * Killed 2 messages in area 5.....\n"
                       "\r  * Killed 1 message in area 6.....\n"
                       "\r  * Killed 0 messages in area 7.....\n");
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{4, 4, 5, 0, 6, 0, 5, 7}));
  EXPECT_EQ(words(r.files["msgread.bbs"]), (std::vector<int>{2, 6, 5, 0, 0, 0, 0}));

  // A count file without entries and a lastread file without slots.
  TempDir bare;
  b.slots = {};
  b.pointers = {{}, {}};
  write_board(bare.dir(), b);
  write_file(bare.dir() + "msgdata.bbs", u16s({4, 0}));
  r = prune(bare.dir(), {"-ka5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{4, 3}));
  EXPECT_EQ(words(r.files["msgread.bbs"]), std::vector<int>{0});
}

TEST(Cleaner, EmptyBasePrintsNoSummary) {
  TempDir tmp;
  Board b;
  b.base.areas = {make_area(1, "One")};
  write_board(tmp.dir(), b);
  RunResult r = prune(tmp.dir(), {"-ka1", "-kr1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Killing ALL messages in message area 1\nKilling all received messages in message area 1\n");
  EXPECT_EQ(r.err, kBanner + "There are 0 messages in the message base.\n");
}

// Users without a whole pointer block are skipped; the file keeps its length.
TEST(Cleaner, ShortLastreadFileIsNotExtended) {
  TempDir tmp;
  Board b = small_board();
  b.users = 3;
  b.pointers = {{1, 2}, {1, 3}};
  write_board(tmp.dir(), b);
  Bytes lastread = read_file(tmp.dir() + "msgread.bbs");
  lastread.push_back(0x01);  // half a pointer of user 2
  write_file(tmp.dir() + "msgread.bbs", lastread);
  RunResult r = prune(tmp.dir(), {"-ka5"});
  EXPECT_EQ(r.status, 0);
  Bytes want = u16s({2, 6, 5, 1, 0, 1, 0});
  want.push_back(0x01);
  EXPECT_EQ(r.files["msgread.bbs"], want);
}

TEST(Cleaner, DataFilesInAnyLetterCase) {
  TempDir tmp;
  write_board(tmp.dir(), small_board());
  for (const char* n : {"config.bbs", "msghead.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs", "userlist.bbs",
                        "msgarea.bbs", "msgbody.bbs"}) {
    std::string upper = n;
    for (char& ch : upper) ch = kv::ascii_upper(ch);
    ::rename((tmp.dir() + n).c_str(), (tmp.dir() + upper).c_str());
  }
  RunResult r = prune(tmp.dir(), {"-q", "-ka5"});
  EXPECT_EQ(r.status, 0);
  std::set<std::string> names;
  for (const auto& f : r.files) names.insert(f.first);
  EXPECT_EQ(names, (std::set<std::string>{"CONFIG.BBS", "MSGAREA.BBS", "MSGBODY.BBS", "MSGDATA.BBS", "MSGHEAD.BBS",
                                          "MSGLINK.BBS", "MSGREAD.BBS", "USERLIST.BBS"}));
  EXPECT_EQ(words(r.files["MSGDATA.BBS"]), (std::vector<int>{4, 3, 5, 0, 6, 1}));
  EXPECT_EQ(words(r.files["MSGREAD.BBS"]), (std::vector<int>{2, 6, 5, 1, 0, 0, 0}));
}

TEST(Cleaner, DataDirectoryFromKorvaneOrCurrentDirectory) {
  TempDir tmp;
  std::string dir = tmp.dir() + "bbs%s%n";  // a percent sign is never read as a format
  ::mkdir(dir.c_str(), 0755);
  write_board(dir + "/", small_board());
  RunOptions opts;
  opts.args = {"-ka5"};
  opts.set_korvane = false;  // the current directory
  RunResult r = run_tool("kvprune2", dir + "/", opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{4, 3, 5, 0, 6, 1}));

  TempDir other;
  write_board(dir + "/", small_board());
  opts.set_korvane = true;
  opts.korvane = dir;  // without a trailing separator
  opts.cwd = other.path;
  r = run_tool("kvprune2", dir + "/", opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(words(r.files["msgdata.bbs"]), (std::vector<int>{4, 3, 5, 0, 6, 1}));
  EXPECT_TRUE(read_all_files(other.path).empty());
}

namespace {

// The reply chains of the live headers are doubly linked, once message `x`
// (if any: the kill in flight) is taken out of its chain.
bool chains_linked(std::vector<kv::HeaderRecord> h, int x) {
  int n = static_cast<int>(h.size());
  auto valid = [n](int v) { return v >= 1 && v <= n; };
  if (x >= 0) {
    int a = kv::header_prev_reply(h[x]), c = kv::header_next_reply(h[x]);
    if (valid(a)) kv::set_header_next_reply(h[a - 1], static_cast<int16_t>(c));
    if (valid(c)) kv::set_header_prev_reply(h[c - 1], static_cast<int16_t>(a));
  }
  for (int k = 0; k < n; ++k) {
    if (k == x || kv::header_deleted(h[k])) continue;
    int next = kv::header_next_reply(h[k]), prev = kv::header_prev_reply(h[k]);
    if (valid(next) && (next - 1 == x || kv::header_prev_reply(h[next - 1]) != k + 1)) return false;
    if (valid(prev) && (prev - 1 == x || kv::header_next_reply(h[prev - 1]) != k + 1)) return false;
  }
  return true;
}

// Area 1: eight messages, a reply chain 1 -> 3 -> 4 -> 6 -> 10 (10 in area
// 2), two of them attaching the same file; area 2: three messages, two
// attaching a file of their own.
Board sweep_board() {
  Board b;
  b.base.areas = {make_area(1, "One"), make_area(2, "Two")};
  int ages[] = {40, 5, 50, 60, 5, 45, 40, 5, 50, 5, 5};
  int areas[] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
  for (int i = 0; i < 11; ++i) {
    Msg m = msg(static_cast<int16_t>(areas[i]), 0, static_cast<unsigned>(i + 1));
    m.date = days_ago(ages[i]);
    b.base.messages.push_back(m);
  }
  auto& m = b.base.messages;
  m[0].next = 3, m[2].prev = 1, m[2].next = 4, m[3].prev = 3, m[3].next = 6, m[5].prev = 4, m[5].next = 10;
  m[9].prev = 6;
  for (int k : {6, 7}) m[k].flags = kv::kFlagFileAttach, m[k].subject = "shared.zip";
  m[8].flags = kv::kFlagFileAttach, m[8].subject = "own.zip";
  m[10].flags = kv::kFlagFileAttach, m[10].subject = "other.zip";
  b.slots = {1, 2};
  b.pointers = {{8, 3}, {3, 1}, {0, 2}};
  return b;
}

// The four files of the base and the names in the attachment directory.
struct BaseState {
  std::map<std::string, Bytes> files;
  std::set<std::string> attached;
  bool operator==(const BaseState&) const = default;
};

BaseState base_state(const std::string& dir) {
  BaseState s;
  auto all = read_all_files(dir);
  for (const char* f : {"msghead.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs"}) s.files[f] = all[f];
  for (const auto& f : read_all_files(dir + "attach")) s.attached.insert(f.first);
  return s;
}

// Every file of the data directory and of its attachment directory, by
// name relative to the data directory.
FileSet all_files(const std::string& dir) {
  FileSet out = read_all_files(dir);
  for (auto& [name, bytes] : read_all_files(dir + "attach")) out["attach/" + name] = bytes;
  return out;
}

void write_image(const std::string& dir, const FileSet& image) {
  ::mkdir((dir + "attach").c_str(), 0755);
  for (const auto& [name, bytes] : image) write_file(dir + name, bytes);
}

// A copy of a disk image gives its files new inode numbers and times: the
// stamps kvprune2.jnl keeps of the files it replaces are set to those of
// their copies, as they would stand on the disk itself (a data file that
// still holds the bytes of before the run is the file the journal replaces).
void restamp_journal(const std::string& dir, const BaseState& before) {
  Bytes bytes = read_file(dir + "kvprune2.jnl");
  std::string text(bytes.begin(), bytes.end());
  size_t end = text.rfind("END ");
  size_t first = text.find('\n');
  if (end == std::string::npos || first == std::string::npos || first > end) return;
  std::string out = text.substr(0, first + 1);
  std::istringstream lines(text.substr(first + 1, end - first - 1));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    auto old = before.files.find(f.size() == 7 ? f[1] : std::string());
    struct stat st;
    if (old != before.files.end() && read_file(dir + f[1]) == old->second && ::stat((dir + f[1]).c_str(), &st) == 0) {
      f[4] = std::to_string(st.st_size);
      f[5] = std::to_string(st.st_ino);
      f[6] = std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
    for (size_t i = 0; i < f.size(); ++i) out += (i ? " " : "") + f[i];
    out += "\n";
  }
  uint32_t h = 2166136261u;  // FNV-1a 32, as the journal's last line has it
  for (unsigned char c : out) h = (h ^ c) * 16777619u;
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", h);
  out += "END " + std::string(sum) + "\n";
  write_file(dir + "kvprune2.jnl", Bytes(out.begin(), out.end()));
}

// What the next program finds, once it has finished what the run left:
// "before" or "after" the whole run, or what is wrong. The next program
// here is a kvprune2 run without actions; nothing of the run may be left
// over after it.
std::string settle(const std::string& dir, const BaseState& before, const BaseState& after) {
  RunResult r = run_tool("kvprune2", dir, std::vector<std::string>{"-q", "-d30"});
  if (r.status != 0) return "the next run ended with status " + std::to_string(r.status) + ": " + r.out;
  for (const auto& [name, bytes] : r.files)
    if (name == "kvprune2.jnl" || name == "kvprune2.del" || name.ends_with(".kvtmp")) return name + " left over";
  BaseState now = base_state(dir);
  if (now == before) return "before";
  if (now == after) return "after";
  if (now.files == before.files) return "the base as before, attached files deleted";
  if (now.files == after.files) return "the base as after, attached files kept";
  return "a base neither as before nor as after the run";
}

}  // namespace

// One run is one change: killed at any counted operation, failing there as
// on a full disk, or cut off by a power cut just before it (every disk image
// the pessimistic model allows), the base is as before the whole run or as
// after it once the next program has run, attached files deleted only when
// the kills are on disk; the same command again then gives the result of
// an uninterrupted run.
TEST(Cleaner, OneRunIsOneChange) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  const std::vector<std::string> args = {"-d30", "-kd1", "-ka2"};
  auto fresh = [](const std::string& dir) {
    write_board(dir, sweep_board());
    for (const char* f : {"shared.zip", "own.zip", "other.zip"}) write_text(dir + "attach/" + f, "x");
  };
  TempDir clean;
  fresh(clean.dir());
  BaseState before = base_state(clean.dir());
  std::vector<FileSet> states = {FileSet()};  // [n]: the files before operation n
  RunOptions opts;
  opts.args = args;
  opts.log_operations = true;
  RunResult reference = run_tool("kvprune2", clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  BaseState after = base_state(clean.dir());
  EXPECT_EQ(deleted(headers_of(reference)), (std::vector<int>{1, 3, 4, 6, 7, 9, 10, 11}));
  EXPECT_EQ(words(reference.files["msgdata.bbs"]), (std::vector<int>{11, 8, 1, 3, 2, 0}));
  EXPECT_EQ(after.attached, std::set<std::string>{"shared.zip"});  // message 8 still attaches it
  EXPECT_EQ(durability_faults(reference.operations), std::vector<std::string>{});
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 30);

  auto again_gives_after = [&](const std::string& dir, const std::string& where) {
    RunResult again = run_tool("kvprune2", dir, args);
    EXPECT_EQ(again.status, 0) << where;
    EXPECT_TRUE(base_state(dir) == after) << where << ": the command again";
  };
  long kvcheck_saw_journal = 0;
  for (long n = 1; n <= points; n += sweep_stride(3)) {
    const std::string& op = reference.operations[static_cast<size_t>(n - 1)];
    for (bool kill : {true, false}) {
      std::string where = (kill ? "killed at " : "failed at ") + op;
      TempDir tmp;
      fresh(tmp.dir());
      RunOptions s;
      s.args = args;
      s.fault_at = n;
      s.fault_kill = kill;
      RunResult stopped = run_tool("kvprune2", tmp.dir(), s);
      if (kill) {
        ASSERT_EQ(stopped.signal, 9) << where;
        states.push_back(all_files(tmp.dir()));
        if (stopped.files.count("kvprune2.jnl")) {
          RunResult check = run_tool("kvcheck", tmp.dir(), std::vector<std::string>{});
          EXPECT_NE(check.status, 0) << where;
          EXPECT_NE(check.out.find("kvprune2.jnl: a clean was cut short"), std::string::npos) << where << check.out;
          ++kvcheck_saw_journal;
        }
      } else if (op.find(" remove attach/") != std::string::npos) {
        EXPECT_EQ(stopped.status, 0) << where;  // reported as "- Error!", the file kept
      } else {
        EXPECT_EQ(stopped.status, 1) << where;
        EXPECT_NE(stopped.out.find("Error: Unable to "), std::string::npos) << where << stopped.out;
      }
      std::string found = settle(tmp.dir(), before, after);
      bool removal_failed = !kill && op.find(" remove attach/") != std::string::npos;
      if (removal_failed) {
        EXPECT_EQ(found, "the base as after, attached files kept") << where;
      } else {
        EXPECT_TRUE(found == "before" || found == "after") << where << ": " << found;
      }
      if (!removal_failed) again_gives_after(tmp.dir(), where);
    }
  }
  EXPECT_GT(kvcheck_saw_journal, 0);
  if (sweep_stride(3) != 1) return;  // the power cuts need the state before every operation
  states.push_back(all_files(clean.dir()));

  long images = 0;
  for (long n = 1; n <= points + 1; ++n) {
    std::string where = "power cut before " + (n <= points ? reference.operations[static_cast<size_t>(n - 1)]
                                                             : std::string("the end"));
    for (const FileSet& image : power_cut_images(reference.operations, states, n, clean.dir())) {
      ++images;
      TempDir tmp;
      write_image(tmp.dir(), image);
      restamp_journal(tmp.dir(), before);
      std::string found = settle(tmp.dir(), before, after);
      EXPECT_TRUE(found == "before" || found == "after") << where << " (image " << images << "): " << found;
      again_gives_after(tmp.dir(), where);
    }
  }
  std::printf("kvprune2: %ld operations each killed and failed, %ld power-cut images\n", points, images);
}

// On a realistic base, every action leaves the cleaned areas numbered 1, 2,
// 3, ... in file order, the counts, link index and reply chains in step
// with the headers, and no lastread pointer above its area's new count.
TEST(Cleaner, SampleBaseStaysInStep) {
  TempDir tmp;
  SampleOptions o;
  o.messages = 400;
  o.areas = 5;
  o.users = 12;
  o.attach_percent = 20;
  generate_sample_base(tmp.path, o);
  RunResult r = prune(tmp.dir(), {"-q", "-d30", "-n4", "-kd1", "-kn2", "-kr3", "-ka4", "-kd2"});
  ASSERT_EQ(r.status, 0);
  auto h = headers_of(r);
  auto links = read_links(tmp.dir() + "msglink.bbs");
  std::vector<int> data = words(r.files["msgdata.bbs"]);
  std::map<int, int> live;
  int dead = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    EXPECT_EQ(kv::link_deleted(links[k]), kv::header_deleted(h[k])) << k + 1;
    if (kv::header_deleted(h[k])) {
      ++dead;
      continue;
    }
    int area = kv::header_area(h[k]);
    ++live[area];
    if (area <= 4) {
      EXPECT_EQ(kv::header_local_number(h[k]), live[area]) << "message " << k + 1;
    }
  }
  EXPECT_EQ(data[0], static_cast<int>(h.size()));
  EXPECT_EQ(data[1], dead);
  for (int a = 1; a <= 5; ++a) EXPECT_EQ(data[2 * a + 1], live[a]) << "area " << a;
  EXPECT_EQ(live[2], 4);
  EXPECT_EQ(live[4], 0);
  EXPECT_TRUE(chains_linked(h, -1));
  for (int a = 1; a <= 4; ++a) {
    for (int p : slot_pointers(r.files["msgread.bbs"], a - 1)) EXPECT_LE(p, live[a]) << "area " << a;
  }
}
