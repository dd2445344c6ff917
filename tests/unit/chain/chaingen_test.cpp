/*
 * Generates blocks onto fresh chains and checks their times, coinbases and acceptance against the
 * real clock, then tests mainnet's checkpoints from both sides. A chain file assembled in memory
 * leads up to a wrong block at a checkpoint height, and the stored launch chain is loaded and then
 * replayed block by block. Loading takes the ids written in a file as they are, while accept_block
 * judges each block itself, so the replay confirms what the load took on trust.
 */
#include "tools/chaingen/chaingen.h"

#include <gtest/gtest.h>

#include <ctime>

#include "chain/files.h"
#include "chain_test_util.h"
#include "tests/network.h"

namespace {

using namespace chaintest;

const std::vector<uint8_t> kZero(32, 0);

TEST(GenerateBlocks, TimestampsFollowTheStartTimeAndTheRealClockAcceptsThem) {
  const int64_t real_now = static_cast<int64_t>(std::time(nullptr));
  std::string reason;

  ChainState old_chain(params());
  ASSERT_TRUE(generate_blocks(&old_chain, 2, params().genesis_time, 60, kZero, pad(), real_now, &reason)) << reason;
  for (uint64_t h = 1; h <= 2; ++h) {
    EXPECT_EQ(old_chain.header_at(h).time, params().genesis_time + 60 * h);
    EXPECT_EQ(old_chain.block_at(h).txs[0], make_coinbase(h, block_subsidy(h), kZero));
  }

  // A chain made recent: its tip sits just before the clock.
  ChainState recent(params());
  // One block at 60-second spacing lands at start + 60, four minutes behind the clock.
  const uint64_t start = static_cast<uint64_t>(real_now) - 5 * 60;
  ASSERT_TRUE(generate_blocks(&recent, 1, start, 60, kZero, pad(), real_now, &reason)) << reason;
  EXPECT_EQ(recent.block_at(recent.tip_height()).header.time, start + 60);

  ChainState future(params());
  // Block 1 would be stamped 7260 seconds ahead of the clock passed in, so generation stops there
  // and the chain stays at genesis.
  EXPECT_FALSE(generate_blocks(&future, 2, static_cast<uint64_t>(real_now) + 7200, 60, kZero, pad(), real_now,
                               &reason));
  EXPECT_EQ(reason, "block 1 rejected: timestamp too far in future");
  EXPECT_EQ(future.tip_height(), 0u);
}

TEST(MainnetCheckpoints, AWrongBlockAtHeight50IsRejected) {
  // Must precede the first params() call, which supplies the genesis block, times and checkpoints
  // below.
  NetworkScope net("mainnet");
  // Heights 1..49 from a trusted file with made-up ids: no proof of work needed to reach height 49.
  Writer w;
  w.write_u32(1);
  // Genesis plus heights 1 to 49, each block followed by its id.
  w.write_var_count(50);
  serialize_block(w, genesis_block(params()));
  w.write_hash(genesis_id(params()));
  Hash32 prev = genesis_id(params());
  for (uint64_t h = 1; h < 50; ++h) {
    Block b;
    b.header.prev = prev;
    b.header.time = params().genesis_time + 300 * h;
    b.header.bits = 0x20008000;
    b.txs.push_back(make_coinbase(h, block_subsidy(h), kZero));
    b.header.merkle_root = block_merkle_root(b);
    serialize_block(w, b);
    // Hashing the height gives each block a distinct id, which the next header must name as prev.
    prev = hash256(reinterpret_cast<const uint8_t*>(&h), sizeof h);
    w.write_hash(prev);
  }
  ChainState c(params());
  ASSERT_TRUE(decode_chain_file(w.data().data(), w.size(), &c));
  ASSERT_EQ(c.tip_height(), 49u);

  Block b50;
  b50.header.prev = c.tip_id();
  b50.header.time = params().genesis_time + 300 * 50;
  b50.header.bits = c.next_bits_for_tip();
  b50.txs.push_back(make_coinbase(50, block_subsidy(50), kZero));
  b50.header.merkle_root = block_merkle_root(b50);
  std::string reason;
  // b50 is left unmined, so the expected reason relies on the checkpoint being compared before
  // proof of work.
  EXPECT_FALSE(c.accept_block(b50, pad(), kNow, &reason));
  EXPECT_EQ(reason, "rejected: checkpoint mismatch at height 50");
  EXPECT_EQ(c.tip_height(), 49u);
}

TEST(MainnetLaunchChain, ReplaysThroughAcceptBlockAndMatchesTheCheckpoints) {
  NetworkScope net("mainnet");
  ChainState file(params());
  ASSERT_TRUE(load_chain(KALTO_SOURCE_DIR "/data/mainnet-launch.chain.dat", &file));
  ASSERT_EQ(file.tip_height(), 100u);
  for (const auto& [height, id] : params().checkpoints) EXPECT_EQ(hash_hex(file.id_at(height)), id) << height;

  ChainState replay(params());
  const int64_t real_now = static_cast<int64_t>(std::time(nullptr));
  for (uint64_t h = 1; h <= 100; ++h) {
    const Block& b = file.block_at(h);
    EXPECT_EQ(b.header.time, params().genesis_time + 300 * h);
    EXPECT_EQ(b.txs, std::vector<Transaction>{make_coinbase(h, block_subsidy(h), kZero)});
    std::string reason;
    ASSERT_TRUE(replay.accept_block(b, pad(), real_now, &reason)) << h << ": " << reason;
  }
  EXPECT_EQ(active_ids(replay), active_ids(file));
  // Genesis counts too: 101 coinbases of 50 coins make 5050.
  EXPECT_EQ(balance_of(replay.utxo, kZero), 101 * 50 * COIN);
}

}  // namespace
