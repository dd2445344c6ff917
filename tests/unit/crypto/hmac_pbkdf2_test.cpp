/*
 * Checks hmac_sha512 and pbkdf2_hmac_sha512 against known answers read from vector files, then
 * checks PBKDF2 against values assembled here from plain HMAC calls. The second group takes
 * hmac_sha512 as its reference, so when the HMAC vectors pass and these tests do not, the
 * derivation is the place to look. The key-length test reads the HMAC file once more and fails
 * when certain lengths are absent, which also catches a file that yields no records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/hmac_sha512.h"
#include "crypto/pbkdf2.h"
#include "tests/unit/crypto/vector_file.h"

namespace {

class HmacSha512Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(HmacSha512Vectors, MatchesKnownAnswer) {
  const std::vector<uint8_t> key = unhex(GetParam().at("key")), msg = unhex(GetParam().at("msg"));
  uint8_t out[64];
  hmac_sha512(out, key.data(), key.size(), msg.data(), msg.size());
  EXPECT_EQ(tohex(out, 64), GetParam().at("out"));
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacSha512Vectors, ::testing::ValuesIn(load_vectors("hmac_sha512.txt")), record_name);

TEST(HmacSha512, VectorsCoverTheKeyLengthBoundary) {
  // 128 bytes is used as is, 129 and 131 are hashed first: the boundary where HMAC implementations slip.
  std::vector<size_t> lengths;
  // The key is still hex text here, two digits a byte, so a key of 258 digits counts as 129 bytes.
  for (const auto& r : load_vectors("hmac_sha512.txt")) lengths.push_back(r.at("key").size() / 2);
  for (size_t want : {128u, 129u, 131u})
    EXPECT_NE(std::find(lengths.begin(), lengths.end(), want), lengths.end()) << want;
}

class Pbkdf2Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Pbkdf2Vectors, MatchesKnownAnswer) {
  const std::vector<uint8_t> pass = unhex(GetParam().at("password")), salt = unhex(GetParam().at("salt"));
  uint8_t out[64];
  pbkdf2_hmac_sha512(out, pass.data(), pass.size(), salt.data(), salt.size(),
                     static_cast<uint32_t>(std::stoul(GetParam().at("iterations"))));
  EXPECT_EQ(tohex(out, 64), GetParam().at("out"));
}

INSTANTIATE_TEST_SUITE_P(Rfc8018, Pbkdf2Vectors, ::testing::ValuesIn(load_vectors("pbkdf2_hmac_sha512.txt")),
                         record_name);

TEST(Pbkdf2, ZeroAndOneIterationGiveTheFirstHmac) {
  // Passphrases on both sides of the 128-byte block, so the precomputed pads match plain HMAC's key handling.
  for (size_t passlen : {0u, 5u, 128u, 129u}) {
    std::vector<uint8_t> pass(passlen, 0x61);
    const uint8_t salt[16] = {1, 2, 3};
    uint8_t salted[20] = {};
    std::copy(salt, salt + 16, salted);
    // The first PBKDF2 block is the HMAC of the salt followed by the block number in four
    // big-endian bytes, so the 16 salt bytes are followed by 0, 0, 0, 1.
    salted[19] = 1;
    uint8_t expected[64], once[64], zero[64];
    hmac_sha512(expected, pass.data(), pass.size(), salted, sizeof salted);
    pbkdf2_hmac_sha512(once, pass.data(), pass.size(), salt, sizeof salt, 1);
    pbkdf2_hmac_sha512(zero, pass.data(), pass.size(), salt, sizeof salt, 0);
    EXPECT_EQ(tohex(once, 64), tohex(expected, 64)) << passlen;
    EXPECT_EQ(tohex(zero, 64), tohex(expected, 64)) << passlen;
  }
}

TEST(Pbkdf2, SecondIterationXorsInTheHmacOfTheFirst) {
  // Checks the fixed-padding shortcut against plain HMAC for long passphrases too (the vectors' are short).
  std::vector<uint8_t> pass(150, 0x42);
  const uint8_t salt[4] = {9, 9, 9, 9};
  const uint8_t salted[8] = {9, 9, 9, 9, 0, 0, 0, 1};
  uint8_t u1[64], u2[64], out[64];
  hmac_sha512(u1, pass.data(), pass.size(), salted, sizeof salted);
  hmac_sha512(u2, pass.data(), pass.size(), u1, sizeof u1);
  // Two iterations give U1 xor U2, where U2 is the HMAC of U1. The xor must wait until both calls
  // are done; u2 can then hold the result, as plain U2 is not needed again.
  for (int i = 0; i < 64; ++i) u2[i] ^= u1[i];
  pbkdf2_hmac_sha512(out, pass.data(), pass.size(), salt, sizeof salt, 2);
  EXPECT_EQ(tohex(out, 64), tohex(u2, 64));
}

}  // namespace
