// The operating-system module and the data directory above it: lookup
// without regard to case, replacement by rename, the journal of a swap,
// and the file services.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "data_dir.h"
#include "durability.h"
#include "fixtures.h"
#include "frame.h"
#include "journal.h"
#include "os.h"
#include "runner.h"

using namespace kv;

TEST(Os, FindFileIgnoresCaseAndPrefersExactSpelling) {
  kvt::TempDir tmp;
  std::string d = tmp.dir();
  EXPECT_EQ(os::find_file(d, "MSGDATA.BBS"), d + "msgdata.bbs");  // new files in lower case
  kvt::write_text(d + "MsgData.Bbs", "x");
  EXPECT_EQ(os::find_file(d, "MSGDATA.BBS"), d + "MsgData.Bbs");
  kvt::write_text(d + "msgdata.bbs", "y");
  EXPECT_EQ(os::find_file(d, "msgdata.bbs"), d + "msgdata.bbs");
}

TEST(DataDir, FindAndFindAll) {
  kvt::TempDir tmp;
  std::string d = tmp.dir();
  DataDir dir;
  ASSERT_TRUE(dir.open(tmp.path));
  EXPECT_EQ(dir.path(), d);
  EXPECT_EQ(dir.find("MSGDATA.BBS"), "msgdata.bbs");  // new files in lower case
  kvt::write_text(d + "MsgData.Bbs", "x");
  EXPECT_EQ(dir.find("MSGDATA.BBS"), "MsgData.Bbs");
  kvt::write_text(d + "msgdata.bbs", "y");
  EXPECT_EQ(dir.find("msgdata.bbs"), "msgdata.bbs");
  for (const char* n : {"MAIN.MNU", "files.mnu", "a.b.mnu", "readme.txt", "mnu"}) kvt::write_text(d + n, "");
  ::mkdir((d + "dir.mnu").c_str(), 0755);
  std::vector<std::string> want{"MAIN.MNU", "a.b.mnu", "files.mnu"};
  EXPECT_EQ(dir.find_all("*.mnu"), want);
  EXPECT_FALSE(DataDir().open(d + "no/such/dir"));
}

// A replacement renames only when complete, takes the old file's
// permissions, and removes its temporary file when abandoned or dropped.
TEST(DataDir, ReplacementRenamesOnlyWhenComplete) {
  kvt::TempDir tmp;
  std::string target = tmp.dir() + "screen.asc";
  kvt::write_text(target, "old");
  DataDir dir;
  ASSERT_TRUE(dir.open(tmp.path));
  {
    Replacement r;
    ASSERT_TRUE(r.begin(dir, "screen.asc"));
    ASSERT_TRUE(os::write(r.file(), "new!", 4));
    EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "old");
    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(r.commit());
  }
  EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "new!");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the old file's permissions
  EXPECT_FALSE(kvt::file_exists(target + ".kvtmp"));

  for (bool explicit_abandon : {true, false}) {
    Replacement dropped;
    ASSERT_TRUE(dropped.begin(dir, "screen.asc"));
    os::write(dropped.file(), "zzz", 3);
    EXPECT_TRUE(kvt::file_exists(target + ".kvtmp"));
    if (explicit_abandon) {
      dropped.abandon();
      EXPECT_FALSE(dropped.commit());
      EXPECT_FALSE(kvt::file_exists(target + ".kvtmp"));
    }
  }
  EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "new!");
  EXPECT_FALSE(kvt::file_exists(target + ".kvtmp"));
}

// The journal's own checks: written and read back, its checksum guards
// every byte, and completeness follows the files it names.
// A replaced file that is a symbolic link: the chain is followed (relative
// targets from the linking directory), the final target gets the new bytes
// and every link stays a link; a dangling link or a loop is refused.
TEST(DataDir, ReplacementFollowsLinksToTheirTarget) {
  kvt::TempDir tmp;
  std::string d = tmp.dir();
  std::filesystem::create_directories(d + "data");
  std::filesystem::create_directories(d + "store/deep");
  kvt::write_text(d + "store/deep/msgdata.bbs", "old");
  std::filesystem::create_symlink("deep/msgdata.bbs", d + "store/hop");  // second hop, relative to store/
  std::filesystem::create_symlink("../store/hop", d + "data/msgdata.bbs");
  std::filesystem::create_symlink(d + "store/none", d + "data/dangling");
  std::filesystem::create_symlink("loop", d + "data/loop");
  DataDir dir;
  ASSERT_TRUE(dir.open(d + "data"));
  ASSERT_TRUE(write_whole_file(dir, "msgdata.bbs", "new", 3));
  EXPECT_EQ(kvt::read_file(d + "store/deep/msgdata.bbs"), kvt::Bytes({'n', 'e', 'w'}));
  EXPECT_TRUE(std::filesystem::is_symlink(d + "data/msgdata.bbs"));
  EXPECT_TRUE(std::filesystem::is_symlink(d + "store/hop"));
  EXPECT_FALSE(kvt::file_exists(d + "store/deep/msgdata.bbs.kvtmp"));
  EXPECT_FALSE(write_whole_file(dir, "dangling", "x", 1));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(write_whole_file(dir, "loop", "x", 1));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(kvt::file_exists(d + "store/none"));
  EXPECT_TRUE(std::filesystem::is_symlink(d + "data/loop"));
}

// A journal read back may name only the files its reader allows.
const SwapNames kOnlyMsgdata{{"msgdata.bbs"}, {}};

TEST(DataDir, JournalRoundTripAndCompleteness) {
  kvt::TempDir tmp;
  DataDir dir;
  ASSERT_TRUE(dir.open(tmp.path));
  Journal none;
  EXPECT_EQ(find_journal(dir, "x.jnl", kOnlyMsgdata, &none), JournalFound::kNone);
  kvt::write_text(tmp.dir() + "msgdata.bbs.kvtmp", "12345");
  kvt::write_text(tmp.dir() + "msgdata.bbs", "old");
  Journal j;
  j.add("msgdata.bbs.kvtmp", "msgdata.bbs", 5);
  ASSERT_TRUE(j.write(dir, "x.jnl"));
  Journal back;
  ASSERT_EQ(find_journal(dir, "x.jnl", kOnlyMsgdata, &back), JournalFound::kFound);
  Journal refused;  // read by a caller that allows other files only
  EXPECT_EQ(find_journal(dir, "x.jnl", SwapNames{{"msghead.bbs"}, {}}, &refused), JournalFound::kDamaged);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].temp, "msgdata.bbs.kvtmp");
  EXPECT_EQ(back.entries[0].final_name, "msgdata.bbs");
  EXPECT_EQ(back.entries[0].length, 5);
  EXPECT_TRUE(back.complete(dir));
  ASSERT_TRUE(back.roll_forward(dir));
  EXPECT_EQ(kvt::text_of(kvt::read_file(tmp.dir() + "msgdata.bbs")), "12345");
  EXPECT_TRUE(back.complete(dir));  // already moved
  kvt::write_text(tmp.dir() + "msgdata.bbs", "1234");
  EXPECT_FALSE(back.complete(dir));  // moved, but not the file it named

  // Any byte changed, or the file cut anywhere: damaged.
  kv::Bytes text = kvt::read_file(tmp.dir() + "x.jnl");
  for (size_t cut = 0; cut < text.size(); ++cut) {
    kvt::write_file(tmp.dir() + "x.jnl", text.substr(0, cut));
    EXPECT_EQ(find_journal(dir, "x.jnl", kOnlyMsgdata, &back), JournalFound::kDamaged) << cut;
  }
  for (size_t at = 0; at < text.size(); ++at) {
    kv::Bytes changed = text;
    changed[at] ^= 0x01;
    kvt::write_file(tmp.dir() + "x.jnl", changed);
    EXPECT_EQ(find_journal(dir, "x.jnl", kOnlyMsgdata, &back), JournalFound::kDamaged) << at;
  }
  EXPECT_TRUE(remove_journal(dir, "x.jnl"));
  EXPECT_FALSE(kvt::file_exists(tmp.dir() + "x.jnl"));
}

TEST(Os, LengthTruncateAndFreeSpace) {
  kvt::TempDir tmp;
  std::string p = tmp.dir() + "f";
  kvt::write_text(p, "0123456789");
  os::FileHandle f = os::open_file(p, "r+b");
  ASSERT_TRUE(f);
  EXPECT_EQ(os::length(*f), 10);
  ASSERT_TRUE(os::truncate(*f, 4));
  EXPECT_EQ(os::length(*f), 4);
  ASSERT_TRUE(os::close(f));
  EXPECT_EQ(kvt::read_file(p).size(), 4u);
  EXPECT_FALSE(os::open_file(tmp.dir() + "missing", "r+b"));
  DataDir dir;
  ASSERT_TRUE(dir.open(tmp.path));
  uint64_t free_bytes = 0;
  EXPECT_TRUE(dir.free_space(free_bytes));
  EXPECT_GT(free_bytes, 0u);
}

// With a buffer, writes are gathered and go out before anything reads the
// file at an offset; reads are served from a block read ahead, which a
// write through the same file drops.
TEST(Os, BufferedWritesAndReads) {
  kvt::TempDir tmp;
  std::string p = tmp.dir() + "f";
  std::vector<char> buffer(6);
  os::FileHandle f = os::open_file(p, "w+b");
  ASSERT_TRUE(f);
  os::use_buffer(*f, buffer);
  ASSERT_TRUE(os::write(*f, "abc", 3));
  ASSERT_TRUE(os::write(*f, "de", 2));
  EXPECT_EQ(kvt::read_file(p).size(), 0u);  // gathered, not yet written
  char got[16] = {};
  ASSERT_TRUE(os::read_at(*f, got, 4, 1));
  EXPECT_EQ(std::string(got, 4), "bcde");
  ASSERT_TRUE(os::write(*f, "0123456789", 10));  // a buffer's worth straight out, the rest gathered
  EXPECT_EQ(os::tell(*f), 15);
  ASSERT_TRUE(os::seek(*f, 0));
  EXPECT_EQ(kvt::text_of(kvt::read_file(p)), "abcde0123456789");

  struct Read {
    int64_t at;  // -1: where the last read ended
    size_t n;
    const char* want;
  } reads[] = {
      {0, 4, "abcd"},      // fills the buffer with "abcde0"
      {-1, 4, "e012"},     // crosses its end: "123456" read ahead
      {7, 3, "234"},       // inside it
      {1, 8, "bcde0123"},  // larger than the buffer
      {12, 5, "789"},      // cut at the end of the file
  };
  for (const Read& r : reads) {
    if (r.at >= 0) {
      ASSERT_TRUE(os::seek(*f, r.at));
    }
    EXPECT_EQ(os::read(*f, got, r.n), std::strlen(r.want)) << r.want;
    EXPECT_EQ(std::string(got, std::strlen(r.want)), r.want);
  }
  EXPECT_FALSE(os::read_failed(*f));
  ASSERT_TRUE(os::seek(*f, 0));
  ASSERT_TRUE(os::read_exact(*f, got, 2));  // "abcde0" read ahead
  ASSERT_TRUE(os::write(*f, "XY", 2));
  ASSERT_TRUE(os::write_at(*f, "Z", 1, 4));
  ASSERT_TRUE(os::seek(*f, 0));
  ASSERT_TRUE(os::read_exact(*f, got, 5));
  EXPECT_EQ(std::string(got, 5), "abXYZ");
  ASSERT_TRUE(os::write_at(*f, "Q", 1, 1));  // over bytes read ahead
  ASSERT_TRUE(os::seek(*f, 0));
  ASSERT_TRUE(os::read_exact(*f, got, 2));
  EXPECT_EQ(std::string(got, 2), "aQ");
  ASSERT_TRUE(os::close(f));
  EXPECT_EQ(kvt::text_of(kvt::read_file(p)), "aQXYZ0123456789");
}

// A write that the system refuses is reported where it happens and again
// by every later flush, sync and close: buffered, at the flush.
TEST(Os, FailedWriteIsReportedAtFlushAndClose) {
  if (!kvt::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (bool buffered : {true, false}) {
    std::vector<char> buffer(buffered ? 16 : 0);
    os::FileHandle f = os::open_file("/dev/full", "r+b");
    ASSERT_TRUE(f);
    os::use_buffer(*f, buffer);
    EXPECT_EQ(os::write(*f, "abcd", 4), buffered) << buffered;
    EXPECT_FALSE(os::flush(*f)) << buffered;
    EXPECT_FALSE(os::sync(*f)) << buffered;
    EXPECT_FALSE(os::close(f)) << buffered;
  }
}

// A sync is made, not only counted: the system's refusal to sync a file
// that cannot be synced comes back.
TEST(Os, SyncReachesTheSystem) {
  os::FileHandle f = os::open_file("/dev/null", "r+b");
  ASSERT_TRUE(f);
  errno = 0;
  EXPECT_FALSE(os::sync(*f));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(os::sync_file(*f));
  EXPECT_EQ(errno, EINVAL);
}

// The durability check the sweep tests apply to a clean run's operation log.
TEST(OperationLog, DurabilityFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> log;
    std::vector<std::string> faults;
  } cases[] = {
      {"replaced and in place",
       {"1 create d/a.kvtmp", "2 write d/a.kvtmp", "3 flush d/a.kvtmp", "4 sync d/a.kvtmp", "5 close d/a.kvtmp",
        "6 rename d/a.kvtmp", "7 write d/b", "8 truncate d/b", "9 sync d/b", "10 close d/b"},
       {}},
      {"removed unsynced", {"1 create d/a.kvtmp", "2 write d/a.kvtmp", "3 remove d/a.kvtmp"}, {}},
      {"renamed before its sync",
       {"1 create d/a b.kvtmp", "2 write d/a b.kvtmp", "3 close d/a b.kvtmp", "4 rename d/a b.kvtmp",
        "5 sync d/a b.kvtmp"},
       {"d/a b.kvtmp: renamed at 4, changed at 1 and not synced since"}},
      {"written after its sync, another file synced",
       {"1 write d/b", "2 sync d/b", "3 write d/b", "4 sync d/c", "5 close d/b"},
       {"d/b: changed at 3 and never synced after"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kvt::durability_faults(c.log), c.faults) << c.name;
  EXPECT_EQ(kvt::temporary_files({{"a.bbs", {}}, {"a.bbs.kvtmp", {}}}), std::vector<std::string>{"a.bbs.kvtmp"});
}
