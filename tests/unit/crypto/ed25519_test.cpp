#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/blake2b.h"
#include "tests/unit/crypto/vector_file.h"

namespace {

struct SignedMessage {
  std::vector<uint8_t> seed, pub, msg, sig;
};

SignedMessage from_record(const VectorRecord& r) {
  return {unhex(r.at("seed")), unhex(r.at("public")), unhex(r.at("msg")), unhex(r.at("sig"))};
}

class Ed25519Vectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Ed25519Vectors, DerivesKeySignsAndVerifies) {
  const SignedMessage v = from_record(GetParam());
  uint8_t pub[32];
  ed25519_public_key(pub, v.seed.data());
  EXPECT_EQ(tohex(pub, 32), tohex(v.pub));

  const KeyPair kp(v.seed.data());
  EXPECT_EQ(tohex(kp.seed), tohex(v.seed));
  EXPECT_EQ(tohex(kp.public_key), tohex(v.pub));

  uint8_t sig[64];
  ed25519_sign(sig, v.seed.data(), v.pub.data(), v.msg.data(), v.msg.size());
  EXPECT_EQ(tohex(sig, 64), tohex(v.sig));
  EXPECT_TRUE(ed25519_verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size()));
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Vectors, ::testing::ValuesIn(load_vectors("ed25519.txt")), record_name);

// Every single-byte change of message, key or signature must be rejected. One valid vector with a message is
// enough to walk all positions; a bit flip in each byte and a change of its top bit cover the sign bit of R and of
// the key as well as the high bits of S.
TEST(Ed25519, AnyChangedByteFailsVerification) {
  const auto records = load_vectors("ed25519.txt");
  ASSERT_GE(records.size(), 3u);
  SignedMessage v = from_record(records[2]);
  ASSERT_TRUE(ed25519_verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size()));
  for (std::vector<uint8_t>* field : {&v.msg, &v.pub, &v.sig}) {
    for (size_t i = 0; i < field->size(); ++i) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        (*field)[i] ^= flip;
        EXPECT_FALSE(ed25519_verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size()))
            << "byte " << i << " flip " << int(flip) << " of "
            << (field == &v.msg   ? "message"
                : field == &v.pub ? "key"
                                  : "signature");
        (*field)[i] ^= flip;
      }
    }
  }
  // Longer and shorter messages too.
  std::vector<uint8_t> longer = v.msg;
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(v.sig.data(), v.pub.data(), longer.data(), longer.size()));
  EXPECT_FALSE(ed25519_verify(v.sig.data(), v.pub.data(), v.msg.data(), v.msg.size() - 1));
}

// Hand-built cases for the lenient but exact acceptance rule; see the file header for how each was made.
class Ed25519VerifyEdgeCases : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(Ed25519VerifyEdgeCases, GivesExpectedResult) {
  const VectorRecord& r = GetParam();
  const std::vector<uint8_t> pub = unhex(r.at("public")), msg = unhex(r.at("msg")), sig = unhex(r.at("sig"));
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(ed25519_verify(sig.data(), pub.data(), msg.data(), msg.size()), r.at("valid") == "true") << r.at("case");
}

INSTANTIATE_TEST_SUITE_P(Lenient, Ed25519VerifyEdgeCases, ::testing::ValuesIn(load_vectors("ed25519_verify_edge.txt")),
                         record_name);

TEST(Ed25519, EdgeCaseFileHasEveryCase) {
  size_t count = 0;
  for (const auto& r : load_vectors("ed25519_verify_edge.txt")) count += r.has("case") && r.has("valid");
  EXPECT_EQ(count, 18u);
}

TEST(Ed25519, SignaturesAreDeterministicAndBoundToTheirKey) {
  uint8_t seed_a[32] = {1}, seed_b[32] = {2};
  const KeyPair a(seed_a), b(seed_b);
  const uint8_t msg[32] = {0xAB};
  uint8_t sig1[64], sig2[64];
  ed25519_sign(sig1, a.seed.data(), a.public_key.data(), msg, sizeof msg);
  ed25519_sign(sig2, a.seed.data(), a.public_key.data(), msg, sizeof msg);
  EXPECT_EQ(tohex(sig1, 64), tohex(sig2, 64));
  EXPECT_TRUE(ed25519_verify(sig1, a.public_key.data(), msg, sizeof msg));
  EXPECT_FALSE(ed25519_verify(sig1, b.public_key.data(), msg, sizeof msg));
}

TEST(Ed25519, AddressIsBlake2b256OfTheKey) {
  const auto records = load_vectors("ed25519.txt");
  ASSERT_FALSE(records.empty());
  const std::vector<uint8_t> pub = unhex(records[0].at("public"));
  uint8_t addr[32], expected[32];
  address_from_public_key(addr, pub.data());
  blake2b(expected, 32, pub.data(), pub.size());
  EXPECT_EQ(tohex(addr, 32), tohex(expected, 32));
  // From an independent BLAKE2b for the key of RFC 8032 test 1.
  EXPECT_EQ(tohex(addr, 32), "7849ac3049680be1ef762efe0d36e01733c3464eb0c7c558138acf24bb263bd3");
}

}  // namespace
