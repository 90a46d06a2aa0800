// kvthread2 end to end: the choice of areas, threading by normalised
// subject, the error exits and every write point.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "durability.h"
#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

const std::string kBanner =
    "KVTHREAD/2 (v 1.03 of Mar 16 1992): Korvane/2 BBS Echomail Reply Linker.\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n";

// The lines printed for one threaded area.
std::string area_lines(int number, const std::string& name, int base_size, int found, int topics) {
  return "Building reply links for area " + std::to_string(number) + ": \"" + name + "\"...\n" +
         "  * Message base has " + std::to_string(base_size) + " messages.\n" + "  * Found " + std::to_string(found) +
         " message" + (found == 1 ? "" : "s") + " and " + std::to_string(topics) + " topic" + (topics == 1 ? "" : "s") +
         ".\n\n";
}

RunResult thread(const std::string& dir, RunOptions opts = {}) { return run_tool("kvthread2", dir, opts); }

std::vector<kv::HeaderRecord> headers_of(RunResult& r, const std::string& name = "msghead.bbs") {
  return headers_in(r.files[name]);
}

// prev_reply and next_reply of message m (1-based).
std::pair<int, int> links_of(const std::vector<kv::HeaderRecord>& hs, int m) {
  const kv::HeaderRecord& h = hs.at(static_cast<size_t>(m - 1));
  return {kv::header_prev_reply(h), kv::header_next_reply(h)};
}

Msg msg(int16_t area, const std::string& subject, int16_t prev = 0, int16_t next = 0, uint16_t flags = 0) {
  Msg m;
  m.area = area;
  m.subject = subject;
  m.prev = prev;
  m.next = next;
  m.flags = flags;
  m.pattern = static_cast<unsigned>(subject.size() * 31 + static_cast<unsigned>(area) * 7 + 3);
  return m;
}

// Threading as a reference: a linear scan of the topics, header by header.
std::string reference_normalise(std::string s) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (s.size() > 1 && white(s.back())) s.pop_back();
  size_t i = 0;
  for (;;) {
    if (i < s.size() && white(s[i]))
      ++i;
    else if (s.size() - i >= 3 && kv::ascii_upper(s[i]) == 'R' && kv::ascii_upper(s[i + 1]) == 'E' && s[i + 2] == ':')
      i += 3;
    else
      break;
  }
  s.erase(0, i);
  for (char& c : s) c = kv::ascii_upper(c);
  return s;
}

// Threads `area` of `hs` with the area table `table`; returns messages found and topics.
std::pair<int, int> reference_thread(std::vector<kv::HeaderRecord>& hs, const std::vector<int>& table, int area) {
  std::vector<std::pair<std::string, int>> topics;
  int found = 0;
  for (int m = 1; m <= static_cast<int>(table.size()) && m <= 32767; ++m) {
    if (table[static_cast<size_t>(m - 1)] != area) continue;
    ++found;
    kv::HeaderRecord& h = hs[static_cast<size_t>(m - 1)];
    std::string key = reference_normalise(kv::header_subject(h));
    size_t t = 0;
    while (t < topics.size() && topics[t].first != key) ++t;
    if (t < topics.size()) {
      kv::set_header_prev_reply(h, static_cast<int16_t>(topics[t].second));
      kv::set_header_next_reply(h, 0);
      kv::set_header_next_reply(hs[static_cast<size_t>(topics[t].second - 1)], static_cast<int16_t>(m));
      topics[t].second = m;
    } else {
      topics.emplace_back(key, m);
      kv::set_header_prev_reply(h, 0);
      kv::set_header_next_reply(h, 0);
    }
  }
  return {found, static_cast<int>(topics.size())};
}

}  // namespace

// Three messages of area 5 among other areas' messages form one chain;
// area 1 is threaded on its own, chains never cross areas, and messages of
// areas not threaded keep every byte, stale links included.
TEST(Linker, ChainsOneTopicAndLeavesOtherAreasAlone) {
  TempDir tmp;
  Base base;
  base.messages = {msg(1, "Lunch", 3, 0),    msg(2, "Lunch"),       msg(1, "Lunch", 0, 1),     msg(5, "Lunch", 0, 2),
                   msg(6, "RE: lunch", 9),   msg(2, "Lunch", 4, 4), msg(5, "RE: lunch", 1, 1), msg(1, "lunch"),
                   msg(5, "re: Re: LUNCH "), msg(6, "Lunch", 7, 0)};
  base.areas = {make_area(5, "Food and Drink"), make_area(8, "Empty Area"), make_area(1, "General")};
  write_base(tmp.dir(), base);
  auto before = read_all_files(tmp.path);

  RunResult r = thread(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBanner + area_lines(5, "Food and Drink", 10, 3, 1) + area_lines(8, "Empty Area", 10, 0, 0) +
                       area_lines(1, "General", 10, 3, 1));
  auto hs = headers_of(r);
  std::vector<std::pair<int, int>> expected = {{0, 3}, {0, 0}, {1, 8}, {0, 7}, {9, 0},
                                               {4, 4}, {4, 9}, {3, 0}, {7, 0}, {7, 0}};
  const Bytes& original = before["msghead.bbs"];
  for (int m = 1; m <= 10; ++m) {
    EXPECT_EQ(links_of(hs, m), expected[static_cast<size_t>(m - 1)]) << "message " << m;
    // Every other byte is as it was.
    Bytes now = to_bytes(hs[static_cast<size_t>(m - 1)]);
    Bytes was = original.substr(static_cast<size_t>(m - 1) * kv::kHeaderSize, kv::kHeaderSize);
    now.replace(kv::kHdrPrevReply, 4, was.substr(kv::kHdrPrevReply, 4));
    EXPECT_EQ(now, was) << "message " << m;
  }
  before.erase("msghead.bbs");
  r.files.erase("msghead.bbs");
  EXPECT_EQ(r.files, before);
}

// The normalisation, one area per case: the subject joins a message whose
// subject is its normalised form, and not the near miss.
TEST(Linker, NormalisedSubjects) {
  struct Case {
    std::string subject, normalised, near_miss;
  } cases[] = {
      {"Re: Re: Hello ", "HELLO", "Hello!"},
      {"  re:RE:  hello", "HELLO", "RE HELLO"},
      {"Hello", "HELLO", "HELL O"},
      {"Re:", "", "RE"},
      {" ", "", "."},
      {"", "", " x"},
      {"Re[2]: Hello", "RE[2]: HELLO", "HELLO"},
      {"RE Hello", "RE HELLO", "HELLO"},
      {"Hello  world", "HELLO  WORLD", "HELLO WORLD"},
      {"Hello\t\r\n\v\f", "HELLO", "HELLO\x85"},
      {"\tRe:\treply", "REPLY", "\xA0REPLY"},
      {"rE:caf\xE9", "CAF\xE9", "CAF\xC9"},
      {"Re:  Re: ", "", "Re: :"},
  };
  TempDir tmp;
  Base base;
  std::vector<int> first;
  int16_t area = 1;
  for (const Case& c : cases) {
    base.areas.push_back(make_area(area, "Case " + std::to_string(area)));
    first.push_back(static_cast<int>(base.messages.size()) + 1);
    base.messages.push_back(msg(area, c.normalised));
    base.messages.push_back(msg(area, c.near_miss));
    base.messages.push_back(msg(area, c.subject));
    ++area;
  }
  write_base(tmp.dir(), base);
  RunResult r = thread(tmp.dir());
  ASSERT_EQ(r.status, 0);
  auto hs = headers_of(r);
  for (size_t i = 0; i < std::size(cases); ++i) {
    int a = first[i];
    EXPECT_EQ(links_of(hs, a), std::make_pair(0, a + 2)) << cases[i].subject;
    EXPECT_EQ(links_of(hs, a + 1), std::make_pair(0, 0)) << cases[i].subject;
    EXPECT_EQ(links_of(hs, a + 2), std::make_pair(a, 0)) << cases[i].subject;
  }
}

// A subject field without a NUL ends at the end of its field.
TEST(Linker, SubjectFillingItsWholeField) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(1, "Long")};
  base.messages = {msg(1, std::string(70, 'A')), msg(1, "x"), msg(1, "x"), msg(1, std::string(70, 'A'))};
  write_base(tmp.dir(), base);
  auto hs = read_headers(tmp.dir() + "msghead.bbs");
  // Different bytes follow the two fields: a read past the field would
  // tell the subjects apart.
  for (int m : {2, 3}) {
    std::memset(hs[static_cast<size_t>(m - 1)].data() + kv::kHdrSubject, 'a', kv::kHdrSubjectWidth);
    kv::set_header_msg_date(hs[static_cast<size_t>(m - 1)], static_cast<uint16_t>(0x4141 * m));
  }
  write_file(tmp.dir() + "msghead.bbs", concat(hs));
  RunResult r = thread(tmp.dir());
  ASSERT_EQ(r.status, 0);
  auto out = headers_of(r);
  EXPECT_EQ(links_of(out, 1), std::make_pair(0, 4));
  EXPECT_EQ(links_of(out, 2), std::make_pair(0, 3));
  EXPECT_EQ(links_of(out, 3), std::make_pair(2, 0));
  EXPECT_EQ(r.err, kBanner + area_lines(1, "Long", 4, 4, 2));
}

// Lone messages lose stale links; a second run finds every link right and
// writes nothing at all.
TEST(Linker, StaleLinksClearedAndRightLinksNotRewritten) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(3, "Chat")};
  base.messages = {msg(3, "Alone", 0, 0),     msg(3, "Stale", 7, 2),    msg(3, "Pair"),
                   msg(3, "Stale too", 0, 1), msg(3, "Re: Pair", 3, 0), msg(3, "Single", 2, 0)};
  write_base(tmp.dir(), base);
  RunOptions opts;
  opts.log_operations = true;
  RunResult first = thread(tmp.dir(), opts);
  ASSERT_EQ(first.status, 0);
  auto hs = headers_of(first);
  std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 0}, {0, 5}, {0, 0}, {3, 0}, {0, 0}};
  for (int m = 1; m <= 6; ++m) EXPECT_EQ(links_of(hs, m), expected[static_cast<size_t>(m - 1)]) << m;
  if (fault_hooks_built()) {
    EXPECT_FALSE(first.operations.empty());
  }

  RunResult second = thread(tmp.dir(), opts);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.files, first.files);
  EXPECT_TRUE(second.operations.empty()) << second.operations.front();
  EXPECT_EQ(second.err, first.err);
}

// Deleted messages never join a chain and keep their links, even in the
// middle of a topic; area 0 is never threaded, from msgarea.bbs or the list.
TEST(Linker, DeletedMessagesAndAreaZero) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(0, "Area Zero"), make_area(4, "Four")};
  base.messages = {msg(4, "Topic"),       msg(4, "Topic", 9, 9, kv::kFlagDeleted),
                   msg(0, "Topic", 5, 5), msg(4, "Re: Topic", 2, 2),
                   msg(0, "Topic"),       msg(4, "Topic", 0, 0, kv::kFlagDeleted)};
  write_base(tmp.dir(), base);
  auto before = read_headers(tmp.dir() + "msghead.bbs");
  for (bool listed : {false, true}) {
    if (listed) write_file(tmp.dir() + "kvthread.bbs", u16s({0, 4, 0}));
    RunResult r = thread(tmp.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kBanner + area_lines(4, "Four", 6, 2, 1));
    auto hs = headers_of(r);
    EXPECT_EQ(links_of(hs, 1), std::make_pair(0, 4));
    EXPECT_EQ(links_of(hs, 4), std::make_pair(1, 0));
    for (int m : {2, 3, 5, 6}) EXPECT_EQ(to_bytes(hs[m - 1]), to_bytes(before[static_cast<size_t>(m - 1)])) << m;
    EXPECT_EQ(r.files.count("kvthread.bbs"), 0u);
  }
}

// Areas come from the link index, not the header: a header naming another
// area is threaded with the area of its link record.
TEST(Linker, AreaTableComesFromTheLinkIndex) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(1, "One"), make_area(2, "Two")};
  base.messages = {msg(1, "Same"), msg(2, "Same"), msg(1, "Same")};
  write_base(tmp.dir(), base);
  Bytes link = read_file(tmp.dir() + "msglink.bbs");
  link[kv::kLinkSize * 1] = 1;  // message 2 belongs to area 1 for the link index
  write_file(tmp.dir() + "msglink.bbs", link);
  RunResult r = thread(tmp.dir());
  ASSERT_EQ(r.status, 0);
  auto hs = headers_of(r);
  EXPECT_EQ(links_of(hs, 1), std::make_pair(0, 2));
  EXPECT_EQ(links_of(hs, 2), std::make_pair(1, 3));
  EXPECT_EQ(links_of(hs, 3), std::make_pair(2, 0));
  EXPECT_EQ(r.err, kBanner + area_lines(1, "One", 3, 3, 1) + area_lines(2, "Two", 3, 0, 0));
}

// kvthread.bbs chooses the areas: numbers that are no area are skipped
// silently, a final odd byte is ignored, and the file is deleted.
TEST(Linker, AreaListFile) {
  struct Case {
    const char* what;
    Bytes list;
    std::vector<int> threaded;
  } cases[] = {
      {"empty list", Bytes(), {}},
      {"five bytes", u16s({7, 5}) + Bytes(1, 5), {7, 5}},
      {"5, 99, 5", u16s({5, 99, 5}), {5, 5}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Base base;
    base.areas = {make_area(5, "Five"), make_area(6, "Six"), make_area(7, "Seven")};
    base.messages = {msg(5, "A", 3, 3), msg(6, "A", 4, 0), msg(7, "A", 1, 1),
                     msg(6, "A"),       msg(5, "Re: a"),   msg(7, "b", 0, 2)};
    write_base(tmp.dir(), base);
    write_file(tmp.dir() + "kvthread.bbs", c.list);
    auto before = read_headers(tmp.dir() + "msghead.bbs");
    RunResult r = thread(tmp.dir());
    EXPECT_EQ(r.status, 0) << c.what;
    std::string err = kBanner;
    for (int a : c.threaded) err += a == 5 ? area_lines(5, "Five", 6, 2, 1) : area_lines(7, "Seven", 6, 2, 2);
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(r.files.count("kvthread.bbs"), 0u) << c.what;
    auto hs = headers_of(r);
    bool five = c.threaded.size() > 0 && c.threaded.back() == 5, seven = c.threaded.size() > 0 && c.threaded[0] == 7;
    EXPECT_EQ(links_of(hs, 1), five ? std::make_pair(0, 5) : std::make_pair(3, 3)) << c.what;
    EXPECT_EQ(links_of(hs, 5), five ? std::make_pair(1, 0) : std::make_pair(0, 0)) << c.what;
    EXPECT_EQ(links_of(hs, 3), seven ? std::make_pair(0, 0) : std::make_pair(1, 1)) << c.what;
    EXPECT_EQ(links_of(hs, 6), seven ? std::make_pair(0, 0) : std::make_pair(0, 2)) << c.what;
    // Area 6 is never listed.
    EXPECT_EQ(to_bytes(hs[1]), to_bytes(before[1])) << c.what;
    EXPECT_EQ(to_bytes(hs[3]), to_bytes(before[3])) << c.what;
  }
}

// The fatal errors leave every file as it was, the list file included.
TEST(Linker, ErrorsWriteNothing) {
  struct Case {
    const char* what;
    std::string remove;
    int link_records;  // of the 10 headers
    std::string message;
  } cases[] = {
      {"no msgarea.bbs", "msgarea.bbs", 10, "Error: Unable to open msgarea.bbs.\n"},
      {"no msghead.bbs", "msghead.bbs", 10, "Error: Unable to open msghead.bbs.\n"},
      {"no msglink.bbs", "msglink.bbs", 10, "Error: Unable to open msglink.bbs.\n"},
      {"link index one short", "", 9, "Error: msghead.bbs and msglink.bbs are not synchronized.\n"},
      {"link index one long", "", 11, "Error: msghead.bbs and msglink.bbs are not synchronized.\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Base base;
    base.areas = {make_area(1, "One")};
    for (int i = 0; i < 10; ++i) base.messages.push_back(msg(1, "Same", static_cast<int16_t>(i), 0));
    write_base(tmp.dir(), base);
    write_file(tmp.dir() + "kvthread.bbs", u16s({1}));
    Bytes link = read_file(tmp.dir() + "msglink.bbs");
    link.resize(static_cast<size_t>(c.link_records) * kv::kLinkSize + 3, 0);
    write_file(tmp.dir() + "msglink.bbs", link);
    if (!c.remove.empty()) std::remove((tmp.dir() + c.remove).c_str());
    auto before = read_all_files(tmp.path);
    RunResult r = thread(tmp.dir());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    std::string detail = c.remove.empty() ? "" : "  " + tmp.dir() + c.remove + ": No such file or directory\n";
    EXPECT_EQ(r.err, kBanner + c.message + detail) << c.what;
    EXPECT_EQ(r.files, before) << c.what;
  }
}

// Data files are found under any letter case, and without KORVANE in the
// current directory.
TEST(Linker, UpperCaseNamesAndCurrentDirectory) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(2, "Two")};
  base.messages = {msg(2, "Hi"), msg(2, "RE: HI")};
  write_base(tmp.dir(), base);
  for (const char* name : {"msghead.bbs", "msglink.bbs", "msgarea.bbs"}) {
    std::string upper;
    for (const char* p = name; *p; ++p) upper += kv::ascii_upper(*p);
    std::rename((tmp.dir() + name).c_str(), (tmp.dir() + upper).c_str());
  }
  write_file(tmp.dir() + "KVTHREAD.BBS", u16s({2}));
  RunOptions opts;
  opts.set_korvane = false;
  RunResult r = thread(tmp.dir(), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner + area_lines(2, "Two", 2, 2, 1));
  EXPECT_EQ(r.files.count("KVTHREAD.BBS"), 0u);
  EXPECT_EQ(r.files.count("msghead.bbs"), 0u);
  auto hs = headers_of(r, "MSGHEAD.BBS");
  EXPECT_EQ(links_of(hs, 1), std::make_pair(0, 2));
  EXPECT_EQ(links_of(hs, 2), std::make_pair(1, 0));
}

// Random bases against the reference: many areas and topics, prefixes,
// stale links, deleted messages, duplicate areas, with and without a list.
TEST(Linker, MatchesTheReferenceOnRandomBases) {
  const char* const subjects[] = {"Lunch", "New modem", "Echo rules", "A", "", "X y"};
  const char* const prefixes[] = {"", "", "Re: ", "RE:", "re:Re: ", " ", "\t", "Re[2]: ", "RE "};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    TempDir tmp;
    Base base;
    base.areas = {make_area(1, "One"),  make_area(2, "Two", 1),    make_area(3, "Three"),
                  make_area(0, "Zero"), make_area(2, "Two again"), make_area(-4, "Negative")};
    int n = 300 + pick(300);
    for (int i = 0; i < n; ++i) {
      std::string s = std::string(prefixes[pick(9)]) + subjects[pick(6)] + (pick(4) == 0 ? "  " : "");
      if (pick(3) == 0)
        for (char& ch : s) ch = kv::ascii_lower(ch);
      int16_t areas[] = {1, 2, 3, 0, -4, 9};
      base.messages.push_back(msg(areas[pick(6)], s, static_cast<int16_t>(pick(3) ? 0 : pick(n + 1)),
                                  static_cast<int16_t>(pick(3) ? 0 : pick(n + 1)),
                                  static_cast<uint16_t>(pick(8) == 0 ? kv::kFlagDeleted : 0)));
    }
    write_base(tmp.dir(), base);
    std::vector<int> list;
    if (seed % 2 == 0) {
      for (int k = 0; k < 6; ++k) list.push_back(std::vector<int>{1, 2, 3, 0, 7, -4}[static_cast<size_t>(pick(6))]);
      write_file(tmp.dir() + "kvthread.bbs", u16s(list));
    }
    auto expected = read_headers(tmp.dir() + "msghead.bbs");
    std::vector<int> table;
    for (const auto& l : read_links(tmp.dir() + "msglink.bbs"))
      table.push_back(kv::link_deleted(l) ? 0 : kv::link_area(l));
    std::string err = kBanner;
    auto thread_one = [&](const kv::AreaRecord& a) {
      if (kv::area_number(a) == 0) return;
      auto [found, topics] = reference_thread(expected, table, kv::area_number(a));
      err += area_lines(kv::area_number(a), kv::area_name(a), n, found, topics);
    };
    if (seed % 2 == 0) {
      for (int number : list)
        for (const auto& a : base.areas)
          if (kv::area_number(a) == number) {
            thread_one(a);
            break;
          }
    } else {
      for (const auto& a : base.areas) thread_one(a);
    }
    auto before = read_all_files(tmp.path);
    RunResult r = thread(tmp.dir());
    EXPECT_EQ(r.status, 0) << "seed " << seed;
    EXPECT_EQ(r.err, err) << "seed " << seed;
    auto hs = headers_of(r);
    ASSERT_EQ(hs.size(), expected.size());
    for (size_t m = 0; m < hs.size(); ++m)
      EXPECT_EQ(to_bytes(hs[m]), to_bytes(expected[m])) << "seed " << seed << " message " << m + 1;
    before.erase("msghead.bbs");
    before.erase("kvthread.bbs");
    r.files.erase("msghead.bbs");
    EXPECT_EQ(r.files, before) << "seed " << seed;
  }
}

// Message numbers above 32767 cannot be held by a link: those headers are
// never chained and keep their bytes; the rest of the area is threaded.
TEST(Linker, HeadersBeyondTheLinkRangeAreLeftAlone) {
  TempDir tmp;
  Base base;
  base.areas = {make_area(1, "Big")};
  base.body_fill = false;
  for (int i = 0; i < 32769; ++i) base.messages.push_back(msg(1, i % 2 ? "Odd" : "Even", 0, 0));
  base.messages[32767].prev = 5;  // message 32768
  base.messages[32768].next = 6;  // message 32769
  write_base(tmp.dir(), base);
  RunResult r = thread(tmp.dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner + area_lines(1, "Big", 32769, 32767, 2));
  auto hs = headers_of(r);
  EXPECT_EQ(links_of(hs, 1), std::make_pair(0, 3));
  EXPECT_EQ(links_of(hs, 32765), std::make_pair(32763, 32767));
  EXPECT_EQ(links_of(hs, 32767), std::make_pair(32765, 0));
  EXPECT_EQ(links_of(hs, 32766), std::make_pair(32764, 0));
  EXPECT_EQ(links_of(hs, 32768), std::make_pair(5, 0));
  EXPECT_EQ(links_of(hs, 32769), std::make_pair(0, 6));
}

// A run stopped at any write point (failing as a full disk would, or killed
// there) followed by a normal run leaves exactly the files of one clean
// run; a failed write is reported and the list file is kept for the next run.
TEST(Linker, EveryWritePointFailsSafely) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  auto make = [](const std::string& dir) {
    Base base;
    base.areas = {make_area(1, "One"), make_area(2, "Two"), make_area(3, "Three")};
    for (int i = 0; i < 120; ++i)
      base.messages.push_back(msg(static_cast<int16_t>(1 + i % 3), (i % 5 ? "Re: T" : "T") + std::to_string(i % 7),
                                  static_cast<int16_t>(i % 4 == 0 ? i / 2 : 0), 0));
    write_base(dir, base);
    write_file(dir + "kvthread.bbs", u16s({3, 1}));
  };
  TempDir clean;
  make(clean.dir());
  RunOptions opts;
  opts.log_operations = true;
  RunResult reference = thread(clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(reference.files.count("kvthread.bbs"), 0u);
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 4);
  EXPECT_EQ(durability_faults(reference.operations), std::vector<std::string>{});
  for (bool kill : {false, true}) {
    for (long n = 1; n <= points; ++n) {
      TempDir tmp;
      make(tmp.dir());
      RunOptions faulty;
      faulty.fault_at = n;
      faulty.fault_kill = kill;
      RunResult failed = thread(tmp.dir(), faulty);
      const std::string& op = reference.operations[static_cast<size_t>(n - 1)];
      std::string where = (kill ? "killed at " : "failed at ") + op;
      if (op.find(" dirsync ") != std::string::npos) {
        // Stopped at the sync after the list file's removal: the work is
        // done and the list used up.
        EXPECT_EQ(failed.files, reference.files) << where;
        continue;
      }
      if (kill) {
        EXPECT_EQ(failed.signal, 9) << where;
        EXPECT_EQ(failed.files.count("kvthread.bbs"), 1u) << where;
      } else if (op.find(" remove ") != std::string::npos) {
        // The list file's deletion is not checked: the run is complete.
        EXPECT_EQ(failed.status, 0) << where;
      } else {
        EXPECT_EQ(failed.status, 1) << where;
        EXPECT_NE(failed.err.find("Error: Unable to write msghead.bbs.\n"), std::string::npos) << where;
        EXPECT_EQ(failed.files.count("kvthread.bbs"), 1u) << where;
      }
      RunResult again = thread(tmp.dir());
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_EQ(again.files, reference.files) << where;
    }
  }
  std::printf("kvthread2: %ld write points tried, each failed and killed\n", points);
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif

#ifndef KV_UNDER_ASAN
namespace {

// Runs kvthread2 on `dir` with its address space limited to `limit` bytes;
// returns the exit status (-1 when killed) and fills `out`.
int run_limited(const std::string& dir, rlim_t limit, std::string& out) {
  kvt::RunOptions opts;
  opts.address_space_limit = static_cast<long long>(limit);
  kvt::RunResult r = kvt::run_tool("kvthread2", dir, opts);
  out = r.out;
  return r.status;
}

}  // namespace
#endif

// Memory that cannot be had: the message on standard output, exit status 1,
// nothing written and the list file kept. The limit is found by trying: the
// smallest address space in which a tiny base is threaded, plus a little.
TEST(Linker, MemoryThatCannotBeHad) {
#ifdef KV_UNDER_ASAN
  GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
#else
  TempDir small;
  Base tiny;
  tiny.areas = {make_area(1, "One")};
  tiny.messages = {msg(1, "Hi", 3, 3)};
  write_base(small.dir(), tiny);
  std::string out;
  rlim_t low = 1 << 20, high = rlim_t{1} << 30;
  if (run_limited(small.dir(), high, out) != 0) GTEST_SKIP() << "cannot run under a limit";
  while (high - low > (64 << 10)) {
    rlim_t mid = (low + high) / 2;
    (run_limited(small.dir(), mid, out) == 0 ? high : low) = mid;
  }
  rlim_t enough = high + (1 << 20);  // a tiny run fits, a 6 MB table does not

  TempDir big;
  Base base;
  base.areas = {make_area(1, "Big")};
  base.body_fill = false;
  for (int i = 0; i < 32767; ++i) base.messages.push_back(msg(1, "Same", 0, 0));
  write_base(big.dir(), base);
  write_file(big.dir() + "kvthread.bbs", u16s({1}));
  auto before = read_all_files(big.path);
  EXPECT_EQ(run_limited(big.dir(), enough, out), 1);
  EXPECT_EQ(out, "Error: Unable to allocate memory for 32767 messages\n");
  EXPECT_EQ(read_all_files(big.path), before);

  // A list file too large to be held.
  write_file(small.dir() + "kvthread.bbs", Bytes(16 << 20, 1));
  before = read_all_files(small.path);
  EXPECT_EQ(run_limited(small.dir(), enough, out), 1);
  EXPECT_EQ(out, "Error: Out of memory.\n");
  EXPECT_EQ(read_all_files(small.path), before);
#endif
}
