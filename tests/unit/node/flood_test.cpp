/*
 * Exercises flood_take, which keeps an allowance in a caller-owned token count and timestamp: at
 * most 512 tokens, refilled at 128 per second. Limiter owns one such pair, and the tests pass in
 * their own nanosecond readings, so no real time has to pass.
 */
#include "node/flood.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t SEC = 1'000'000'000;

struct Limiter {
  // A negative count makes the first take start from a full allowance, whatever time it is given.
  double tokens = -1.0;
  int64_t last = 0;
  bool take(int64_t now) { return flood_take(&tokens, &last, now); }
};

TEST(FloodLimit, BurstOf512ThenRefusal) {
  Limiter l;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(l.take(5 * SEC)) << i;
  EXPECT_FALSE(l.take(5 * SEC));
}

// After the allowance is spent, each elapsed time buys a proportional number of messages, never above 512.
TEST(FloodLimit, RefillsAt128PerSecondUpToTheCap) {
  struct Case {
    int64_t wait_ns;
    int allowed;
  } cases[] = {
      {SEC / 128 - 1, 0},  // not yet one whole message
      {SEC / 128, 1},      {SEC, 128}, {SEC * 5 / 2, 320}, {4 * SEC, 512}, {3600 * SEC, 512},
  };
  for (const Case& c : cases) {
    Limiter l;
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(l.take(0));
    ASSERT_FALSE(l.take(0));
    int allowed = 0;
    while (l.take(c.wait_ns)) ++allowed;
    EXPECT_EQ(allowed, c.allowed) << c.wait_ns;
  }
}

TEST(FloodLimit, SteadyRateAtTheRefillSpeedNeverTrips) {
  Limiter l;
  // SEC / 128 is exactly 7,812,500 ns, so each step earns back the one token it spends.
  for (int64_t i = 0; i < 10'000; ++i) ASSERT_TRUE(l.take(i * (SEC / 128))) << i;
}

TEST(FloodLimit, StartsFullWhateverTheClockReads) {
  for (int64_t start : {int64_t{0}, int64_t{123} * SEC, int64_t{-5}}) {
    Limiter l;
    EXPECT_TRUE(l.take(start));
    EXPECT_DOUBLE_EQ(l.tokens, 511.0);
    EXPECT_EQ(l.last, start);
  }
}

}  // namespace
