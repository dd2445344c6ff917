/*
 * Checks the consensus rules that depend on the network: its selection, compact targets, subsidy,
 * retargeting, median time and genesis. NetworkScope changes what params() returns until the scope
 * ends; code outside such a scope expects regtest. Retarget and median tests run on fake header
 * chains with invented ids and no proof of work, so a scope has to be open before the chain is
 * built, because its times start at the selected genesis time.
 */
#include "chain/params.h"

#include <gtest/gtest.h>

#include <cmath>

#include "chain/chainstate.h"
#include "chain_test_util.h"
#include "tests/network.h"

namespace {

using chaintest::NetworkScope;

// Targets are little-endian: byte i weighs 2^(8i), so {30, 0x80} is 2^7 x 2^240 = 2^247. Bytes not
// listed stay zero.
Hash32 target_with(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  Hash32 t{};
  for (auto [i, v] : bytes) t[i] = v;
  return t;
}

TEST(Network, OnlyTheExactWordRegtestSelectsRegtest) {
  // A null value leaves the setting unset. Anything but the exact lower-case word, even with a
  // trailing space, falls back to mainnet.
  struct Case {
    const char* value;
    const char* name;
  } cases[] = {{nullptr, "mainnet"}, {"", "mainnet"},         {"Regtest", "mainnet"}, {"regtest ", "mainnet"},
               {"mainnet", "mainnet"}, {"regtest", "regtest"}};
  for (const Case& c : cases) {
    NetworkScope net(c.value);
    EXPECT_EQ(params().name, c.name) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(mainnet_params().magic, 0x51583031u);
  EXPECT_EQ(regtest_params().magic, 0x51585254u);
  EXPECT_EQ(mainnet_params().seeds, std::vector<std::string>{"seed.kalto.invalid:9333"});
  EXPECT_TRUE(regtest_params().seeds.empty());
  EXPECT_EQ(mainnet_params().checkpoints.size(), 2u);
  EXPECT_TRUE(regtest_params().checkpoints.empty());
}

TEST(Compact, DocumentedExamplesBothWays) {
  // The top byte is a length e and the low three bytes a mantissa m, giving m x 256^(e-3):
  // 0x20008000 is 0x8000 x 256^29 = 2^247. Several encodings can give the same target and the
  // encoder returns just one, so 0x01810000 decodes to 1 but comes back as 0x01010000.
  struct Case {
    uint32_t bits;
    Hash32 target;
    bool round_trips;
  } cases[] = {
      {0x20008000, target_with({{30, 0x80}}), true},          // mainnet pow_limit, 2^247
      {0x200F0000, target_with({{31, 0x0F}}), true},          // regtest pow_limit, 15 x 2^248
      {0x01010000, target_with({{0, 1}}), true},              // 1
      {0x01810000, target_with({{0, 1}}), false},             // sign bit ignored
      {0x01000000, Hash32{}, true},                           // 0
      {0x02008000, target_with({{0, 0x80}}), true},           // top bit carries into the exponent
      {0x03123456, target_with({{0, 0x56}, {1, 0x34}, {2, 0x12}}), true},
      {0x22123456, target_with({{31, 0x56}}), false},         // bytes beyond 31 are dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_to_target(c.bits), c.target) << std::hex << c.bits;
    if (c.round_trips) {
      EXPECT_EQ(target_to_compact(c.target), c.bits) << std::hex << c.bits;
    }
  }
}

TEST(Compact, DifficultyWorkAndPowCheck) {
  {
    NetworkScope net("mainnet");
    EXPECT_EQ(difficulty(params(), 0x20008000), 1.0);
    // Difficulty is the network's pow_limit divided by the target, so the limit itself gives 1.0.
    EXPECT_EQ(difficulty(params(), 0x1F7FFFFF), target_to_double(params().pow_limit) /
                                          target_to_double(compact_to_target(0x1F7FFFFF)));
  }
  // The mainnet scope has closed, so this is measured against regtest's easier limit.
  EXPECT_EQ(difficulty(params(), 0x200F0000), 1.0);
  // 2^256 / (15 x 2^248) = 256 / 15, about 17 hashes.
  EXPECT_DOUBLE_EQ(expected_hashes(0x200F0000), 256.0 / 15.0);
  EXPECT_EQ(expected_hashes(0x01000000), std::ldexp(1.0, 256));  // zero target counts as 1
  EXPECT_EQ(target_to_double(target_with({{31, 1}})), std::ldexp(1.0, 248));

  Hash32 target = compact_to_target(0x200F0000);
  EXPECT_TRUE(check_pow(target, 0x200F0000));  // equal passes
  Hash32 above = target;
  // Byte 0 is the least significant, so this hash is exactly the target plus one.
  above[0] = 1;
  EXPECT_FALSE(check_pow(above, 0x200F0000));
  EXPECT_TRUE(check_pow(Hash32{}, 0x01000000));
}

TEST(Subsidy, HalvingTableAndTotalSupply) {
  // The subsidy halves every 210,000 blocks, rounding down: 5,000,000,000 >> 31 is 2, >> 32 is 1
  // and >> 33 is 0. Height 13,440,000 is the 64th halving, where a plain 64-bit shift by 64 would
  // be undefined in C++.
  struct Case {
    uint64_t height;
    Amount subsidy;
  } cases[] = {{0, 5'000'000'000},       {209'999, 5'000'000'000}, {210'000, 2'500'000'000}, {6'719'999, 2},
               {6'720'000, 1},           {6'929'999, 1},           {6'930'000, 0},           {13'440'000, 0},
               {UINT64_MAX, 0}};
  for (const Case& c : cases) EXPECT_EQ(block_subsidy(c.height), c.subsidy) << c.height;
  Amount total = 0;
  for (uint64_t h = 0; h < SUBSIDY_END_HEIGHT; ++h) total += block_subsidy(h);
  // Without rounding, the sum would approach 210,000 x 5,000,000,000 x 2 = 2.1 x 10^15; the
  // halvings that round down lose 2,310,000 units.
  EXPECT_EQ(total, 2'099'999'997'690'000ull);
  EXPECT_LT(total, MAX_MONEY);
}

// An index of count blocks (heights 0..count-1) with fake ids, each spacing seconds after the previous.
struct FakeChain {
  BlockIndex index;
  Hash32 tip{};
};

// The first block has an all-zero parent and the genesis time of the network in force. A count of
// 0 gives an empty index and a zero tip.
FakeChain fake_chain(uint64_t count, int64_t spacing, uint32_t bits) {
  FakeChain c;
  Hash32 prev{};
  for (uint64_t h = 0; h < count; ++h) {
    Hash32 id{};
    id[0] = static_cast<uint8_t>(h);
    id[1] = static_cast<uint8_t>(h >> 8);
    // Two height bytes keep ids distinct up to 65,536 blocks. The marker keeps them apart from the
    // zero parent and from ids such as Hash32{9}.
    id[2] = 0xEE;
    BlockIndexEntry e;
    e.header.prev = prev;
    // The sum is done in signed numbers, so a negative spacing would work too.
    e.header.time = static_cast<uint64_t>(static_cast<int64_t>(params().genesis_time) + spacing * static_cast<int64_t>(h));
    e.header.bits = bits;
    e.height = h;
    c.index.emplace(id, e);
    prev = id;
  }
  c.tip = prev;
  return c;
}

// Blocks 60 seconds apart on regtest, or 300 on mainnet, keep the target except for rounding down,
// so 0x200F0000 becomes 0x200EFFFF. Half the spacing halves it, to 0x20077FFF.
TEST(NextBits, WorkedValuesOnBothNetworks) {
  struct Case {
    const char* net;
    uint64_t blocks;
    int64_t spacing;
    uint32_t bits;
    uint32_t want;
  } cases[] = {
      {"regtest", 13, 60, 0x200F0000, 0x200EFFFF},  {"regtest", 13, 30, 0x200F0000, 0x20077FFF},
      {"regtest", 13, 120, 0x200F0000, 0x200F0000},  // clamped to pow_limit
      {"mainnet", 61, 300, 0x20008000, 0x1F7FFFFF}, {"mainnet", 61, 150, 0x20008000, 0x1F3FFFFF},
  };
  for (const Case& c : cases) {
    NetworkScope net(c.net);
    FakeChain chain = fake_chain(c.blocks, c.spacing, c.bits);
    EXPECT_EQ(next_bits(params(), chain.index, chain.tip), c.want) << c.net << " " << c.spacing;
  }
}

TEST(NextBits, BeforeTheFirstWindowAndForUnknownParents) {
  for (const char* net : {"regtest", "mainnet"}) {
    NetworkScope scope(net);
    const uint64_t n = static_cast<uint64_t>(params().retarget_window);
    // Parent at height N-1 keeps its own bits, whatever they are.
    FakeChain early = fake_chain(n, 1, 0x1E123456);
    EXPECT_EQ(next_bits(params(), early.index, early.tip), 0x1E123456u) << net;
    // No fake id equals Hash32{9}, so the parent is unknown and the answer is the easiest target.
    EXPECT_EQ(next_bits(params(), early.index, Hash32{9}), target_to_compact(params().pow_limit)) << net;
    // Parent at height N is the first to retarget.
    FakeChain first = fake_chain(n + 1, 1, 0x1E123456);
    // Blocks one second apart are far ahead of schedule on both networks, so a real retarget must
    // change the bits.
    EXPECT_NE(next_bits(params(), first.index, first.tip), 0x1E123456u) << net;
  }
}

TEST(NextBits, SolveTimesAreClampedAndTargetsNeverReachZero) {
  const ChainParams& p = regtest_params();
  const uint32_t bits = 0x1E00FFFF;  // far below pow_limit, so no clamp hides the effect
  // The window runs from newest to oldest. Only the newest time moves, to s seconds after its
  // parent, while the other eleven solve times stay at 60.
  auto window_with_first_solve = [&](int64_t s) {
    std::vector<TimeBits> w(13);
    for (size_t i = 0; i < 13; ++i) w[i] = TimeBits{1'800'000'000 + 60 * (12 - i), bits};
    w[0].time = static_cast<uint64_t>(static_cast<int64_t>(w[1].time) + s);
    return w;
  };
  uint32_t at_one = retarget(p, window_with_first_solve(1));
  EXPECT_EQ(retarget(p, window_with_first_solve(0)), at_one);
  EXPECT_EQ(retarget(p, window_with_first_solve(-5000)), at_one);
  // Solve times below 1 count as 1. That 2 already differs shows the floor sits exactly at 1 and
  // that the comparisons above are not equal by rounding.
  EXPECT_NE(retarget(p, window_with_first_solve(2)), at_one);
  uint32_t at_cap = retarget(p, window_with_first_solve(6 * 60));
  EXPECT_EQ(retarget(p, window_with_first_solve(6 * 60 + 1)), at_cap);
  EXPECT_EQ(retarget(p, window_with_first_solve(100'000)), at_cap);
  // The upper clamp is 360 seconds: 361 gives the same result as 360, but 359 does not.
  EXPECT_NE(retarget(p, window_with_first_solve(6 * 60 - 1)), at_cap);

  // All blocks at the same instant with the smallest target: the result is still 1, never 0.
  std::vector<TimeBits> instant(13, TimeBits{1'800'000'000, 0x01010000});
  // Each solve time of 0 counts as one second, which would scale a target of 1 down to a fraction,
  // so the result depends on the floor.
  EXPECT_EQ(retarget(p, instant), 0x01010000u);
}

TEST(MedianTimePast, CollectsUpToElevenTimesAndTakesTheUpperMiddle) {
  FakeChain two = fake_chain(2, 60, 0x200F0000);
  // With two times the upper middle is index 1, the tip's own time.
  EXPECT_EQ(median_time_past(params(), two.index, two.tip), static_cast<int64_t>(params().genesis_time + 60));
  FakeChain four = fake_chain(4, 60, 0x200F0000);  // 4 times: index 2 of the sorted list
  EXPECT_EQ(median_time_past(params(), four.index, four.tip), static_cast<int64_t>(params().genesis_time + 120));
  FakeChain long_chain = fake_chain(30, 60, 0x200F0000);  // heights 19..29 -> median at 24
  EXPECT_EQ(median_time_past(params(), long_chain.index, long_chain.tip),
            static_cast<int64_t>(params().genesis_time + 60 * 24));
  // The input need not be sorted: the order becomes -3, 1, 5, 9, and index 4 / 2 = 2 holds 5.
  EXPECT_EQ(median_of_times({5, -3, 9, 1}), 5);
  EXPECT_EQ(median_of_times({7}), 7);
}

TEST(Genesis, PaysTheZeroAddressAndDiffersBetweenNetworks) {
  Hash32 ids[2];
  const char* nets[] = {"regtest", "mainnet"};
  for (int i = 0; i < 2; ++i) {
    NetworkScope net(nets[i]);
    const Block& g = genesis_block(params());
    ids[i] = genesis_id(params());
    Hash32 recomputed;
    // Builds the block and hashes its id afresh, so the stored block and id are checked against a
    // real computation.
    EXPECT_EQ(make_genesis(params(), chaintest::pad(), &recomputed), g);
    EXPECT_EQ(recomputed, ids[i]);
    ASSERT_EQ(g.txs.size(), 1u);
    EXPECT_EQ(g.txs[0], make_coinbase(0, 5'000'000'000, std::vector<uint8_t>(32, 0)));
    EXPECT_EQ(g.header.prev, Hash32{});
    // With a single transaction, the merkle root is that transaction's id.
    EXPECT_EQ(g.header.merkle_root, txid(g.txs[0]));
    EXPECT_EQ(g.header.time, 1'735'689'600u);
    EXPECT_EQ(g.header.bits, target_to_compact(params().pow_limit));
    EXPECT_EQ(g.header.nonce, 0u);
  }
  // Both networks share the coinbase, time and nonce checked above, but their pow_limit bits
  // differ, and these are part of the hashed header.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
