// kvcrunch2 end to end: command line, analysis, disk-space check, both pack
// modes, the rebuilt index files, and the failures of a pack (a full disk,
// every write point failed in turn, a failed rename).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "durability.h"
#include "fixtures.h"
#include "header.h"
#include "msglink.h"
#include "runner.h"
#include "sample_base.h"

using namespace kv;
using kvt::Base;
using kvt::Bytes;
using kvt::Msg;
using kvt::RunOptions;
using kvt::RunResult;

namespace {

const char* const kBaseFiles[] = {"msghead.bbs", "msgbody.bbs", "msgdata.bbs", "msglink.bbs"};
const std::string kTitle = "KVCRUNCH/2 (v 1.01 of Nov 03 1991): Korvane/2 Message Base Packing Utility.\n";
const std::string kUsage =
    "Usage is: kvcrunch2 -options\n\nwhere options may be:\n"
    "\t-q   Quiet...do not show message activity.\n"
    "\t-k   Kill unreasonably sized messages (>100K each)\n"
    "\t-p   Pack message base\n"
    "\t-w   Write message base files in place\n\n";
const std::string kSuccess = "Packing operation was successful.\n";
const std::string kFailure = "Packing operation was NOT successful.\n";
const std::string kInPlace = "Writing message body and header files in place!\n";

// Standard error after the banner (the title line and the notice end with
// the first empty line).
std::string after_banner(const std::string& err) {
  size_t at = err.find("\n\n");
  return at == std::string::npos ? err : err.substr(at + 2);
}

RunResult crunch(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.env = std::move(env);
  return kvt::run_tool("kvcrunch2", dir, opts);
}

std::vector<HeaderRecord> headers_of(const RunResult& r) { return kvt::headers_in(r.files.at("msghead.bbs")); }

// The four base files of a directory listing.
std::map<std::string, Bytes> base_files(const std::map<std::string, Bytes>& files) {
  std::map<std::string, Bytes> out;
  for (const char* name : kBaseFiles)
    if (files.count(name)) out[name] = files.at(name);
  return out;
}

std::set<std::string> names_of(const std::map<std::string, Bytes>& files) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : files) out.insert(name);
  return out;
}

Msg live(int16_t area, int16_t prev = 0, int16_t next = 0) {
  Msg m;
  m.area = area;
  m.prev = prev;
  m.next = next;
  m.pattern = static_cast<unsigned>(area * 31 + prev * 7 + next + 1);
  return m;
}

Msg dead(int16_t area = 1) {
  Msg m = live(area);
  m.flags = kFlagDeleted | kFlagReceived;
  return m;
}

// Message 1 deleted; message 2 replies to nothing and has message 3 as its reply.
Base three_message_chain() {
  Base b;
  b.messages = {dead(), live(1, 0, 3), live(1, 2, 0)};
  b.areas = {kvt::make_area(1, "General")};
  return b;
}

// Checks the packed layout: bodies back to back in header order, every
// live body's bytes as before, the link index built from the headers and
// the count file's total.
void expect_packed(const std::map<std::string, Bytes>& before, const RunResult& after) {
  std::vector<HeaderRecord> old_headers, new_headers = headers_of(after);
  for (const HeaderRecord& h : kvt::headers_in(before.at("msghead.bbs")))
    if (!header_deleted(h)) old_headers.push_back(h);
  ASSERT_EQ(new_headers.size(), old_headers.size());
  const Bytes& old_body = before.at("msgbody.bbs");
  const Bytes& new_body = after.files.at("msgbody.bbs");
  uint32_t sum = 0;
  Bytes links;
  for (size_t k = 0; k < new_headers.size(); ++k) {
    const HeaderRecord& h = new_headers[k];
    EXPECT_EQ(header_body_offset(h), sum) << "message " << k + 1;
    EXPECT_EQ(header_body_length(h), header_body_length(old_headers[k]));
    if (header_body_length(h) > 0) {
      EXPECT_EQ(new_body.substr(header_body_offset(h), header_body_length(h)),
                old_body.substr(header_body_offset(old_headers[k]), header_body_length(h)))
          << "body of message " << k + 1;
    }
    sum += header_body_length(h);
    links += kvt::to_bytes(link_from_header(h));
  }
  EXPECT_EQ(new_body.size(), sum);
  EXPECT_EQ(after.files.at("msglink.bbs"), links);
  const Bytes& data = after.files.at("msgdata.bbs");
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(get_s16le(data.data(), 0), static_cast<int16_t>(new_headers.size()));
  EXPECT_EQ(get_s16le(data.data(), 2), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Command line and start-up

TEST(Kvcrunch2CommandLine, UsageAndOptions) {
  kvt::TempDir tmp;
  Base base;
  base.messages = {live(1), live(1)};
  base.areas = {kvt::make_area(1, "General")};
  kvt::write_base(tmp.path, base);
  auto files = kvt::read_all_files(tmp.path);
  const std::string unneeded = "   Message base does not need packing.  Exiting.\n\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool analysed;  // the base was opened and analysed
  } cases[] = {
      {{}, 1, kUsage, false},
      // Without -p nothing is done, and the status says the command line was wrong.
      {{"-q", "-w"}, 2, kInPlace + "Error: Nothing done since -P option wasn't on command line!\n", false},
      {{"/P"}, 0, "", true},
      {{"-P"}, 0, "", true},
      {{"-pack"}, 0, "", true},
      {{"-w", "-p", "-W"}, 0, kInPlace + kInPlace, true},
      // Every refused argument is reported, and then nothing is done: status 2.
      {{"p", "-p", "-x", "-", "/"},
       2,
       "Error: Invalid command line argument \"p\"\nError: Invalid command line argument \"-x\"\n"
       "Error: Invalid command line argument \"-\"\nError: Invalid command line argument \"/\"\n",
       false},
      {{"-q", "-x", "-p"}, 2, "Error: Invalid command line argument \"-x\"\n", false},
      {{"p"},
       2,
       "Error: Invalid command line argument \"p\"\nError: Nothing done since -P option wasn't on command line!\n",
       false},
      {{"%s%n"},
       2,
       "Error: Invalid command line argument \"%s%n\"\nError: Nothing done since -P option wasn't on command line!\n",
       false},
  };
  for (const Case& c : cases) {
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    RunResult r = crunch(tmp.path, c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err.substr(0, kTitle.size()), kTitle) << label;
    EXPECT_EQ(r.err.find("Analyzing") != std::string::npos, c.analysed) << label;
    if (c.analysed) {
      EXPECT_NE(r.err.find(unneeded), std::string::npos) << label;
    }
    EXPECT_EQ(r.files, files) << label;
  }
  // -pq is -p alone: the progress lines are shown.
  RunResult pq = crunch(tmp.path, {"-pq"});
  EXPECT_EQ(after_banner(pq.err),
            "Analyzing message base usage....\n\r  Message 1 - Active \r  Message 2 - Active "
            "\r   Message base should contain 60 bytes.\n"
            "   Message base contains 60 bytes in 2 valid messages.\n"
            "   Message base contains 0 bytes in 0 deleted messages.\n" +
                unneeded);
}

TEST(Kvcrunch2CommandLine, MissingFilesInOpeningOrder) {
  for (const char* missing : kBaseFiles) {
    kvt::TempDir tmp;
    kvt::write_base(tmp.path, three_message_chain());
    ::unlink((tmp.dir() + missing).c_str());
    auto files = kvt::read_all_files(tmp.path);
    RunResult r = crunch(tmp.path, {"-p"});
    EXPECT_EQ(r.status, 1) << missing;
    EXPECT_EQ(r.out, std::string("Error: Unable to find/open ") + missing + "\n  " + tmp.dir() + missing +
                         ": No such file or directory\n");
    EXPECT_EQ(r.files, files) << missing;
  }
}

TEST(Kvcrunch2CommandLine, UpperCaseFileNamesAreReplacedNotDoubled) {
  kvt::TempDir tmp;
  kvt::write_base(tmp.path, three_message_chain());
  for (const char* name : kBaseFiles) {
    std::string upper = ascii_lower(name);
    for (char& ch : upper) ch = ascii_upper(ch);
    ASSERT_EQ(std::rename((tmp.dir() + name).c_str(), (tmp.dir() + upper).c_str()), 0);
  }
  RunResult r = crunch(tmp.path, {"-p", "-q"});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(names_of(r.files),
            (std::set<std::string>{"MSGBODY.BBS", "MSGDATA.BBS", "MSGHEAD.BBS", "MSGLINK.BBS", "msgarea.bbs"}));
  EXPECT_EQ(r.files.at("MSGHEAD.BBS").size(), 2 * kHeaderSize);
  EXPECT_EQ(r.files.at("MSGDATA.BBS"), kvt::u16s({2, 0, 1, 2}));
}

// ---------------------------------------------------------------------------
// Analysis and the disk-space check

TEST(Kvcrunch2Analysis, EmptyBaseAndSummary) {
  kvt::TempDir tmp;
  kvt::write_base(tmp.path, Base{});
  RunResult empty = crunch(tmp.path, {"-p"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(after_banner(empty.err),
            "Analyzing message base usage....\n   Message base has no messages.  Exiting!\n\n");

  // 3 live messages of 1,000 body bytes in all need 3 x 189 + 1,000 bytes.
  Base base;
  Msg a = live(1), b = live(1), c = live(2), d = dead();
  a.length = 200, b.length = 300, c.length = 500, d.length = 77;
  a.offset = 0, d.offset = 200, b.offset = 277, c.offset = 577;
  base.messages = {a, d, b, c};
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two")};
  base.body_fill = false;
  kvt::write_base(tmp.path, base);
  kvt::write_file(tmp.dir() + "msgbody.bbs", Bytes(1077, 'x'));
  auto files = kvt::read_all_files(tmp.path);
  const std::string summary =
      "Analyzing message base usage....\n"
      "\r   Message base should contain 1077 bytes.\n"
      "   Message base contains 1000 bytes in 3 valid messages.\n"
      "   Message base contains 77 bytes in 1 deleted messages.\n"
      "   Message base pack needs 1567 bytes of disk space.\n";
  struct Case {
    std::string free;
    std::string err_tail;
    std::string out;
  } cases[] = {
      {"1566", "   Disk has 1566 bytes available, not enough for packing.\n", ""},
      {"fail", "", "Error: Unable to find the free space of the disk that holds the message base; nothing packed.\n"},
  };
  for (const Case& k : cases) {
    RunResult r = crunch(tmp.path, {"-p", "-q"}, {{"KV_TEST_FREE_SPACE", k.free}});
    EXPECT_EQ(r.status, 3) << k.free;  // the pack was not made
    EXPECT_EQ(r.out, k.out) << k.free;
    EXPECT_EQ(after_banner(r.err), summary + k.err_tail) << k.free;
    EXPECT_EQ(r.files, files) << k.free;
  }
  // Exactly enough is enough; figures past 32 bits are taken as they are.
  for (std::string free : {"1567", "6000000000"}) {
    kvt::write_base(tmp.path, base);
    kvt::write_file(tmp.dir() + "msgbody.bbs", Bytes(1077, 'x'));
    RunResult r = crunch(tmp.path, {"-p", "-q"}, {{"KV_TEST_FREE_SPACE", free}});
    EXPECT_EQ(r.out, kSuccess) << free;
    EXPECT_EQ(after_banner(r.err), summary + "   Disk has " + free + " bytes available, enough for packing.\n" +
                                       "\nPacking message base....\nUpdating message data file....\n"
                                       "Updating message links file....\n")
        << free;
  }
  // In place needs room for its journal (here the whole batch: 1,536 bytes
  // of map and progress, 1,000 of bodies, 3 headers) and the new index files.
  for (std::string free : {"3138", "3139"}) {
    kvt::write_base(tmp.path, base);
    kvt::write_file(tmp.dir() + "msgbody.bbs", Bytes(1077, 'x'));
    RunResult w = crunch(tmp.path, {"-p", "-q", "-w"}, {{"KV_TEST_FREE_SPACE", free}});
    std::string in_place_summary = summary.substr(0, summary.find("   Message base pack")) +
                                   "   Message base pack needs 3139 bytes of disk space.\n";
    if (free == "3138") {
      EXPECT_EQ(w.status, 3);
      EXPECT_EQ(w.out, kInPlace);
      EXPECT_EQ(after_banner(w.err), in_place_summary + "   Disk has 3138 bytes available, not enough for packing.\n");
      EXPECT_EQ(w.files, files);
    } else {
      EXPECT_EQ(w.out, kInPlace + kSuccess);
      EXPECT_EQ(after_banner(w.err), in_place_summary + "   Disk has 3139 bytes available, enough for packing.\n" +
                                         "\nPacking message base....\nUpdating message data file....\n"
                                         "Updating message links file....\n");
      EXPECT_EQ(w.files.at("msgbody.bbs").size(), 1000u);
    }
  }
}

TEST(Kvcrunch2Analysis, KillsBodiesOver100000Bytes) {
  for (bool in_place : {false, true}) {
    kvt::TempDir tmp;
    Base base;
    Msg a = live(1), big = live(1, 0, 3), c = live(1, 2, 0);
    a.length = 100000, big.length = 100001, c.length = 10;
    base.messages = {a, big, c};
    base.areas = {kvt::make_area(1, "One")};
    base.body_fill = false;
    big.offset = 100000, c.offset = 200001;
    base.messages = {a, big, c};
    kvt::write_base(tmp.path, base);
    Bytes body(200011, 0);
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<uint8_t>(k * 7);
    kvt::write_file(tmp.dir() + "msgbody.bbs", body);

    // Without -k nothing is deleted and nothing packed.
    RunResult plain = crunch(tmp.path, {"-p", "-q"});
    EXPECT_NE(plain.err.find("does not need packing"), std::string::npos);

    std::vector<std::string> args{"-p", "-k"};
    if (in_place) args.push_back("-w");
    RunResult r = crunch(tmp.path, args);
    EXPECT_NE(r.err.find("\r  Message 1 - Active \r  Message 2 - Deleted \r  Message 3 - Active "), std::string::npos);
    EXPECT_NE(r.err.find("   Message base contains 100001 bytes in 1 deleted messages.\n"), std::string::npos);
    EXPECT_EQ(r.out, (in_place ? kInPlace : "") + kSuccess);
    auto h = headers_of(r);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(header_body_length(h[0]), 100000u);
    EXPECT_EQ(header_next_reply(h[0]), 0);
    EXPECT_EQ(header_prev_reply(h[1]), 0);  // its link named the killed message
    EXPECT_EQ(header_body_offset(h[1]), 100000u);
    Bytes want = body.substr(0, 100000) + body.substr(200001, 10);
    EXPECT_EQ(r.files.at("msgbody.bbs"), want);
  }

  // A kill stays when the disk is too small for the pack.
  kvt::TempDir tmp;
  Base base;
  Msg big = live(1);
  big.length = 100001;
  base.messages = {live(1), big};
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(tmp.path, base);
  kvt::write_file(tmp.dir() + "msgbody.bbs", Bytes(100001 + 200, 'b'));
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = crunch(tmp.path, {"-p", "-k", "-q"}, {{"KV_TEST_FREE_SPACE", "10"}});
  EXPECT_NE(r.err.find("not enough for packing"), std::string::npos);
  HeaderRecord killed = headers_of(r)[1];
  EXPECT_EQ(header_flags(killed), kFlagDeleted);
  Bytes head = before.at("msghead.bbs");
  put_u16le(head.data(), kHeaderSize + kHdrFlags, kFlagDeleted);
  EXPECT_EQ(r.files.at("msghead.bbs"), head);
  Bytes link = before.at("msglink.bbs");
  put_u16le(link.data(), kLinkSize + kLnkFlags, kFlagDeleted);
  EXPECT_EQ(r.files.at("msglink.bbs"), link);
  EXPECT_EQ(r.files.at("msgdata.bbs"), before.at("msgdata.bbs"));

  // A kill that cannot be written ends the run.
  if (kvt::fault_hooks_built()) {
    kvt::write_base(tmp.path, base);
    RunOptions opts;
    opts.args = {"-p", "-k"};
    opts.fault_at = 1;
    RunResult failed = kvt::run_tool("kvcrunch2", tmp.path, opts);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out,
              "Error: Unable to write msghead.bbs!\n  " + tmp.dir() + "msghead.bbs: No space left on device\n");
  }
}

// ---------------------------------------------------------------------------
// Packing, both modes

class Kvcrunch2Pack : public ::testing::TestWithParam<bool> {
 protected:
  bool in_place() const { return GetParam(); }
  RunResult pack(const std::string& dir, bool quiet = true) {
    std::vector<std::string> args{"-p"};
    if (quiet) args.push_back("-q");
    if (in_place()) args.push_back("-w");
    return crunch(dir, args);
  }
  std::string prefix() const { return in_place() ? kInPlace : ""; }
};

TEST_P(Kvcrunch2Pack, ThreeMessageChain) {
  kvt::TempDir tmp;
  kvt::write_base(tmp.path, three_message_chain());
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = pack(tmp.path, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  const char* dots = in_place() ? "" : "....";
  std::string progress;
  for (auto [i, n] : {std::pair{1, 1}, {2, 1}, {3, 2}})
    progress += "\r   Packing " + std::to_string(i) + " -> " + std::to_string(n) + dots;
  std::string err = after_banner(r.err);
  EXPECT_EQ(err.substr(err.find("\nPacking")), "\nPacking message base....\n" + progress +
                                                   "\r                            \r"
                                                   "Updating message data file....\nUpdating message links file....\n");
  auto h = headers_of(r);
  ASSERT_EQ(h.size(), 2u);
  HeaderRecord want1 = kvt::make_header(three_message_chain().messages[1]);
  HeaderRecord want2 = kvt::make_header(three_message_chain().messages[2]);
  // The local numbers and the BBS's own bytes travel unchanged.
  std::memcpy(want1.data(), before.at("msghead.bbs").data() + kHeaderSize, kHeaderSize);
  std::memcpy(want2.data(), before.at("msghead.bbs").data() + 2 * kHeaderSize, kHeaderSize);
  set_header_next_reply(want1, 2);
  set_header_prev_reply(want2, 1);
  set_header_body_offset(want1, 0);
  set_header_body_offset(want2, header_body_length(want1));
  EXPECT_EQ(h[0], want1);
  EXPECT_EQ(h[1], want2);
  EXPECT_EQ(r.files.at("msgdata.bbs"), kvt::u16s({2, 0, 1, 2}));
  expect_packed(before, r);
  EXPECT_EQ(names_of(r.files), names_of(before));  // no .bak or temporary file left
}

TEST_P(Kvcrunch2Pack, AllDeleted) {
  kvt::TempDir tmp;
  Base base;
  base.messages = {dead(1), dead(2), dead(1)};
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two")};
  kvt::write_base(tmp.path, base);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  EXPECT_EQ(r.files.at("msghead.bbs"), Bytes());
  EXPECT_EQ(r.files.at("msgbody.bbs"), Bytes());
  EXPECT_EQ(r.files.at("msglink.bbs"), Bytes());
  EXPECT_EQ(r.files.at("msgdata.bbs"), kvt::u16s({0, 0, 1, 0, 2, 0}));
}

TEST_P(Kvcrunch2Pack, CountFileEntries) {
  // Area 3 has no entry, area 1 has two: the first takes every count.
  Base base;
  base.messages = {live(1), dead(2), live(3), live(1), live(2), dead(1)};
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two"), kvt::make_area(1, "One again")};
  struct Case {
    const char* label;
    Bytes data;
    Bytes want;
  } cases[] = {
      {"entries", kvt::u16s({6, 2, 1, 9, 2, 9, 1, 9}), kvt::u16s({4, 0, 1, 2, 2, 1, 1, 0})},
      {"trailing partial entry", kvt::u16s({6, 2, 2, 9, 5}), kvt::u16s({4, 0, 2, 1})},
      {"4 bytes", kvt::u16s({6, 2}), kvt::u16s({4, 0})},
      {"2 bytes", kvt::u16s({6}), kvt::u16s({4, 0})},
      {"empty", Bytes(), kvt::u16s({4, 0})},
  };
  for (const Case& c : cases) {
    kvt::TempDir tmp;
    kvt::write_base(tmp.path, base);
    kvt::write_file(tmp.dir() + "msgdata.bbs", c.data);
    RunResult r = pack(tmp.path);
    EXPECT_EQ(r.out, prefix() + kSuccess) << c.label;
    EXPECT_EQ(r.files.at("msgdata.bbs"), c.want) << c.label;
    EXPECT_EQ(headers_of(r).size(), 4u) << c.label;
  }
}

TEST_P(Kvcrunch2Pack, OffsetsOfEmptyAndUnreferencedSpace) {
  // Bodies with gaps of unreferenced bytes, an empty body, and a last
  // message whose body is empty.
  kvt::TempDir tmp;
  Base base;
  base.body_fill = false;
  Msg a = live(1), e = live(1), del = dead(1), b = live(1), last = live(1);
  a.offset = 5, a.length = 10;   // 5 unreferenced bytes before it
  e.offset = 999, e.length = 0;  // empty: its offset is ignored
  del.offset = 15, del.length = 20;
  b.offset = 40, b.length = 7;  // 5 unreferenced bytes before it
  last.offset = 47, last.length = 0;
  base.messages = {a, e, del, b, last};
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(tmp.path, base);
  Bytes body;
  for (int k = 0; k < 60; ++k) body.push_back(static_cast<uint8_t>('A' + k % 26));
  kvt::write_file(tmp.dir() + "msgbody.bbs", body);
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  auto h = headers_of(r);
  ASSERT_EQ(h.size(), 4u);
  std::vector<uint32_t> offsets;
  for (const auto& x : h) offsets.push_back(header_body_offset(x));
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 10, 10, 17}));
  EXPECT_EQ(r.files.at("msgbody.bbs"), body.substr(5, 10) + body.substr(40, 7));
  expect_packed(before, r);
}

TEST_P(Kvcrunch2Pack, BadLinksBecomeZero) {
  kvt::TempDir tmp;
  Base base;
  base.messages = {
      live(1, 0, 4),   // 1: next names 4, deleted
      live(1, 0, 3),   // 2: next 3 (good)
      live(1, 2, 9),   // 3: prev 2 (good), next outside the file
      dead(1),         // 4
      live(1, 3, 2),   // 5: prev names a message that does not name it back, next runs backwards
      live(1, 7, -3),  // 6: prev runs forwards, next is negative
      live(1, 6, 0),   // 7: prev 6 (good), next set below
      live(1, 0, 0),   // 8: prev set below
  };
  base.messages[6].next = 7;  // 7: next names itself
  base.messages[7].prev = 8;  // 8: prev names itself
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(tmp.path, base);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  auto h = headers_of(r);
  ASSERT_EQ(h.size(), 7u);
  std::vector<std::pair<int, int>> links, want{{0, 0}, {0, 3}, {2, 0}, {3, 0}, {0, 0}, {5, 0}, {0, 0}};
  for (const auto& x : h) links.push_back({header_prev_reply(x), header_next_reply(x)});
  EXPECT_EQ(links, want);
}

TEST_P(Kvcrunch2Pack, BodyPastTheEndOfTheFile) {
  kvt::TempDir tmp;
  Base base;
  base.body_fill = false;
  Msg a = live(1), d = dead(1), cut = live(1), gone = live(1);
  a.offset = 0, a.length = 10;
  d.offset = 10, d.length = 10;
  cut.offset = 20, cut.length = 50;    // only 15 bytes exist
  gone.offset = 500, gone.length = 8;  // starts past the end
  base.messages = {a, d, cut, gone};
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(tmp.path, base);
  Bytes body;
  for (int k = 0; k < 35; ++k) body.push_back(static_cast<uint8_t>(k + 1));
  kvt::write_file(tmp.dir() + "msgbody.bbs", body);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() +
                       "Warning: Message 3 runs past the end of msgbody.bbs; 15 of its 50 bytes are kept.\n"
                       "Warning: Message 4 runs past the end of msgbody.bbs; 0 of its 8 bytes are kept.\n" +
                       kSuccess);
  auto h = headers_of(r);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(header_body_length(h[1]), 15u);
  EXPECT_EQ(header_body_offset(h[1]), 10u);
  EXPECT_EQ(header_body_length(h[2]), 0u);
  EXPECT_EQ(header_body_offset(h[2]), 25u);
  EXPECT_EQ(r.files.at("msgbody.bbs"), body.substr(0, 10) + body.substr(20, 15));
}

// Bodies longer than the read window and the copy buffer, and bodies that
// start inside a window and end past it.
TEST_P(Kvcrunch2Pack, BodiesAcrossTheReadWindow) {
  kvt::TempDir tmp;
  Base base;
  base.body_fill = false;
  const std::vector<std::pair<uint32_t, bool>> bodies = {
      {600000, true}, {100000, false}, {65536, true},  {200000, false}, {131073, true},
      {10, false},    {1500000, true}, {50000, false}, {600000, true},  {65536, true},
  };
  uint32_t at = 0;
  for (auto [length, is_live] : bodies) {
    Msg m = is_live ? live(1) : dead(1);
    m.offset = at, m.length = length;
    at += length;
    base.messages.push_back(m);
  }
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(tmp.path, base);
  Bytes body(at, 0);
  for (uint32_t k = 0; k < at; ++k) body[k] = static_cast<uint8_t>((k * 2654435761u) >> 24);
  kvt::write_file(tmp.dir() + "msgbody.bbs", body);
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  ASSERT_EQ(headers_of(r).size(), 6u);
  expect_packed(before, r);
}

TEST_P(Kvcrunch2Pack, SampleBaseLayoutAndChains) {
  kvt::TempDir tmp;
  kvt::SampleOptions o;
  o.messages = 300;
  o.deleted_percent = 30;
  o.attach_files = false;
  kvt::generate_sample_base(tmp.path, o);
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = pack(tmp.path);
  EXPECT_EQ(r.out, prefix() + kSuccess);
  expect_packed(before, r);
  // Every chain stays doubly linked in the new numbering.
  auto h = headers_of(r);
  for (size_t k = 0; k < h.size(); ++k) {
    int next = header_next_reply(h[k]);
    if (next) {
      ASSERT_GT(next, static_cast<int>(k + 1));
      EXPECT_EQ(header_prev_reply(h[static_cast<size_t>(next - 1)]), static_cast<int>(k + 1));
    }
  }
  for (const auto& [name, bytes] : before)
    if (!name.starts_with("msg")) {
      EXPECT_EQ(r.files.at(name), bytes) << name;
    }

  // The other mode packs to the same bytes.
  kvt::TempDir other;
  kvt::generate_sample_base(other.path, o);
  std::vector<std::string> args{"-p", "-q"};
  if (!in_place()) args.push_back("-w");
  RunResult o_r = crunch(other.path, args);
  EXPECT_EQ(base_files(o_r.files), base_files(r.files));

  // A second pack finds nothing to do.
  RunResult again = pack(tmp.path);
  EXPECT_NE(again.err.find("does not need packing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, Kvcrunch2Pack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InPlace" : "BackupFiles"; });

TEST(Kvcrunch2InPlace, RefusesBodiesOutOfHeaderOrder) {
  struct Case {
    const char* label;
    uint32_t second_offset;
  } cases[] = {{"second body before the first", 0}, {"overlapping bodies", 15}};
  for (const Case& c : cases) {
    kvt::TempDir tmp;
    Base base;
    base.body_fill = false;
    Msg d = dead(1), a = live(1), b = live(1);
    d.offset = 0, d.length = 10;
    a.offset = 10, a.length = 10;
    b.offset = c.second_offset, b.length = 5;
    base.messages = {d, a, b};
    base.areas = {kvt::make_area(1, "One")};
    kvt::write_base(tmp.path, base);
    kvt::write_file(tmp.dir() + "msgbody.bbs", Bytes(40, 'z'));
    auto before = kvt::read_all_files(tmp.path);
    RunResult r = crunch(tmp.path, {"-p", "-w"});
    EXPECT_EQ(r.status, 3) << c.label;  // nothing packed
    EXPECT_EQ(r.out, kInPlace +
                         "Error: The message bodies are not in header order and cannot be packed in place.  "
                         "Run kvcrunch2 without -w to pack through backup files.\n")
        << c.label;
    EXPECT_EQ(r.files, before) << c.label;
    // The default mode packs them.
    RunResult fine = crunch(tmp.path, {"-p", "-q"});
    EXPECT_EQ(fine.out, kSuccess) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Failures of a pack

namespace {

Base failure_base() {
  Base base;
  for (int k = 0; k < 24; ++k) {
    Msg m = k % 3 == 1 ? dead(static_cast<int16_t>(1 + k % 2)) : live(static_cast<int16_t>(1 + k % 2));
    m.length = static_cast<uint32_t>(200 + 37 * k);
    base.messages.push_back(m);
  }
  base.messages[0].next = 3;
  base.messages[2].prev = 1;
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two")};
  base.body_fill = false;
  uint32_t at = 0;
  for (Msg& m : base.messages) {
    m.offset = at;
    at += m.length;
  }
  return base;
}

void write_failure_base(const std::string& dir) {
  Base base = failure_base();
  kvt::write_base(dir, base);
  Bytes body;
  for (const Msg& m : base.messages)
    for (uint32_t k = 0; k < m.length; ++k) body.push_back(static_cast<uint8_t>(m.pattern + k));
  kvt::write_file(dir + "/msgbody.bbs", body);
}

// Runs kvcrunch2 -p -q with a file-size limit, as prlimit --fsize does, and
// SIGXFSZ ignored, so that writes past `limit` bytes fail.
RunResult run_with_file_limit(const std::string& dir, rlim_t limit) {
  RunOptions opts;
  opts.args = {"-p", "-q"};
  opts.file_size_limit = static_cast<long long>(limit);
  return kvt::run_tool("kvcrunch2", dir, opts);
}

}  // namespace

TEST(Kvcrunch2Failure, DiskFillsDuringThePack) {
  kvt::TempDir probe;
  write_failure_base(probe.path);
  RunResult clean = crunch(probe.path, {"-p", "-q"});
  ASSERT_EQ(clean.out, kSuccess);
  size_t head = clean.files.at("msghead.bbs").size(), body = clean.files.at("msgbody.bbs").size();
  ASSERT_LT(head, body);
  // Limits that stop the new files at their start (leaving room for the
  // result line), in the middle of the bodies, and one byte short.
  for (rlim_t limit : {rlim_t{40}, rlim_t{body / 2}, rlim_t{head - 1}, rlim_t{body - 1}}) {
    kvt::TempDir tmp;
    write_failure_base(tmp.path);
    auto before = kvt::read_all_files(tmp.path);
    RunResult r = run_with_file_limit(tmp.path, limit);
    EXPECT_EQ(r.status, 3) << "limit " << limit;  // the pack undone
    // The result line, then the file that could not be written and why
    // (the output itself is cut at the smallest limit).
    if (limit > 200) {
      EXPECT_TRUE(r.out == kFailure + "  " + tmp.dir() + "msghead.bak: File too large\n" ||
                  r.out == kFailure + "  " + tmp.dir() + "msgbody.bak: File too large\n")
          << "limit " << limit << ": " << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with(kFailure)) << "limit " << limit << ": " << r.out;
    }
    EXPECT_EQ(r.files, before) << "limit " << limit;
  }
  // With room for everything the same run succeeds.
  kvt::TempDir tmp;
  write_failure_base(tmp.path);
  RunResult fits = run_with_file_limit(tmp.path, body);
  EXPECT_EQ(fits.out, kSuccess);
  EXPECT_EQ(fits.files, clean.files);
}

TEST(Kvcrunch2Failure, EveryWritePointOfTheBackupFileMode) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir probe;
  write_failure_base(probe.path);
  auto before = kvt::read_all_files(probe.path);
  RunOptions opts;
  opts.args = {"-p", "-q"};
  opts.log_operations = true;
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, opts);
  ASSERT_EQ(clean.out, kSuccess);
  ASSERT_GT(clean.operations.size(), 40u);
  EXPECT_EQ(kvt::durability_faults(clean.operations), std::vector<std::string>{});

  // The commit point: the journal renamed into place and its directory synced.
  size_t commit = 0;
  for (size_t k = 0; k < clean.operations.size(); ++k)
    if (clean.operations[k].find(" rename ") != std::string::npos &&
        clean.operations[k].ends_with("kvcrunch2.jnl.kvtmp"))
      commit = k + 2;
  ASSERT_GT(commit, 0u);
  ASSERT_NE(clean.operations[commit - 1].find(" dirsync "), std::string::npos);
  // The names of the new files are on disk before the journal that names
  // them: the data directory is synced after the last of them is made and
  // before the journal is begun.
  size_t last_create = 0, journal_begun = 0, synced = 0;
  for (size_t k = 0; k < clean.operations.size(); ++k) {
    const std::string& op = clean.operations[k];
    if (op.find(" create ") != std::string::npos && !op.ends_with("kvcrunch2.jnl.kvtmp")) last_create = k;
    if (op.find(" create ") != std::string::npos && op.ends_with("kvcrunch2.jnl.kvtmp")) journal_begun = k;
    if (op.find(" dirsync ") != std::string::npos && k > last_create && journal_begun == 0 && synced == 0) synced = k;
  }
  EXPECT_GT(synced, last_create);
  EXPECT_LT(synced, journal_begun);

  const std::string kRecorded =
      "Error: The pack is recorded in kvcrunch2.jnl; the next run of kvcrunch2, kvprune2, kvrepair or kvthread2 "
      "finishes it.\n";
  size_t tried = 0, failed_before_commit = 0;
  for (const std::string& op : clean.operations) {
    ++tried;
    kvt::TempDir tmp;
    write_failure_base(tmp.path);
    RunOptions at;
    at.args = {"-p", "-q"};
    at.fault_at = static_cast<long>(tried);
    RunResult r = kvt::run_tool("kvcrunch2", tmp.path, at);
    auto is = [&](const char* what, const char* name) {
      return op.find(std::string(" ") + what + " ") != std::string::npos && op.ends_with(name);
    };
    if (is("create", "msghead.bak") || is("create", "msgbody.bak")) {
      // A backup file that cannot be created ends the run before the pack.
      EXPECT_EQ(r.status, 1) << op;
      std::string name = op.substr(op.size() - 11);
      EXPECT_EQ(r.out, "Error: Unable to find/open " + name + "\n  " + tmp.dir() + name + ": No space left on device\n")
          << op;
      EXPECT_EQ(r.files, before) << op;
    } else if (tried <= commit) {
      // Up to the commit point: the base byte for byte as it was, and
      // nothing left beside it.
      ++failed_before_commit;
      EXPECT_EQ(r.status, 3) << op;
      // The detail line names the file in the data directory and the reason.
      EXPECT_TRUE(r.out.starts_with(kFailure)) << op << ": " << r.out;
      EXPECT_NE(r.out.find("\n  " + tmp.dir()), std::string::npos) << op << ": " << r.out;
      EXPECT_TRUE(r.out.ends_with(": No space left on device\n")) << op << ": " << r.out;
      EXPECT_EQ(r.files, before) << op;
    } else {
      // After it the pack stands: a failed rename or sync is reported, and
      // the next run finishes the pack and finds nothing more to do.
      EXPECT_EQ(r.status, 1) << op;
      EXPECT_TRUE(r.out.ends_with(kRecorded)) << op << ": " << r.out;
      EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << op;
      RunOptions rerun;
      rerun.args = {"-p", "-q"};
      RunResult next = kvt::run_tool("kvcrunch2", tmp.path, rerun);
      EXPECT_EQ(next.status, 0) << op;
      EXPECT_EQ(next.files, clean.files) << op;
    }
  }
  EXPECT_EQ(tried, clean.operations.size());
  EXPECT_EQ(failed_before_commit, commit - 2);
  std::printf("[ sweep    ] backup-file mode: %zu write points tried\n", tried);
}

// ---------------------------------------------------------------------------
// The in-place pack stopped at any point and finished by the next run

namespace {

// A base whose pack in place moves bodies down by less than their length (a
// short message deleted near the front, long bodies after it), then by more
// (a long one and several headers deleted: batches go to disk without a
// checkpoint between), has
// live headers with no body and reply chains across deleted messages, and
// with batches of 1,000 bytes and 4 headers spans many batches, one body
// among them.
void write_sweep_base(const std::string& dir) {
  const uint32_t lengths[] = {100, 30, 1500, 0, 400, 2500, 0, 0, 0, 0, 900, 0, 120, 120, 60, 120, 0, 250, 40};
  const bool deleted[] = {false, true,  false, false, false, true,  true,  true,  true, true,
                          false, false, false, true,  false, false, false, false, true};
  Base base;
  uint32_t at = 0;
  for (size_t k = 0; k < std::size(lengths); ++k) {
    Msg m = deleted[k] ? dead(static_cast<int16_t>(1 + k % 2)) : live(static_cast<int16_t>(1 + k % 2));
    m.length = lengths[k];
    m.offset = lengths[k] == 0 ? 0 : at;
    at += lengths[k];
    base.messages.push_back(m);
  }
  // A chain in area 1 over deleted messages: 3, 5, 13, 17.
  base.messages[2].next = 5, base.messages[4].prev = 3, base.messages[4].next = 13;
  base.messages[12].prev = 5, base.messages[12].next = 17, base.messages[16].prev = 13;
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two")};
  base.body_fill = false;
  kvt::write_base(dir, base);
  Bytes body;
  for (uint32_t k = 0; k < at; ++k) body.push_back(static_cast<uint8_t>(k * 7 + k / 251));
  kvt::write_file(dir + "/msgbody.bbs", body);
}

const std::map<std::string, std::string> kSmallBatches = {{"KV_TEST_PACK_BATCH", "1000,4"}};

// A pack in place in small batches, its operations logged.
RunOptions logged_pack_in_place() {
  RunOptions opts;
  opts.args = {"-p", "-q", "-w"};
  opts.env = kSmallBatches;
  opts.log_operations = true;
  return opts;
}

void write_files(const std::string& dir, const std::map<std::string, Bytes>& files) {
  for (const auto& [name, bytes] : files) kvt::write_file(dir + "/" + name, bytes);
}

// A finished pack: the base files of a clean pack, nothing else left, and
// kvcheck finds no error.
void expect_finished(const std::string& dir, const RunResult& r, const std::map<std::string, Bytes>& packed,
                     const std::string& label) {
  EXPECT_EQ(r.status, 0) << label;
  EXPECT_TRUE(r.out.ends_with(kSuccess)) << label << "\n" << r.out;
  EXPECT_EQ(r.files, packed) << label;
  RunResult check = kvt::run_tool("kvcheck", dir, {"-q"});
  EXPECT_EQ(check.status, 0) << label << "\n" << check.out;
}

}  // namespace

TEST(Kvcrunch2InPlace, BatchesGiveTheSamePackAsTheDefaultMode) {
  kvt::TempDir def, one, small;
  for (auto* t : {&def, &one, &small}) write_sweep_base(t->path);
  auto before = kvt::read_all_files(def.path);
  RunResult d = crunch(def.path, {"-p", "-q"});
  RunResult w1 = crunch(one.path, {"-p", "-q", "-w"});
  RunResult ws = crunch(small.path, {"-p", "-q", "-w"}, kSmallBatches);
  ASSERT_EQ(d.out, kSuccess);
  expect_packed(before, d);
  EXPECT_EQ(w1.out, kInPlace + kSuccess);
  EXPECT_EQ(ws.out, kInPlace + kSuccess);
  EXPECT_EQ(w1.files, d.files);
  EXPECT_EQ(ws.files, d.files);
}

TEST(Kvcrunch2InPlace, KilledOrFailedAtEveryOperationThenFinishedByARerun) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir probe;
  write_sweep_base(probe.path);
  auto before = kvt::read_all_files(probe.path);
  RunOptions opts = logged_pack_in_place();
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, opts);
  ASSERT_EQ(clean.out, kInPlace + kSuccess);
  EXPECT_EQ(kvt::durability_faults(clean.operations), std::vector<std::string>{});
  expect_packed(before, clean);
  const auto packed = clean.files;
  ASSERT_GT(clean.operations.size(), 60u);
  // The base has batches written without a sync of the bodies between them.
  bool unsynced_batches = false, body_written = false;
  for (const std::string& op : clean.operations) {
    if (!op.ends_with("msgbody.bbs")) continue;
    if (op.find(" write ") != std::string::npos) {
      unsynced_batches = unsynced_batches || body_written;
      body_written = true;
    } else if (op.find(" sync ") != std::string::npos) {
      body_written = false;
    }
  }
  EXPECT_TRUE(unsynced_batches);
  // Each write of the journal's progress follows a sync of both files after
  // their last change: a power cut cannot leave progress recorded past
  // bytes that never reached the disk.
  bool head_unsynced = false, body_unsynced = false;
  for (const std::string& op : clean.operations) {
    bool changes = op.find(" write ") != std::string::npos || op.find(" truncate ") != std::string::npos;
    bool syncs = op.find(" sync ") != std::string::npos;
    if (op.ends_with("/msghead.bbs") && (changes || syncs)) head_unsynced = changes;
    if (op.ends_with("/msgbody.bbs") && (changes || syncs)) body_unsynced = changes;
    if (op.ends_with("/kvinplace.jnl") && op.find(" write ") != std::string::npos) {
      EXPECT_FALSE(head_unsynced || body_unsynced) << op;
    }
  }

  // Under the sanitizers every third point. A run stopped with its journal
  // on disk is finished by a rerun: the same command after one point, the
  // default mode after the next, and the other way round for failures.
  size_t step = static_cast<size_t>(kvt::sweep_stride(3));
  size_t tried = 0, unfinished = 0;
  for (size_t point = 1; point <= clean.operations.size(); point += step) {
    const std::string& op = clean.operations[point - 1];
    for (bool kill : {true, false}) {
      kvt::TempDir tmp;
      write_sweep_base(tmp.path);
      RunOptions at = opts;
      at.log_operations = false;
      at.fault_at = static_cast<long>(point);
      at.fault_kill = kill;
      RunResult r = kvt::run_tool("kvcrunch2", tmp.path, at);
      std::string label = (kill ? "killed at " : "failed at ") + op;
      bool left = r.files.count("kvinplace.jnl") != 0;
      bool untouched = base_files(r.files) == base_files(before);
      if (kill) {
        EXPECT_EQ(r.signal, SIGKILL) << label;
      } else if (left || !untouched) {
        // Stopped with the pack begun (or done, but for the sync of the
        // journal's removal): the run says the pack is unfinished.
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, kInPlace + kFailure +
                             "Error: The in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed.  "
                             "Run kvcrunch2 -p again to finish it.\n")
            << label;
      } else {
        EXPECT_EQ(r.status, 3) << label;
        // A new index file that cannot be made is named first.
        if (op.find(" create ") != std::string::npos && op.find(".bbs.kvtmp") != std::string::npos) {
          EXPECT_TRUE(r.out.starts_with(kInPlace + "Error: Unable to create the new msgdata.bbs and msglink.bbs.\n"))
              << label << "\n"
              << r.out;
          EXPECT_TRUE(r.out.ends_with(": No space left on device\n" + kFailure)) << label << "\n" << r.out;
        } else {
          EXPECT_EQ(r.out, kInPlace + kFailure) << label;
        }
      }
      if (!left) {
        // Stopped before its journal was on disk, or after its removal.
        EXPECT_TRUE(untouched || r.files == packed) << label;
        continue;
      }
      ++unfinished;
      bool in_place = (point % 2 == 0) == kill;
      kvt::TempDir again;
      write_files(again.path, r.files);
      std::vector<std::string> args = {"-p", "-q"};
      if (in_place) args.push_back("-w");
      RunResult rerun = crunch(again.path, args, kSmallBatches);
      expect_finished(again.path, rerun, packed, label + (in_place ? ", rerun -w" : ", rerun without -w"));
    }
    ++tried;
  }
  EXPECT_GT(unfinished, tried);
  std::printf("[ sweep    ] in-place mode: %zu points tried, %zu left unfinished and finished\n", tried, unfinished);
}

TEST(Kvcrunch2InPlace, RerunKilledAtEveryOperationWhileItFinishes) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir probe;
  write_sweep_base(probe.path);
  RunOptions opts = logged_pack_in_place();
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, opts);
  const auto packed = clean.files;
  // Killed just after the first batch's bodies were written: the journal
  // holds the bytes they overwrote, which the rerun puts back first.
  size_t first_body_write = 0;
  while (first_body_write < clean.operations.size() &&
         !(clean.operations[first_body_write].find(" write ") != std::string::npos &&
           clean.operations[first_body_write].ends_with("msgbody.bbs")))
    ++first_body_write;
  ASSERT_LT(first_body_write, clean.operations.size());
  kvt::TempDir stopped_dir;
  write_sweep_base(stopped_dir.path);
  RunOptions at = opts;
  at.log_operations = false;
  at.fault_kill = true;
  at.fault_at = static_cast<long>(first_body_write + 2);
  RunResult stopped = kvt::run_tool("kvcrunch2", stopped_dir.path, at);
  ASSERT_TRUE(stopped.files.count("kvinplace.jnl"));

  RunOptions rerun_opts = opts;
  rerun_opts.args = {"-p", "-q"};
  RunResult rerun = kvt::run_tool("kvcrunch2", stopped_dir.path, rerun_opts);
  ASSERT_EQ(rerun.files, packed);
  size_t step = static_cast<size_t>(kvt::sweep_stride(3));
  for (size_t point = 1; point <= rerun.operations.size(); point += step) {
    kvt::TempDir tmp;
    write_files(tmp.path, stopped.files);
    RunOptions again = rerun_opts;
    again.log_operations = false;
    again.fault_kill = true;
    again.fault_at = static_cast<long>(point);
    RunResult killed = kvt::run_tool("kvcrunch2", tmp.path, again);
    std::string label = "rerun killed at " + rerun.operations[point - 1];
    EXPECT_EQ(killed.signal, SIGKILL) << label;
    if (!killed.files.count("kvinplace.jnl")) {  // killed after the journal's removal
      EXPECT_EQ(killed.files, packed) << label;
      continue;
    }
    RunResult last = crunch(tmp.path, {"-p", "-q", "-w"}, kSmallBatches);
    expect_finished(tmp.path, last, packed, label);
  }
}

TEST(Kvcrunch2InPlace, UnfinishedPackStopsTheOtherWritersAndIsReportedByKvcheck) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir tmp;
  write_sweep_base(tmp.path);
  RunOptions opts = logged_pack_in_place();
  RunResult clean = kvt::run_tool("kvcrunch2", tmp.path, opts);
  const auto packed = clean.files;
  // Killed halfway through its operations: a batch or more is done.
  write_sweep_base(tmp.path);
  RunOptions at = opts;
  at.log_operations = false;
  at.fault_at = static_cast<long>(clean.operations.size() / 2);
  at.fault_kill = true;
  RunResult r = kvt::run_tool("kvcrunch2", tmp.path, at);
  ASSERT_EQ(r.signal, SIGKILL);
  ASSERT_TRUE(r.files.count("kvinplace.jnl"));
  const auto stopped = kvt::read_all_files(tmp.path);

  const std::string refusal =
      "Error: An in-place pack of the message base is unfinished.  Run kvcrunch2 -p to finish it first; "
      "nothing was changed.\n";
  struct Writer {
    const char* program;
    std::vector<std::string> args;
    std::string input;
  } writers[] = {{"kvprune2", {"-q", "-ka1"}, ""}, {"kvrepair", {}, "Y"}, {"kvthread2", {}, ""}};
  for (const Writer& w : writers) {
    RunResult run = kvt::run_tool(w.program, tmp.path, w.args, w.input);
    EXPECT_EQ(run.status, 1) << w.program;
    EXPECT_TRUE(run.out.ends_with(refusal)) << w.program << "\n" << run.out;
    EXPECT_EQ(run.files, stopped) << w.program;
  }
  RunResult check = kvt::run_tool("kvcheck", tmp.path, {"-q"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.out.ends_with("Verdict: 1 error, 0 notices; run kvcrunch2.\n")) << check.out;
  RunResult full = kvt::run_tool("kvcheck", tmp.path, std::vector<std::string>{});
  EXPECT_TRUE(
      full.out.starts_with("error 1: kvinplace.jnl: an in-place pack is unfinished; msghead.bbs and "
                           "msgbody.bbs are part packed and the other checks are skipped [mend: kvcrunch2]\n"))
      << full.out;
  EXPECT_EQ(full.files, stopped);

  RunResult finished = crunch(tmp.path, {"-p"}, kSmallBatches);
  EXPECT_EQ(finished.out, "Finishing the in-place pack that an earlier run left unfinished....\n" + kSuccess);
  expect_finished(tmp.path, finished, packed, "finished");
}

// ---------------------------------------------------------------------------
// A damaged or forged in-place journal

namespace {

// The checksum the in-place journal is written with, so that a test can
// forge a field and make its checksum right.
uint64_t journal_sum(const uint8_t* p, size_t n, uint64_t h = 14695981039346656037ull) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, p + k, 8);
    h = (h ^ word) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}

uint64_t get_u64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | b[at + static_cast<size_t>(k)];
  return v;
}
void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (size_t k = 0; k < 8; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The layout of an in-place journal: the header count and body length it
// names, where its two progress slots are and which of them is the newest.
struct JournalLayout {
  uint32_t headers = 0;
  uint64_t body = 0;
  size_t slots = 0;   // offset of the first slot (the second is 512 bytes on)
  size_t newest = 0;  // offset of the newest slot
  size_t older = 0;
  size_t payload = 0;  // where the saved bytes start
};

JournalLayout layout_of(const Bytes& j) {
  JournalLayout l;
  l.headers = get_u32le(j.data(), 8);
  l.body = get_u64(j, 16);
  size_t entries = get_u32le(j.data(), 12);
  l.slots = (32 + 2 * entries + 511) / 512 * 512;
  bool second = get_u64(j, l.slots + 512) > get_u64(j, l.slots);
  l.newest = second ? l.slots + 512 : l.slots;
  l.older = second ? l.slots : l.slots + 512;
  l.payload = l.slots + 1024;
  return l;
}

// Sets a field of the slot at `slot` (`width` bytes at `field`) and makes
// the slot's checksum right again.
void forge_slot(Bytes& j, size_t slot, size_t field, uint64_t value, size_t width) {
  for (size_t k = 0; k < width; ++k) j[slot + field + k] = static_cast<uint8_t>(value >> (8 * k));
  put_u64(j, slot + 72, journal_sum(j.data() + slot, 72));
}
uint64_t slot_field(const Bytes& j, size_t slot, size_t field, size_t width) {
  uint64_t v = 0;
  for (size_t k = width; k-- > 0;) v = (v << 8) | j[slot + field + k];
  return v;
}

// A base whose pack in place was killed at operation `point` of a clean
// run (0: halfway); `saved`: just after the first body write, when the
// journal holds the bytes it overwrote.
std::map<std::string, Bytes> stopped_pack_in_place(bool saved = false) {
  kvt::TempDir probe;
  write_sweep_base(probe.path);
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, logged_pack_in_place());
  size_t point = clean.operations.size() / 2;
  if (saved) {
    point = 0;
    while (point < clean.operations.size() && !(clean.operations[point].find(" write ") != std::string::npos &&
                                                clean.operations[point].ends_with("msgbody.bbs")))
      ++point;
    point += 2;
  }
  kvt::TempDir tmp;
  write_sweep_base(tmp.path);
  RunOptions at = logged_pack_in_place();
  at.log_operations = false;
  at.fault_at = static_cast<long>(point);
  at.fault_kill = true;
  return kvt::run_tool("kvcrunch2", tmp.path, at).files;
}

const std::string kDamagedJournal =
    "Error: kvinplace.jnl is damaged; the pack cannot be finished, and nothing was changed.  Restore msghead.bbs, "
    "msgbody.bbs, msgdata.bbs and msglink.bbs from a backup, then run kvcrunch2 --set-aside-journal.\n";
const std::string kOtherBaseJournal =
    "Error: kvinplace.jnl does not match the message base (the base was restored from a backup, or the journal is "
    "another base's); nothing was changed.  With the base restored, run kvcrunch2 --set-aside-journal.\n";

}  // namespace

// A journal of a pack in place that is damaged, forged, or beside files it
// was not written for is refused with nothing changed, and kvcheck names the
// way on: the base restored, kvcrunch2 --set-aside-journal.
TEST(Kvcrunch2InPlace, DamagedOrMismatchedJournalsAreRefused) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  const auto halfway = stopped_pack_in_place();
  const auto with_saved = stopped_pack_in_place(true);
  ASSERT_TRUE(halfway.count("kvinplace.jnl"));
  ASSERT_TRUE(with_saved.count("kvinplace.jnl"));
  kvt::TempDir fresh;
  write_sweep_base(fresh.path);
  const auto original = kvt::read_all_files(fresh.path);
  kvt::TempDir other;
  write_failure_base(other.path);
  const auto other_base = kvt::read_all_files(other.path);

  enum class Want { kDamaged, kOtherBase };
  struct Case {
    const char* name;
    bool saved;  // the journal of the stop with saved bytes
    std::function<void(std::map<std::string, Bytes>&, const JournalLayout&)> change;
    Want want;
  };
  auto field = [](size_t off, size_t width, std::function<uint64_t(const Bytes&, const JournalLayout&)> value) {
    return [=](std::map<std::string, Bytes>& f, const JournalLayout& l) {
      Bytes& j = f["kvinplace.jnl"];
      forge_slot(j, l.newest, off, value(j, l), width);
    };
  };
  auto at = [](size_t off, size_t width) {
    return [=](const Bytes& j, const JournalLayout& l) { return slot_field(j, l.newest, off, width); };
  };
  const std::vector<Case> cases = {
      // Forged progress: each field out of range, the checksum made right.
      {"index one past the header count", false,
       field(8, 4, [](const Bytes&, const JournalLayout& l) { return uint64_t{l.headers} + 1; }), Want::kDamaged},
      {"more headers packed than passed", false,
       field(16, 4, [=](const Bytes& j, const JournalLayout& l) { return at(8, 4)(j, l) + 1; }), Want::kDamaged},
      {"write offset past msgbody.bbs", false,
       field(24, 8, [](const Bytes&, const JournalLayout& l) { return l.body + 1; }), Want::kDamaged},
      {"write offset of 811 GB", false, field(24, 8, [](const Bytes&, const JournalLayout&) { return 811ull << 30; }),
       Want::kDamaged},
      {"more of a body moved than written", false,
       field(12, 4, [=](const Bytes& j, const JournalLayout& l) { return at(24, 8)(j, l) + 1; }), Want::kDamaged},
      {"saved headers past the header count", true,
       field(36, 4, [](const Bytes&, const JournalLayout& l) { return uint64_t{l.headers} + 1; }), Want::kDamaged},
      {"saved headers out of place", true,
       [](auto& f, const JournalLayout& l) {
         forge_slot(f["kvinplace.jnl"], l.newest, 36, 1, 4);
         forge_slot(f["kvinplace.jnl"], l.newest, 32, slot_field(f["kvinplace.jnl"], l.newest, 8, 4) - 1, 4);
       },
       Want::kDamaged},
      {"saved body bytes past msgbody.bbs", true,
       field(40, 8, [](const Bytes&, const JournalLayout& l) { return l.body; }), Want::kDamaged},
      {"4 GB of saved body bytes", true,
       field(48, 4, [](const Bytes&, const JournalLayout&) { return uint64_t{0xFFFFFFFF}; }), Want::kDamaged},
      {"sequence number skipping ahead", false,
       field(0, 8, [=](const Bytes& j, const JournalLayout& l) { return at(0, 8)(j, l) + 2; }), Want::kDamaged},
      {"one header fewer packed", false,
       field(16, 4, [=](const Bytes& j, const JournalLayout& l) { return at(16, 4)(j, l) - 1; }), Want::kOtherBase},
      // Damage: truncations, bit flips in each part, zero fill.
      {"cut inside the saved bytes", true,
       [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"].resize(l.payload + 10); }, Want::kDamaged},
      {"cut at the saved bytes", true, [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"].resize(l.payload); },
       Want::kDamaged},
      {"cut inside the newest slot", false,
       [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"].resize(std::max(l.newest, l.older) + 40); },
       Want::kDamaged},
      {"cut inside the map", false, [](auto& f, const JournalLayout&) { f["kvinplace.jnl"].resize(40); },
       Want::kDamaged},
      {"bit flipped in the saved bytes", true,
       [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"][l.payload + 5] ^= 0x10; }, Want::kDamaged},
      {"bit flipped in the fixed part", false, [](auto& f, const JournalLayout&) { f["kvinplace.jnl"][9] ^= 0x01; },
       Want::kDamaged},
      {"bit flipped in the map", false, [](auto& f, const JournalLayout&) { f["kvinplace.jnl"][34] ^= 0x01; },
       Want::kDamaged},
      {"bit flipped in the newest slot", false,
       [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"][l.newest + 9] ^= 0x01; }, Want::kDamaged},
      {"bit flipped in the older slot", false,
       [](auto& f, const JournalLayout& l) { f["kvinplace.jnl"][l.older + 25] ^= 0x01; }, Want::kDamaged},
      {"newest slot zero-filled", false,
       [](auto& f, const JournalLayout& l) {
         std::fill_n(f["kvinplace.jnl"].begin() + static_cast<long>(l.newest), 80, 0);
       },
       Want::kDamaged},
      {"journal zero-filled", false,
       [](auto& f, const JournalLayout&) { std::fill(f["kvinplace.jnl"].begin(), f["kvinplace.jnl"].end(), 0); },
       Want::kDamaged},
      // Files the journal was not written for.
      {"the base restored, the journal left", false,
       [&](auto& f, const JournalLayout&) {
         for (const auto& [name, bytes] : original) f[name] = bytes;
       },
       Want::kOtherBase},
      {"another base's journal", false,
       [&](auto& f, const JournalLayout&) {
         Bytes j = f["kvinplace.jnl"];
         f = other_base;
         f["kvinplace.jnl"] = j;
       },
       Want::kOtherBase},
  };
  for (const Case& c : cases) {
    kvt::TempDir tmp;
    auto files = c.saved ? with_saved : halfway;
    const JournalLayout l = layout_of(files.at("kvinplace.jnl"));
    if (c.saved) {
      ASSERT_NE(slot_field(files.at("kvinplace.jnl"), l.newest, 48, 4), 0u) << "no saved body bytes";
    }
    c.change(files, l);
    write_files(tmp.path, files);
    RunResult r = crunch(tmp.path, {"-p", "-q"}, kSmallBatches);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "Finishing the in-place pack that an earlier run left unfinished....\n" +
                         (c.want == Want::kDamaged ? kDamagedJournal : kOtherBaseJournal) + kFailure)
        << c.name;
    EXPECT_EQ(r.files, files) << c.name;
    RunResult check = kvt::run_tool("kvcheck", tmp.path, {"-q"});
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_TRUE(
        check.out.ends_with("Verdict: 1 error, 0 notices; 1 error no program of the suite mends: restore the "
                            "message base from a backup if it is not, then run kvcrunch2 "
                            "--set-aside-journal.\n"))
        << c.name << "\n"
        << check.out;
  }
}

// After a refusal, the base restored: kvcrunch2 --set-aside-journal sets the
// journal aside (a journal that can still be finished stays), and the base
// packs and checks clean.
TEST(Kvcrunch2InPlace, SetAsideJournalAfterARestore) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  const auto halfway = stopped_pack_in_place();
  kvt::TempDir tmp;
  write_files(tmp.path, halfway);
  RunResult kept = crunch(tmp.path, {"--set-aside-journal"});
  EXPECT_EQ(kept.status, 3);
  EXPECT_EQ(kept.out,
            "kvinplace.jnl still matches the message base and is left in place: run kvcrunch2 -p to finish "
            "it.\n");
  EXPECT_EQ(kept.files, halfway);

  write_sweep_base(tmp.path);  // the restore
  const Bytes journal = halfway.at("kvinplace.jnl");
  RunResult aside = crunch(tmp.path, {"--set-aside-journal"});
  EXPECT_EQ(aside.status, 0) << aside.out;
  EXPECT_EQ(aside.out, "Set kvinplace.jnl aside as kvinplace.jnl.aside; the message base is taken as it stands.\n");
  EXPECT_FALSE(aside.files.count("kvinplace.jnl"));
  EXPECT_EQ(aside.files.at("kvinplace.jnl.aside"), journal);
  RunResult none = crunch(tmp.path, {"--set-aside-journal"});
  EXPECT_EQ(none.out, "No journal of the message base to set aside.\n");
  RunResult packed = crunch(tmp.path, {"-p", "-q", "-w"}, kSmallBatches);
  EXPECT_EQ(packed.out, kInPlace + kSuccess);
  EXPECT_EQ(kvt::run_tool("kvcheck", tmp.path, {"-q"}).status, 0);
}

// kvcrunch2 -w makes every file it can fail to make before the first byte
// moves: the new index files' temporary names taken by directories, the
// base is untouched.
TEST(Kvcrunch2InPlace, IndexFilesThatCannotBeMadeStopThePackBeforeItBegins) {
  kvt::TempDir tmp;
  write_sweep_base(tmp.path);
  ASSERT_EQ(::mkdir((tmp.dir() + "msglink.bbs.kvtmp").c_str(), 0755), 0);
  auto before = kvt::read_all_files(tmp.path);
  RunResult r = crunch(tmp.path, {"-p", "-q", "-w"}, kSmallBatches);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kInPlace + "Error: Unable to create the new msgdata.bbs and msglink.bbs.\n  " + tmp.dir() +
                       "msglink.bbs.kvtmp: Is a directory\n" + kFailure);
  EXPECT_EQ(r.files, before);
}
