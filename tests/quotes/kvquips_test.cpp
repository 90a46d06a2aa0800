// kvquips end to end: which chunks of the source become quotations, the
// compiled file byte for byte, file names, and failures at every write
// point.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "durability.h"
#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

const char* const kBanner =
    "KVQUIPS (v 1.00 of May 07 1991): Korvane Quote File Compiler.\n"
    "Korvane BBS maintenance suite: a tool for the system operator.\n"
    "Run it only while the BBS is offline.\n\n";

Bytes bytes(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The compiled file of the given quotations, built by hand.
Bytes compiled(const std::vector<std::string>& quotes) {
  if (quotes.empty()) return Bytes();
  Bytes b = bytes(std::string("Korvane Quote", 14));
  b += u16s({static_cast<int>(quotes.size())});
  uint32_t at = static_cast<uint32_t>(16 + 4 * quotes.size());
  for (const auto& q : quotes) {
    uint8_t w[4];
    kv::put_u32le(w, 0, at);
    b += Bytes(w, 4);
    at += static_cast<uint32_t>(q.size() + 1);
  }
  for (const auto& q : quotes) b += bytes(q) + Bytes(1, 0);
  return b;
}

RunResult quips(const std::string& dir, std::vector<std::string> args, long fault_at = 0, bool kill = false) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.set_korvane = false;
  opts.fault_at = fault_at;
  opts.fault_kill = kill;
  return run_tool("kvquips", dir, opts);
}

std::string progress(const std::string& base, size_t n) {
  return "Reading \"" + base + ".q\"...Found " + std::to_string(n) + " quote line" + (n == 1 ? "" : "s") +
         "!\nWriting \"" + base + ".cq\"...\nDone!\n\n";
}

}  // namespace

TEST(Quips, ThirtyOneByteExample) {
  TempDir tmp;
  write_text(tmp.dir() + "quotes.q", "abc\r\n\r\nde\r\n");
  RunResult r = quips(tmp.dir(), {"quotes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.out, "Reading \"quotes.q\"...Found 2 quote lines!\nWriting \"quotes.cq\"...\nDone!\n\n");
  Bytes want = bytes(std::string("Korvane Quote\0\x02\0\x18\0\0\0\x1C\0\0\0abc\0de\0", 31));
  EXPECT_EQ(r.files["quotes.cq"], want);
  EXPECT_EQ(r.files.size(), 2u);
}

// Which chunks of a source give a quotation, and its text.
TEST(Quips, ChunksAndQuotations) {
  std::string line600(600, 'x');
  for (size_t i = 0; i < line600.size(); ++i) line600[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> quotes;
  } cases[] = {
      {"one line, singular", "Only one.\n", {"Only one."}},
      {"no final line end", "first\nlast", {"first", "last"}},
      {"only empty and tab lines", "\n\r\n\tindented\n\n", {}},
      {"empty source", "", {}},
      {"600 characters: 511 + 89", line600 + "\n", {line600.substr(0, 511), line600.substr(511)}},
      {"511 characters and the line end", line600.substr(0, 511) + "\r\nnext\n", {line600.substr(0, 511), "next"}},
      {"tab inside ends the text", "before\tafter\n", {"before"}},
      {"blanks kept", "  lead and trail  \r\n", {"  lead and trail  "}},
      {"high bytes are text", "caf\xE9 \xFF\n", {"caf\xE9 \xFF"}},
      {"NUL and DEL", std::string("ab\0cd\n\x7Fno\nx\x7Fy\n", 14), {"ab", "x"}},
      {"lone CR", "\rnot a quote\nyes\n", {"yes"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.dir() + "q.q", bytes(c.source));
    RunResult r = quips(tmp.dir(), {"q"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, progress("q", c.quotes.size())) << c.name;
    ASSERT_TRUE(r.files.count("q.cq")) << c.name;
    EXPECT_EQ(r.files["q.cq"], compiled(c.quotes)) << c.name;
  }
  EXPECT_EQ(compiled({"Only one."}).substr(14, 6), bytes(std::string("\x01\0\x14\0\0\0", 6)));
}

// The directory keeps its letter case, the base name is lower-cased, the
// extension given is dropped; both files are found in any letter case and
// a compiled file keeps its own spelling.
TEST(Quips, FileNames) {
  TempDir tmp;
  ::mkdir((tmp.dir() + "Sub.Dir").c_str(), 0755);
  write_text(tmp.dir() + "Sub.Dir/QUOTES.Q", "one\n");
  RunResult r = quips(tmp.dir(), {"Sub.Dir/QUOTES.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress("quotes", 1));
  auto files = read_all_files(tmp.dir() + "Sub.Dir");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["quotes.cq"], compiled({"one"}));

  write_text(tmp.dir() + "Sub.Dir/QUOTES.Q", "two\n");
  r = quips(tmp.dir(), {tmp.dir() + "Sub.Dir/Quotes"});
  EXPECT_EQ(r.out, progress("quotes", 1));
  EXPECT_EQ(read_all_files(tmp.dir() + "Sub.Dir")["quotes.cq"], compiled({"two"}));

  ::rename((tmp.dir() + "Sub.Dir/quotes.cq").c_str(), (tmp.dir() + "Sub.Dir/QUOTES.CQ").c_str());
  write_text(tmp.dir() + "Sub.Dir/QUOTES.Q", "three\n");
  r = quips(tmp.dir(), {"Sub.Dir/quotes.q"});
  files = read_all_files(tmp.dir() + "Sub.Dir");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["QUOTES.CQ"], compiled({"three"}));

  // Only the last extension is dropped.
  write_text(tmp.dir() + "my.tips.q", "four\n");
  r = quips(tmp.dir(), {"my.tips.q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("my.tips", 1));
  EXPECT_EQ(r.files["my.tips.cq"], compiled({"four"}));

  // A directory spelled in other letters is another directory.
  r = quips(tmp.dir(), {"sub.dir/quotes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kBanner) + "Fatal Error: Unable to open source file \"quotes.q\"\n  " + tmp.dir() +
                       "sub.dir/quotes.q: No such file or directory\n");
}

TEST(Quips, UsageAndOpenFailures) {
  TempDir tmp;
  RunResult r = quips(tmp.dir(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Usage is: \"KVQUIPS source.q\" to compile quote file.\n\n");
  EXPECT_EQ(r.err, kBanner);

  // A missing source: status 1, the file named, and no compiled file.
  r = quips(tmp.dir(), {"Missing%s.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kBanner) + "Fatal Error: Unable to open source file \"missing%s.q\"\n  " + tmp.dir() +
                       "missing%s.q: No such file or directory\n");
  EXPECT_TRUE(r.files.empty());

  // A compiled file that cannot be created: status 1, the old one kept.
  write_text(tmp.dir() + "q.q", "x\n");
  write_text(tmp.dir() + "q.cq", "old");
  ::mkdir((tmp.dir() + "q.cq.kvtmp").c_str(), 0755);
  r = quips(tmp.dir(), {"q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kBanner) + "Fatal Error: Unable to open destination file \"q.cq\"\n  " + tmp.dir() +
                       "q.cq.kvtmp: Is a directory\n");
  EXPECT_EQ(text_of(r.files["q.cq"]), "old");

  // A source that is no regular file (here a directory) is not opened at
  // all; the old compiled file is kept rather than replaced by an empty one.
  ::rmdir((tmp.dir() + "q.cq.kvtmp").c_str());
  ::unlink((tmp.dir() + "q.q").c_str());
  ::mkdir((tmp.dir() + "q.q").c_str(), 0755);
  r = quips(tmp.dir(), {"q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kBanner) + "Fatal Error: Unable to open source file \"q.q\"\n  " + tmp.dir() +
                       "q.q: Is a directory\n");
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_EQ(text_of(r.files["q.cq"]), "old");
}

// 65535 quotations fit the count; one more is refused with status 1 and
// the old compiled file is left as it was.
TEST(Quips, MoreQuotationsThanTheCountHolds) {
  TempDir tmp;
  std::string source;
  for (int i = 0; i < 65535; ++i) source += "q\n";
  write_text(tmp.dir() + "many.q", source);
  RunResult r = quips(tmp.dir(), {"many"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress("many", 65535));
  Bytes cq = r.files["many.cq"];
  ASSERT_EQ(cq.size(), 16u + 4u * 65535u + 2u * 65535u);
  EXPECT_EQ(kv::get_u16le(cq.data(), 14), 0xFFFF);
  EXPECT_EQ(kv::get_u32le(cq.data(), 16 + 4 * 65534), 16u + 4u * 65535u + 2u * 65534u);

  write_text(tmp.dir() + "many.q", source + "\n\tnot one\none more\n");
  r = quips(tmp.dir(), {"many"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Reading \"many.q\"...");
  EXPECT_EQ(r.err, std::string(kBanner) + "Fatal Error: More than 65535 quote lines; a quote file holds no more.\n\n");
  EXPECT_EQ(r.files["many.cq"], cq);
  EXPECT_EQ(r.files.size(), 2u);
}

// A run stopped at any write point leaves the old compiled file or the
// complete new one, never a part; a failed write is never reported as done.
TEST(Quips, EveryWritePointFailsSafely) {
  if (!fault_hooks_built()) GTEST_SKIP() << "built without the fault hooks";
  auto setup = [](const std::string& dir) {
    write_text(dir + "q.q", "first\nsecond\n\nthird\n");
    write_text(dir + "q.cq", "old");
  };
  TempDir clean;
  setup(clean.dir());
  RunOptions opts;
  opts.args = {"q"};
  opts.set_korvane = false;
  opts.log_operations = true;
  RunResult reference = run_tool("kvquips", clean.dir(), opts);
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(reference.files["q.cq"], compiled({"first", "second", "third"}));
  long points = static_cast<long>(reference.operations.size());
  ASSERT_GT(points, 5);
  EXPECT_EQ(durability_faults(reference.operations), std::vector<std::string>{});
  for (bool kill : {false, true}) {
    for (long n = 1; n <= points; ++n) {
      TempDir tmp;
      setup(tmp.dir());
      const std::string& op = reference.operations[static_cast<size_t>(n - 1)];
      RunResult failed = quips(tmp.dir(), {"q"}, n, kill);
      std::string where = (kill ? "killed at " : "failed at ") + op;
      EXPECT_TRUE(failed.files["q.cq"] == bytes("old") || failed.files["q.cq"] == reference.files["q.cq"]) << where;
      if (kill) {
        EXPECT_EQ(failed.signal, 9) << where;
      } else if (op.find(" create ") != std::string::npos) {
        EXPECT_EQ(failed.status, 1) << where;
        EXPECT_NE(failed.err.find("Fatal Error: Unable to open destination file \"q.cq\"\n"), std::string::npos);
      } else {
        EXPECT_EQ(failed.status, 1) << where;
        EXPECT_EQ(failed.out.find("Done!"), std::string::npos) << where;
        EXPECT_NE(failed.err.find("Fatal Error: Unable to write destination file \"q.cq\"\n"), std::string::npos)
            << where;
        // A failed sync of the directory comes after the rename: the new file
        // is in place, but the run cannot say it is on disk.
        bool renamed = op.find(" dirsync ") != std::string::npos;
        EXPECT_EQ(failed.files["q.cq"], renamed ? reference.files["q.cq"] : bytes("old")) << where;
        EXPECT_EQ(failed.files.size(), 2u) << where;  // no temporary file left
      }
      RunResult again = quips(tmp.dir(), {"q"});
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_EQ(again.files, reference.files) << where;
    }
  }
  std::printf("kvquips: %ld write points tried, each failed and killed\n", points);
}
