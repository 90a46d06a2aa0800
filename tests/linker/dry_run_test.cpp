// kvthread2 --dry-run: the preview changes no byte and no modification
// time of the data directory, and the real run on the same base then
// writes exactly the reply links it listed, area by area.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "fixtures.h"
#include "header.h"
#include "runner.h"
#include "sample_base.h"

using namespace kvt;
using nlohmann::json;

namespace {

// Maps each file of the directory to its FileState. The test reads .bytes from it and compares
// whole maps, so any change in a file's state makes two snapshots differ.
std::map<std::string, FileState> snapshot(const std::string& dir) { return file_states(dir); }

// Runs kvthread2 in dir with the given arguments and default RunOptions otherwise.
RunResult thread(const std::string& dir, std::vector<std::string> args) {
  RunOptions opts;
  opts.args = std::move(args);
  return run_tool("kvthread2", dir, opts);
}

// Rewrites the headers of msghead.bbs through `change` (place from 0, header).
void change_headers(const std::string& dir, const std::function<void(size_t, kv::HeaderRecord&)>& change) {
  // The whole file is rewritten even when change alters no header, so callers must run before the
  // snapshot is taken.
  std::vector<kv::HeaderRecord> h = read_headers(dir + "msghead.bbs");
  for (size_t k = 0; k < h.size(); ++k) change(k, h[k]);
  write_file(dir + "msghead.bbs", concat(h));
}

// Links left stale: every fifth header points at messages of no chain.
void scramble_links(const std::string& dir) {
  change_headers(dir, [](size_t k, kv::HeaderRecord& h) {
    // Only k = 2, 7, 12, ... change. k = 2 gets previous 14 and next 3, k = 7 gets previous 49 and
    // next 8, and k = 12 gets previous 34 and next 0, since 12 is a multiple of 3.
    if (k % 5 != 2) return;
    kv::set_header_prev_reply(h, static_cast<int16_t>(k * 7 % 50));
    kv::set_header_next_reply(h, static_cast<int16_t>(k % 3 == 0 ? 0 : k + 1));
  });
}

// Subjects edited after threading: every ninth message joins one topic.
void move_to_one_topic(const std::string& dir) {
  // Only k = 4, 13, 22, ... change. The subject field is zeroed first so no tail of the old
  // subject follows the new text.
  change_headers(dir, [](size_t k, kv::HeaderRecord& h) {
    if (k % 9 != 4) return;
    std::fill_n(h.data() + kv::kHdrSubject, kv::kHdrSubjectWidth, 0);
    // Odd k get the "Re: " form and even k the upper-case form with trailing spaces. Both
    // normalise to A MOVED TOPIC, so they join one chain.
    std::string s = k % 2 ? "Re: A moved topic" : "A MOVED TOPIC  ";
    std::copy(s.begin(), s.end(), h.data() + kv::kHdrSubject);
  });
}

SampleOptions sample(unsigned seed, int messages) {
  SampleOptions o;
  o.seed = seed;
  o.messages = messages;
  return o;
}

}  // namespace

TEST(LinkerDryRun, ThePreviewIsWhatTheRealRunThenDoes) {
  struct Case {
    const char* name;
    SampleOptions base;
    std::function<void(const std::string&)> prepare;
    std::vector<std::string> args;
  };
  // The first case has no prepare step, so its sample base must need no change at all. The final
  // checks require an empty changed set exactly for it.
  const Case cases[] = {
      {"nothing to do", sample(11, 120), nullptr, {}},
      {"stale links", sample(1992, 300), scramble_links, {"-q"}},
      {"edited subjects and a list of areas",
       sample(7, 250),
       [](const std::string& d) {
         move_to_one_topic(d);
         scramble_links(d);
         // Area list of 16-bit numbers 2, 4, 50, 7. Only 2, 4 and 7 are expected among the JSON
         // areas, so 50 is passed over.
         write_file(d + "kvthread.bbs", u16s({2, 4, 50, 7}));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    generate_sample_base(t.path, c.base);
    if (c.prepare) c.prepare(t.dir());
    // Taken after prepare, so the dry runs are measured against the prepared base.
    auto before = snapshot(t.dir());

    std::vector<std::string> text_args = c.args, json_args = c.args;
    text_args.push_back("--dry-run");
    json_args.insert(json_args.end(), {"--dry-run", "--json"});
    // The text and JSON previews both run before the real run; either one changing the base fails
    // the assertion below.
    RunResult text = thread(t.dir(), text_args);
    RunResult preview = thread(t.dir(), json_args);
    ASSERT_EQ(snapshot(t.dir()), before) << "a dry run changed the base";
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_NE(text.out.find("Dry run: nothing was changed."), std::string::npos) << text.out;
    ASSERT_TRUE(json::accept(preview.out)) << preview.out;
    json doc = json::parse(preview.out);

    // The real run uses the case's own arguments on the same base and must end with the status the
    // preview announced.
    RunResult real = thread(t.dir(), c.args);
    ASSERT_EQ(real.status, doc.at("status").get<int>()) << real.err;
    // Old headers come from the snapshot, new ones from the files the real run left.
    std::vector<kv::HeaderRecord> old_h = headers_in(before.at("msghead.bbs").bytes);
    std::vector<kv::HeaderRecord> new_h = headers_in(real.files.at("msghead.bbs"));
    ASSERT_EQ(old_h.size(), new_h.size());

    // Every header listed is one the run changed, in its links only and as
    // listed; every header the run changed is listed.
    std::set<long> listed, changed;
    std::set<int> areas;
    for (const json& a : doc.at("areas")) {
      int area = a.at("area").get<int>();
      areas.insert(area);
      long live = 0;
      // An area's message count is its headers not marked deleted; the preview must report the
      // same number.
      for (const kv::HeaderRecord& h : old_h) live += !kv::header_deleted(h) && kv::header_area(h) == area;
      EXPECT_EQ(a.at("messages").get<long>(), live) << "area " << area;
      for (const json& m : a.at("changed")) {
        long n = m.at("message").get<long>();
        listed.insert(n);
        // Message numbers are 1-based and are bounded before indexing with n - 1.
        ASSERT_LE(n, static_cast<long>(old_h.size()));
        const kv::HeaderRecord &o = old_h[static_cast<size_t>(n - 1)], &h = new_h[static_cast<size_t>(n - 1)];
        EXPECT_EQ(kv::header_area(o), area);
        EXPECT_EQ(m.at("number").get<int>(), kv::header_local_number(o));
        EXPECT_EQ(m.at("prev").at("from").get<int>(), kv::header_prev_reply(o));
        EXPECT_EQ(m.at("prev").at("to").get<int>(), kv::header_prev_reply(h));
        EXPECT_EQ(m.at("next").at("from").get<int>(), kv::header_next_reply(o));
        EXPECT_EQ(m.at("next").at("to").get<int>(), kv::header_next_reply(h));
        // The text preview must hold the same change as one line, shaped like "  Message 3 (number
        // 3): previous 14 -> 0, next 3 -> 0".
        EXPECT_NE(text.out.find(
                      "  Message " + std::to_string(n) + " (number " + std::to_string(kv::header_local_number(o)) +
                      "): previous " + std::to_string(kv::header_prev_reply(o)) + " -> " +
                      std::to_string(kv::header_prev_reply(h)) + ", next " + std::to_string(kv::header_next_reply(o)) +
                      " -> " + std::to_string(kv::header_next_reply(h)) + "\n"),
                  std::string::npos);
      }
    }
    // Whole records are compared here, so any changed byte puts the message in changed.
    for (size_t k = 0; k < old_h.size(); ++k)
      if (old_h[k] != new_h[k]) changed.insert(static_cast<long>(k + 1));
    EXPECT_EQ(listed, changed);
    EXPECT_EQ(doc.at("headers_changed").get<long>(), static_cast<long>(changed.size()));
    EXPECT_EQ(changed.empty(), c.prepare == nullptr);

    // The JSON must report the list file's removal exactly when one existed, and the real run
    // leaves none behind.
    bool listed_areas = before.count("kvthread.bbs") > 0;
    EXPECT_EQ(doc.at("list_file_removed").get<bool>(), listed_areas);
    EXPECT_EQ(real.files.count("kvthread.bbs"), 0u);
    if (listed_areas) {
      EXPECT_EQ(areas, (std::set<int>{2, 4, 7}));
    }
  }
}

// Every case scrambles links first so the run would have work to do. Each refusal still gives its
// status and message, prints nothing on standard output and changes no file.
TEST(LinkerDryRun, RefusalsChangeNothing) {
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const std::string&)> prepare;
    int status;
    const char* says;
  };
  // --json without --dry-run is a command-line error with status 2. The journal and the two older
  // config.bbs layouts give status 1, the last of them on a real run.
  const Refusal cases[] = {
      {"--json alone", {"--json"}, nullptr, 2, "Error: --json goes with --dry-run\n"},
      {"a pack's journal",
       {"--dry-run", "--json"},
       [](const std::string& d) { write_text(d + "kvcrunch2.jnl", "KVJOURNAL 1\n"); },
       1,
       "recorded in kvcrunch2.jnl; a dry run does not finish it."},
      {"an older layout, dry run",
       {"--dry-run"},
       [](const std::string& d) { write_file(d + "config.bbs", Bytes(kv::kConfigSizePre102, 0)); },
       1,
       "Error: config.bbs is in the layout of before 1.02; convert the installation with kvconv1"},
      {"an older layout, real run",
       {},
       [](const std::string& d) { write_file(d + "config.bbs", Bytes(kv::kConfigSizePre10502, 0)); },
       1,
       "Error: config.bbs is in the layout of 1.05 up to 1.05.02; convert the installation with kvconv3"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    generate_sample_base(t.path, sample(3, 60));
    scramble_links(t.dir());
    if (c.prepare) c.prepare(t.dir());
    auto before = snapshot(t.dir());
    RunResult r = thread(t.dir(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(t.dir()), before);
  }
}
