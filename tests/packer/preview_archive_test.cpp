// kvcrunch2 --dry-run and --archive: the preview changes no byte and no
// modification time and is what the pack then does; the archive holds every
// removed message once, byte for byte, whatever stops the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "durability.h"
#include "export.h"
#include "fixtures.h"
#include "header.h"
#include "runner.h"
#include "sample_base.h"

using namespace kv;
using kvt::Base;
using kvt::Bytes;
using kvt::Msg;
using kvt::RunOptions;
using kvt::RunResult;
using nlohmann::json;

namespace {

const char* const kBaseFiles[] = {"msghead.bbs", "msgbody.bbs", "msgdata.bbs", "msglink.bbs"};

// Every file of a directory with its modification time.
std::map<std::string, kvt::FileState> snapshot(const std::string& dir) { return kvt::file_states(dir); }

RunResult crunch(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.env = std::move(env);
  return kvt::run_tool("kvcrunch2", dir, opts);
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// "YYYY-MM" of today, as the archive names its files.
std::string this_month() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d", local.tm_year + 1900, local.tm_mon + 1);
  return text;
}

// What an earlier pack left in an archive file, which every later one keeps.
const std::string kEarlier = "From earlier pack\n\nkept\n\n";

// The entries of every mbox file of an archive directory, by file name
// (after what an earlier pack left).
std::map<std::string, std::vector<ExportedMessage>> read_archive(const std::string& dir) {
  std::map<std::string, std::vector<ExportedMessage>> out;
  for (auto& [name, bytes] : kvt::read_all_files(dir)) {
    if (!name.ends_with(".mbox")) continue;
    size_t at = bytes.starts_with(Bytes(kEarlier.begin(), kEarlier.end())) ? kEarlier.size() : 0;
    ExportReader reader(ExportFormat::kMbox, [&](char* buf, size_t n) {
      size_t k = std::min(n, bytes.size() - at);
      std::copy_n(bytes.data() + at, k, buf);
      at += k;
      return k;
    });
    ExportedMessage m;
    std::string err;
    auto& list = out[name];
    while (reader.next(m, &err)) list.push_back(m);
    EXPECT_EQ(err, "") << name;
  }
  return out;
}

// Checks that the archive holds each message of `removed` (message numbers
// of the base `before`) exactly once, with its header bytes (flagged
// deleted) and its body as the base held them, in the file of its area;
// and nothing else.
void expect_archived(const std::map<std::string, Bytes>& before, const std::string& archive_dir,
                     const std::set<long>& removed, const std::string& label) {
  std::vector<HeaderRecord> headers = kvt::headers_in(before.at("msghead.bbs"));
  const Bytes& body = before.at("msgbody.bbs");
  std::map<long, int> seen;
  for (const auto& [name, messages] : read_archive(archive_dir)) {
    for (const ExportedMessage& m : messages) {
      ++seen[m.message];
      ASSERT_TRUE(m.message >= 1 && m.message <= static_cast<long>(headers.size())) << label << ": " << m.message;
      HeaderRecord want = headers[static_cast<size_t>(m.message - 1)];
      set_header_deleted(want);
      EXPECT_EQ(m.header, want) << label << ": header of message " << m.message;
      size_t offset = header_body_offset(want), length = header_body_length(want);
      Bytes want_body = offset < body.size() ? body.substr(offset, length) : Bytes();
      EXPECT_EQ(m.body, want_body) << label << ": body of message " << m.message;
      EXPECT_EQ(name, "area" + std::to_string(header_area(want)) + "-" + this_month() + ".mbox") << label;
    }
  }
  for (long n : removed) EXPECT_EQ(seen[n], 1) << label << ": message " << n << " archived " << seen[n] << " times";
  for (const auto& [n, count] : seen) EXPECT_TRUE(removed.count(n)) << label << ": message " << n << " archived";
}

// Message numbers (from 1) of the headers a pack of `files` removes.
std::set<long> deleted_in(const std::map<std::string, Bytes>& files, bool kill = false) {
  std::set<long> out;
  std::vector<HeaderRecord> h = kvt::headers_in(files.at("msghead.bbs"));
  for (size_t k = 0; k < h.size(); ++k)
    if (header_deleted(h[k]) || (kill && header_body_length(h[k]) > 100000)) out.insert(static_cast<long>(k + 1));
  return out;
}

// A header without what a pack changes (its body's place, its links): what
// stays of a message through the pack.
HeaderRecord kept_part(HeaderRecord h) {
  set_header_body_offset(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
  return h;
}

kvt::SampleOptions sample(unsigned seed, int messages, int deleted_percent = 4) {
  kvt::SampleOptions o;
  o.seed = seed;
  o.messages = messages;
  o.deleted_percent = deleted_percent;
  o.attach_files = false;
  return o;
}

// A base with one body over 100,000 bytes between two small ones.
void write_oversized_base(const std::string& dir) {
  Base base;
  base.body_fill = false;
  Msg a, big, c;
  a.length = 50, big.offset = 50, big.length = 100001, c.offset = 100051, c.length = 20;
  big.area = 2;
  base.messages = {a, big, c};
  base.areas = {kvt::make_area(1, "One"), kvt::make_area(2, "Two")};
  kvt::write_base(dir, base);
  Bytes body(100071, 0);
  for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<uint8_t>(k * 13 + 1);
  kvt::write_file(dir + "/msgbody.bbs", body);
}

// A base whose live bodies are not in header order (no pack in place).
void write_out_of_order_base(const std::string& dir) {
  Base base;
  base.body_fill = false;
  Msg d, a, b;
  d.flags = kFlagDeleted, d.length = 10;
  a.offset = 20, a.length = 10;
  b.offset = 10, b.length = 10;
  base.messages = {d, a, b};
  base.areas = {kvt::make_area(1, "One")};
  kvt::write_base(dir, base);
  kvt::write_file(dir + "/msgbody.bbs", Bytes(30, 'z'));
}

// A sample base whose config.bbs and msgarea.bbs are of an older layout:
// one that needs a converter before the other programs take it.
void write_old_layout_base(const std::string& dir) {
  kvt::generate_sample_base(dir, sample(5, 120, 10));
  kvt::write_file(dir + "/config.bbs", Bytes(1565, 'c'));
  kvt::write_file(dir + "/msgarea.bbs", Bytes(114 * 8, 'a'));
}

}  // namespace

// ---------------------------------------------------------------------------
// The dry run

TEST(Kvcrunch2DryRun, ThePreviewIsWhatThePackThenDoes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> args;
    std::map<std::string, std::string> env = {};
    bool archive = false;
  };
  auto sampled = [](kvt::SampleOptions o) {
    return [o](const std::string& dir) { kvt::generate_sample_base(dir, o); };
  };
  const Case cases[] = {
      {"sample 1992, backup files", sampled(sample(1992, 300, 8)), {"-p", "-q"}},
      {"sample 7, in place in small batches", sampled(sample(7, 200, 15)), {"-p", "-q", "-w"},
       {{"KV_TEST_PACK_BATCH", "2000,5"}}},
      {"sample 33 with an archive", sampled(sample(33, 150, 10)), {"-p", "-q"}, {}, true},
      {"sample 21 in place with an archive", sampled(sample(21, 90, 20)), {"-p", "-w"}, {}, true},
      {"nothing to do", sampled(sample(11, 60, 0)), {"-p", "-q"}, {}, true},
      {"short of space", sampled(sample(3, 80, 10)), {"-p", "-q"}, {{"KV_TEST_FREE_SPACE", "1000"}}, true},
      {"free space unknown", sampled(sample(3, 80, 10)), {"-p", "-q", "-w"}, {{"KV_TEST_FREE_SPACE", "fail"}}},
      {"an oversized body killed by -k", write_oversized_base, {"-p", "-k", "-q"}, {}, true},
      {"-k with too little space", write_oversized_base, {"-p", "-k", "-q"}, {{"KV_TEST_FREE_SPACE", "10"}}},
      {"bodies out of order for -w", write_out_of_order_base, {"-p", "-q", "-w"}},
      {"bodies out of order, backup files", write_out_of_order_base, {"-p", "-q"}},
      {"a base that needs a converter", write_old_layout_base, {"-p", "-q"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvt::TempDir t, arc;
    c.make(t.path);
    // An archive already holding an earlier pack's file of this month.
    kvt::write_text(arc.dir() + "area1-" + this_month() + ".mbox", "");
    std::vector<std::string> args = c.args;
    if (c.archive) args = with(args, {"--archive", arc.path});
    auto before = snapshot(t.path);
    auto before_files = kvt::read_all_files(t.path);
    auto archive_before = snapshot(arc.path);

    RunResult text = crunch(t.path, with(args, {"--dry-run"}), c.env);
    RunResult doc_run = crunch(t.path, with(args, {"--dry-run", "--json"}), c.env);
    EXPECT_EQ(snapshot(t.path), before) << "the dry run changed the data directory";
    EXPECT_EQ(snapshot(arc.path), archive_before) << "the dry run changed the archive";
    EXPECT_NE(text.out.find("Dry run: nothing was changed."), std::string::npos) << text.out;
    json doc = json::parse(doc_run.out);  // standard output is the document alone
    EXPECT_EQ(doc.at("status").get<int>(), doc_run.status);
    EXPECT_EQ(text.status, doc_run.status);
    EXPECT_TRUE(text.out.ends_with("  Exit status: " + std::to_string(text.status) + "\n")) << text.out;

    if (c.archive && doc.at("space").at("archive_counted").get<bool>() && doc.at("packs").get<bool>()) {
      // The archive on the disk of the base counts in the space the pack needs.
      json plain = json::parse(crunch(t.path, with(c.args, {"--dry-run", "--json"}), c.env).out);
      EXPECT_GE(doc.at("space").at("needed").get<int64_t>() - plain.at("space").at("needed").get<int64_t>(),
                doc.at("archive").at("bytes").get<int64_t>());
    }

    RunResult real = crunch(t.path, args, c.env);
    EXPECT_EQ(real.status, doc_run.status) << real.out;
    std::set<long> removed;
    for (const json& n : doc.at("removed")) removed.insert(n.get<long>());
    // The headers the pack leaves are those of the base less the removed ones.
    std::vector<HeaderRecord> old_h = kvt::headers_in(before_files.at("msghead.bbs"));
    std::vector<HeaderRecord> new_h = kvt::headers_in(real.files.at("msghead.bbs"));
    std::vector<HeaderRecord> want;
    std::set<long> killed;
    for (const json& n : doc.at("killed")) killed.insert(n.get<long>());
    for (size_t k = 0; k < old_h.size(); ++k) {
      long n = static_cast<long>(k + 1);
      HeaderRecord h = old_h[k];
      if (killed.count(n)) set_header_deleted(h);
      if (!removed.count(n)) want.push_back(h);
    }
    ASSERT_EQ(new_h.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
      EXPECT_EQ(kept_part(new_h[k]), kept_part(want[k])) << "header " << k + 1 << " after the pack";
    if (doc.at("packs").get<bool>()) {
      EXPECT_EQ(removed, deleted_in(before_files, !killed.empty()));
    }
    // The four files have the sizes the preview gave.
    int64_t reclaimed = 0;
    for (const char* name : kBaseFiles) {
      int64_t was = static_cast<int64_t>(before_files.at(name).size());
      int64_t now = static_cast<int64_t>(real.files.at(name).size());
      EXPECT_EQ(doc.at("files").at(name).at("before").get<int64_t>(), was) << name;
      EXPECT_EQ(doc.at("files").at(name).at("after").get<int64_t>(), now) << name;
      reclaimed += was - now;
    }
    EXPECT_EQ(doc.at("bytes_reclaimed").get<int64_t>(), reclaimed);
    if (c.archive) {
      // The archive got what the preview listed, in the files it named.
      expect_archived(before_files, arc.path, removed, c.name);
      const json& a = doc.at("archive");
      for (const json& f : a.at("files")) {
        Bytes got = kvt::read_file(arc.dir() + f.at("name").get<std::string>());
        int64_t was = f.at("length_before").is_null() ? 0 : f.at("length_before").get<int64_t>();
        EXPECT_EQ(static_cast<int64_t>(got.size()), was + f.at("bytes").get<int64_t>()) << f.at("name");
      }
      EXPECT_FALSE(kvt::file_exists(arc.dir() + "kvcrunch2.ledger"));
    }
  }
}

TEST(Kvcrunch2DryRun, RefusesAChangeUnderWayAndWrongLines) {
  kvt::TempDir t;
  kvt::generate_sample_base(t.path, sample(9, 40, 20));
  auto before = snapshot(t.path);
  struct Line {
    std::vector<std::string> args;
    int status;
    std::string out_has;
  } lines[] = {
      {{"-p", "--json"}, 2, "Error: --json goes with --dry-run\n"},
      {{"-p", "--archive"}, 2, "Error: --archive needs the directory of the archive\n"},
      {{"--dry-run", "--archive", t.path + "/x"}, 2, "Error: Nothing done since -P option wasn't on command line!\n"},
  };
  for (const Line& l : lines) {
    RunResult r = crunch(t.path, l.args);
    EXPECT_EQ(r.status, l.status);
    EXPECT_NE(r.out.find(l.out_has) + r.err.find(l.out_has), 2 * std::string::npos) << r.out << r.err;
    EXPECT_EQ(snapshot(t.path), before);
  }
  // In --json mode nothing but the document goes to standard output: a
  // refusal goes to standard error.
  RunResult r = crunch(t.path, {"-p", "--json"});
  EXPECT_EQ(r.out, "");

  // A journal of a pack, repair or clean cut short: the dry run finishes
  // nothing and says so.
  for (const char* journal : {"kvcrunch2.jnl", "kvrepair.jnl", "kvinplace.jnl"}) {
    kvt::write_text(t.dir() + journal, "x");
    auto with_journal = snapshot(t.path);
    RunResult refused = crunch(t.path, {"-p", "--dry-run"});
    EXPECT_EQ(refused.status, 1) << journal;
    EXPECT_NE(refused.out.find("nothing was changed"), std::string::npos) << journal << "\n" << refused.out;
    EXPECT_EQ(snapshot(t.path), with_journal) << journal;
    std::filesystem::remove(t.dir() + journal);
  }
}

// ---------------------------------------------------------------------------
// The archive

TEST(Kvcrunch2Archive, HoldsEveryRemovedMessageByteForByteAndGrowsByAppending) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "backup files");
    kvt::TempDir t, arc;
    kvt::generate_sample_base(t.path, sample(1992, 250, 12));
    // Private mail: the archive is no more open than the base.
    ::chmod((t.dir() + "msghead.bbs").c_str(), 0600);
    auto before = kvt::read_all_files(t.path);
    std::vector<std::string> args = {"-p", "-q", "--archive", arc.path};
    if (in_place) args.push_back("-w");
    RunResult r = crunch(t.path, args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::set<long> removed = deleted_in(before);
    ASSERT_GT(removed.size(), 10u);
    expect_archived(before, arc.path, removed, "first pack");
    for (const auto& [name, bytes] : kvt::read_all_files(arc.path)) {
      struct stat st;
      ASSERT_EQ(::stat((arc.dir() + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(kvt::run_tool("kvcheck", t.path, {"-q"}).status, 0);

    // A second pack appends: what the first archived stays as it was.
    auto first = kvt::read_all_files(arc.path);
    Bytes head = r.files.at("msghead.bbs");
    HeaderRecord h;
    std::copy_n(head.data() + 2 * kHeaderSize, kHeaderSize, h.data());
    set_header_deleted(h);
    std::copy_n(h.data(), kHeaderSize, head.data() + 2 * kHeaderSize);
    kvt::write_file(t.dir() + "msghead.bbs", head);
    auto second_before = kvt::read_all_files(t.path);
    RunResult again = crunch(t.path, {"-p", "-q", "--archive", arc.path});
    ASSERT_EQ(again.status, 0) << again.out;
    std::string file = "area" + std::to_string(header_area(h)) + "-" + this_month() + ".mbox";
    auto second = kvt::read_all_files(arc.path);
    for (const auto& [name, bytes] : first)
      EXPECT_EQ(second.at(name).substr(0, bytes.size()), bytes) << name;
    auto entries = read_archive(arc.path).at(file);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, 3);
    EXPECT_EQ(entries.back().header, h);
  }
}

TEST(Kvcrunch2Archive, AnArchiveThatCannotBeWrittenPacksNothing) {
  auto make = [](kvt::TempDir& t) { kvt::generate_sample_base(t.path, sample(17, 60, 15)); };
  // DIR missing, and DIR a file.
  for (bool is_file : {false, true}) {
    kvt::TempDir t, arc;
    make(t);
    std::string dir = arc.dir() + "archive";
    if (is_file) kvt::write_text(dir, "");
    auto before = snapshot(t.path);
    RunResult r = crunch(t.path, {"-p", "-q", "--archive", dir});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Error: Unable to write the archive in " + dir + "; nothing was packed.\n  " + dir +
                         (is_file ? ": Not a directory\n" : ": No such file or directory\n"));
    EXPECT_EQ(snapshot(t.path), before);
  }

  // DIR that the operator's account may not write.
  {
    kvt::TempDir t, arc;
    make(t);
    ::chmod(arc.path.c_str(), 0555);
    kvt::give_to_unprivileged_user(t.path);
    kvt::give_to_unprivileged_user(arc.path);
    if (kvt::unprivileged_run_possible("kvcrunch2", t.path)) {
      auto before = snapshot(t.path);
      RunOptions o;
      o.args = {"-p", "-q", "--archive", arc.path};
      o.unprivileged = true;
      RunResult r = kvt::run_tool("kvcrunch2", t.path, o);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, "Error: Unable to write the archive in " + arc.path + "; nothing was packed.\n  " + arc.path +
                           ": Permission denied\n");
      EXPECT_EQ(snapshot(t.path), before);
      EXPECT_TRUE(kvt::read_all_files(arc.path).empty());
    }
  }

  // The disk fills (or a write fails) at each write of the archive: the
  // base is untouched and the archive as it was, an earlier file included.
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir probe, probe_arc;
  make(probe);
  std::string old_file = "area1-" + this_month() + ".mbox";
  kvt::write_text(probe_arc.dir() + old_file, kEarlier);
  RunOptions logged;
  logged.args = {"-p", "-q", "--archive", probe_arc.path};
  logged.log_operations = true;
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, logged);
  ASSERT_EQ(clean.status, 0);
  // Up to the creation of msghead.bak the run writes only the archive.
  size_t pack_begins = 0;
  while (pack_begins < clean.operations.size() && !clean.operations[pack_begins].ends_with("msghead.bak"))
    ++pack_begins;
  ASSERT_LT(pack_begins, clean.operations.size());
  // Under the sanitizers every other point of the archive.
  size_t step = static_cast<size_t>(kvt::sweep_stride(2)), tried = 0, seen = 0;
  for (size_t point = 1; point <= pack_begins; ++point) {
    const std::string& op = clean.operations[point - 1];
    if (op.find(probe_arc.path) == std::string::npos || seen++ % step != 0) continue;
    for (const char* error : {"ENOSPC", "EIO"}) {
      kvt::TempDir t, arc;
      make(t);
      kvt::write_text(arc.dir() + old_file, kEarlier);
      auto before = kvt::read_all_files(t.path);
      auto archive_before = kvt::read_all_files(arc.path);
      RunOptions at;
      at.args = {"-p", "-q", "--archive", arc.path};
      at.fault_at = static_cast<long>(point);
      at.fault_error = error;
      RunResult r = kvt::run_tool("kvcrunch2", t.path, at);
      ++tried;
      EXPECT_EQ(r.status, 3) << op << "\n" << r.out;
      EXPECT_TRUE(r.out.starts_with("Error: Unable to write the archive in " + arc.path + "; nothing was packed.\n  " +
                                    arc.dir()))
          << op << "\n"
          << r.out;
      EXPECT_EQ(r.files, before) << op;
      EXPECT_EQ(kvt::read_all_files(arc.path), archive_before) << op;
    }
  }
  EXPECT_GT(tried, 4u);
}

namespace {

// A kill at every point of a pack with an archive, then the same command
// again: the base of a clean run, kvcheck clean, the archive as a clean run
// leaves it (every removed message once, the earlier file's bytes kept).
void sweep_kills(const std::vector<std::string>& mode, const std::map<std::string, std::string>& env) {
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  std::string old_file = "area1-" + this_month() + ".mbox";
  // Every run starts from the same bytes (a base made a moment later
  // carries another time).
  kvt::TempDir model;
  kvt::generate_sample_base(model.path, kvt::small_sample(11));
  const auto model_files = kvt::read_all_files(model.path);
  auto make = [&](kvt::TempDir& t, kvt::TempDir& arc) {
    for (const auto& [name, bytes] : model_files) kvt::write_file(t.dir() + name, bytes);
    kvt::write_text(arc.dir() + old_file, kEarlier);
  };
  kvt::TempDir probe, probe_arc;
  make(probe, probe_arc);
  auto before = kvt::read_all_files(probe.path);
  RunOptions opts;
  opts.args = mode;
  opts.args.insert(opts.args.end(), {"--archive", probe_arc.path});
  opts.env = env;
  opts.log_operations = true;
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, opts);
  ASSERT_EQ(clean.status, 0) << clean.out;
  std::set<long> removed = deleted_in(before);
  ASSERT_FALSE(removed.empty());
  expect_archived(before, probe_arc.path, removed, "clean run");
  auto clean_archive = kvt::read_all_files(probe_arc.path);
  size_t step = static_cast<size_t>(kvt::sweep_stride(3));
  size_t tried = 0;
  for (size_t point = 1; point <= clean.operations.size(); point += step) {
    std::string label = "killed at " + clean.operations[point - 1];
    kvt::TempDir t, arc;
    make(t, arc);
    RunOptions at = opts;
    at.args = mode;
    at.args.insert(at.args.end(), {"--archive", arc.path});
    at.log_operations = false;
    at.fault_at = static_cast<long>(point);
    at.fault_kill = true;
    RunResult killed = kvt::run_tool("kvcrunch2", t.path, at);
    EXPECT_EQ(killed.signal, SIGKILL) << label;
    RunOptions again = at;
    again.fault_at = 0;
    again.fault_kill = false;
    RunResult rerun = kvt::run_tool("kvcrunch2", t.path, again);
    EXPECT_EQ(rerun.status, 0) << label << "\n" << rerun.out;
    EXPECT_EQ(rerun.files, clean.files) << label;
    EXPECT_EQ(kvt::run_tool("kvcheck", t.path, {"-q"}).status, 0) << label;
    EXPECT_EQ(kvt::read_all_files(arc.path), clean_archive) << label;
    ++tried;
  }
  std::printf("[ sweep    ] %zu points of the pack with an archive killed and rerun\n", tried);
}

}  // namespace

TEST(Kvcrunch2Archive, KilledAtEveryPointOfAPackThroughBackupFilesThenRerun) { sweep_kills({"-p", "-q"}, {}); }

TEST(Kvcrunch2Archive, KilledAtEveryPointOfAPackInPlaceThenRerun) {
  sweep_kills({"-p", "-q", "-w"}, {{"KV_TEST_PACK_BATCH", "300,3"}});
}

// An archive written but its pack not made, and more messages deleted
// before the next run: that run archives only the new ones.
TEST(Kvcrunch2Archive, ArchivedButNotPackedIsNotArchivedAgain) {
  kvt::TempDir t, arc;
  kvt::generate_sample_base(t.path, sample(41, 80, 10));
  auto before = kvt::read_all_files(t.path);
  // The pack cut off once the archive is written: the creation of
  // msghead.bak fails.
  if (!kvt::fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  kvt::TempDir probe, probe_arc;
  kvt::generate_sample_base(probe.path, sample(41, 80, 10));
  RunOptions logged;
  logged.args = {"-p", "-q", "--archive", probe_arc.path};
  logged.log_operations = true;
  RunResult clean = kvt::run_tool("kvcrunch2", probe.path, logged);
  size_t bak = 0;
  while (bak < clean.operations.size() && !clean.operations[bak].ends_with("msghead.bak")) ++bak;
  ASSERT_LT(bak, clean.operations.size());
  RunOptions cut;
  cut.args = {"-p", "-q", "--archive", arc.path};
  cut.fault_at = static_cast<long>(bak + 1);
  RunResult stopped = kvt::run_tool("kvcrunch2", t.path, cut);
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_EQ(stopped.files, before);
  EXPECT_TRUE(kvt::file_exists(arc.dir() + "kvcrunch2.ledger"));

  // One more message deleted by hand, then the pack again.
  Bytes head = before.at("msghead.bbs");
  size_t victim = 0;
  std::vector<HeaderRecord> h = kvt::headers_in(head);
  while (header_deleted(h[victim])) ++victim;
  set_header_deleted(h[victim]);
  std::copy_n(h[victim].data(), kHeaderSize, head.data() + victim * kHeaderSize);
  kvt::write_file(t.dir() + "msghead.bbs", head);
  auto second = kvt::read_all_files(t.path);
  RunResult dry = crunch(t.path, {"-p", "--dry-run", "--json", "--archive", arc.path});
  json doc = json::parse(dry.out);
  EXPECT_EQ(doc.at("archive").at("messages").get<long>(), 1);
  EXPECT_EQ(doc.at("archive").at("already_archived").size(), deleted_in(before).size());
  RunResult r = crunch(t.path, {"-p", "-q", "--archive", arc.path});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_archived(second, arc.path, deleted_in(second), "second run");
  EXPECT_FALSE(kvt::file_exists(arc.dir() + "kvcrunch2.ledger"));
}
