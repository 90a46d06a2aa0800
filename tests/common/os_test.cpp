// The operating-system module: lookup without regard to case, replacement
// by rename, and the file services.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "durability.h"
#include "fixtures.h"
#include "frame.h"
#include "os.h"
#include "runner.h"

using namespace kv;

TEST(Os, FindFileIgnoresCaseAndPrefersExactSpelling) {
  kvt::TempDir tmp;
  std::string d = tmp.dir();
  EXPECT_EQ(os::find_file(d, "MSGDATA.BBS"), d + "msgdata.bbs");  // new files in lower case
  kvt::write_text(d + "MsgData.Bbs", "x");
  EXPECT_EQ(os::find_file(d, "MSGDATA.BBS"), d + "MsgData.Bbs");
  EXPECT_EQ(data_path(d, "msgdata.bbs"), d + "MsgData.Bbs");
  kvt::write_text(d + "msgdata.bbs", "y");
  EXPECT_EQ(os::find_file(d, "msgdata.bbs"), d + "msgdata.bbs");
}

TEST(Os, FindFilesByPattern) {
  kvt::TempDir tmp;
  std::string d = tmp.dir();
  for (const char* n : {"MAIN.MNU", "files.mnu", "a.b.mnu", "readme.txt", "mnu"}) kvt::write_text(d + n, "");
  std::vector<std::string> want{"MAIN.MNU", "a.b.mnu", "files.mnu"};
  EXPECT_EQ(os::find_files(d, "*.mnu"), want);
}

TEST(Os, ReplacementRenamesOnlyWhenComplete) {
  kvt::TempDir tmp;
  std::string target = tmp.dir() + "screen.asc";
  kvt::write_text(target, "old");
  os::Replacement r;
  ASSERT_TRUE(os::begin_replacement(target, r));
  ASSERT_TRUE(os::write(*r.file, "new!", 4));
  EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(os::commit_replacement(r));
  EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "new!");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the old file's permissions
  EXPECT_FALSE(kvt::file_exists(r.temp_path));

  os::Replacement dropped;
  ASSERT_TRUE(os::begin_replacement(target, dropped));
  os::write(*dropped.file, "zzz", 3);
  os::abandon_replacement(dropped);
  EXPECT_EQ(kvt::text_of(kvt::read_file(target)), "new!");
  EXPECT_FALSE(kvt::file_exists(dropped.temp_path));
}

TEST(Os, LengthTruncateAndFreeSpace) {
  kvt::TempDir tmp;
  std::string p = tmp.dir() + "f";
  EXPECT_EQ(os::file_length(p), -1);
  kvt::write_text(p, "0123456789");
  os::FileHandle f = os::open_file(p, "r+b");
  ASSERT_TRUE(f);
  EXPECT_EQ(os::length(*f), 10);
  ASSERT_TRUE(os::truncate(*f, 4));
  EXPECT_EQ(os::length(*f), 4);
  ASSERT_TRUE(os::close(f));
  EXPECT_EQ(os::file_length(p), 4);
  EXPECT_FALSE(os::open_file(tmp.dir() + "missing", "r+b"));
  uint64_t free_bytes = 0;
  EXPECT_TRUE(os::free_space(tmp.dir(), free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(os::free_space(tmp.dir() + "no/such/dir/", free_bytes));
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
