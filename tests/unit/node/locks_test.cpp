/*
 * Checks the lock rule: a thread holds at most one global lock and takes no send lock under one.
 * Breaking it ends the process with a message naming both locks, while locks taken one after
 * another pass in either order.
 */
#include "node/locks.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

TEST(LockRuleDeathTest, NestingTwoGlobalLocksEndsTheProcess) {
  // This style runs the death statement in a freshly started test process instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GlobalMutex chain("chain_lock"), peers("peers_lock");
  EXPECT_DEATH(
      {
        std::lock_guard<GlobalMutex> a(chain);
        std::lock_guard<GlobalMutex> b(peers);
      },
      "taking peers_lock while holding chain_lock");
}

TEST(LockRuleDeathTest, SendLockUnderAGlobalLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GlobalMutex peers("peers_lock");
  SendMutex send;
  EXPECT_DEATH(
      {
        std::lock_guard<GlobalMutex> a(peers);
        std::lock_guard<SendMutex> b(send);
      },
      "taking a send_lock while holding peers_lock");
}

TEST(LockRule, OneAtATimeInAnyOrderIsFine) {
  GlobalMutex chain("chain_lock"), peers("peers_lock");
  SendMutex send;
  for (int round = 0; round < 2; ++round) {
    { std::lock_guard<GlobalMutex> a(round ? peers : chain); EXPECT_NE(global_lock_held(), nullptr); }
    { std::lock_guard<GlobalMutex> b(round ? chain : peers); }
    { std::lock_guard<SendMutex> c(send); }
  }
  // Null again means each guard's release cleared the record.
  EXPECT_EQ(global_lock_held(), nullptr);
}

}  // namespace
