#include "chain/chainstate.h"
#include "chain/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "chain_test_util.h"
#include "crypto/pow.h"
#include "tests/network.h"
#include "tests/unit/no_memory.h"

namespace {

using namespace chaintest;

const std::vector<uint8_t> kAddrA(32, 0xA1);
const std::vector<uint8_t> kAddrB(32, 0xB2);

// The parts of a state that a rejected block must leave alone.
void expect_same_state(const ChainState& now, const ChainState& before) {
  EXPECT_EQ(active_ids(now), active_ids(before));
  EXPECT_EQ(now.utxo, before.utxo);
  EXPECT_EQ(now.index().size(), before.index().size());
}

std::string accept(ChainState& c, const Block& b, int64_t now = kNow, std::vector<Block>* gone = nullptr) {
  std::string reason;
  return c.accept_block(b, pad(), now, &reason, gone) ? "ok" : reason;
}

TEST(ChainState, StartsWithTheGenesisBlockOnly) {
  ChainState c(params());
  EXPECT_EQ(c.tip_height(), 0u);
  EXPECT_EQ(c.tip_id(), genesis_id(params()));
  EXPECT_EQ(active_blocks(c), std::vector<Block>{genesis_block(params())});
  EXPECT_EQ(total_supply(c.utxo), 50 * COIN);
  EXPECT_EQ(balance_of(c.utxo, std::vector<uint8_t>(32, 0)), 50 * COIN);
  ASSERT_NE(c.find(genesis_id(params())), nullptr);
  EXPECT_EQ(c.find(genesis_id(params()))->chain_work, 0.0);
  EXPECT_EQ(c.index().size(), 1u);
  EXPECT_EQ(c.next_bits_for_tip(), 0x200F0000u);
}

// An orphan's verdict needs no proof-of-work hash (a scratchpad that cannot hash would stop the process), while
// the genesis block, whose parent is unknown too, is still found to be a duplicate.
TEST(ChainState, OrphansAreToldWithoutHashingAndGenesisStaysADuplicate) {
  ChainState c(params());
  Block b1 = block_on(c, c.tip_id(), time_at(1));
  mine(b1);
  ChainState ahead = c;
  ASSERT_EQ(accept(ahead, b1), "ok");
  Block orphan = block_on(ahead, ahead.tip_id(), time_at(2));

  PowScratchpad no_memory = without_memory<PowScratchpad>();
  ASSERT_FALSE(no_memory.usable());
  std::string reason;
  EXPECT_FALSE(c.accept_block(orphan, no_memory, kNow, &reason, nullptr));
  EXPECT_EQ(reason, "unknown prev (orphan)");

  EXPECT_EQ(accept(c, genesis_block(params())), "duplicate block");
  Block changed_genesis = genesis_block(params());
  changed_genesis.header.nonce += 1;
  EXPECT_EQ(accept(c, changed_genesis), "unknown prev (orphan)");
}

// A block seen before, accepted or rejected, is decided again without a proof-of-work hash (a scratchpad that cannot
// hash would stop the process), with the same verdict as the first time.
TEST(ChainState, ABlockSentAgainCostsNoHash) {
  ChainState c(params());
  Block good = block_on(c, c.tip_id(), time_at(1));
  mine(good);
  Block bad_bits = block_on(c, c.tip_id(), time_at(1) + 1);
  bad_bits.header.bits ^= 1;
  ASSERT_EQ(accept(c, good), "ok");
  ASSERT_EQ(accept(c, bad_bits), "incorrect difficulty bits");

  PowScratchpad no_memory = without_memory<PowScratchpad>();
  ASSERT_FALSE(no_memory.usable());
  const ChainState before = c;
  for (int i = 0; i < 100; ++i) {
    std::string reason;
    EXPECT_FALSE(c.accept_block(good, no_memory, kNow, &reason, nullptr));
    EXPECT_EQ(reason, "duplicate block");
    EXPECT_FALSE(c.accept_block(bad_bits, no_memory, kNow, &reason, nullptr));
    EXPECT_EQ(reason, "incorrect difficulty bits");
  }
  expect_same_state(c, before);
}

TEST(ChainState, DuplicatesAndOrphans) {
  ChainState c(params());
  Block b1 = block_on(c, c.tip_id(), time_at(1));
  mine(b1);
  ChainState ahead = c;
  ASSERT_EQ(accept(ahead, b1), "ok");
  Block b2 = block_on(ahead, ahead.tip_id(), time_at(2));
  mine(b2);

  ChainState before = c;
  EXPECT_EQ(accept(c, b2), "unknown prev (orphan)");
  expect_same_state(c, before);  // orphans are not kept
  EXPECT_EQ(accept(c, b1), "ok");
  EXPECT_EQ(accept(c, b2), "ok");
  EXPECT_EQ(c.tip_height(), 2u);
  EXPECT_EQ(c.tip_id(), id_of(b2));
  EXPECT_EQ(c.find(id_of(b2))->chain_work, 2.0);

  before = c;
  EXPECT_EQ(accept(c, b1), "duplicate block");
  expect_same_state(c, before);
}

// Each block fails two checks; the earlier check in the fixed order must be the one reported.
TEST(ChainState, ChecksRunInTheirFixedOrder) {
  ChainState c(params());
  grow(c);
  Block first = extend(c);  // mined: its real id is what makes the duplicate
  const uint64_t mtp = static_cast<uint64_t>(median_time_past(params(), c.index(), c.tip_id()));
  const Block valid = block_on(c, c.tip_id(), time_at(3));
  Hash32 unknown{};
  unknown.fill(0x5C);

  struct Case {
    const char* name;
    std::function<Block()> make;
    const char* want;
  };
  std::vector<Case> cases = {
      {"too large and orphan",
       [&] {
         Block b = valid;
         b.header.prev = unknown;
         b.txs[0].outputs[0].lock.resize(MAX_BLOCK_SIZE);
         return b;
       },
       "block too large"},
      {"duplicate and a second coinbase",
       [&] {
         Block b = first;  // same header, so the same id
         b.txs.push_back(make_coinbase(9, 1, kAddrA));
         return b;
       },
       "duplicate block"},
      {"orphan and wrong bits",
       [&] {
         Block b = valid;
         b.header.prev = unknown;
         b.header.bits = 0x1D00FFFF;
         return b;
       },
       "unknown prev (orphan)"},
      {"wrong bits and old time",
       [&] {
         Block b = valid;
         b.header.bits = 0x200EFFFF;
         b.header.time = mtp;
         return b;
       },
       "incorrect difficulty bits"},
      {"time at median and no coinbase",
       [&] {
         Block b = valid;
         b.header.time = mtp;
         b.txs.clear();
         return b;
       },
       "timestamp <= median-time-past"},
      {"future and no coinbase",
       [&] {
         Block b = valid;
         b.header.time = kNow + 7201;
         b.txs.clear();
         return b;
       },
       "timestamp too far in future"},
      {"no coinbase and merkle mismatch",
       [&] {
         Block b = valid;
         b.txs.erase(b.txs.begin());
         b.txs.push_back(chaintest::payment({OutPoint{Hash32{1}, 0}}, {TxOut{1, kAddrA}}, make_key(3)));
         return b;
       },
       "missing coinbase"},
      {"no transactions at all",
       [&] {
         Block b = valid;
         b.txs.clear();
         return b;
       },
       "missing coinbase"},
      {"second coinbase and merkle mismatch",
       [&] {
         Block b = valid;
         b.txs.push_back(make_coinbase(3, 1, kAddrA));
         return b;
       },
       "multiple coinbase txs"},
      {"merkle mismatch and PoW miss",
       [&] {
         Block b = valid;
         b.header.merkle_root[0] ^= 1;
         return unmine(b);
       },
       "merkle root mismatch"},
      {"PoW miss and over-paying coinbase",
       [&] {
         Block b = valid;
         b.txs[0].outputs[0].amount += 1;
         b.header.merkle_root = block_merkle_root(b);
         return unmine(b);
       },
       "PoW target not met"},
      };
  for (const Case& k : cases) {
    ChainState before = c;
    EXPECT_EQ(accept(c, k.make()), k.want) << k.name;
    expect_same_state(c, before);
  }
  // A block that failed to connect was removed from the index, so it fails the same way again.
  Block over = valid;
  over.txs[0].outputs[0].amount += 1;
  over.header.merkle_root = block_merkle_root(over);
  EXPECT_EQ(accept(c, mine(over)), "coinbase over-pays subsidy+fees");
  Block ok = valid;
  EXPECT_EQ(accept(c, mine(ok)), "ok");
}

TEST(ChainState, BitsOneUnitOffFailEvenWhenTheHashMeetsBoth) {
  ChainState c(params());
  grow(c);
  ASSERT_EQ(c.next_bits_for_tip(), 0x200F0000u);
  Block b = block_on(c, c.tip_id(), time_at(2));
  b.header.bits = 0x200EFFFF;  // one unit below: a harder target, so a hash meeting it meets both
  mine(b);
  ASSERT_TRUE(check_pow(id_of(b), 0x200F0000));
  EXPECT_EQ(accept(c, b), "incorrect difficulty bits");
}

TEST(ChainState, TimeMustExceedTheMedianAndStayWithinTheDrift) {
  ChainState c(params());
  for (int i = 0; i < 3; ++i) grow(c);
  // Times of heights 0..3 are t0..t3; the median of four is t2.
  const int64_t mtp = median_time_past(params(), c.index(), c.tip_id());
  ASSERT_EQ(mtp, static_cast<int64_t>(time_at(2)));
  struct Case {
    uint64_t time;
    const char* want;
  } cases[] = {
      {time_at(2), "timestamp <= median-time-past"},
      {time_at(2) + 1, "ok"},  // earlier than the tip, yet later than the median
      {static_cast<uint64_t>(kNow) + 7201, "timestamp too far in future"},
      {static_cast<uint64_t>(kNow) + 7200, "ok"},
  };
  for (const auto& k : cases) {
    ChainState copy = c;
    Block b = block_on(copy, copy.tip_id(), k.time);
    if (std::string(k.want) == "ok") mine(b);  // the failures come before the proof-of-work check
    EXPECT_EQ(accept(copy, b), k.want) << k.time;
  }
}

TEST(ChainState, SizeLimitIsOneMillionBytesInclusive) {
  ChainState c(params());
  auto sized = [&](size_t target) {
    Block b = block_on(c, c.tip_id(), time_at(1));
    std::vector<uint8_t>& lock = b.txs[0].outputs[0].lock;
    while (block_size(b) != target) lock.resize(lock.size() + target - block_size(b));
    b.header.merkle_root = block_merkle_root(b);
    return b;
  };
  Block over = sized(MAX_BLOCK_SIZE + 1);
  Block exact = sized(MAX_BLOCK_SIZE);
  mine(exact);
  EXPECT_EQ(serialize_block(exact).size(), 1'000'000u);
  EXPECT_EQ(accept(c, over), "block too large");
  EXPECT_EQ(accept(c, exact), "ok");
  EXPECT_EQ(c.tip_height(), 1u);
}

TEST(ChainState, EqualWorkKeepsTheFirstAndAHeavierBranchReorganises) {
  ChainState c(params());
  Block a1 = block_on(c, c.tip_id(), time_at(1), {}, 0, kAddrA);
  ASSERT_EQ(accept(c, mine(a1)), "ok");
  Block b1 = block_on(c, genesis_id(params()), time_at(1), {}, 0, kAddrB);
  ASSERT_EQ(accept(c, mine(b1)), "ok");  // stored on a side branch
  EXPECT_EQ(c.tip_id(), id_of(a1));
  EXPECT_EQ(c.index().size(), 3u);
  const OutPoint a1_coinbase{txid(a1.txs[0]), 0};
  EXPECT_EQ(c.utxo.count(a1_coinbase), 1u);

  Block b2 = block_on(c, id_of(b1), time_at(2), {}, 0, kAddrB);
  std::vector<Block> gone;
  ASSERT_EQ(accept(c, mine(b2), kNow, &gone), "ok");
  EXPECT_EQ(active_ids(c), (std::vector<Hash32>{genesis_id(params()), id_of(b1), id_of(b2)}));
  EXPECT_EQ(active_blocks(c), (std::vector<Block>{genesis_block(params()), b1, b2}));
  EXPECT_EQ(gone, std::vector<Block>{a1});
  EXPECT_EQ(c.utxo.count(a1_coinbase), 0u);
  EXPECT_EQ(balance_of(c.utxo, kAddrB), 100 * COIN);
  EXPECT_EQ(total_supply(c.utxo), 150 * COIN);

  // The old branch catching up to equal work does not move the tip back.
  Block a2 = block_on(c, id_of(a1), time_at(2), {}, 0, kAddrA);
  gone.clear();
  EXPECT_EQ(accept(c, mine(a2), kNow, &gone), "ok");
  EXPECT_EQ(c.tip_id(), id_of(b2));
  EXPECT_TRUE(gone.empty());
}

TEST(ChainState, BadSideBranchBlockFailsOnlyWhenItsBranchWouldWin) {
  ChainState c(params());
  Block a1 = block_on(c, c.tip_id(), time_at(1), {}, 0, kAddrA);
  ASSERT_EQ(accept(c, mine(a1)), "ok");
  Block bad = block_on(c, genesis_id(params()), time_at(1), {}, 1, kAddrB);  // claims one unit too many
  EXPECT_EQ(accept(c, mine(bad)), "ok");
  Block sibling = block_on(c, id_of(bad), time_at(2), {}, 0, kAddrA);
  Block child = block_on(c, id_of(bad), time_at(3), {}, 0, kAddrB);
  mine(child);
  ChainState before = c;
  EXPECT_EQ(accept(c, child), "coinbase over-pays subsidy+fees");
  EXPECT_EQ(active_ids(c), active_ids(before));
  EXPECT_EQ(c.utxo, before.utxo);
  EXPECT_EQ(c.tip_id(), id_of(a1));
  // The block that failed goes with everything built on it, so nothing of its branch is tried again.
  EXPECT_EQ(c.find(id_of(child)), nullptr);
  EXPECT_EQ(c.find(id_of(bad)), nullptr);
  EXPECT_EQ(c.index().size(), before.index().size() - 1);
  EXPECT_EQ(accept(c, mine(sibling)), "unknown prev (orphan)");
  // Sent again, it is judged again: stored while its branch is lighter, refused when it would win.
  EXPECT_EQ(accept(c, bad), "ok");
  EXPECT_EQ(accept(c, child), "coinbase over-pays subsidy+fees");
  EXPECT_EQ(c.index().size(), before.index().size() - 1);
}

TEST(ChainState, CoinbaseMaturesAfterTenBlocksOnRegtest) {
  ChainState c(params());
  Key k = make_key(7);
  Block b1 = grow(c, k.addr);
  while (c.tip_height() < 9) grow(c);
  Transaction spend = payment({OutPoint{txid(b1.txs[0]), 0}}, {TxOut{49 * COIN, kAddrA}}, k);
  Block early = block_on(c, c.tip_id(), time_at(10), {spend}, COIN);
  EXPECT_EQ(accept(c, mine(early)), "immature coinbase spend");
  grow(c);
  Block on_time = block_on(c, c.tip_id(), time_at(11), {spend}, COIN);
  EXPECT_EQ(accept(c, mine(on_time)), "ok");
  EXPECT_EQ(balance_of(c.utxo, kAddrA), 49 * COIN);
  EXPECT_EQ(balance_of(c.utxo, k.addr), 0u);
}

TEST(ChainState, RetargetsOnAMinedChainAndRebuildsItsIndex) {
  ChainState c(params());
  // Heights 0..12 exactly 60 seconds apart: the first retarget gives the worked value.
  while (c.tip_height() < 12) grow(c);
  EXPECT_EQ(c.next_bits_for_tip(), 0x200EFFFFu);
  extend(c);
  grow(c);
  EXPECT_EQ(c.header_at(13).bits, 0x200EFFFFu);

  Block side = block_on(c, c.id_at(13), time_at(14) + 1, {}, 0, kAddrB);
  ASSERT_EQ(accept(c, mine(side)), "ok");
  // The index a chain file rebuilds holds the active chain only, with the same heights and work.
  const std::vector<uint8_t> image = encode_chain_file(c);
  ChainState rebuilt(params());
  ASSERT_TRUE(decode_chain_file(image.data(), image.size(), &rebuilt));
  EXPECT_EQ(rebuilt.index().size(), c.next_height());  // side branches are not part of the rebuilt index
  for (size_t h = 0; h < c.next_height(); ++h) {
    const BlockIndexEntry* e = rebuilt.find(c.id_at(h));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->height, h);
    EXPECT_EQ(e->chain_work, c.find(c.id_at(h))->chain_work);
    EXPECT_EQ(e->prev(), c.header_at(h).prev);
    EXPECT_EQ(e->block(), c.block_at(h));
  }
}

// Every entry's parent link names its parent's entry in the same index: after accepting (side branch included),
// in a copy that outlives its original, and in an index rebuilt from the chain file.
TEST(ChainState, ParentLinksStayInTheirOwnIndex) {
  auto expect_linked = [](const ChainState& c, const char* which) {
    for (const auto& [id, e] : c.index()) {
      auto parent = c.index().find(e.prev());
      const BlockIndexEntry* want = e.height == 0 || parent == c.index().end() ? nullptr : &parent->second;
      EXPECT_EQ(e.parent, want) << which << " height " << e.height;
    }
  };
  auto original = std::make_unique<ChainState>(params());
  while (original->tip_height() < 14) grow(*original);
  Block side = block_on(*original, original->id_at(12), time_at(13) + 1, {}, 0, kAddrB);
  ASSERT_EQ(accept(*original, mine(side)), "ok");
  expect_linked(*original, "accepted");
  ChainState copy = *original;
  const std::vector<uint8_t> image = encode_chain_file(*original);
  original.reset();
  expect_linked(copy, "copy");
  // The copy's difficulty and time walks read its own entries (the original's are gone).
  extend(copy);
  ChainState rebuilt(params());
  ASSERT_TRUE(decode_chain_file(image.data(), image.size(), &rebuilt));
  expect_linked(rebuilt, "rebuilt");
}

}  // namespace
