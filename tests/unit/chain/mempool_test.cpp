#include "chain/mempool.h"
#include "chain/template.h"

#include <gtest/gtest.h>

#include "chain_test_util.h"
#include "crypto/pow.h"
#include "tests/network.h"

namespace {

using namespace chaintest;

// Confirmed coins of key A, each 10 coins, and payments from them to key B.
class MempoolTest : public testing::Test {
 protected:
  Key a = make_key(1);
  Key b = make_key(2);
  UtxoSet utxo;
  Mempool pool;
  static constexpr uint64_t kHeight = 50;

  void SetUp() override {
    for (uint8_t i = 0; i < 8; ++i) utxo[coin(i)] = Coin{10 * COIN, a.addr, 3, false};
  }

  static OutPoint coin(uint8_t i) {
    Hash32 id{};
    id.fill(static_cast<uint8_t>(0x40 + i));
    return OutPoint{id, 0};
  }

  // One input, payment plus change: 233 bytes unless padded to size.
  Transaction pay(uint8_t i, Amount fee, size_t size = 233, Amount amount = COIN) {
    Transaction tx = payment({coin(i)}, {TxOut{amount, b.addr}, TxOut{10 * COIN - amount - fee, a.addr}}, a);
    std::vector<uint8_t>& lock = tx.outputs[0].lock;
    while (tx_size(tx) != size) lock.resize(lock.size() + size - tx_size(tx));
    sign(tx, a);
    return tx;
  }

  std::string admit(const Transaction& tx) {
    std::string reason;
    const Mempool before = pool;
    if (accept_to_mempool(params(), pool, tx, utxo, kHeight, &reason)) return "ok";
    EXPECT_EQ(pool.txs, before.txs);
    EXPECT_EQ(pool.spent, before.spent);
    return reason;
  }
};

TEST_F(MempoolTest, RelayMinimumFee) {
  struct Case {
    size_t size;
    Amount min;
  } cases[] = {{0, 10'000}, {100, 10'000}, {101, 10'100}, {233, 23'300}, {100'000, 10'000'000}};
  for (const Case& c : cases) EXPECT_EQ(relay_min_fee(c.size), c.min) << c.size;

  EXPECT_EQ(admit(pay(0, 23'299)), "fee below relay minimum");
  EXPECT_EQ(admit(pay(0, 23'300)), "ok");
  EXPECT_EQ(pool.txs.size(), 1u);
  EXPECT_EQ(pool.spent, std::set<OutPoint>{coin(0)});
  // Zero fee passes check_tx but never the pool.
  EXPECT_EQ(admit(pay(1, 0)), "fee below relay minimum");
}

TEST_F(MempoolTest, AdmissionReasons) {
  Transaction first = pay(0, 50'000);
  ASSERT_EQ(admit(first), "ok");
  EXPECT_EQ(admit(first), "input already spent by a pooled tx");
  EXPECT_EQ(admit(pay(0, 900'000)), "input already spent by a pooled tx");  // whatever its fee
  // Only confirmed outputs can be spent: a child of a pooled transaction is unknown to the tip's set.
  Transaction child = payment({OutPoint{txid(first), 0}}, {TxOut{COIN / 2, a.addr}}, b);
  EXPECT_EQ(admit(child), "input not found or already spent");
  EXPECT_EQ(admit(make_coinbase(1, COIN, a.addr)), "check_tx called on coinbase");
  Transaction unsigned_tx = pay(1, 50'000);
  unsigned_tx.inputs[0].unlock[0] ^= 1;
  EXPECT_EQ(admit(unsigned_tx), "bad signature");
}

TEST_F(MempoolTest, FullPoolRefusesBeforeAnyOtherCheck) {
  pool.txs.resize(MEMPOOL_CAPACITY - 1);
  EXPECT_EQ(admit(pay(0, 50'000)), "ok");  // the 5,000th
  EXPECT_EQ(pool.txs.size(), 5'000u);
  EXPECT_EQ(admit(make_coinbase(1, COIN, a.addr)), "mempool full");
  EXPECT_EQ(admit(pay(1, 50'000)), "mempool full");
}

TEST_F(MempoolTest, SelectionByFeeRateSkipsWhatDoesNotFit) {
  Transaction high = pay(0, 233 * 300);              // rate 300
  Transaction large = pay(1, 1233 * 200, 1233);      // rate 200, too large for what is left
  Transaction small = pay(2, 233 * 100);             // rate 100, fits after large did not
  for (const Transaction* t : {&small, &large, &high}) ASSERT_EQ(admit(*t), "ok");
  Amount fees = 0;
  std::vector<Transaction> chosen = select_for_block(params(), pool, utxo, kHeight, 233 * 2 + 100, &fees);
  EXPECT_EQ(chosen, (std::vector<Transaction>{high, small}));
  EXPECT_EQ(fees, 233u * 300 + 233 * 100);
  chosen = select_for_block(params(), pool, utxo, kHeight, TEMPLATE_TX_BUDGET, &fees);
  EXPECT_EQ(chosen, (std::vector<Transaction>{high, large, small}));

  // Equal fee rates: the higher fee goes first.
  Mempool ties;
  Transaction t233 = pay(3, 233 * 200);
  Transaction t466 = pay(4, 466 * 200, 466);
  ASSERT_TRUE(accept_to_mempool(params(), ties, t233, utxo, kHeight, nullptr));
  ASSERT_TRUE(accept_to_mempool(params(), ties, t466, utxo, kHeight, nullptr));
  EXPECT_EQ(select_for_block(params(), ties, utxo, kHeight, TEMPLATE_TX_BUDGET, &fees),
            (std::vector<Transaction>{t466, t233}));
}

TEST_F(MempoolTest, RemoveConfirmedKeepsConflictsWhichSelectionThenSkips) {
  Transaction t0 = pay(0, 50'000);
  Transaction t1 = pay(1, 50'000);
  Transaction t2 = pay(2, 50'000);
  for (const Transaction* t : {&t0, &t1, &t2}) ASSERT_EQ(admit(*t), "ok");
  Transaction rival = pay(1, 60'000);  // spends coin 1 under another txid

  Block blk;
  blk.txs = {make_coinbase(kHeight, COIN, a.addr), t0, rival};
  remove_confirmed(pool, blk.txs);
  EXPECT_EQ(pool.txs, (std::vector<Transaction>{t1, t2}));
  EXPECT_EQ(pool.spent, (std::set<OutPoint>{coin(1), coin(2)}));

  for (size_t i = 1; i < blk.txs.size(); ++i) apply_tx(utxo, blk.txs[i], kHeight);
  Amount fees = 0;
  EXPECT_EQ(select_for_block(params(), pool, utxo, kHeight + 1, TEMPLATE_TX_BUDGET, &fees), std::vector<Transaction>{t2});
  EXPECT_EQ(fees, 50'000u);
  EXPECT_EQ(pool.txs.size(), 2u);  // skipped, not removed
}

// After a block or a reorganisation, whatever the set no longer lets into the next block leaves the pool; the rest
// keep their order, entries and spent outpoints.
TEST_F(MempoolTest, RemoveUnminableDropsWhatTheSetNoLongerAllows) {
  std::vector<Transaction> txs;
  for (uint8_t i = 0; i < 5; ++i) {
    txs.push_back(pay(i, 50'000));
    ASSERT_EQ(admit(txs.back()), "ok");
  }
  EXPECT_EQ(remove_unminable(params(), pool, utxo, kHeight), 0u);
  EXPECT_EQ(pool.txs, txs);

  utxo.erase(coin(1));                                        // spent by a block
  utxo[coin(2)] = Coin{10 * COIN, b.addr, 3, false};          // another coin under the same outpoint
  utxo[coin(3)] = Coin{10 * COIN, a.addr, kHeight - 2, true};  // a coinbase, not yet mature
  EXPECT_EQ(remove_unminable(params(), pool, utxo, kHeight), 3u);
  EXPECT_EQ(pool.txs, (std::vector<Transaction>{txs[0], txs[4]}));
  EXPECT_EQ(pool.spent, (std::set<OutPoint>{coin(0), coin(4)}));
  ASSERT_EQ(pool.entries.size(), 2u);
  EXPECT_EQ(pool.entries[1].id, txid(txs[4]));
  // The freed coin can be spent again by a new payment.
  utxo[coin(1)] = Coin{10 * COIN, a.addr, 3, false};
  EXPECT_EQ(admit(pay(1, 60'000)), "ok");
}

TEST(Template, EmptyPoolPaysExactlyTheSubsidyAndTimeExceedsTheTip) {
  ChainState c(params());
  Mempool empty;
  std::vector<uint8_t> addr(32, 9);
  uint64_t height = 0;
  const int64_t genesis = static_cast<int64_t>(params().genesis_time);
  Block t = build_block_template(c, empty, addr, genesis + 500, &height);
  EXPECT_EQ(height, 1u);
  EXPECT_EQ(t.header.prev, c.tip_id());
  EXPECT_EQ(t.header.bits, c.next_bits_for_tip());
  EXPECT_EQ(t.header.time, params().genesis_time + 500);
  EXPECT_EQ(t.header.nonce, 0u);
  EXPECT_EQ(t.txs, std::vector<Transaction>{make_coinbase(1, block_subsidy(1), addr)});
  EXPECT_EQ(t.header.merkle_root, block_merkle_root(t));
  // A tip at or ahead of the clock: one second after the tip.
  EXPECT_EQ(build_block_template(c, empty, addr, genesis).header.time, params().genesis_time + 1);
  EXPECT_EQ(build_block_template(c, empty, addr, genesis - 100).header.time, params().genesis_time + 1);
}

// The block time is the clock unless that would not be later than the tip, for clocks and tips of any value.
TEST(Template, BlockTimeIsNeverAtOrBeforeTheTip) {
  constexpr uint64_t kFar = uint64_t{1} << 63;  // a tip time no signed clock can pass
  const struct {
    uint64_t tip;
    int64_t now;
    uint64_t want;
  } cases[] = {
      {1000, 1001, 1001},
      {1000, 1000, 1001},
      {1000, 5, 1001},
      {1000, 0, 1001},
      {0, 0, 1},
      {0, -1, 1},
      {0, INT64_MIN, 1},
      {0, INT64_MAX, static_cast<uint64_t>(INT64_MAX)},
      {kFar - 1, INT64_MAX, kFar},
      {kFar, INT64_MAX, kFar + 1},
      {UINT64_MAX - 1, 1'800'000'000, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(block_time(c.tip, c.now), c.want) << c.tip << " " << c.now;
}

// The two halves give the same block as the whole, with the first nonce where the caller asked.
TEST(Template, ReadThenBuildMatchesTheOneCallForm) {
  ChainState c(params());
  Mempool empty;
  const std::vector<uint8_t> addr(32, 4);
  const TemplateBase base = read_template(c, empty);
  EXPECT_EQ(base.prev, c.tip_id());
  EXPECT_EQ(base.height, 1u);
  EXPECT_EQ(base.tip_time, c.block_at(c.tip_height()).header.time);
  Block whole = build_block_template(c, empty, addr, kNow);
  Block split = build_block(base, addr, kNow, 7);
  EXPECT_EQ(split.header.nonce, 7u);
  split.header.nonce = 0;
  EXPECT_EQ(split, whole);
}

TEST(Template, MinedTemplateWithPooledPaymentsIsAccepted) {
  ChainState c(params());
  Key k = make_key(5);
  std::string reason;
  while (c.tip_height() < 11) grow(c, k.addr);
  Mempool pool;
  std::vector<Transaction> pays;
  for (uint64_t h = 1; h <= 2; ++h) {
    const Amount fee = 30'000 * h;
    pays.push_back(payment({OutPoint{txid(c.block_at(h).txs[0]), 0}}, {TxOut{50 * COIN - fee, make_key(6).addr}}, k));
    ASSERT_TRUE(accept_to_mempool(params(), pool, pays.back(), c.utxo, c.next_height(), &reason)) << reason;
  }
  uint64_t height = 0;
  Block t = build_block_template(c, pool, std::vector<uint8_t>(32, 9), kNow, &height);
  EXPECT_EQ(height, 12u);
  ASSERT_EQ(t.txs.size(), 3u);
  EXPECT_EQ(t.txs[1], pays[1]);  // better fee rate first
  EXPECT_EQ(t.txs[0].outputs[0].amount, block_subsidy(12) + 90'000);
  ASSERT_GE(search_nonce(t.header, pad(), UINT64_MAX), 1u);
  ASSERT_TRUE(c.accept_block(t, pad(), kNow, &reason)) << reason;
  remove_confirmed(pool, t.txs);
  EXPECT_TRUE(pool.txs.empty());
  EXPECT_TRUE(pool.spent.empty());
}

TEST(SearchNonce, CountsAttemptsAndGivesUpAfterTheLimit) {
  BlockHeader h;
  h.bits = 0x200F0000;
  h.nonce = 1000;
  uint64_t n = search_nonce(h, pad(), 1000);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(h.nonce, 1000 + n - 1);
  EXPECT_TRUE(check_pow(block_id(h, pad()), h.bits));

  BlockHeader impossible;
  impossible.bits = 0x01010000;  // target 1
  EXPECT_EQ(search_nonce(impossible, pad(), 3), 0u);
  EXPECT_EQ(impossible.nonce, 3u);
}

// Several nonces per round must stop at the same nonce with the same count as one at a time, whatever the width,
// the limit (a limit that ends inside a round included) and the start.
TEST(SearchNonce, LanesFindTheSameNonceAfterTheSameCount) {
  struct Case {
    uint32_t bits;
    uint64_t start, limit;
  };
  const Case cases[] = {{0x200F0000, 1000, UINT64_MAX}, {0x200F0000, 5, UINT64_MAX}, {0x2000FFFF, 40, 7},
                        {0x200F0000, 1000, 1},          {0x01010000, 0, 5}};
  for (size_t width = 1; width <= POW_MAX_LANES; ++width) {
    PowLanes lanes(width, PowScratchpad::Heap);
    ASSERT_EQ(lanes.lanes(), width);
    for (const Case& c : cases) {
      BlockHeader one, many;
      one.bits = many.bits = c.bits;
      one.nonce = many.nonce = c.start;
      const uint64_t expected = search_nonce(one, pad(), c.limit);
      EXPECT_EQ(search_nonce(many, lanes, c.limit), expected) << "width " << width << " start " << c.start;
      EXPECT_EQ(many.nonce, one.nonce) << "width " << width << " start " << c.start;
    }
  }
}

}  // namespace
