#include "crypto/pow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "tests/unit/crypto/vector_file.h"
#include "tests/unit/no_memory.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure test asks for an impossible block; the sanitizer must report that as a null result, the
// way the C library does, instead of stopping the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using pow_detail::Aes;

std::vector<Aes> aes_implementations() {
  std::vector<Aes> impls{Aes::Software};
  if (aes_hardware_available()) impls.push_back(Aes::Hardware);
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
  if (!aes_hardware_available()) GTEST_SKIP() << "no AES instruction on this processor";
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
  PowScratchpad pad = without_memory<PowScratchpad>();
  PowScratchpad heap = without_memory<PowScratchpad>(PowScratchpad::Heap);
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

// ---- Several hashes per thread ----

// Hashes inputs[k] in lane k of count lanes and returns the results in hex.
std::vector<std::string> hash_in_lanes(const std::vector<std::vector<uint8_t>>& inputs, PowScratchpad* const* pads,
                                       Aes impl) {
  const uint8_t* in[POW_MAX_LANES];
  size_t sizes[POW_MAX_LANES];
  uint8_t out[POW_MAX_LANES][32];
  for (size_t k = 0; k < inputs.size(); ++k) {
    in[k] = inputs[k].data();
    sizes[k] = inputs[k].size();
  }
  pow_detail::pow_hash_lanes(out, in, sizes, pads, inputs.size(), impl);
  std::vector<std::string> hex;
  for (size_t k = 0; k < inputs.size(); ++k) hex.push_back(tohex(out[k], 32));
  return hex;
}

// Every known answer in every lane position of every lane count, beside the other records (of other lengths, the
// empty input among them), with both AES implementations.
TEST(PowLanes, KnownAnswersInEveryLaneOfEveryWidth) {
  const auto records = load_vectors("pow_hash.txt");
  ASSERT_GE(records.size(), POW_MAX_LANES);
  PowLanes lanes(POW_MAX_LANES);
  ASSERT_EQ(lanes.lanes(), POW_MAX_LANES);
  PowScratchpad* pads[POW_MAX_LANES];
  for (size_t k = 0; k < POW_MAX_LANES; ++k) pads[k] = &lanes.pad(k);
  for (Aes impl : aes_implementations()) {
    for (size_t width = 1; width <= POW_MAX_LANES; ++width) {
      for (size_t first = 0; first < records.size(); ++first) {
        std::vector<std::vector<uint8_t>> inputs;
        for (size_t k = 0; k < width; ++k) inputs.push_back(unhex(records[(first + k) % records.size()].at("in")));
        const std::vector<std::string> out = hash_in_lanes(inputs, pads, impl);
        for (size_t k = 0; k < width; ++k) {
          EXPECT_EQ(out[k], records[(first + k) % records.size()].at("out"))
              << name(impl) << " width " << width << " lane " << k;
        }
      }
    }
  }
}

// Many inputs, lane by lane against pow_hash, on large-page and heap scratchpads that hold the leftovers of earlier
// hashes. Inputs differ in one byte only (as a block's nonces do), so lanes that leaked into each other would show.
TEST(PowLanes, AgreeWithOneHashAtATimeOverManyInputs) {
  PowScratchpad reference;
  ASSERT_TRUE(reference.usable());
  PowLanes large(POW_MAX_LANES);
  PowLanes heap(POW_MAX_LANES, PowScratchpad::Heap);
  ASSERT_EQ(large.lanes(), POW_MAX_LANES);
  ASSERT_EQ(heap.lanes(), POW_MAX_LANES);
  for (size_t k = 0; k < POW_MAX_LANES; ++k) EXPECT_EQ(heap.pad(k).kind(), 0);
  uint8_t header[88];
  for (size_t i = 0; i < sizeof header; ++i) header[i] = static_cast<uint8_t>(i * 29 + 3);
  uint32_t nonce = 0;
  for (int round = 0; round < 6; ++round) {
    for (PowLanes* lanes : {&large, &heap}) {
      const size_t width = 1 + static_cast<size_t>(round) % POW_MAX_LANES;
      uint8_t inputs[POW_MAX_LANES][88];
      const uint8_t* in[POW_MAX_LANES];
      size_t sizes[POW_MAX_LANES];
      for (size_t k = 0; k < width; ++k) {
        std::memcpy(inputs[k], header, sizeof header);
        store_le32(inputs[k] + 84, nonce++);
        in[k] = inputs[k];
        sizes[k] = sizeof header;
      }
      uint8_t out[POW_MAX_LANES][32];
      lanes->hash(out, in, sizes, width);
      for (size_t k = 0; k < width; ++k) {
        uint8_t expected[32];
        pow_hash(expected, inputs[k], sizeof header, reference);
        EXPECT_EQ(tohex(out[k], 32), tohex(expected, 32)) << "round " << round << " lane " << k;
      }
    }
  }
}

TEST(PowLanes, CountComesFromTheEnvironmentWithinItsRange) {
  const struct {
    const char* text;
    size_t lanes;
  } cases[] = {{nullptr, POW_DEFAULT_LANES}, {"", POW_DEFAULT_LANES}, {"1", 1},  {"2", 2},
               {"4", 4},                     {"0", POW_DEFAULT_LANES}, {"5", POW_DEFAULT_LANES},
               {"12", POW_DEFAULT_LANES},    {" 3", POW_DEFAULT_LANES}, {"3x", POW_DEFAULT_LANES},
               {"-1", POW_DEFAULT_LANES}};
  for (const auto& c : cases) EXPECT_EQ(pow_detail::lanes_from_text(c.text), c.lanes) << (c.text ? c.text : "unset");
  EXPECT_GE(pow_lanes(), 1u);
  EXPECT_LE(pow_lanes(), POW_MAX_LANES);
  // Out-of-range requests are kept within range.
  EXPECT_EQ(PowLanes(0, PowScratchpad::Heap).lanes(), 1u);
  EXPECT_EQ(PowLanes(POW_MAX_LANES + 3, PowScratchpad::Heap).lanes(), POW_MAX_LANES);
}

TEST(PowLanes, KeepsTheScratchpadsThatCouldBeHad) {
  PowLanes none = without_memory<PowLanes>(3);
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(none.lanes(), 0u);
  // Asking a lanes object for more hashes than it has lanes is a caller's bug that stops the process.
  const uint8_t* in[1] = {nullptr};
  const size_t sizes[1] = {0};
  uint8_t out[1][32];
  EXPECT_DEATH(none.hash(out, in, sizes, 1), "");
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
