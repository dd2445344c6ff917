/*
 * Tests the block cache that walks a chain from its tip towards genesis, and the parser of the
 * node's coin list. The cache tests run against FakeNode, whose fetch function looks blocks up in
 * a map and counts successful answers, so the difference in that count between two walks shows
 * which blocks came from the cache. The cache and the counter carry over from one walk to the next
 * within a test, so the expected numbers depend on the order of the calls. The parser test is a
 * table of replies, good and malformed.
 */
#include "explorer/node_query.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using explorer::BlockCache;
using explorer::BlockSummary;
using explorer::Coin;
using explorer::Outcome;

// A stand-in node: blocks by id, each with its parent's id, counting the fetches it answers.
struct FakeNode {
  std::map<std::string, BlockSummary> blocks;
  // Counts successful answers only; refused and timed-out requests leave it unchanged.
  int fetches = 0;
  bool down = false;
  std::string unreachable;  // this one block times out

  // Blocks named prefix+height for heights from..to on top of parent.
  std::string extend(const std::string& parent, const std::string& prefix, uint64_t from, uint64_t to) {
    // Each block takes the hash of the one before as its parent, and the last hash is returned as
    // the new tip. Starting from "a8" with prefix b and heights 9 to 11 gives b9 on a8, then b10
    // and b11.
    std::string prev = parent;
    for (uint64_t h = from; h <= to; ++h) {
      BlockSummary s;
      s.height = h;
      s.hash = prefix + std::to_string(h);
      s.prev = prev;
      s.time = 1000 + 60 * h;
      blocks[s.hash] = s;
      prev = s.hash;
    }
    return prev;
  }

  explorer::FetchBlock fetch() {
    // The function keeps a pointer to this node, so the node must outlive it, and later changes to
    // blocks, down or unreachable affect the next call.
    return [this](const std::string& id, BlockSummary* out, std::string* reason) {
      if (down || id == unreachable) return Outcome::Unreachable;
      auto it = blocks.find(id);
      if (it == blocks.end()) {
        *reason = "block not found";
        return Outcome::Rejected;
      }
      ++fetches;
      *out = it->second;
      return Outcome::Ok;
    };
  }
};

std::vector<uint64_t> heights(const std::vector<BlockSummary>& blocks) {
  std::vector<uint64_t> out;
  for (const BlockSummary& b : blocks) out.push_back(b.height);
  return out;
}

TEST(BlockCache, FetchesOnlyNewBlocksAndKeepsOneWindow) {
  FakeNode node;
  std::string tip = node.extend("0", "a", 0, 9);
  BlockCache cache;
  std::vector<BlockSummary> got;
  std::string reason;

  ASSERT_EQ(cache.walk(tip, 5, node.fetch(), &got, &reason), Outcome::Ok);
  EXPECT_EQ(heights(got), (std::vector<uint64_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(node.fetches, 5);

  ASSERT_EQ(cache.walk(tip, 5, node.fetch(), &got, &reason), Outcome::Ok);
  EXPECT_EQ(node.fetches, 5) << "a warm walk asks nothing";

  tip = node.extend(tip, "a", 10, 10);
  ASSERT_EQ(cache.walk(tip, 5, node.fetch(), &got, &reason), Outcome::Ok);
  EXPECT_EQ(heights(got), (std::vector<uint64_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(node.fetches, 6);
  EXPECT_EQ(cache.size(), 5u) << "the block that left the window is dropped";

  // A reorganisation replaces heights 9 and 10 with three blocks of another branch.
  const std::string fork = node.extend("a8", "b", 9, 11);
  // The window is b11, b10, b9, a8, a7. Only the three b blocks are new, which takes the count
  // from 6 to 9, and a10, a9 and a6 fall out of the cache.
  ASSERT_EQ(cache.walk(fork, 5, node.fetch(), &got, &reason), Outcome::Ok);
  EXPECT_EQ(got[0].hash, "b11");
  EXPECT_EQ(got[3].hash, "a8");
  EXPECT_EQ(node.fetches, 9);
  EXPECT_EQ(cache.size(), 5u) << "the old branch left the cache";
  ASSERT_EQ(cache.walk(tip, 5, node.fetch(), &got, &reason), Outcome::Ok);
  EXPECT_EQ(node.fetches, 12) << "the dropped branch is fetched again, and a6, which had left the window";

  // A short chain ends at its genesis block.
  ASSERT_EQ(cache.walk("a3", 500, node.fetch(), &got, &reason), Outcome::Ok);
  // The walk stops at height 0 although 500 blocks were asked for, and does not try to fetch the
  // genesis block's parent "0".
  EXPECT_EQ(heights(got), (std::vector<uint64_t>{3, 2, 1, 0}));
}

TEST(BlockCache, FailuresEndTheWalkKeepingWhatWasFetched) {
  FakeNode node;
  const std::string tip = node.extend("0", "a", 0, 6);
  BlockCache cache;
  std::vector<BlockSummary> got;
  std::string reason;
  ASSERT_EQ(cache.walk("a4", 3, node.fetch(), &got, &reason), Outcome::Ok);

  node.down = true;
  got.clear();
  EXPECT_EQ(cache.walk(tip, 5, node.fetch(), &got, &reason), Outcome::Unreachable);
  EXPECT_TRUE(got.empty());
  // The three blocks a4, a3 and a2 from the first walk survive the failure.
  EXPECT_EQ(cache.size(), 3u);
  node.down = false;

  // A block that fails half-way: the two fetched before it are kept, and the next walk asks only for the rest.
  FakeNode long_chain;
  const std::string top = long_chain.extend("0", "b", 0, 9);
  long_chain.unreachable = "b7";
  BlockCache partial;
  EXPECT_EQ(partial.walk(top, 8, long_chain.fetch(), &got, &reason), Outcome::Unreachable);
  EXPECT_EQ(partial.size(), 2u);
  EXPECT_EQ(long_chain.fetches, 2);
  long_chain.unreachable.clear();
  ASSERT_EQ(partial.walk(top, 8, long_chain.fetch(), &got, &reason), Outcome::Ok);
  // Eight blocks from b9 reach down to b2. With b9 and b8 already cached, six more are fetched,
  // giving 8 in total.
  EXPECT_EQ(long_chain.fetches, 8);
  EXPECT_EQ(partial.size(), 8u);

  EXPECT_EQ(cache.walk("nothing", 5, node.fetch(), &got, &reason), Outcome::Rejected);
  EXPECT_EQ(reason, "block not found");

  // A node that answers with another block's id, or a parent at the wrong height, cannot be charted.
  node.blocks["a5"].hash = "a4";
  EXPECT_EQ(cache.walk("a5", 5, node.fetch(), &got, &reason), Outcome::Unreadable);
  node.blocks["a5"].hash = "a5";
  // The parent a4 is at height 4, while a block at height 7 needs a parent at 6.
  node.blocks["a5"].height = 7;
  EXPECT_EQ(cache.walk("a5", 5, node.fetch(), &got, &reason), Outcome::Unreadable);
}

// After OK come the tip height and the number of coins, then one entry for each coin in the order
// txid, index, amount, height, coinbase flag. The number and the entries must agree exactly, and
// even a trailing space spoils the reply.
TEST(ParseUtxos, RepliesOfEveryShape) {
  const std::string id(64, 'c');
  struct Case {
    std::string reply;
    bool ok;
    size_t coins;
    std::string reason;
  } cases[] = {
      {"OK 12 0", true, 0, ""},
      {"OK 12 2 " + id + ":0:5000000000:3:1 " + id + ":7:25:11:0", true, 2, ""},
      {"ERR bad address", false, 0, "bad address"},
      {"OK 12 1", false, 0, ""},                          // count without its entry
      {"OK 12 1 " + id + ":0:5:3:1 " + id + ":1:5:3:1", false, 0, ""},
      {"OK 12 1 " + id + ":0:5:3", false, 0, ""},          // a field short
      {"OK 12 1 " + id + ":0:5:3:2", false, 0, ""},        // coinbase flag neither 0 nor 1
      {"OK 12 1 " + id + ":x:5:3:1", false, 0, ""},
      {"OK 12 1 " + id + ":0:5:3:1:9", false, 0, ""},
      {"OK 12 0 ", false, 0, ""},
      {"OK", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<Coin> coins;
    // Starting from a non-empty reason proves that the parser clears it, both on success and on a
    // malformed reply; only an ERR reply leaves text in it.
    std::string reason = "stale";
    EXPECT_EQ(explorer::parse_utxos(c.reply, &coins, &reason), c.ok) << c.reply;
    EXPECT_EQ(coins.size(), c.coins) << c.reply;
    EXPECT_EQ(reason, c.reason) << c.reply;
  }
  std::vector<Coin> coins;
  std::string reason;
  ASSERT_TRUE(explorer::parse_utxos(cases[1].reply, &coins, &reason));
  EXPECT_EQ(coins[0].amount, 5'000'000'000u);
  EXPECT_TRUE(coins[0].coinbase);
  EXPECT_EQ((std::tuple(coins[1].txid, coins[1].index, coins[1].height, coins[1].coinbase)),
            (std::tuple(id, 7ull, 11ull, false)));
}

}  // namespace
