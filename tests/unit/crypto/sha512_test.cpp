#include "crypto/sha512.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/crypto/vector_file.h"

namespace {

class Sha512Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Sha512Vectors, MatchesKnownAnswer) {
  const std::vector<uint8_t> in = unhex(GetParam().at("in"));
  uint8_t out[64];
  sha512(out, in.data(), in.size());
  EXPECT_EQ(tohex(out, 64), GetParam().at("out"));
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha512Vectors, ::testing::ValuesIn(load_vectors("sha512.txt")), record_name);

// Feeding a message in pieces of every split point must give the one-shot digest: the buffered tail and the
// one-or-two-block padding are where incremental hashing goes wrong.
TEST(Sha512, StreamAgreesWithOneShotAtEverySplit) {
  for (size_t len : {0, 1, 111, 112, 127, 128, 129, 239, 240, 256, 300}) {
    std::vector<uint8_t> msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t expected[64];
    sha512(expected, msg.data(), msg.size());
    for (size_t split = 0; split <= len; split += (len > 140 ? 7 : 1)) {
      sha512_detail::Stream s;
      s.update(msg.data(), split);
      s.update(msg.data() + split, len - split);
      uint8_t out[64];
      s.finish(out);
      ASSERT_EQ(tohex(out, 64), tohex(expected, 64)) << "length " << len << " split " << split;
    }
  }
}

}  // namespace
