#include "crypto/pow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "tests/unit/crypto/vector_file.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure test asks for an impossible block; the sanitizer must report that as a null result, the
// way the C library does, instead of stopping the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using pow_detail::Aes;

std::vector<Aes> aes_implementations() {
  std::vector<Aes> impls{Aes::Software};
  if (pow_detail::hardware_aes_available()) impls.push_back(Aes::Hardware);
  return impls;
}

const char* name(Aes impl) { return impl == Aes::Hardware ? "hardware" : "software"; }

// Each record gives the seed, the first fill entry, the initial m and the result, so a mismatch points at the
// stage that went wrong. The first record is the published worked example.
class PowVectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(PowVectors, EveryStageMatchesWithBothAesImplementations) {
  const VectorRecord& r = GetParam();
  const std::vector<uint8_t> in = unhex(r.at("in"));
  uint8_t seed[32];
  blake2b(seed, 32, in.data(), in.size());
  ASSERT_EQ(tohex(seed, 32), r.at("seed"));
  EXPECT_EQ(pow_detail::initial_state(seed).m, std::stoull(r.at("initial_m"), nullptr, 16));

  PowScratchpad pad;
  ASSERT_TRUE(pad.usable());
  for (Aes impl : aes_implementations()) {
    pow_detail::fill(pad.memory(), seed, impl);
    EXPECT_EQ(tohex(pad.memory(), 16), r.at("entry0")) << name(impl);
    uint8_t out[32];
    pow_detail::pow_hash(out, in.data(), in.size(), pad, impl);
    EXPECT_EQ(tohex(out, 32), r.at("out")) << name(impl);
  }
  uint8_t out[32];
  pow_hash(out, in.data(), in.size(), pad);
  EXPECT_EQ(tohex(out, 32), r.at("out"));
}

INSTANTIATE_TEST_SUITE_P(KnownAnswers, PowVectors, ::testing::ValuesIn(load_vectors("pow_hash.txt")), record_name);

TEST(PowHash, WorkedExampleAndEmptyInputArePresent) {
  const auto records = load_vectors("pow_hash.txt");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].at("in"), "616263");
  EXPECT_EQ(records[0].at("out"), "b4eb47486a67515b4048da487d86da178b46805467bb31d7eddc58fb2b93ba09");
  EXPECT_EQ(records[1].at("in"), "");
}

TEST(PowHash, HardwareAndSoftwareFillsAgreeOnEveryByte) {
  if (!pow_detail::hardware_aes_available()) GTEST_SKIP() << "no AES instruction on this processor";
  std::vector<uint8_t> hw(POW_SCRATCHPAD_BYTES), sw(POW_SCRATCHPAD_BYTES);
  // Seeds with all-zero, all-one and mixed keys: the table-driven round must agree on every byte value.
  uint8_t seeds[3][32];
  std::memset(seeds[0], 0, 32);
  std::memset(seeds[1], 0xFF, 32);
  for (int i = 0; i < 32; ++i) seeds[2][i] = static_cast<uint8_t>(i * 37 + 11);
  for (const auto& seed : seeds) {
    pow_detail::fill(hw.data(), seed, Aes::Hardware);
    pow_detail::fill(sw.data(), seed, Aes::Software);
    ASSERT_EQ(0, std::memcmp(hw.data(), sw.data(), hw.size()));
  }
}

TEST(PowHash, ResultIgnoresScratchpadKindAndPriorContents) {
  PowScratchpad large;
  PowScratchpad heap(PowScratchpad::Heap);
  ASSERT_TRUE(large.usable());
  ASSERT_TRUE(heap.usable());
  EXPECT_EQ(heap.kind(), 0);
  const uint8_t header[88] = {1, 2, 3};
  uint8_t first[32], second[32], third[32];
  pow_hash(first, header, sizeof header, heap);
  std::memset(large.memory(), 0xA5, POW_SCRATCHPAD_BYTES);
  pow_hash(second, header, sizeof header, large);
  // The heap pad now holds the previous hash's leftovers.
  pow_hash(third, header, sizeof header, heap);
  EXPECT_EQ(tohex(first, 32), tohex(second, 32));
  EXPECT_EQ(tohex(first, 32), tohex(third, 32));
}

TEST(PowHash, ParallelThreadsWithOwnScratchpadsAgree) {
  const uint8_t header[88] = {9, 8, 7};
  uint8_t expected[32];
  {
    PowScratchpad pad;
    pow_hash(expected, header, sizeof header, pad);
  }
  uint8_t results[2][32];
  std::vector<std::thread> threads;
  for (auto& out : results)
    threads.emplace_back([&out, &header] {
      PowScratchpad pad;
      for (int k = 0; k < 3; ++k) pow_hash(out, header, sizeof header, pad);
    });
  for (auto& t : threads) t.join();
  for (auto& out : results) EXPECT_EQ(tohex(out, 32), tohex(expected, 32));
}

TEST(PowScratchpad, ReportsSizeKindAndAlignment) {
  PowScratchpad pad;
  ASSERT_TRUE(pad.usable());
  EXPECT_EQ(pad.size(), POW_SCRATCHPAD_BYTES);
  EXPECT_TRUE(pad.kind() == 0 || pad.kind() == 1);
  if (pad.kind() == 1) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pad.memory()) % (2 * 1024 * 1024), 0u);
  }
  // Every byte must be writable.
  std::memset(pad.memory(), 0x5A, pad.size());
  EXPECT_EQ(pad.memory()[pad.size() - 1], 0x5A);

  PowScratchpad heap(PowScratchpad::Heap);
  EXPECT_EQ(heap.kind(), 0);
  EXPECT_EQ(heap.size(), POW_SCRATCHPAD_BYTES);
}

TEST(PowScratchpad, FailedAllocationIsUnusableAndRefusesToHash) {
  pow_detail::simulate_allocation_failure(true);
  PowScratchpad pad;
  PowScratchpad heap(PowScratchpad::Heap);
  pow_detail::simulate_allocation_failure(false);
  for (PowScratchpad* p : {&pad, &heap}) {
    EXPECT_FALSE(p->usable());
    EXPECT_EQ(p->memory(), nullptr);
    EXPECT_EQ(p->size(), 0u);
  }
  // Hashing with it is a caller's bug and stops the process rather than writing through a null pointer.
  uint8_t out[32];
  EXPECT_DEATH(pow_hash(out, nullptr, 0, pad), "");
  // The next scratchpad is unaffected by the earlier failure.
  PowScratchpad later;
  EXPECT_TRUE(later.usable());
}

// ---- The mixing step ----

constexpr uint64_t P_VALUE = 0x1111222233334444;
constexpr uint64_t Q_VALUE = 0x5555666677778888;

uint64_t word_at(const std::vector<uint8_t>& mem, uint64_t i) { return load_le64(mem.data() + 8 * i); }

TEST(PowMix, DistinctIndexesUpdateBothWords) {
  std::vector<uint8_t> mem(POW_SCRATCHPAD_BYTES, 0);
  pow_detail::MixState s{0x10, 0x3, 0x20, 0x7, 0xABCDEF};  // i = 0x13, j = 0x27
  store_le64(mem.data() + 8 * 0x13, P_VALUE);
  store_le64(mem.data() + 8 * 0x27, Q_VALUE);
  pow_detail::mix_step(s, mem.data());
  EXPECT_EQ(word_at(mem, 0x13), P_VALUE + s.m + s.d);
  EXPECT_EQ(word_at(mem, 0x27), Q_VALUE + s.m + s.b);
}

TEST(PowMix, CoincidingIndexesKeepTheSecondWrite) {
  std::vector<uint8_t> mem(POW_SCRATCHPAD_BYTES, 0);
  // a ^ b and c ^ d agree in their low 19 bits (0x4242) but differ above, so i == j.
  pow_detail::MixState s{0x4240, 0x2, 0x7FF00000, 0x7FF04242, 0x1234};
  store_le64(mem.data() + 8 * 0x4242, P_VALUE);
  pow_detail::mix_step(s, mem.data());
  // P and Q were the same word, and it ends as Q + m + b, not P + m + d.
  EXPECT_EQ(word_at(mem, 0x4242), P_VALUE + s.m + s.b);
  EXPECT_NE(s.b, s.d);
}

TEST(PowMix, OperationsWithRotationByZeroOrSmallestAmount) {
  struct Case {
    uint64_t v, x, partner, expected;
  };
  const Case cases[] = {
      // Operation 0 with bits 6 to 11 zero: no rotation at all, just X + v.
      {0x0123456789ABCDEF, 0xFEDC000000001000, 0, 0x0123456789ABCDEF + 0xFEDC000000001000},
      {0x8000000000000000, 0x8000000000000000, 0, 0},
      // Operation 0 rotating by 63 (bits 6 to 11 all set): the sum moves one bit right.
      {0x2, 0xFC0, 0xFFFF, std::rotr(uint64_t{0xFC2}, 1)},
      // Operation 2 can never rotate by 0 (its bit 1 is set); 2 is its smallest rotation.
      {0x10, 0x2, 0x8000000000000001, std::rotl(uint64_t{0x8000000000000001}, 2) ^ 0xE},
      {0x10, 0x42, 0x1, 0x4 ^ (uint64_t{0x10} - 0x42)},
      // Operation 1 and operation 3 (X is odd already, so X | 1 == X).
      {0xFF, 0x1, 0, 0xFF ^ POW_MULTIPLIER},
      {0x3, 0x7, 0, 0x15},
      {0x3, 0x3, 0, 0x9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pow_detail::op(c.v, c.x, c.partner), c.expected) << std::hex << "x=" << c.x << " v=" << c.v;
}

}  // namespace
