// Run locks: two runs never hold the base at once, a shared lock admits other
// readers only, a bounded wait finds a lock let go, and a lock handed down by
// a parent (KV_LOCK_FD) is honoured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base_lock.h"
#include "fixtures.h"

using namespace kv;

namespace {

LockResult take(RunLock& lock, const std::string& dir, LockMode mode, int wait_ms = 0, std::string* holder = nullptr) {
  int err = 0;
  DataDir base;
  if (!base.open(dir)) return LockResult::Failed;
  return lock.acquire(base, kBaseLockName, mode, wait_ms, "kvtest", holder, &err);
}

}  // namespace

// Each pair takes the second lock while the first is still held, in a fresh directory. Only Shared
// with Shared coexist. Once the first lock is released, the second mode is always Taken.
TEST(RunLock, ModesAgainstEachOther) {
  struct Case {
    LockMode first, second;
    LockResult expected;
  } cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, LockResult::Busy},
      {LockMode::Exclusive, LockMode::Shared, LockResult::Busy},
      {LockMode::Shared, LockMode::Exclusive, LockResult::Busy},
      {LockMode::Shared, LockMode::Shared, LockResult::Taken},
  };
  for (const Case& c : cases) {
    kvt::TempDir tmp;
    RunLock a, b;
    ASSERT_EQ(take(a, tmp.dir(), c.first), LockResult::Taken);
    EXPECT_EQ(take(b, tmp.dir(), c.second), c.expected);
    a.release();
    EXPECT_EQ(take(b, tmp.dir(), c.second), LockResult::Taken) << "free once the first run let go";
  }
}

TEST(RunLock, RefusedRunLearnsTheHolder) {
  kvt::TempDir tmp;
  RunLock a, b;
  ASSERT_EQ(take(a, tmp.dir(), LockMode::Exclusive), LockResult::Taken);
  std::string holder;
  ASSERT_EQ(take(b, tmp.dir(), LockMode::Exclusive, 0, &holder), LockResult::Busy);
  std::string line = lock_holder_line(holder);
  // The holder text comes back through the out-parameter. It names the owner given by take and
  // this process's id, because lock a is held in this same process. An empty holder gives an empty
  // line.
  EXPECT_EQ(line.rfind("  held by kvtest (process " + std::to_string(getpid()) + ", since ", 0), 0u) << line;
  EXPECT_EQ(lock_holder_line(""), "");
}

TEST(RunLock, BoundedWaitFindsALockLetGo) {
  kvt::TempDir tmp;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the exclusive lock and writes one byte to the pipe. It then keeps the lock for
  // 300 ms and exits with 0, releasing it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RunLock held;
    if (take(held, tmp.dir(), LockMode::Exclusive) != LockResult::Taken) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    usleep(300 * 1000);
    _exit(0);
  }
  char c;
  // Blocking on the pipe makes sure the child already holds the lock, so the zero-wait attempt is
  // Busy. The 5000 ms wait outlasts the child's 300 ms hold.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  RunLock mine;
  EXPECT_EQ(take(mine, tmp.dir(), LockMode::Exclusive), LockResult::Busy);
  EXPECT_EQ(take(mine, tmp.dir(), LockMode::Exclusive, 5000), LockResult::Taken);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(RunLock, LockHandedDownByTheParent) {
  kvt::TempDir tmp;
  RunLock parent;
  ASSERT_EQ(take(parent, tmp.dir(), LockMode::Exclusive), LockResult::Taken);
  // The lock file's own descriptor is put in KV_LOCK_FD. The second RunLock then gets Taken while
  // the parent still holds the exclusive lock, and it reports itself as inherited.
  int fd = open((tmp.dir() + std::string(kBaseLockName)).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  setenv("KV_LOCK_FD", std::to_string(fd).c_str(), 1);
  RunLock child;
  EXPECT_EQ(take(child, tmp.dir(), LockMode::Exclusive), LockResult::Taken);
  EXPECT_TRUE(child.inherited());
  setenv("KV_LOCK_FD", "0", 1);  // not the lock file: ignored
  RunLock stranger;
  // Descriptor 0 is ignored, so a shared request still meets the parent's exclusive lock and gets
  // Busy.
  EXPECT_EQ(take(stranger, tmp.dir(), LockMode::Shared), LockResult::Busy);
  unsetenv("KV_LOCK_FD");
  close(fd);
}
