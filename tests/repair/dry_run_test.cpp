// kvrepair --dry-run: the preview asks nothing, changes no byte and no
// modification time of the data directory, and the real run on the same
// base then deletes, renumbers, moves and rewrites exactly what it listed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "area.h"
#include "config.h"
#include "dates.h"
#include "fixtures.h"
#include "header.h"
#include "lastread.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;
using nlohmann::json;

namespace {

// Keyed by file name; comparing two snapshots with == is how these tests check that a run left the
// directory alone, and `.bytes` gives a file's content for later comparison.
std::map<std::string, FileState> snapshot(const std::string& dir) { return file_states(dir); }

// Each call is one run of kvrepair on `dir`. `keys` is fed to standard input. An empty
// `free_space` leaves KV_TEST_FREE_SPACE unset, so the free-space check sees the real figure.
RunResult repair(const std::string& dir, std::vector<std::string> args, const std::string& keys = "",
                 const std::string& free_space = "") {
  RunOptions opts;
  opts.args = std::move(args);
  opts.input = keys;
  if (!free_space.empty()) opts.env["KV_TEST_FREE_SPACE"] = free_space;
  return run_tool("kvrepair", dir, opts);
}

// Rewrites the headers of msghead.bbs through `change` (place from 0, header).
void change_headers(const std::string& dir, const std::function<void(size_t, kv::HeaderRecord&)>& change) {
  // The whole file is read, each header changed in place and written back in the same order, so
  // the header count and every message's position stay the same.
  std::vector<kv::HeaderRecord> h = read_headers(dir + "msghead.bbs");
  for (size_t k = 0; k < h.size(); ++k) change(k, h[k]);
  write_file(dir + "msghead.bbs", concat(h));
}

// The damage kvrepair mends: numbers out of order, headers of area 99
// (unknown), area 3 given a skip flag, a few messages dated after today
// (deleted with -date).
void damage(const std::string& dir) {
  // Deleted headers are skipped, so only live messages are damaged. For example, k = 3 gets number
  // 3*3%41 = 9, k = 17 gets 51%41 = 10, k = 5 moves to area 99, and k = 9 is dated 30 days ahead.
  // A header can match more than one rule.
  change_headers(dir, [](size_t k, kv::HeaderRecord& h) {
    if (kv::header_deleted(h)) return;
    if (k % 7 == 3) kv::set_header_local_number(h, static_cast<int16_t>(k * 3 % 41));
    if (k % 23 == 5) kv::set_header_area(h, 99);
    if (k % 31 == 9) kv::set_header_msg_date(h, days_ago(-30));
  });
  // Only the one flag byte is set, so every other area record stays as generated.
  Bytes areas = read_file(dir + "msgarea.bbs");
  areas[2 * kv::kAreaSize + kv::kAreSkipFlag] = 1;  // the third record: area 3
  write_file(dir + "msgarea.bbs", areas);
}

// Every lastread pointer that differs between two msgread.bbs files:
// (user from 1, area, before, after).
using Move = std::tuple<long, int, int, int>;
// Pointers are addressed by slot and user through the area table of `before`. An unreadable table
// or one with no areas gives an empty set, so the preview must then list no moves.
std::set<Move> moved_pointers(const Bytes& before, const Bytes& after, long long users) {
  std::set<Move> out;
  kv::LastreadFile lr;
  if (!kv::read_lastread_areas(before, lr) || lr.area_count <= 0) return out;
  // The count from userlist.bbs is capped at the users the file's size can hold, so no offset lies
  // past its end.
  users = std::min<long long>(users, kv::lastread_users_in_file(static_cast<int64_t>(before.size()), lr.area_count));
  for (size_t slot = 0; slot < lr.areas.size(); ++slot)
    for (long long u = 0; u < users; ++u) {
      int64_t at = kv::lastread_pointer_offset(lr.area_count, u, static_cast<int64_t>(slot));
      int16_t a = 0, b = 0;
      // A pointer missing from either file ends only this slot's loop; the next slot is still
      // compared.
      if (!kv::get_lastread_pointer(before, at, a) || !kv::get_lastread_pointer(after, at, b)) break;
      if (a != b) out.emplace(static_cast<long>(u + 1), lr.areas[slot], a, b);
    }
  return out;
}

// Only the seed and message count are set; every other sample option keeps its default.
SampleOptions sample(unsigned seed, int messages) {
  SampleOptions o;
  o.seed = seed;
  o.messages = messages;
  return o;
}

}  // namespace

TEST(RepairDryRun, ThePreviewIsWhatTheRealRunThenDoes) {
  struct Case {
    const char* name;
    SampleOptions base;
    bool damaged;
    std::vector<std::string> args;
  };
  // The undamaged case must produce no deletions, no moves and no renumbering. The -date case adds
  // a third deletion reason to the two that the damage always causes.
  const Case cases[] = {
      {"nothing to do", sample(11, 120), false, {"-q"}},
      {"a damaged base", sample(1992, 300), true, {"-q"}},
      {"a damaged base with the date check", sample(7, 250), true, {"-date"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    generate_sample_base(t.path, c.base);
    if (c.damaged) damage(t.dir());
    // Taken before both dry runs, so the check below covers the text and the JSON preview
    // together.
    auto before = snapshot(t.dir());

    std::vector<std::string> text_args = c.args, json_args = c.args;
    text_args.push_back("--dry-run");
    json_args.insert(json_args.end(), {"--json", "--dry-run"});
    RunResult text = repair(t.dir(), text_args);
    RunResult preview = repair(t.dir(), json_args);
    // ASSERT ends the case here, because every later comparison against `before` assumes the base
    // is still the original.
    ASSERT_EQ(snapshot(t.dir()), before) << "a dry run changed the base";
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(preview.status, 0) << preview.err;
    // No -y and no input are given, so a prompt would show on standard error; the dry run must not
    // print one.
    EXPECT_EQ(text.err.find("Are you SURE"), std::string::npos) << "a dry run asks nothing";
    EXPECT_NE(text.out.find("Dry run: nothing was changed."), std::string::npos) << text.out;
    ASSERT_TRUE(json::accept(preview.out)) << preview.out;
    json doc = json::parse(preview.out);

    std::vector<std::string> real_args = c.args;
    // The real run takes the same options plus -y, so its effects must match what the preview
    // listed.
    real_args.push_back("-y");
    RunResult real = repair(t.dir(), real_args);
    ASSERT_EQ(real.status, doc.at("status").get<int>()) << real.err;
    // Both header lists are the same length, so index k is the same message before and after the
    // run.
    std::vector<kv::HeaderRecord> old_h = headers_in(before.at("msghead.bbs").bytes);
    std::vector<kv::HeaderRecord> new_h = headers_in(real.files.at("msghead.bbs"));
    ASSERT_EQ(old_h.size(), new_h.size());

    // The deletions, with the reason the damage gave each one.
    using Deletion = std::tuple<long, int, int, std::string>;  // message, area, number, reason
    std::set<Deletion> listed, done;
    // Each JSON deletion must also appear as a line of the text preview with the same message,
    // area, number and reason.
    for (const json& d : doc.at("deleted")) {
      listed.emplace(d.at("message").get<long>(), d.at("area").get<int>(), d.at("number").get<int>(),
                     d.at("reason").get<std::string>());
      EXPECT_NE(text.out.find("  Delete message " + std::to_string(d.at("message").get<long>()) + " (area " +
                              std::to_string(d.at("area").get<int>()) + ", number " +
                              std::to_string(d.at("number").get<int>()) + "): " + d.at("reason").get<std::string>()),
                std::string::npos);
    }
    // Only messages live before and deleted by the real run count. The reason comes from the old
    // area: 99 is "unknown area", 3 is "skipped area", and anything else is "date". A message both
    // moved to area 99 and dated ahead must therefore be reported as unknown area.
    for (size_t k = 0; k < old_h.size(); ++k) {
      if (kv::header_deleted(old_h[k]) || !kv::header_deleted(new_h[k])) continue;
      int area = kv::header_area(old_h[k]);
      std::string reason = area == 99 ? "unknown area" : area == 3 ? "skipped area" : "date";
      done.emplace(static_cast<long>(k + 1), area, kv::header_local_number(old_h[k]), reason);
    }
    EXPECT_EQ(listed, done);
    if (c.damaged) {
      std::set<std::string> reasons;
      for (const Deletion& d : done) reasons.insert(std::get<3>(d));
      // This checks that the damage really produced every reason the case expects: unknown and
      // skipped with -q, and date as well with -date.
      EXPECT_EQ(reasons.size(), c.args[0] == "-date" ? 3u : 2u) << "the damage is not what the case means";
    }

    // Per area: the numbers old -> new of every message the run leaves, in
    // file order (a damaged base may hold an old number twice).
    long renumbered_in_all = 0;
    // Each area's "numbers" is a list of runs. For example, {from 4, to 1, count 3} expands to the
    // pairs (4,1), (5,2), (6,3).
    for (const json& a : doc.at("areas")) {
      int area = a.at("area").get<int>();
      std::vector<std::pair<int, int>> promised, renumbered;
      for (const json& s : a.at("numbers"))
        for (int i = 0; i < s.at("count").get<int>(); ++i)
          promised.emplace_back(s.at("from").get<int>() + i, s.at("to").get<int>() + i);
      long changed = 0;
      // Pairs are gathered in file order from the surviving messages of the area. Because whole
      // vectors are compared, both the order and any repeated old number must match the preview.
      for (size_t k = 0; k < new_h.size(); ++k)
        if (!kv::header_deleted(new_h[k]) && kv::header_area(new_h[k]) == area) {
          renumbered.emplace_back(kv::header_local_number(old_h[k]), kv::header_local_number(new_h[k]));
          if (renumbered.back().first != renumbered.back().second) ++changed;
        }
      EXPECT_EQ(promised, renumbered) << "area " << area;
      EXPECT_EQ(a.at("renumbered").get<long>(), changed) << "area " << area;
      EXPECT_EQ(a.at("messages").get<long>(), static_cast<long>(renumbered.size())) << "area " << area;
      renumbered_in_all += changed;
    }
    // An undamaged base must renumber nothing, and a damaged one must renumber at least one
    // message.
    EXPECT_EQ(renumbered_in_all > 0, c.damaged);

    // The pointers, and which files the swap changed.
    std::set<Move> moves;
    for (const json& m : doc.at("lastread"))
      moves.emplace(m.at("user").get<long>(), m.at("area").get<int>(), m.at("from").get<int>(), m.at("to").get<int>());
    // The user count is userlist.bbs's size in 256-byte records.
    long long users = static_cast<long long>(before.at("userlist.bbs").bytes.size() / 256);
    EXPECT_EQ(moves, moved_pointers(before.at("msgread.bbs").bytes, real.files.at("msgread.bbs"), users));
    std::map<std::string, bool> promised_files, changed_files;
    for (const json& f : doc.at("files")) promised_files[f.at("file")] = f.at("changes").get<bool>();
    // A file enters the map if the run changed it or the preview listed it, and its value is
    // whether it actually changed. So a listed file marked unchanged must keep its bytes, and an
    // unlisted file must not change.
    for (const char* name : {"msghead.bbs", "msgread.bbs", "msgdata.bbs", "msglink.bbs"})
      if (before.at(name).bytes != real.files.at(name) || promised_files.count(name))
        changed_files[name] = before.at(name).bytes != real.files.at(name);
    EXPECT_EQ(promised_files, changed_files);
    if (!c.damaged) {
      EXPECT_TRUE(doc.at("deleted").empty());
      EXPECT_TRUE(doc.at("lastread").empty());
    }
  }
}

TEST(RepairDryRun, RefusalsChangeNothingAndEndAsTheRealRun) {
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const std::string&)> prepare;
    int status;
    const char* says;
  };
  // Status 2 means a rejected argument; status 1 means a journal, an in-place pack marker, or a
  // config.bbs zero-filled to an older layout's size. The last case uses a real run to show it
  // refuses in the same way.
  const Refusal cases[] = {
      {"--json alone", {"-y", "--json"}, nullptr, 2, "Error: --json goes with --dry-run\n"},
      {"a repair's journal",
       {"--dry-run"},
       [](const std::string& d) { write_text(d + "kvrepair.jnl", "KVJOURNAL 1\n"); },
       1,
       "recorded in kvrepair.jnl; a dry run does not finish it."},
      {"a pack's journal",
       {"--dry-run", "--json"},
       [](const std::string& d) { write_text(d + "kvcrunch2.jnl", "KVJOURNAL 1\n"); },
       1,
       "recorded in kvcrunch2.jnl; a dry run does not finish it."},
      {"an in-place pack",
       {"--dry-run"},
       [](const std::string& d) { write_text(d + "kvinplace.jnl", "x"); },
       1,
       "Error: An in-place pack of the message base is unfinished."},
      {"an older layout, dry run",
       {"--dry-run", "--json"},
       [](const std::string& d) { write_file(d + "config.bbs", Bytes(kv::kConfigSizePre10502, 0)); },
       1,
       "Error: config.bbs is in the layout of 1.05 up to 1.05.02; convert the installation with kvconv3"},
      {"an older layout, real run",
       {"-y"},
       [](const std::string& d) { write_file(d + "config.bbs", Bytes(kv::kConfigSizePre105, 0)); },
       1,
       "Error: config.bbs is in the layout of 1.02 up to 1.05; convert the installation with kvconv2"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    generate_sample_base(t.path, sample(3, 60));
    damage(t.dir());
    // The refusal case is prepared on top of a damaged base, so each refusal blocks a run that
    // would otherwise change files.
    if (c.prepare) c.prepare(t.dir());
    auto before = snapshot(t.dir());
    RunResult r = repair(t.dir(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Even the --json cases print nothing on standard output once they refuse.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(t.dir()), before);
  }
}

// New files that would not fit beside the old ones: the repair stops
// before it writes anything, status 3; the dry run says so and ends alike.
TEST(RepairDryRun, ShortOfSpaceTheRepairStopsAndThePreviewSaysSo) {
  if (!fault_hooks_built()) GTEST_SKIP() << "the free-space figure is a test hook";
  TempDir t;
  generate_sample_base(t.path, sample(31, 200));
  damage(t.dir());
  auto before = snapshot(t.dir());
  // A free-space figure of 1000 bytes is too little for the new files of this 200-message base.
  RunResult text = repair(t.dir(), {"--dry-run"}, "", "1000");
  EXPECT_EQ(text.status, 3) << text.err;
  EXPECT_NE(text.out.find("The real run would stop: Error: The repair needs "), std::string::npos) << text.out;
  RunResult doc = repair(t.dir(), {"--dry-run", "--json"}, "", "1000");
  EXPECT_EQ(doc.status, 3) << doc.err;
  json j = json::parse(doc.out);
  EXPECT_EQ(j.at("status"), 3);
  EXPECT_EQ(j.at("short_of_space"), true);
  // The real run with the same figure must stop with the same status the preview gave.
  RunResult real = repair(t.dir(), {"-y"}, "", "1000");
  EXPECT_EQ(real.status, 3) << real.err;
  EXPECT_NE(real.err.find("bytes available.  Nothing was changed.\n"), std::string::npos) << real.err;
  // Neither dry run nor the stopped real run changed any file.
  EXPECT_EQ(snapshot(t.dir()), before);

  // With a large figure, the preview reports no shortage and the real run succeeds. The final
  // check confirms that this real run did change the base.
  RunResult roomy = repair(t.dir(), {"--dry-run", "--json"}, "", "100000000");
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_EQ(json::parse(roomy.out).at("short_of_space"), false);
  EXPECT_EQ(repair(t.dir(), {"-y"}, "", "100000000").status, 0);
  EXPECT_NE(snapshot(t.dir()), before);
}
