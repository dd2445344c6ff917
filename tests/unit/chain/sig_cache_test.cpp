#include "chain/sig_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"

namespace {

struct Signed {
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> sig{};
  std::array<uint8_t, 32> msg{};
};

Signed sign_with(uint8_t key_tag, uint32_t msg_tag) {
  Signed s;
  std::array<uint8_t, 32> seed{};
  seed.fill(key_tag);
  ed25519_public_key(s.pub.data(), seed.data());
  for (size_t i = 0; i < 4; ++i) s.msg[i] = static_cast<uint8_t>(msg_tag >> (8 * i));
  ed25519_sign(s.sig.data(), seed.data(), s.pub.data(), s.msg.data(), s.msg.size());
  return s;
}

bool ask(SigCache& cache, const Signed& s) {
  return cache.verify(s.sig.data(), s.pub.data(), s.msg.data(), s.msg.size());
}

// Many at once: the verdicts of one at a time, whatever mix of remembered, new, good and bad signatures a batch
// holds; only the ones not remembered are verified, and only the good ones are remembered.
TEST(SigCache, BatchGivesThePlainVerdictsAndVerifiesOnlyWhatItDoesNotHold) {
  std::vector<Signed> inputs;
  for (uint32_t i = 0; i < 21; ++i) {
    inputs.push_back(sign_with(static_cast<uint8_t>(1 + i % 5), i));
    if (i % 4 == 3) inputs.back().sig[40] ^= 0x04;  // S changed: bad
  }
  SigCache cache(10);
  ASSERT_TRUE(ask(cache, inputs[0]));  // remembered before the batch
  std::vector<Ed25519Check> checks;
  std::vector<uint8_t> expected;
  for (const Signed& s : inputs) {
    checks.push_back({s.sig.data(), s.pub.data(), s.msg.data(), s.msg.size()});
    expected.push_back(ed25519_verify(s.sig.data(), s.pub.data(), s.msg.data(), s.msg.size()) ? 1 : 0);
  }
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = cache.verifications();
    std::vector<uint8_t> ok(checks.size(), 2);
    cache.verify_batch(checks.data(), checks.size(), ok.data());
    EXPECT_EQ(ok, expected) << "round " << round;
    size_t bad = 0;
    for (uint8_t e : expected) bad += e == 0 ? 1 : 0;
    // First round: all but the one remembered; second: only the failures again.
    EXPECT_EQ(cache.verifications() - before, round == 0 ? checks.size() - 1 : bad) << "round " << round;
    EXPECT_EQ(cache.size(), checks.size() - bad);
  }
}

// Each case asked three times: the first answer must be the plain verify's, and so must every later one, whether it
// came from the table (successes, no further verification) or from verifying again (failures, every time).
TEST(SigCache, SameVerdictAsPlainVerifyAndOnlySuccessesAreRemembered) {
  const Signed good = sign_with(1, 7);
  struct Case {
    const char* name;
    Signed input;
  };
  std::vector<Case> cases = {{"valid", good}, {"bad signature", good}, {"wrong key", good}, {"wrong message", good}};
  cases[1].input.sig[3] ^= 0x10;
  cases[2].input.pub = sign_with(2, 7).pub;
  cases[3].input.msg[31] ^= 0x01;

  SigCache cache(8);
  for (const Case& c : cases) {
    const bool plain = ed25519_verify(c.input.sig.data(), c.input.pub.data(), c.input.msg.data(), c.input.msg.size());
    EXPECT_EQ(plain, std::string(c.name) == "valid") << c.name;
    for (int round = 0; round < 3; ++round) {
      const uint64_t before = cache.verifications();
      EXPECT_EQ(ask(cache, c.input), plain) << c.name << " round " << round;
      const uint64_t expected_runs = plain && round > 0 ? 0 : 1;
      EXPECT_EQ(cache.verifications() - before, expected_runs) << c.name << " round " << round;
    }
  }
  EXPECT_EQ(cache.size(), 1u);
  // A second cache has its own salt and none of the first one's entries.
  SigCache other(8);
  EXPECT_TRUE(ask(other, good));
  EXPECT_EQ(other.verifications(), 1u);
}

// Far more distinct valid entries than slots: the table stays within its capacity, and every entry, evicted or
// not, still verifies (an evicted one is simply verified again).
TEST(SigCache, FloodStaysBoundedAndNeverTurnsAValidEntryDown) {
  SigCache cache(4);
  ASSERT_EQ(cache.capacity(), 16u);
  std::vector<Signed> flood;
  for (uint32_t i = 0; i < 200; ++i) flood.push_back(sign_with(static_cast<uint8_t>(3 + i % 5), i));
  for (const Signed& s : flood) ASSERT_TRUE(ask(cache, s));
  EXPECT_LE(cache.size(), cache.capacity());
  EXPECT_GE(cache.size(), cache.capacity() / 2);
  const uint64_t before = cache.verifications();
  for (auto it = flood.rbegin(); it != flood.rend(); ++it) EXPECT_TRUE(ask(cache, *it));
  // Most were evicted and verified again, but the last one stored (asked first now) is answered from the table.
  EXPECT_GT(cache.verifications() - before, 0u);
  EXPECT_LT(cache.verifications() - before, flood.size());
}

TEST(SigCache, ThreadsAgreeWithPlainVerify) {
  SigCache cache(6);
  std::vector<Signed> inputs;
  for (uint32_t i = 0; i < 40; ++i) {
    inputs.push_back(sign_with(9, i));
    if (i % 3 == 0) inputs.back().sig[0] ^= 0x01;
  }
  std::vector<std::thread> threads;
  std::array<int, 4> wrong{};
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) wrong[t] += ask(cache, inputs[i]) != (i % 3 != 0);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_LE(cache.size(), cache.capacity());
}

}  // namespace
