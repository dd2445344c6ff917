/*
 * Records from chacha20.txt check the ChaCha20 block function at output lengths from 0 to 64
 * bytes, where a shorter output must be a prefix of the full block. A second test makes sure the
 * file exercises both entry points.
 */
#include "crypto/chacha20.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/crypto/vector_file.h"

namespace {

class ChaCha20Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(ChaCha20Vectors, EveryPrefixMatchesKnownBlock) {
  const VectorRecord& r = GetParam();
  const std::vector<uint8_t> key = unhex(r.at("key")), nonce = unhex(r.at("nonce"));
  const uint32_t counter = static_cast<uint32_t>(std::stoul(r.at("counter")));
  const std::string block = r.at("block");
  // Every output length up to a whole block, with guard bytes to catch writes past n.
  for (size_t n = 0; n <= 64; ++n) {
    std::vector<uint8_t> out(n + 4, 0xEE);
    // chacha20_block takes no counter, so it serves the records with counter 0; others go through
    // the detail function.
    if (counter == 0)
      chacha20_block(out.data(), n, key.data(), nonce.data());
    else
      chacha20_detail::block(out.data(), n, key.data(), counter, nonce.data());
    // Each byte is two hex digits, so n bytes match the first 2 * n characters.
    ASSERT_EQ(tohex(out.data(), n), block.substr(0, 2 * n)) << "n = " << n;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "n = " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc8439, ChaCha20Vectors, ::testing::ValuesIn(load_vectors("chacha20.txt")), record_name);

TEST(ChaCha20, VectorsIncludeTheCounterOneExampleAndCounterZeroBlocks) {
  const auto records = load_vectors("chacha20.txt");
  // ASSERT ends the test here, before records[1] could be read out of range.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].at("counter"), "1");
  EXPECT_EQ(records[1].at("counter"), "0");
  EXPECT_EQ(records[1].at("key"), records[0].at("key"));
}

}  // namespace
