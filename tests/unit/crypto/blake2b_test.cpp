/*
 * Known answers from blake2b.txt check the hash at the output length each record asks for. Two
 * further tests check that the file covers the input lengths around the block boundaries and that
 * input and output may share a buffer.
 */
#include "crypto/blake2b.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/crypto/vector_file.h"

namespace {

// A record gives its input either as hex or as a length to be filled with a counting pattern.
std::vector<uint8_t> vector_input(const VectorRecord& r) {
  if (r.has("in")) return unhex(r.at("in"));
  std::vector<uint8_t> in(std::stoul(r.at("in_pattern_len")));
  // The pattern runs 0 to 250 and starts again, out of step with the 128-byte blocks, so
  // neighbouring blocks differ.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

class Blake2bVectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Blake2bVectors, MatchesKnownAnswer) {
  const VectorRecord& r = GetParam();
  const std::vector<uint8_t> in = vector_input(r);
  const size_t outlen = std::stoul(r.at("outlen"));
  // The guard bytes catch a write past the requested output length.
  std::vector<uint8_t> out(outlen + 8, 0xEE);
  blake2b(out.data(), outlen, in.data(), in.size());
  EXPECT_EQ(tohex(out.data(), outlen), r.at("out"));
  for (size_t i = outlen; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Rfc7693, Blake2bVectors, ::testing::ValuesIn(load_vectors("blake2b.txt")), record_name);

TEST(Blake2b, VectorFileCoversEveryLengthToTwoBlocks) {
  // 0..256 covers the empty input, exactly one block (compressed once, as final) and 129 bytes (twice).
  std::vector<bool> seen(257, false);
  for (const auto& r : load_vectors("blake2b.txt"))
    if (r.has("in_pattern_len") && std::stoul(r.at("in_pattern_len")) <= 256)
      seen[std::stoul(r.at("in_pattern_len"))] = true;
  for (size_t n = 0; n <= 256; ++n) EXPECT_TRUE(seen[n]) << "length " << n;
}

TEST(Blake2b, InPlaceEqualsOutOfPlace) {
  std::vector<uint8_t> buf(64);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
  uint8_t expected[32];
  // The expected hash has to come first, because the next call overwrites its own input.
  blake2b(expected, 32, buf.data(), buf.size());
  blake2b(buf.data(), 32, buf.data(), buf.size());
  EXPECT_EQ(tohex(buf.data(), 32), tohex(expected, 32));
}

}  // namespace
