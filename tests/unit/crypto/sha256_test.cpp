/*
 * Checks sha256 against the known answers of a vector file, and separately that the file holds the
 * message lengths around the padding boundaries, so a file without records fails instead of
 * passing with no cases.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/crypto/vector_file.h"

namespace {

class Sha256Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Sha256Vectors, MatchesKnownAnswer) {
  const std::vector<uint8_t> in = unhex(GetParam().at("in"));
  EXPECT_EQ(tohex(sha256(in.data(), in.size())), GetParam().at("out"));
}

INSTANTIATE_TEST_SUITE_P(File, Sha256Vectors, ::testing::ValuesIn(load_vectors("sha256.txt")));

TEST(Sha256, VectorFileCoversThePaddingBoundaries) {
  // 55, 56, 63 and 64 bytes are where the length field spills into a second final block.
  std::vector<size_t> lengths;
  // Two hex digits make one byte.
  for (const VectorRecord& r : load_vectors("sha256.txt")) lengths.push_back(r.at("in").size() / 2);
  for (size_t n : {0, 55, 56, 63, 64, 65})
    EXPECT_NE(std::find(lengths.begin(), lengths.end(), n), lengths.end()) << n;
}

}  // namespace
