// kvmsg restore end to end: messages exported, killed and packed away come
// back equal to what they were; where each restored header goes and which
// of its bytes change; the refusals that change nothing; a run killed at any
// write point followed by the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dates.h"
#include "durability.h"
#include "export.h"
#include "fixtures.h"
#include "header.h"
#include "msglink.h"
#include "runner.h"
#include "sample_base.h"

using namespace kv;
using kvt::Bytes;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// kvcheck finds nothing to report.
void expect_clean(const std::string& dir, const std::string& where) {
  kvt::RunResult c = kvt::run_tool("kvcheck", dir, std::vector<std::string>{});
  EXPECT_EQ(c.status, 0) << where << "\n" << c.out << c.err;
}

kvt::RunResult kvmsg(const std::string& dir, std::vector<std::string> args, long fault_at = 0, bool kill = false,
                     bool log = false, const std::string& input = "") {
  kvt::RunOptions o;
  o.args = std::move(args);
  o.input = input;
  o.fault_at = fault_at;
  o.fault_kill = kill;
  o.log_operations = log;
  return kvt::run_tool("kvmsg", dir, o);
}

// The base the archive comes from, in file order (the BBS's own bytes of
// each header filled with a pattern):
//   #1 area 1, received, a reply chain to #3, two CR LF lines
//   #2 area 2, a file attached
//   #3 area 1, deleted (its reply to #1), an empty body
//   #4 and #5 area 1, the same message twice
//   #6 area 7, an area the base restored into does not have
const std::vector<std::string> kSourceBodies = {"One\r\nTwo\r\n", "Hi\r", "", "Same\r", "Same\r", "Gone\r"};

kvt::Base source_base(Bytes& bodies) {
  struct Row {
    int16_t area;
    const char* name;
    const char* subject;
    uint16_t flags;
    int16_t prev, next;
    unsigned pattern;
  } rows[] = {{1, "Ann", "Swap", kFlagReceived, 0, 3, 1},    {2, "Bob", "Hello", kFlagFileAttach, 0, 0, 2},
              {1, "Cy", "Re: Swap", kFlagDeleted, 1, 0, 3},  {1, "Ann", "Copy", 0, 0, 0, 4},
              {1, "Ann", "Copy", 0, 0, 0, 4},                {7, "Dee", "Old area", 0, 0, 0, 6}};
  kvt::Base base;
  base.body_fill = false;
  base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Files"), kvt::make_area(7, "Old")};
  for (size_t i = 0; i < std::size(rows); ++i) {
    kvt::Msg m;
    m.area = rows[i].area;
    m.name = rows[i].name;
    m.subject = rows[i].subject;
    m.flags = rows[i].flags;
    m.prev = rows[i].prev;
    m.next = rows[i].next;
    m.pattern = rows[i].pattern;
    m.offset = static_cast<uint32_t>(bodies.size());
    m.length = static_cast<uint32_t>(kSourceBodies[i].size());
    bodies += bytes_of(kSourceBodies[i]);
    base.messages.push_back(m);
  }
  return base;
}

// The base restored into: areas 1 (live 1 and 2, a deleted message between
// them), 2 (live 1), 3 (empty) and 4 (marked to be skipped).
kvt::Base target_base() {
  kvt::Base base;
  base.areas = {kvt::make_area(1, "General"), kvt::make_area(2, "Files"), kvt::make_area(3, "Attic"),
                kvt::make_area(4, "Hidden", 1)};
  auto m = [](int16_t area, uint16_t flags, const char* subject) {
    kvt::Msg x;
    x.area = area;
    x.flags = flags;
    x.subject = subject;
    return x;
  };
  base.messages = {m(1, 0, "First"), m(1, kFlagDeleted, "Killed"), m(1, 0, "Second"), m(2, 0, "Files")};
  return base;
}

// The source base written out and exported whole (deleted messages too),
// as mbox and as JSON lines.
struct Archive {
  kvt::TempDir tmp;
  std::string mbox, json;
  std::vector<HeaderRecord> headers;
  explicit Archive(const std::function<void(const std::string&)>& damage = nullptr) {
    std::string dir = tmp.dir() + "base/";
    std::filesystem::create_directory(dir);
    Bytes bodies;
    kvt::write_base(dir, source_base(bodies));
    kvt::write_file(dir + "msgbody.bbs", bodies);
    if (damage) damage(dir);
    headers = kvt::read_headers(dir + "msghead.bbs");
    mbox = tmp.dir() + "archive.mbox";
    json = tmp.dir() + "archive.json";
    kvt::RunResult r = kvmsg(dir, {"export", "all", "--all", "-o", mbox});
    EXPECT_TRUE(r.status == 0 || (damage && r.status == 3)) << r.err;
    r = kvmsg(dir, {"export", "all", "--all", "-o", json, "--format", "json"});
    EXPECT_TRUE(r.status == 0 || (damage && r.status == 3)) << r.err;
  }
};

struct Target {
  kvt::TempDir tmp;
  Target() { kvt::write_base(tmp.dir(), target_base()); }
};

// What a restored header must be: the archived one with the area, the
// local number, the body's place, the deleted flag and the links set anew.
HeaderRecord restored_from(HeaderRecord h, int16_t area, int16_t local, uint32_t offset) {
  set_header_area(h.data(), area);
  set_header_local_number(h.data(), local);
  set_header_flags(h.data(), static_cast<uint16_t>(header_flags(h.data()) & ~kFlagDeleted));
  set_header_prev_reply(h.data(), 0);
  set_header_next_reply(h.data(), 0);
  set_header_body_offset(h.data(), offset);
  return h;
}

// Each restore appends the expected headers, bodies, link records and
// counts and leaves every byte before them as it was; run again, it skips
// them all and changes nothing.
TEST(KvmsgRestore, AppendsEachMessageWhereItBelongs) {
  Archive archive;
  struct Placed {
    size_t source;  // index in the source base
    int16_t area, local;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the archive's name
    bool json;
    std::vector<Placed> placed;
    std::vector<int> data;  // msgdata.bbs afterwards
    bool from_stdin = false;
  } cases[] = {
      {"one area, deleted and twice-held messages too",
       {"--area", "1"},
       false,
       {{0, 1, 3}, {2, 1, 4}, {3, 1, 5}, {4, 1, 6}},
       {8, 1, 1, 6, 2, 1, 3, 0, 4, 0}},
      {"an area the base lost, into another", {"--area=7", "--to-area=3"}, false, {{5, 3, 1}}, {5, 1, 1, 2, 2, 1, 3, 1, 4, 0}},
      {"everything into one area",
       {"--to-area", "2"},
       false,
       {{0, 2, 2}, {1, 2, 3}, {2, 2, 4}, {3, 2, 5}, {4, 2, 6}, {5, 2, 7}},
       {10, 1, 1, 2, 2, 7, 3, 0, 4, 0}},
      {"from JSON lines", {"--area", "2", "--format", "json"}, true, {{1, 2, 2}}, {5, 1, 1, 2, 2, 2, 3, 0, 4, 0}},
      {"from JSON lines, the form told by the file", {"--area", "2"}, true, {{1, 2, 2}}, {5, 1, 1, 2, 2, 2, 3, 0, 4, 0}},
      {"from standard input", {"--area", "2"}, false, {{1, 2, 2}}, {5, 1, 1, 2, 2, 2, 3, 0, 4, 0}, true},
  };
  for (const Case& c : cases) {
    Target t;
    auto before = kvt::read_all_files(t.tmp.path);
    const std::string& file = c.json ? archive.json : archive.mbox;
    std::string input = c.from_stdin ? kvt::text_of(kvt::read_file(file)) : "";
    std::vector<std::string> args = {"restore", c.from_stdin ? "-" : file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = kvmsg(t.tmp.dir(), args, 0, false, false, input);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const Bytes& head = r.files["msghead.bbs"];
    const Bytes& body = r.files["msgbody.bbs"];
    ASSERT_EQ(head.size(), before["msghead.bbs"].size() + c.placed.size() * kHeaderSize) << c.what;
    EXPECT_EQ(head.substr(0, before["msghead.bbs"].size()), before["msghead.bbs"]) << c.what;
    EXPECT_EQ(body.substr(0, before["msgbody.bbs"].size()), before["msgbody.bbs"]) << c.what;
    std::vector<HeaderRecord> headers = kvt::headers_in(head);
    uint32_t offset = static_cast<uint32_t>(before["msgbody.bbs"].size());
    Bytes links = before["msglink.bbs"];
    for (size_t k = 0; k < c.placed.size(); ++k) {
      const Placed& p = c.placed[k];
      const HeaderRecord& got = headers[4 + k];
      EXPECT_EQ(got, restored_from(archive.headers[p.source], p.area, p.local, offset)) << c.what << " #" << 5 + k;
      EXPECT_EQ(body.substr(offset, header_body_length(got.data())), bytes_of(kSourceBodies[p.source]))
          << c.what << " #" << 5 + k;
      offset += header_body_length(got.data());
      links += kvt::to_bytes(link_from_header(got));
    }
    EXPECT_EQ(body.size(), offset) << c.what;
    EXPECT_EQ(r.files["msglink.bbs"], links) << c.what;
    EXPECT_EQ(r.files["msgdata.bbs"], kvt::u16s(c.data)) << c.what;
    EXPECT_EQ(kvt::temporary_files(r.files), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(r.files.count("kvmsg.jnl"), 0u) << c.what;
    expect_clean(t.tmp.dir(), c.what);

    kvt::RunResult again = kvmsg(t.tmp.dir(), args, 0, false, false, input);
    EXPECT_EQ(again.status, 0) << c.what << "\n" << again.err;
    EXPECT_EQ(again.files, r.files) << c.what;
    EXPECT_NE(again.err.find(std::to_string(c.placed.size()) + " already in the base skipped; the base is left as it "
                                                                "was\n"),
              std::string::npos)
        << c.what << "\n" << again.err;
  }
}

// What is already in an area is skipped message by message: after area 1
// is restored, everything into area 1 brings only the two others; a dry run
// says so and changes nothing.
TEST(KvmsgRestore, SkipsWhatTheAreaHoldsAndADryRunOnlySays) {
  Archive archive;
  Target t;
  ASSERT_EQ(kvmsg(t.tmp.dir(), {"restore", archive.mbox, "--area", "1"}).status, 0);
  auto before = kvt::read_all_files(t.tmp.path);
  kvt::RunResult dry = kvmsg(t.tmp.dir(), {"restore", archive.mbox, "--to-area", "1", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "Would skip line 1: already in the base as #5 (area 1, number 3), from Ann, subject Swap, 1993-03-15\n"
            "Would restore line 22 as #9: area 1, number 7, from Bob, subject Hello, 1993-03-15\n"
            "Would skip line 42: already in the base as #6 (area 1, number 4), from Cy, subject Re: Swap, 1993-03-15\n"
            "Would skip line 61: already in the base as #7 (area 1, number 5), from Ann, subject Copy, 1993-03-15\n"
            "Would skip line 81: already in the base as #8 (area 1, number 6), from Ann, subject Copy, 1993-03-15\n"
            "Would restore line 101 as #10: area 1, number 8, from Dee, subject Old area, 1993-03-15\n");
  EXPECT_TRUE(dry.err.ends_with("2 messages to restore, 4 already in the base to skip\nDry run: nothing was changed\n"))
      << dry.err;
  EXPECT_EQ(dry.files, before);
  kvt::RunResult r = kvmsg(t.tmp.dir(), {"restore", archive.mbox, "--to-area", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string done = dry.out;
  for (auto [from, to] : {std::pair<std::string, std::string>{"Would restore", "Restored"}, {"Would skip", "Skipped"}})
    for (size_t at; (at = done.find(from)) != std::string::npos;) done.replace(at, from.size(), to);
  EXPECT_EQ(r.out, done);
  EXPECT_EQ(kvt::headers_in(r.files["msghead.bbs"]).size(), 10u);
  expect_clean(t.tmp.dir(), "into area 1");
}

// An export cut short by a damaged body restores the bytes it carries.
TEST(KvmsgRestore, AnExportLackingBodyBytesRestoresThoseItHas) {
  Archive archive([](const std::string& dir) {
    Bytes body = kvt::read_file(dir + "msgbody.bbs");
    kvt::write_file(dir + "msgbody.bbs", body.substr(0, body.size() - 2));
  });
  Target t;
  kvt::RunResult r = kvmsg(t.tmp.dir(), {"restore", archive.mbox, "--area", "7", "--to-area", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  its export lacks 2 of the body's 5 bytes: restored with the 3 it carries\n"),
            std::string::npos)
      << r.out;
  HeaderRecord h = kvt::headers_in(r.files["msghead.bbs"]).back();
  EXPECT_EQ(header_body_length(h.data()), 3u);
  EXPECT_TRUE(r.files["msgbody.bbs"].ends_with(bytes_of("Gon")));
  expect_clean(t.tmp.dir(), "lacking bytes");
}

// Whatever stands against a restore: its status, its error, and no file
// of the base changed.
TEST(KvmsgRestore, RefusesWithNothingChanged) {
  Archive archive;
  kvt::TempDir files;
  const std::string damaged_mbox = files.dir() + "damaged.mbox", damaged_json = files.dir() + "damaged.json",
                    other = files.dir() + "notes.txt", short_body = files.dir() + "short.mbox";
  {
    std::string m = kvt::text_of(kvt::read_file(archive.mbox));
    size_t at = m.find("\nHi\n");
    kvt::write_text(damaged_mbox, m.substr(0, at) + "\nH=ZZ\n" + m.substr(at + 4));
    std::string j = kvt::text_of(kvt::read_file(archive.json));
    size_t second = j.find('\n') + 1;
    kvt::write_text(damaged_json, j.substr(0, second) + "{\"area\": 2, \"header\": \"broken\"}\n" + j.substr(second));
    kvt::write_text(other, "Notes of the meeting\n");
    // The header names a longer body than the entry carries.
    HeaderRecord h = archive.headers[1];
    set_header_body_length(h.data(), 4);
    std::string b64 = base64_encode(archive.headers[1].data(), kHeaderSize);
    std::string s = m;
    s.replace(s.find(b64), b64.size(), base64_encode(h.data(), kHeaderSize));
    kvt::write_text(short_body, s);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string error;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"an area the base no longer has",
       {archive.mbox},
       2,
       "Error: The archive holds 1 message of area 7, which msgarea.bbs no longer lists; name the area for them with "
       "--to-area; nothing was changed\n",
       nullptr},
      {"an area marked to be skipped",
       {archive.mbox, "--to-area", "4"},
       2,
       "Error: Area 4, which --to-area names, is one msgarea.bbs marks to be skipped; nothing was changed\n",
       nullptr},
      {"an unknown area to go to",
       {archive.mbox, "--to-area", "9"},
       2,
       "Error: Area 9, which --to-area names, is one msgarea.bbs does not list; nothing was changed\n",
       nullptr},
      {"an area the archive does not hold",
       {archive.mbox, "--area", "3"},
       2,
       "Error: " + archive.mbox + " holds no message of area 3; nothing was changed\n",
       nullptr},
      {"a broken code in an mbox, after a good entry",
       {damaged_mbox, "--area", "1"},
       1,
       "Error: " + damaged_mbox + " cannot be restored: line 22: a broken quoted-printable code at line 40",
       nullptr},
      {"a damaged JSON line", {damaged_json}, 1, "cannot be restored: line 2: no \"header\" of 189 bytes", nullptr},
      {"a body shorter than its header says",
       {short_body, "--to-area", "1"},
       1,
       "line 22: the header names a body of 4 bytes, the entry carries 3; nothing was changed\n",
       nullptr},
      {"a file of neither form",
       {other},
       1,
       "Error: " + other + " is neither an mbox (its first line a From line) nor JSON lines; nothing was changed\n",
       nullptr},
      {"JSON lines read as an mbox", {archive.json, "--format", "mbox"}, 1, "line 1: no From line", nullptr},
      {"no such file", {files.dir() + "none.mbox"}, 1, "Error: Unable to find/open " + files.dir() + "none.mbox\n",
       nullptr},
      {"no file named", {"--area", "1"}, 2, "Error: restore needs the file to restore from\n", nullptr},
      {"two files", {archive.mbox, archive.json}, 2, "Invalid command line argument", nullptr},
      {"no area number", {archive.mbox, "--area", "x"}, 2, "Error: \"x\" is no area number\n", nullptr},
      {"an unknown form", {archive.mbox, "--format", "xml"}, 2, "Error: --format is mbox or json", nullptr},
      {"an option of another command", {archive.mbox, "--kill"}, 2, "Invalid command line argument", nullptr},
      {"a full base",
       {archive.mbox, "--area", "1"},
       1,
       "Error: The message base holds 32765 headers; 4 more would pass the 32767 it can hold",
       [](const std::string& dir) {
         kvt::Base full = target_base();
         full.body_fill = false;
         full.messages.resize(32765, full.messages[3]);
         kvt::write_base(dir, full);
       }},
      {"an area numbered up to the last number",
       {archive.mbox, "--area", "2", "--to-area", "1"},
       1,
       "Error: Area 1 is numbered up to 32767; 1 more messages would pass 32767",
       [](const std::string& dir) {
         kvt::Base base = target_base();
         base.renumber = false;
         base.messages[0].local = 32766;
         base.messages[2].local = 32767;
         base.messages[3].local = 1;
         kvt::write_base(dir, base);
       }},
      {"msglink.bbs short",
       {archive.mbox, "--area", "1"},
       1,
       "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs",
       [](const std::string& dir) { kvt::write_file(dir + "msglink.bbs", Bytes(8, 0)); }},
  };
  for (const Case& c : cases) {
    Target t;
    if (c.prepare) c.prepare(t.tmp.dir());
    auto before = kvt::read_all_files(t.tmp.path);
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kvt::RunResult r = kvmsg(t.tmp.dir(), args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.files, before) << c.what;
  }
}

// The way back after a clean and a pack: the messages of an area killed,
// exported with the deleted ones, packed away; the restore gives them back
// equal in name, subject, date, every byte of the board's own, flags other
// than deleted, and body.
TEST(KvmsgRestore, GivesBackWhatACleanAndAPackTook) {
  // An export made before the pack, in either form, or the archive the
  // pack itself writes.
  for (std::string form : {"mbox", "json", "archive"}) {
    for (unsigned seed : {11u, 12u}) {
      std::string what = form + " seed " + std::to_string(seed);
      kvt::TempDir tmp;
      std::string dir = tmp.dir() + "base/";
      std::filesystem::create_directory(dir);
      kvt::SampleOptions o = kvt::small_sample(seed);
      o.messages = 60;
      kvt::generate_sample_base(dir, o);
      struct Kept {
        HeaderRecord header;
        Bytes body;
      };
      std::vector<Kept> originals;
      Bytes body = kvt::read_file(dir + "msgbody.bbs");
      for (const HeaderRecord& h : kvt::read_headers(dir + "msghead.bbs"))
        if (header_area(h.data()) == 2)
          originals.push_back({h, body.substr(header_body_offset(h.data()), header_body_length(h.data()))});
      ASSERT_GT(originals.size(), 3u) << what;

      kvt::RunResult r = kvt::run_tool("kvprune2", dir, std::vector<std::string>{"-q", "-ka2"});
      ASSERT_EQ(r.status, 0) << what << r.err;
      std::string archive = tmp.dir() + "area2." + form;
      if (form == "archive") {
        std::filesystem::create_directory(archive);
        r = kvt::run_tool("kvcrunch2", dir, std::vector<std::string>{"-p", "--archive", archive});
        ASSERT_EQ(r.status, 0) << what << r.err;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(archive))
          if (e.path().filename().string().starts_with("area2-")) files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 1u) << what << ": one archive file for area 2";
        archive = files[0];
      } else {
        r = kvmsg(dir, {"export", "2", "--all", "--format", form, "-o", archive});
        ASSERT_EQ(r.status, 0) << what << r.err;
        r = kvt::run_tool("kvcrunch2", dir, std::vector<std::string>{"-p"});
        ASSERT_EQ(r.status, 0) << what << r.err;
      }
      r = kvmsg(dir, {"list", "2", "--all"});
      EXPECT_NE(r.out.find("(no messages)"), std::string::npos) << what << ": area 2 still holds messages\n" << r.out;

      r = kvmsg(dir, {"restore", archive});
      ASSERT_EQ(r.status, 0) << what << r.err;
      expect_clean(dir, what);
      std::vector<Kept> restored;
      body = r.files["msgbody.bbs"];
      for (const HeaderRecord& h : kvt::headers_in(r.files["msghead.bbs"]))
        if (header_area(h.data()) == 2)
          restored.push_back({h, body.substr(header_body_offset(h.data()), header_body_length(h.data()))});
      ASSERT_EQ(restored.size(), originals.size()) << what;
      for (size_t i = 0; i < restored.size(); ++i) {
        const uint8_t* a = originals[i].header.data();
        const uint8_t* b = restored[i].header.data();
        EXPECT_EQ(header_name(b), header_name(a)) << what << " " << i;
        EXPECT_EQ(header_subject(b), header_subject(a)) << what << " " << i;
        EXPECT_EQ(header_msg_date(b), header_msg_date(a)) << what << " " << i;
        EXPECT_EQ(header_flags(b), header_flags(a) & ~kFlagDeleted) << what << " " << i;
        EXPECT_TRUE(std::equal(a + kHdrName, a + kHdrFlags, b + kHdrName)) << what << " " << i;
        EXPECT_TRUE(std::equal(a + kHdrFlags + 2, a + kHdrPrevReply, b + kHdrFlags + 2)) << what << " " << i;
        EXPECT_EQ(header_local_number(b), static_cast<int16_t>(i + 1)) << what << " " << i;
        EXPECT_EQ(restored[i].body, originals[i].body) << what << " " << i;
      }
      kvt::RunResult again = kvmsg(dir, {"restore", archive});
      EXPECT_EQ(again.status, 0) << what << again.err;
      EXPECT_EQ(again.files, r.files) << what;
    }
  }
}

// A restore killed at any write point, then run again: each message is in
// the base once, the files those of a run never cut short.
TEST(KvmsgRestore, KilledAtAnyPointTheNextRunLeavesEachMessageOnce) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  Archive archive;
  const std::vector<std::string> args = {"restore", archive.mbox, "--to-area", "3"};
  Target clean;
  auto before = kvt::read_all_files(clean.tmp.path);
  kvt::RunResult reference = kvmsg(clean.tmp.dir(), args, 0, false, true);
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(kvt::durability_faults(reference.operations), std::vector<std::string>{});
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 0);
  for (long n = 1; n <= points; n += kvt::sweep_stride(3)) {
    Target t;
    kvt::RunResult killed = kvmsg(t.tmp.dir(), args, n, true);
    std::string where = "killed at " + reference.operations[static_cast<size_t>(n - 1)];
    EXPECT_EQ(killed.signal, 9) << where;
    if (!killed.files.count("kvmsg.jnl")) {
      int olds = 0, news = 0, files = 0;
      for (const auto& [name, bytes] : killed.files) {
        if (name.ends_with(".kvtmp")) continue;
        ++files;
        olds += bytes == before[name];
        news += bytes == reference.files[name];
      }
      EXPECT_TRUE(olds == files || news == files) << where << ": a mix of old and new files";
    }
    kvt::RunResult again = kvmsg(t.tmp.dir(), args);
    EXPECT_EQ(again.status, 0) << where << "\n" << again.err;
    EXPECT_EQ(again.files, reference.files) << where;
    expect_clean(t.tmp.dir(), where);
  }
}

}  // namespace
