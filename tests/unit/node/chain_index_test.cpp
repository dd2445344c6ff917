// The indexed explorer answers against the reference scans, on chains that grow, reorganise (double spends across
// branches) and on trusted chains whose inputs name odd outputs or repeat earlier txids.
#include "node/chain_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "node/explorer.h"
#include "tests/unit/chain/chain_test_util.h"
#include "tests/unit/node/explorer_scan.h"

namespace {

using namespace chaintest;

std::string coins_text(const std::vector<ChainIndex::AddrCoin>& coins) {
  std::string out;
  for (const auto& c : coins) {
    out += hash_hex(c.out.txid) + ":" + std::to_string(c.out.index) + ":" + std::to_string(c.amount) + ":" +
           std::to_string(c.height) + ":" + (c.coinbase ? "1 " : "0 ");
  }
  return out;
}

// Every answer of index about chain equals the scan's, for every address and txid given plus unknown ones, and the
// index equals one rebuilt from the chain.
void expect_same_answers(const ChainState& chain, const ChainIndex& index, std::vector<std::vector<uint8_t>> addrs,
                         std::vector<Hash32> ids, const std::string& step) {
  SCOPED_TRACE(step);
  ChainIndex fresh;
  fresh.rebuild(chain);
  const std::string contents = index.contents();
  EXPECT_EQ(contents, fresh.contents());
  EXPECT_NE(contents.find("txid table ok"), std::string::npos);
  EXPECT_TRUE(index.follows(chain));

  addrs.push_back(std::vector<uint8_t>(32, 0x5e));  // never used
  addrs.push_back({});
  ids.push_back(Hash32{});
  for (const auto& a : addrs) {
    const std::string typed = hex_encode(a);
    EXPECT_EQ(getaddrtxs_json(find_addr_txs(chain, index, a), typed), scan_getaddrtxs_json(chain, a, typed)) << typed;
    EXPECT_EQ(coins_text(index.coins(a)), coins_text(scan_coins(chain, a))) << typed;
  }
  for (const Hash32& id : ids) EXPECT_EQ(gettx_json(find_tx(chain, index, id)), scan_gettx_json(chain, id));
}

// The index written as a snapshot and read back into a fresh one holds exactly what it held; read against a chain
// that has grown since, it connects the new blocks and holds what a rebuild would. A damaged snapshot, or one of a
// block the chain does not hold, is refused and leaves the index as it was.
void expect_snapshot_round_trip(const ChainState& at, const ChainIndex& index, const ChainState& later,
                                const std::string& step) {
  SCOPED_TRACE(step);
  const ScratchFolder folder("kalto_chainindex");
  const std::string file = folder.file("index.dat");
  ASSERT_TRUE(index.save(system_file_writer(), file, at));
  ChainIndex loaded;
  uint64_t applied = 99;
  ASSERT_TRUE(loaded.load(file, at, &applied));
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(loaded.contents(), index.contents());
  ChainIndex grown;
  ASSERT_TRUE(grown.load(file, later, &applied));
  EXPECT_EQ(applied, later.tip_height() - at.tip_height());
  ChainIndex rebuilt;
  rebuilt.rebuild(later);
  EXPECT_EQ(grown.contents(), rebuilt.contents());

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(read_whole_file(file, &bytes));
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(write_file_atomic(file, bytes));
  ChainIndex untouched;
  untouched.rebuild(at);
  EXPECT_FALSE(untouched.load(file, at));
  EXPECT_EQ(untouched.contents(), index.contents());
  ChainState other(params());
  grow(other, std::vector<uint8_t>(32, 0x99));
  ASSERT_TRUE(index.save(system_file_writer(), file, at));
  EXPECT_FALSE(untouched.load(file, other));
}

class ChainIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { select_network("regtest"); }

  Transaction cb(uint64_t h) const { return chain.find(ids[h])->block().txs[0]; }
  OutPoint out(const Transaction& tx, uint32_t i) const { return OutPoint{txid(tx), i}; }

  // Mines a block on parent holding txs (fees are theirs), with coinbase paying miner or replaced by coinbase;
  // returns its id.
  Hash32 mine_on(const Hash32& parent, std::vector<Transaction> txs, Amount fees,
                const std::vector<uint8_t>& miner, const Transaction* coinbase = nullptr) {
    const uint64_t h = chain.find(parent)->height + 1;
    Block b = block_on(chain, parent, time_at(h) + salt++, std::move(txs), fees, miner);
    if (coinbase != nullptr) {
      b.txs[0] = *coinbase;
      b.header.merkle_root = block_merkle_root(b);
    }
    mine(b);
    std::string why;
    if (!chain.accept_block(b, pad(), kNow, &why)) {
      // A coinbase repeating an older one is refused; the block is mined again with its own.
      EXPECT_TRUE(coinbase != nullptr && why == "coinbase height mismatch") << why;
      return mine_on(parent, std::vector<Transaction>(b.txs.begin() + 1, b.txs.end()), fees, miner);
    }
    Hash32 id{};  // looked up rather than hashed again: each hash is slow
    for (const auto& [key, entry] : chain.index()) {
      if (entry.header == b.header) id = key;
    }
    for (const Transaction& tx : b.txs) seen.push_back(txid(tx));
    if (h >= ids.size()) ids.resize(h + 1);
    ids[h] = id;
    mined = b;
    return id;
  }

  // A trusted block on the tip at height h: its coinbase pays b at height 1, a otherwise.
  Block grow_block(uint64_t h) const {
    return block_on(chain, chain.tip_id(), time_at(h), {}, 0, h == 1 ? b.addr : a.addr);
  }

  ChainState chain{params()};
  std::vector<Hash32> ids;  // of the block last mined (or grown) at each height
  std::vector<Hash32> seen;
  Block mined;  // the last one
  uint64_t salt = 0;
  const Key a = make_key(0xA1), b = make_key(0xB2), c = make_key(0xC3);
  const std::vector<uint8_t> m = std::vector<uint8_t>(32, 0x4d);
};

TEST_F(ChainIndexTest, UpdatedThroughReorganisationsAnswersLikeTheScan) {
  // Height 1 pays b, the others a; all trusted history, indexed when the index is made.
  ids.push_back(chain.tip_id());
  for (uint64_t h = 1; h <= 12; ++h) {
    ids.push_back(append_trusted(chain, grow_block(h)));
    seen.push_back(txid(cb(h)));
  }
  ChainIndex index(chain);
  const Amount coin = block_subsidy(1);
  const Amount fee = 1000;
  Hash32 x13, x14, y13;
  Transaction p1, p4, q1;

  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"x13: a pays b, b pays c from it in the same block, a pays itself, b pays a",
       [&] {
         p1 = payment({out(cb(2), 0)}, {{10 * COIN, b.addr}, {coin - 10 * COIN - fee, a.addr}}, a);
         const Transaction p2 = payment({out(p1, 0)}, {{4 * COIN, c.addr}, {6 * COIN - fee, b.addr}}, b);
         const Transaction p3 = payment({out(cb(3), 0)}, {{COIN, a.addr}, {coin - COIN - fee, a.addr}}, a);
         p4 = payment({out(cb(1), 0)}, {{coin - fee, a.addr}}, b);
         x13 = mine_on(ids[12], {p1, p2, p3, p4}, 4 * fee, m);
       }},
      {"y13: a side branch spends cb2 again, to c; equal work keeps x",
       [&] {
         q1 = payment({out(cb(2), 0)}, {{coin - fee, c.addr}}, a);
         y13 = mine_on(ids[12], {q1}, fee, c.addr);
       }},
      {"y14: y takes over (a coinbase repeating cb4's while cb4 is unspent is refused first); cb3 spent again",
       [&] {
         const Transaction q2 = payment({out(q1, 0)}, {{coin - 2 * fee, a.addr}}, c);
         const Transaction r1 = payment({out(cb(3), 0)}, {{coin - fee, b.addr}}, a);
         const Transaction again = cb(4);
         mine_on(y13, {q2, r1}, 2 * fee, m, &again);
       }},
      {"x14 on the side (a coinbase repeating cb2's, spent on x, is refused first)",
       [&] {
         const Transaction again = cb(2);
         x14 = mine_on(x13, {}, 0, m, &again);
       }},
      {"x15: x takes over again, taking y14 off",
       [&] {
         const Transaction pay = payment({out(p4, 0)}, {{COIN, c.addr}, {coin - fee - COIN - fee, a.addr}}, a);
         mine_on(x14, {pay}, fee, b.addr);
       }},
  };
  expect_same_answers(chain, index, {a.addr, b.addr, c.addr, m}, seen, "start");
  for (const Step& s : steps) {
    s.run();
    expect_same_answers(chain, index, {a.addr, b.addr, c.addr, m}, seen, s.what);
  }
  EXPECT_EQ(chain.tip_height(), 15u);
}

// A chain file is trusted: its inputs may name spent outputs, outputs of later transactions, indexes past the end
// or unknown txids; a transaction may repeat; sums may wrap; a block may be empty. The rebuilt index answers like
// the scan, and so it does after a mined block creates an output an old input named, and after taking it off.
TEST_F(ChainIndexTest, TrustedChainWithOddInputsAnswersLikeTheScan) {
  auto odd = [](std::vector<OutPoint> ins, std::vector<TxOut> outs) {
    Transaction tx;
    for (const OutPoint& o : ins) tx.inputs.push_back(TxIn{o, std::vector<uint8_t>(96, 0x11), 0xFFFFFFFFu});
    tx.outputs = std::move(outs);
    return tx;
  };
  Hash32 nowhere{};
  nowhere[5] = 0x77;
  const Amount half = Amount{1} << 63;
  ids.push_back(chain.tip_id());
  for (uint64_t h = 1; h <= 8; ++h) ids.push_back(append_trusted(chain, grow_block(h)));
  // Paid later by a mined block: a valid spend of cb3, named ahead of time by an input at height 10.
  const Transaction later = payment({out(cb(3), 0)}, {{COIN, b.addr}, {block_subsidy(3) - COIN - 1000, a.addr}}, a);
  const Transaction t1 = odd({out(cb(1), 0)}, {{5 * COIN, b.addr}, {half, c.addr}, {half, c.addr}});
  const Transaction t5 = odd({OutPoint{nowhere, 3}}, {{7 * COIN, b.addr}, {3, a.addr}});
  const Transaction t8 = odd({out(cb(2), 0)}, {{9, c.addr}});
  const std::vector<std::vector<Transaction>> blocks = {
      {t1},                                                     // 9: wrapping received for c
      {odd({out(cb(1), 0)}, {{1, c.addr}}),                     // 10: spends an already spent output
       odd({out(t5, 0), out(t1, 7), OutPoint{nowhere, 0}}, {{2, c.addr}}),  // forward, past the end, unknown
       odd({out(later, 1)}, {{4, m}})},                         // names the mined payment
      {odd({out(t8, 0)}, {{5, a.addr}}), t8, t5},               // 11: names a later transaction of its block
      {},                                                       // 12: no transactions at all
      {cb(1), t5},                                              // 13: repeats a spent coinbase, an unspent t5
      {cb(4)},                                                  // 14: its coinbase repeats the unspent cb4
  };
  ChainState before_last = chain;
  Block last;
  for (const auto& txs : blocks) {
    before_last = chain;
    const uint64_t h = chain.next_height();
    Block blk = block_on(chain, chain.tip_id(), time_at(h), txs, 0, a.addr);
    if (txs.empty()) blk.txs.clear();
    if (!txs.empty() && is_coinbase(txs[0])) blk.txs.erase(blk.txs.begin());
    blk.header.merkle_root = block_merkle_root(blk);
    ids.push_back(append_trusted(chain, blk));
    last = blk;
  }
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    for (const Transaction& tx : chain.find(chain.id_at(h))->block().txs) seen.push_back(txid(tx));
  }
  seen.push_back(txid(later));
  const std::vector<std::vector<uint8_t>> addrs = {a.addr, b.addr, c.addr, m};

  ChainIndex index(chain);
  expect_same_answers(chain, index, addrs, seen, "rebuilt");
  ChainIndex at_before_last;
  at_before_last.rebuild(before_last);
  expect_snapshot_round_trip(before_last, at_before_last, chain, "shadows and loose inputs");
  // Taking off the block whose coinbase overwrote the unspent cb4 puts cb4 back.
  index.disconnected(last, chain.tip_height(), chain.undo_at(chain.tip_height()));
  expect_same_answers(before_last, index, addrs, seen, "the repeating block taken off");
  index.connected(last, chain.tip_height(), chain.undo_at(chain.tip_height()));
  expect_same_answers(chain, index, addrs, seen, "the repeating block put back");
  const ChainState before = chain;
  mine_on(chain.tip_id(), {later}, 1000, m);
  expect_same_answers(chain, index, addrs, seen, "the named payment mined");
  // The chain never takes this block off (replaying a branch past the odd inputs fails), so tell the index directly.
  index.disconnected(mined, chain.tip_height(), chain.undo_at(chain.tip_height()));
  expect_same_answers(before, index, addrs, seen, "the named payment taken off");
}


// An address with thousands of coins, gained and spent in random txid order, a block at a time and back. The
// inputs are never verified: the chain is trusted like a chain file.
TEST_F(ChainIndexTest, AddressWithThousandsOfCoins) {
  auto paying = [&](uint32_t i, const OutPoint& from) {
    Transaction tx;
    tx.inputs.push_back(TxIn{from, std::vector<uint8_t>(96, 0x22), 0xFFFFFFFFu});
    tx.outputs.push_back(TxOut{1000 + i, a.addr});
    return tx;
  };
  auto trusted_block = [&](std::vector<Transaction> txs) {
    Block blk = block_on(chain, chain.tip_id(), time_at(chain.next_height()), std::move(txs), 0, m);
    append_trusted(chain, blk);
    return blk;
  };
  std::vector<Transaction> gains, later_gains;
  for (uint32_t i = 0; i < 1500; ++i) gains.push_back(paying(i, OutPoint{Hash32{}, i}));
  for (uint32_t i = 0; i < 150; ++i) later_gains.push_back(paying(1500 + i, out(gains[5 * i], 0)));
  Transaction spend;
  for (size_t i = 0; i < gains.size(); ++i) {
    if (i % 5 != 0) spend.inputs.push_back(TxIn{out(gains[i], 0), {}, 0xFFFFFFFFu});
  }
  spend.outputs.push_back(TxOut{5, c.addr});
  later_gains.insert(later_gains.begin(), spend);

  trusted_block(gains);
  const ChainState before = chain;
  const Block last = trusted_block(later_gains);
  ChainIndex index;
  index.rebuild(before);
  index.connected(last, 2, chain.undo_at(2));
  expect_same_answers(chain, index, {a.addr, c.addr}, {txid(spend), txid(gains[7])}, "spent and gained");
  expect_snapshot_round_trip(chain, index, chain, "thousands of coins");
  index.disconnected(last, 2, chain.undo_at(2));
  expect_same_answers(before, index, {a.addr, c.addr}, {txid(spend), txid(gains[7])}, "taken off again");
  EXPECT_EQ(index.coins(a.addr).size(), 1500u);
}

}  // namespace
