#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

TEST(Random, FillsLargeAndEmptyRequests) {
  // A megabyte is beyond what one getrandom call is guaranteed to deliver, so this exercises the refill loop.
  std::vector<uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(random_bytes(big.data(), big.size()));
  size_t zeros = 0;
  for (uint8_t v : big) zeros += v == 0;
  EXPECT_LT(zeros, big.size() / 128);  // expected about 1/256; an unfilled tail would be far above
  size_t tail_zeros = 0;
  for (size_t i = big.size() - 64; i < big.size(); ++i) tail_zeros += big[i] == 0;
  EXPECT_LT(tail_zeros, 8u);
  EXPECT_TRUE(random_bytes(nullptr, 0));
}

TEST(Random, SuccessiveDrawsDiffer) {
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> v(32);
    ASSERT_TRUE(random_bytes(v.data(), v.size()));
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 16u);
}
