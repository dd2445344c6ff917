#include "wallet/node_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/scratch_folder.h"

namespace {

class NodeLockTest : public ScratchFolderTest {
 protected:

  // Runs fn in a child process and returns its exit status.
  template <typename Fn>
  int in_child(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string path_ = path("node.lock");
};

TEST_F(NodeLockTest, MissingFileIsNotHeld) {
  EXPECT_FALSE(node_lock_held(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));  // probing never creates the file
}

TEST_F(NodeLockTest, HeldWhileTheOwnerLivesAndFreeAfterwards) {
  {
    auto lock = NodeLock::acquire(path_);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(node_lock_held(path_));  // a second descriptor sees it, as another process would
    EXPECT_EQ(NodeLock::acquire(path_), nullptr);
    EXPECT_EQ(in_child([&] { return node_lock_held(path_) ? 1 : 0; }), 1);
    EXPECT_EQ(in_child([&] { return NodeLock::acquire(path_) ? 1 : 0; }), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(path_));  // a stale file from an ended node must not block anyone
  EXPECT_FALSE(node_lock_held(path_));
  EXPECT_NE(NodeLock::acquire(path_), nullptr);
}

TEST_F(NodeLockTest, LockHeldByAnotherProcessEndsWithIt) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = NodeLock::acquire(path_);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // hold the lock until the parent has looked
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(node_lock_held(path_));
  EXPECT_EQ(NodeLock::acquire(path_), nullptr);

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(node_lock_held(path_));
  EXPECT_NE(NodeLock::acquire(path_), nullptr);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(NodeLockTest, ProbingWalletsDoNotStopANodeFromStarting) {
  // A probe holds a shared lock for a moment; a node starting in that moment must still get its lock.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char c;
    while (::read(stop[0], &c, 1) < 0) (void)node_lock_held(path_);  // only the probe's lock matters here
    ::_exit(0);
  }
  ::close(stop[0]);
  int acquired = 0;
  for (int i = 0; i < 300; ++i) acquired += NodeLock::acquire(path_) != nullptr;
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ::close(stop[1]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(acquired, 300);
}

}  // namespace
