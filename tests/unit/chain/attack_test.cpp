// Blocks an attacker would send: a coinbase copied from an older block together with a spend of its coin, a valid
// block copied with transactions repeated (same header, same id), and branches that can never win sent by the
// hundred. Each must end with one state, whatever the order, the check pool or a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "chain/block_file.h"
#include "chain/check_pool.h"
#include "chain/files.h"
#include "chain_test_util.h"

namespace {

using namespace chaintest;

std::string accept(ChainState& c, const Block& b) {
  std::string reason;
  return c.accept_block(b, pad(), kNow, &reason) ? "ok" : reason;
}

// The state a restart gives: the chain file image decoded again.
ChainState restarted(const ChainState& c) {
  const std::vector<uint8_t> image = encode_chain_file(c);
  ChainState out(params());
  EXPECT_TRUE(decode_chain_file(image.data(), image.size(), &out));
  return out;
}

// No pool, and a pool of two workers (the node's path, which hashes a new block's content beside its id).
std::vector<std::shared_ptr<CheckPool>> pools() { return {nullptr, std::make_shared<CheckPool>(2)}; }

// A chain whose block 1 pays key k, grown past that coinbase's maturity.
struct MatureCoinbase {
  Key k = make_key(5);
  ChainState c{params()};
  Block b1;
  MatureCoinbase() {
    b1 = grow(c, k.addr);
    while (c.tip_height() < 12) grow(c);
  }
  OutPoint coin() const { return OutPoint{txid(b1.txs[0]), 0}; }
  Transaction spend() const { return payment({coin()}, {TxOut{block_subsidy(1) - COIN, make_key(6).addr}}, k); }
};

// A block repeating block 1's coinbase byte for byte, beside a payment spending that coinbase's coin, would make the
// set depend on the order the two are applied in. Every coinbase must start with its own height, so the copy is
// refused; the coinbase's other bytes are the miner's.
TEST(Attack, CoinbaseCopiedFromAnOlderBlockIsRefused) {
  for (const auto& pool : pools()) {
    MatureCoinbase m;
    m.c.set_check_pool(pool.get());
    const uint64_t h = m.c.next_height();
    Block attack = block_on(m.c, m.c.tip_id(), time_at(h), {m.spend()}, COIN);
    attack.txs[0] = m.b1.txs[0];
    attack.header.merkle_root = block_merkle_root(attack);
    const ChainState before = m.c;
    EXPECT_EQ(accept(m.c, mine(attack)), "coinbase height mismatch");
    EXPECT_EQ(m.c.utxo, before.utxo);
    EXPECT_EQ(m.c.index().size(), before.index().size());

    struct Case {
      const char* name;
      std::vector<uint8_t> unlock;
      const char* verdict;
    } cases[] = {
        {"seven bytes of the height", std::vector<uint8_t>{static_cast<uint8_t>(h), 0, 0, 0, 0, 0, 0}, "coinbase height mismatch"},
        {"the next height", std::vector<uint8_t>{static_cast<uint8_t>(h + 1), 0, 0, 0, 0, 0, 0, 0}, "coinbase height mismatch"},
        {"height with a high byte set", std::vector<uint8_t>{static_cast<uint8_t>(h), 0, 0, 0, 0, 0, 0, 1}, "coinbase height mismatch"},
        {"the height and bytes of the miner's own", std::vector<uint8_t>{static_cast<uint8_t>(h), 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}, "ok"},
    };
    for (const Case& cs : cases) {
      ChainState c = m.c;
      Block b = block_on(c, c.tip_id(), time_at(h), {}, 0);
      b.txs[0].inputs[0].unlock = cs.unlock;
      b.header.merkle_root = block_merkle_root(b);
      EXPECT_EQ(accept(c, mine(b)), cs.verdict) << cs.name;
    }
  }
}

// Such a block may already sit in a chain file written before the rule, trusted on load. Loading applies its
// transactions in the order accepting it did (the payment, then the coinbase), so the spent coin is back after a
// restart exactly as it was before, and the next block gets one verdict either way.
TEST(Attack, TrustedChainWithARepeatedCoinbaseGivesOneStateBeforeAndAfterARestart) {
  MatureCoinbase m;
  const uint64_t h = m.c.next_height();
  Block attack = block_on(m.c, m.c.tip_id(), time_at(h), {m.spend()}, COIN);
  attack.txs[0] = m.b1.txs[0];
  attack.header.merkle_root = block_merkle_root(attack);
  append_trusted(m.c, attack);
  ASSERT_EQ(m.c.utxo.count(m.coin()), 1u);

  ChainState after = restarted(m.c);
  EXPECT_EQ(after.utxo, m.c.utxo);
  EXPECT_EQ(total_supply(after.utxo), total_supply(m.c.utxo));
  for (uint64_t hh = 1; hh <= m.c.tip_height(); ++hh) EXPECT_EQ(after.undo_at(hh), m.c.undo_at(hh)) << hh;

  // A block spending the re-created coin (a coinbase coin again, made at the attack's height): the same verdict on
  // both.
  Block next = block_on(m.c, m.c.tip_id(), time_at(h + 1), {m.spend()}, COIN);
  mine(next);
  EXPECT_EQ(accept(m.c, next), "immature coinbase spend");
  EXPECT_EQ(accept(after, next), "immature coinbase spend");
  EXPECT_EQ(after.utxo, m.c.utxo);
}

// n payments from m's coin, each spending the one before it, paying kFee each.
constexpr Amount kFee = 100'000;
std::vector<Transaction> chained(const MatureCoinbase& m, size_t n) {
  std::vector<Transaction> txs;
  OutPoint from = m.coin();
  Amount amount = block_subsidy(1);
  for (size_t i = 0; i < n; ++i) {
    amount -= kFee;
    txs.push_back(payment({from}, {TxOut{amount, m.k.addr}}, m.k));
    from = OutPoint{txid(txs.back()), 0};
  }
  return txs;
}

// A block whose transactions make an odd level of its merkle tree, copied with the last ones repeated, shares the
// original's merkle root, header and id. The copy is turned away before it is stored and leaves nothing behind, so
// the original is taken when it comes, and the branch it is on wins when it grows heavier, as on every other node.
TEST(Attack, MutatedCopyNeverBlocksTheOriginal) {
  for (const auto& pool : pools()) {
    MatureCoinbase m;
    m.c.set_check_pool(pool.get());
    const Hash32 fork = m.c.id_at(m.c.tip_height() - 1);
    const uint64_t time = time_at(m.c.tip_height()) + 7;
    // Side-branch originals one below the tip: three transactions (odd leaves), six (an odd level above them).
    Block three = block_on(m.c, fork, time, chained(m, 2), 2 * kFee);
    Block six = block_on(m.c, fork, time + 1, chained(m, 5), 5 * kFee);
    mine(three);
    mine(six);

    struct Case {
      const char* name;
      const Block* original;
      std::vector<size_t> order;  // positions of the original's transactions in the copy
    } cases[] = {
        {"last leaf repeated", &three, {0, 1, 2, 2}},
        {"last pair repeated one level up", &six, {0, 1, 2, 3, 4, 5, 4, 5}},
    };
    for (const Case& cs : cases) {
      Block copy = *cs.original;
      copy.txs.clear();
      for (size_t i : cs.order) copy.txs.push_back(cs.original->txs[i]);
      ASSERT_EQ(block_merkle_root(copy), cs.original->header.merkle_root) << cs.name;
      const size_t indexed = m.c.index().size();
      EXPECT_EQ(accept(m.c, copy), "duplicate transaction in block") << cs.name;
      EXPECT_EQ(m.c.index().size(), indexed) << cs.name;
      EXPECT_EQ(m.c.find(id_of(*cs.original)), nullptr) << cs.name;
      EXPECT_EQ(accept(m.c, *cs.original), "ok") << cs.name;
      EXPECT_EQ(accept(m.c, copy), "duplicate block") << cs.name;
    }
    Block next = block_on(m.c, id_of(six), time_at(m.c.tip_height() + 1) + 7, {}, 0);
    EXPECT_EQ(accept(m.c, mine(next)), "ok");
    EXPECT_EQ(m.c.tip_id(), id_of(next));
    EXPECT_EQ(m.c.utxo.count(OutPoint{txid(six.txs.back()), 0}), 1u);
    EXPECT_EQ(restarted(m.c).utxo, m.c.utxo);
  }
}

// A branch block that fails when its branch is tried leaves the index with every block built on it, tried or not,
// so nothing of that branch is tried again, and a block under one of those ids is judged afresh when it comes.
TEST(Attack, BlockThatFailsLeavesWithItsBranchAndIsJudgedAfreshWhenItComesAgain) {
  ChainState c(params());
  const Key k = make_key(9);
  for (int i = 0; i < 3; ++i) grow(c);
  const Hash32 fork = c.id_at(1);
  Block bad = block_on(c, fork, time_at(2) + 3, {}, 1);  // over-pays by one unit
  EXPECT_EQ(accept(c, mine(bad)), "ok");
  Block side = block_on(c, id_of(bad), time_at(3) + 3, {}, 0);
  EXPECT_EQ(accept(c, mine(side)), "ok");
  Block side2 = block_on(c, id_of(side), time_at(4) + 3, {}, 0);
  Block other = block_on(c, id_of(bad), time_at(3) + 4, {}, 0, k.addr);  // a second child, never tried
  EXPECT_EQ(accept(c, mine(other)), "ok");
  const size_t indexed = c.index().size();
  EXPECT_EQ(accept(c, mine(side2)), "coinbase over-pays subsidy+fees");
  EXPECT_EQ(c.index().size(), indexed - 3);
  for (const Block* b : {&bad, &side, &side2, &other}) EXPECT_EQ(c.find(id_of(*b)), nullptr);
  EXPECT_EQ(c.tip_height(), 3u);
  EXPECT_EQ(accept(c, other), "unknown prev (orphan)");
  EXPECT_EQ(accept(c, bad), "ok");
  EXPECT_EQ(accept(c, other), "ok");
}

// Blocks of a branch forking far below the tip, each close to the size limit, cost the node disk, not memory, once
// it keeps side-branch blocks in a file. A reorganisation onto such a branch still reads them back, and when the
// chain file is replaced, blocks of the old chain go to the side file too.
class SideBlocksTest : public ScratchFolderTest {};

// A block on parent carrying size bytes of junk in one output (side-branch blocks are stored
// unchecked, so the junk is never judged unless the branch would win).
Block big_block(const ChainState& c, const Hash32& parent, uint64_t time, size_t size) {
  Block b = block_on(c, parent, time);
  Transaction junk;
  junk.inputs.push_back(TxIn{OutPoint{Hash32{1}, 0}, std::vector<uint8_t>(96, 0), 0xFFFFFFFFu});
  junk.outputs.push_back(TxOut{1, std::vector<uint8_t>(size, 0x5A)});
  b.txs.push_back(junk);
  b.header.merkle_root = block_merkle_root(b);
  return mine(b);
}

TEST_F(SideBlocksTest, SideBranchBlocksLiveInTheSideFile) {
  ChainState c(params());
  for (int i = 0; i < 6; ++i) grow(c);
  ASSERT_TRUE(save_chain(path("chain.dat"), c));
  ASSERT_TRUE(load_chain(path("chain.dat"), &c, ChainStorage::Disk));
  ASSERT_TRUE(c.keep_side_blocks_in(dir));
  std::vector<Block> branch;
  Hash32 parent = c.id_at(1);
  for (int i = 0; i < 5; ++i) {
    branch.push_back(big_block(c, parent, time_at(2 + i) + 1, 90'000));
    EXPECT_EQ(accept(c, branch.back()), "ok");
    parent = id_of(branch.back());
  }
  std::set<const BlockFile*> chain_files;
  for (uint64_t h = 0; h <= c.tip_height(); ++h) chain_files.insert(c.find(c.id_at(h))->stored.file());
  ASSERT_EQ(chain_files.size(), 1u);
  for (const Block& b : branch) {
    const StoredBlock& s = c.find(id_of(b))->stored;
    EXPECT_NE(s.file(), nullptr);
    EXPECT_EQ(chain_files.count(s.file()), 0u);
    EXPECT_EQ(c.find(id_of(b))->block(), b);
  }
  // The folder shows nothing new: the file has no name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // The branch can still win; its blocks come back from the side file to be connected (and fail on the junk).
  ChainState copy = c;
  Block winner = block_on(copy, parent, time_at(6) + 1);
  EXPECT_EQ(accept(copy, mine(winner)), "input not found or already spent");
  EXPECT_EQ(copy.tip_id(), c.tip_id());

  // An honest branch that wins, then the file replaced: the old chain's blocks go aside, not into memory.
  ChainState d = c;
  const Hash32 old_tip = d.tip_id();
  Hash32 top = d.id_at(4);
  for (uint64_t h = 5; h <= 7; ++h) {
    Block f = block_on(d, top, time_at(h) + 2);
    EXPECT_EQ(accept(d, mine(f)), "ok");
    top = id_of(f);
  }
  EXPECT_EQ(d.tip_id(), top);
  ASSERT_TRUE(save_chain(path("chain.dat"), d));
  ASSERT_TRUE(store_chain_on_disk(path("chain.dat"), &d));
  const StoredBlock& gone = d.find(old_tip)->stored;
  EXPECT_NE(gone.file(), nullptr);
  EXPECT_EQ(gone.file(), d.find(id_of(branch[0]))->stored.file());
  EXPECT_EQ(restarted(d).utxo, d.utxo);
}

}  // namespace
