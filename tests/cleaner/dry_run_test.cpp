// kvprune2 --dry-run: the preview changes no byte and no modification time
// of the data and attachment directories, and the real run on the same base
// then kills, renumbers, moves and deletes exactly what the preview listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "lastread.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;
using nlohmann::json;

namespace {

// Every file of the data directory and of attach/ (the lock file aside).
std::map<std::string, FileState> snapshot(const std::string& dir) { return file_states(dir, {"attach/"}); }

// Runs kvprune2 on dir with the given arguments. A non-empty free_space is passed as
// KV_TEST_FREE_SPACE, so the tool takes that figure as its free space; an empty one leaves the
// environment as RunOptions has it.
RunResult prune(const std::string& dir, std::vector<std::string> args, const std::string& free_space = "") {
  RunOptions opts;
  opts.args = std::move(args);
  if (!free_space.empty()) opts.env["KV_TEST_FREE_SPACE"] = free_space;
  return run_tool("kvprune2", dir, opts);
}

using Kill = std::tuple<int, long, int, std::string>;  // area, message, number, reason

// Turns the preview's "killed" array into (area, message place, local number, reason) tuples in
// document order. A missing key makes json::at throw, which fails the test.
std::vector<Kill> killed_in(const json& doc) {
  std::vector<Kill> out;
  for (const json& k : doc.at("killed"))
    out.emplace_back(k.at("area").get<int>(), k.at("message").get<long>(), k.at("number").get<int>(),
                     k.at("reason").get<std::string>());
  return out;
}

// The pointers of the area that differ between two msgread.bbs files:
// user (from 1) -> (before, after).
std::map<long, std::pair<int, int>> moved_pointers(const Bytes& before, const Bytes& after, int area,
                                                   long long users) {
  std::map<long, std::pair<int, int>> out;
  kv::LastreadFile lr;
  if (!kv::read_lastread_areas(before, lr) || lr.area_count <= 0) return out;
  int slot = kv::lastread_slot(lr, static_cast<int16_t>(area));
  if (slot < 0) return out;
  // Users are capped both by userlist.bbs and by the user rows msgread.bbs is counted to hold, so
  // the walk stays within those rows.
  users = std::min<long long>(users, kv::lastread_users_in_file(static_cast<int64_t>(before.size()), lr.area_count));
  for (long long u = 0; u < users; ++u) {
    int64_t at = kv::lastread_pointer_offset(lr.area_count, u, slot);
    int16_t a = 0, b = 0;
    // The walk ends at the first pointer either file cannot yield, rather than comparing a
    // half-read one.
    if (!kv::get_lastread_pointer(before, at, a) || !kv::get_lastread_pointer(after, at, b)) break;
    // Index u is zero-based, so the first user row (u = 0) is reported as user 1, the numbering
    // the JSON "lastread" entries use.
    if (a != b) out[static_cast<long>(u + 1)] = {a, b};
  }
  return out;
}

// One scenario of the main test: a trace name, how to build the sample base, the kvprune2
// arguments without --dry-run, and a policy text.
struct Case {
  const char* name;
  SampleOptions base;
  std::vector<std::string> args;  // "p.cfg" names the policy below
  // Written to p.cfg only when non-empty; the empty default means no policy file is created.
  const char* policy = "";
};

// Sets only the seed, message count and attachment share; every other field keeps its
// SampleOptions default.
SampleOptions sample(unsigned seed, int messages, int attach_percent = 10) {
  SampleOptions o;
  o.seed = seed;
  o.messages = messages;
  o.attach_percent = attach_percent;
  return o;
}

}  // namespace

TEST(DryRun, ThePreviewIsWhatTheRealRunThenDoes) {
  const Case cases[] = {
      {"every kind of action", sample(1992, 300), {"-q", "-d60", "-kd1", "-n5", "-kn2", "-kr3", "-ka4"}},
      {"two actions on one area", sample(7, 200), {"-d30", "-kr2", "-n4", "-kn2", "-kd2"}},
      {"nothing to do", sample(11, 60), {"-q", "-n1000", "-kn1"}},
      {"an area msgarea.bbs does not list", sample(5, 80), {"-q", "-ka99", "-kr1"}},
      {"a policy with protections", sample(21, 250), {"-q", "--policy", "p.cfg"},
       "default maxdays 40\narea 2 keep 5 protect first 2\narea 3 kill-received protect unread\n"
       "area 4 kill-all protect subject \"*e*\"\narea 5 none\n"},
      {"a policy without protections", sample(33, 150), {"--policy", "p.cfg"},
       "area 1 keep 3\narea 2-4 maxdays 20 kill-received\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so no case sees what an earlier case's real run changed.
    TempDir t;
    SampleOptions o = c.base;
    generate_sample_base(t.path, o);
    if (*c.policy) write_text(t.dir() + "p.cfg", c.policy);
    // Taken before either dry run, so the check after them covers both the text preview and the
    // JSON preview.
    auto before = snapshot(t.dir());

    std::vector<std::string> text_args = c.args, json_args = c.args;
    text_args.push_back("--dry-run");
    // The JSON preview uses the same arguments plus --json and --dry-run, because --json alone is
    // refused (see RefusalsChangeNothing).
    json_args.insert(json_args.end(), {"--json", "--dry-run"});
    RunResult text = prune(t.dir(), text_args);
    RunResult preview = prune(t.dir(), json_args);
    // Compared only after both previews have run, so a change by either one fails here before the
    // real run could hide it.
    ASSERT_EQ(snapshot(t.dir()), before) << "a dry run changed the base";
    // json::parse would throw on bad output, so the output is checked first and printed if it does
    // not parse.
    ASSERT_TRUE(json::accept(preview.out)) << preview.out;
    json doc = json::parse(preview.out);
    EXPECT_EQ(text.status, preview.status);
    EXPECT_NE(text.out.find("Dry run: nothing was changed."), std::string::npos) << text.out;

    // Runs on the very base both previews saw, since they changed nothing; its status must match
    // the one the preview announced.
    RunResult real = prune(t.dir(), c.args);
    EXPECT_EQ(preview.status, real.status) << real.out;
    EXPECT_EQ(doc.at("status").get<int>(), real.status);

    // The kills: every header live before and deleted after, by its place
    // and old number; the text lists each one too.
    std::vector<kv::HeaderRecord> old_h = headers_in(before.at("msghead.bbs").bytes);
    // The header file must keep its length so that index k names the same message before and
    // after. The kill and renumbering checks below pair records by that index.
    std::vector<kv::HeaderRecord> new_h = headers_in(real.files.at("msghead.bbs"));
    ASSERT_EQ(old_h.size(), new_h.size());
    std::vector<Kill> listed = killed_in(doc);
    // Kill reasons by message place. Looking up a place the preview never listed inserts an empty
    // reason, so an unlisted kill shows up as a tuple that does not match.
    std::map<long, std::string> reason_of;
    for (const Kill& k : listed) reason_of[std::get<1>(k)] = std::get<3>(k);
    std::vector<Kill> done;
    for (size_t k = 0; k < old_h.size(); ++k) {
      // Only records live before and deleted after count as kills; records already deleted in the
      // base are skipped.
      if (kv::header_deleted(old_h[k]) || !kv::header_deleted(new_h[k])) continue;
      // Places count from 1, so record k = 0 is message 1.
      long n = static_cast<long>(k + 1);
      done.emplace_back(kv::header_area(old_h[k]), n, kv::header_local_number(old_h[k]), reason_of[n]);
    }
    // Both lists are sorted because the preview's order need not follow file order; tuples sort by
    // area, then by place.
    std::sort(listed.begin(), listed.end());
    std::sort(done.begin(), done.end());
    EXPECT_EQ(listed, done);
    for (const Kill& k : listed)
      EXPECT_NE(text.out.find("  Kill message " + std::to_string(std::get<1>(k)) + " (number " +
                              std::to_string(std::get<2>(k)) + "): " + std::get<3>(k) + "\n"),
                std::string::npos);

    // Per area: the survivors' numbers, the moved pointers, the deleted files.
    std::set<std::string> attach_before, attach_after, listed_files;
    // A prefix test on "attach/"; substr(7) drops those seven characters so the names compare with
    // those read from attach/ after the run.
    for (const auto& [name, st] : before)
      if (name.rfind("attach/", 0) == 0) attach_before.insert(name.substr(7));
    for (const auto& [name, bytes] : read_all_files(t.dir() + "attach/")) attach_after.insert(name);
    // userlist.bbs holds 256 bytes per user, so a 1024-byte file means 4 users.
    long long users = static_cast<long long>(before.at("userlist.bbs").bytes.size() / 256);
    for (const json& a : doc.at("areas")) {
      int area = a.at("area").get<int>();
      std::map<int, int> promised, renumbered;
      // Each survivors entry is a run. For example, from 5, to 3, count 2 promises that old number
      // 5 becomes 3 and 6 becomes 4.
      for (const json& s : a.at("survivors"))
        for (int i = 0; i < s.at("count").get<int>(); ++i)
          promised[s.at("from").get<int>() + i] = s.at("to").get<int>() + i;
      // The actual renumbering of the area: for each record still live, its old local number (same
      // index in old_h) maps to its new local number.
      for (size_t k = 0; k < new_h.size(); ++k)
        if (!kv::header_deleted(new_h[k]) && kv::header_area(new_h[k]) == area)
          renumbered[kv::header_local_number(old_h[k])] = kv::header_local_number(new_h[k]);
      EXPECT_EQ(promised, renumbered) << "area " << area;

      std::map<long, std::pair<int, int>> moves;
      for (const json& m : a.at("lastread"))
        moves[m.at("user").get<long>()] = {m.at("from").get<int>(), m.at("to").get<int>()};
      // Any pointer of the area that changed, keyed by user number from 1. The map comes back
      // empty when the old msgread.bbs cannot be read, lists no areas, or has no slot for this
      // area, so a preview that lists moves would then fail the comparison.
      EXPECT_EQ(moves, moved_pointers(before.at("msgread.bbs").bytes, real.files.at("msgread.bbs"), area, users))
          << "area " << area;
      // File names are gathered over all areas and compared once, after the loop, with the names
      // that vanished from attach/.
      for (const json& f : a.at("attached_files")) listed_files.insert(f.get<std::string>());
    }
    std::set<std::string> deleted;
    // Names present before the real run and gone after it.
    std::set_difference(attach_before.begin(), attach_before.end(), attach_after.begin(), attach_after.end(),
                        std::inserter(deleted, deleted.end()));
    EXPECT_EQ(listed_files, deleted);

    // What the protections kept: alive after the real run.
    for (const json& p : doc.at("protected")) {
      // Message places count from 1, so place 1 is index 0; ASSERT_LT stops the test before it
      // indexes past the header list.
      size_t k = static_cast<size_t>(p.at("message").get<long>() - 1);
      ASSERT_LT(k, new_h.size());
      EXPECT_FALSE(kv::header_deleted(new_h[k]));
      // The text preview must name the same protection and place, e.g. "  Kept by protect first:
      // message 3".
      EXPECT_NE(text.out.find("  Kept by " + p.at("protection").get<std::string>() + ": message " +
                              std::to_string(k + 1)),
                std::string::npos);
    }
  }
}

// A policy-only preview. Area 1 kills everything but shields its first two messages; area 2 keeps
// one, and its subject pattern "*" is expected to shield every message.
TEST(DryRun, APolicyPreviewNamesTheProtectionThatKeptEachMessage) {
  TempDir t;
  generate_sample_base(t.path, sample(21, 120));
  write_text(t.dir() + "p.cfg", "area 1 kill-all protect first 2\narea 2 keep 1 protect subject \"*\"\n");
  RunResult r = prune(t.dir(), {"-q", "--policy", "p.cfg", "--dry-run", "--json"});
  // An ASSERT, because the parse below would throw on an error message.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = json::parse(r.out);
  std::map<int, std::set<std::string>> by_area;
  std::map<int, int> count;
  for (const json& p : doc.at("protected")) {
    by_area[p.at("area").get<int>()].insert(p.at("protection").get<std::string>());
    ++count[p.at("area").get<int>()];
  }
  // Each protection in area 1 must be "protect first", and exactly two messages are kept by
  // "protect first 2".
  EXPECT_EQ(by_area[1], std::set<std::string>{"protect first"});
  EXPECT_EQ(count[1], 2);
  EXPECT_EQ(by_area[2], std::set<std::string>{"protect subject"});
  for (const json& a : doc.at("areas"))
    if (a.at("area") == 2) {
      // Area 2's entry must report no kills, since each of its messages is protected.
      EXPECT_EQ(a.at("killed").get<int>(), 0);
    }
}

// Each refused run, dry or real, must leave the data and attachment files exactly as they were.
TEST(DryRun, RefusalsChangeNothing) {
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* leftover;  // a file an interrupted run left, or ""
    int status;
    const char* says;
    // A config.bbs cut short stands for an older layout; 0 leaves the file alone.
    uintmax_t config_length = 0;  // config.bbs cut to this length (an older layout), or 0
  };
  const Refusal cases[] = {
      {"--json alone", {"-d30", "-kd1", "--json"}, "", 2, "Error: --json goes with --dry-run\n"},
      {"--check", {"--policy", "p.cfg", "--check", "--dry-run"}, "", 2, "does not go with --dry-run"},
      {"a wrong line", {"-kd1", "--dry-run"}, "", 2, "Error: A kill period has not been specified!\n"},
      {"a clean's journal", {"-d30", "-kd1", "--dry-run"}, "kvprune2.jnl", 1,
       "recorded in kvprune2.jnl; a dry run does not finish it."},
      {"a pack's journal", {"-d30", "-kd1", "--dry-run", "--json"}, "kvcrunch2.jnl", 1,
       "recorded in kvcrunch2.jnl; a dry run does not finish it."},
      {"a list of files to delete", {"-d30", "-kd1", "--dry-run"}, "kvprune2.del", 1,
       "(kvprune2.del); a dry run does not finish it."},
      {"a base that needs a converter", {"-d30", "-kd1", "--dry-run"}, "", 1,
       "convert the installation with kvconv3 (and the converters after it) first; nothing was changed.", 1723},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    generate_sample_base(t.path, sample(3, 60));
    write_text(t.dir() + "p.cfg", "default maxdays 30\n");
    // A leftover journal or delete list makes the base look interrupted; the dry run must refuse
    // rather than finish the job.
    if (*c.leftover) write_text(t.dir() + c.leftover, "1 FILE1.ZIP");
    // Truncating config.bbs to the older length makes the tool ask for a converter.
    if (c.config_length) std::filesystem::resize_file(t.dir() + "config.bbs", c.config_length);
    auto before = snapshot(t.dir());
    RunResult r = prune(t.dir(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(t.dir()), before);
    if (c.config_length) {
      // The real run refuses the same base alike.
      std::vector<std::string> real(c.args.begin(), c.args.end() - 1);
      RunResult again = prune(t.dir(), real);
      EXPECT_EQ(again.status, c.status) << again.out << again.err;
      EXPECT_EQ(snapshot(t.dir()), before);
    }
  }
}

// New files that would not fit beside the old ones: the real run stops
// before it writes anything, status 3, and the dry run says so and ends
// alike; with room to spare both go on.
TEST(DryRun, ShortOfSpaceTheRealRunStopsAndThePreviewSaysSo) {
  // KV_TEST_FREE_SPACE works only in builds with fault hooks, so the test is skipped in other
  // builds.
  if (!fault_hooks_built()) GTEST_SKIP() << "the free-space figure is a test hook";
  TempDir t;
  generate_sample_base(t.path, sample(9, 150));
  auto before = snapshot(t.dir());
  const std::vector<std::string> args = {"-q", "-d30", "-kd1"};
  std::vector<std::string> dry = args, dry_json = args;
  dry.push_back("--dry-run");
  dry_json.insert(dry_json.end(), {"--dry-run", "--json"});

  // Claims 1000 bytes free, too little for the new files. The dry run ends with status 3 and says
  // why the real run would stop.
  RunResult text = prune(t.dir(), dry, "1000");
  EXPECT_EQ(text.status, 3) << text.err;
  EXPECT_NE(text.out.find("The real run would stop: Error: The clean needs "), std::string::npos) << text.out;
  RunResult doc = prune(t.dir(), dry_json, "1000");
  EXPECT_EQ(doc.status, 3) << doc.err;
  json j = json::parse(doc.out);
  EXPECT_EQ(j.at("status"), 3);
  EXPECT_EQ(j.at("short_of_space"), true);
  // Even when short of space, the preview still lists the kills the real run would make.
  EXPECT_FALSE(j.at("killed").empty());
  RunResult real = prune(t.dir(), args, "1000");
  EXPECT_EQ(real.status, 3) << real.out;
  EXPECT_NE(real.out.find("bytes available.  Nothing was changed.\n"), std::string::npos) << real.out;
  // Checked after the failed real run as well: status 3 must mean nothing was written.
  EXPECT_EQ(snapshot(t.dir()), before);

  // With 100000000 bytes free, both the preview and the real run succeed, and the real run does
  // change the base.
  RunResult roomy = prune(t.dir(), dry_json, "100000000");
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_EQ(json::parse(roomy.out).at("short_of_space"), false);
  EXPECT_EQ(prune(t.dir(), args, "100000000").status, 0);
  EXPECT_NE(snapshot(t.dir()), before);
}
