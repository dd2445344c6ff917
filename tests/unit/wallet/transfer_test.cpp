/*
 * Checks the path of a payment: typed text becomes an amount, coins are selected with a fee
 * estimate, and a signed transaction comes out. The fixture holds a wallet, a foreign address, a
 * chain and a mempool. A test lays out coins with add_coin, sets the block count where maturity
 * matters, then calls build and inspects the inputs, outputs, fee and change. Several results also
 * go through check_tx, so the builder and the chain's own rule must agree.
 */
#include "wallet/transfer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "chain/params.h"
#include "chain/utxo.h"
#include "tests/network.h"

namespace {

TEST(ParseAmount, TypedTexts) {
  // Amounts count units of 1/100,000,000 coin, so "12.5" is 1,250,000,000. Leading white space and
  // one plus sign pass, while anything after the number fails, and so does a ninth decimal even
  // when it is zero. At the upper end 18446744073709551615 fits 64 bits as a whole part but not
  // once multiplied by COIN.
  const struct {
    const char* text;
    bool ok;
    Amount value;
  } cases[] = {
      {"12", true, 1'200'000'000},
      {"12.5", true, 1'250'000'000},
      {"12.50000000", true, 1'250'000'000},
      {"1.00000000", true, COIN},
      {".5", true, 50'000'000},
      {"5.", true, 500'000'000},
      {"1.", true, COIN},
      {"0.00000001", true, 1},
      {" 1", true, COIN},
      {"\t\n 7", true, 700'000'000},
      {"+1", true, COIN},
      {"+.5", true, 50'000'000},
      {"007", true, 700'000'000},
      {"0", true, 0},
      {"184467440737.09551615", true, std::numeric_limits<Amount>::max()},
      // Anything the number does not take up in full is refused, so what is sent is what was typed.
      {"", false, 0},
      {".", false, 0},
      {"+", false, 0},
      {"+.", false, 0},
      {" ", false, 0},
      {"abc", false, 0},
      {"1,5", false, 0},
      {"1.5x", false, 0},
      {"2 coins", false, 0},
      {"1 ", false, 0},
      {"1\n", false, 0},
      {"1..5", false, 0},
      {"1.5.", false, 0},
      {"1e5", false, 0},
      {"0x10", false, 0},
      {"+ 1", false, 0},
      {"++1", false, 0},
      {"1.-5", false, 0},
      {"1.+5", false, 0},
      {"1. 5", false, 0},
      {"-0.5", false, 0},
      {"-0", false, 0},
      {"-1", false, 0},
      {"10.123456789", false, 0},
      {"0.000000001", false, 0},
      {"0.000000000", false, 0},
      // 64-bit bounds: of the value, of the whole part alone, and of a long run of zeros.
      {"184467440737.09551616", false, 0},
      {"184467440738", false, 0},
      {"200000000000", false, 0},
      {"18446744073709551615", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // A nonzero start value makes the "0" case prove that zero was really written. After a refusal
    // the value is not compared.
    Amount a = 12345;
    EXPECT_EQ(parse_amount(c.text, &a), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(a, c.value) << '"' << c.text << '"';
    }
  }
}

// The figures fit 10,000 + 14,000 per input with a floor of 100,000: six inputs give 94,000 and
// are raised to the floor, seven give 108,000.
TEST(SelectionEstimate, FloorThenPerInput) {
  EXPECT_EQ(selection_estimate(1), 100'000u);
  EXPECT_EQ(selection_estimate(6), 100'000u);
  EXPECT_EQ(selection_estimate(7), 108'000u);
  EXPECT_EQ(selection_estimate(8), 122'000u);
}

// A chain whose UTXO set is laid out by hand: only the block count and the coins matter to coin selection.
class BuildTransferTest : public ::testing::Test {
 protected:
  // Seeds 42 and 43 give the wallet and the payee different addresses. Clearing the UTXO set
  // leaves only the coins a test adds.
  void SetUp() override {
    select_network("regtest");
    Seed s{};
    s[0] = 42;
    wallet_ = Wallet(s);
    Seed other{};
    other[0] = 43;
    stranger_ = Wallet(other).address();
    chain_.utxo.clear();
  }
  // Null goes back to the default network, so the regtest choice does not carry over into later
  // tests.
  void TearDown() override { select_network(nullptr); }

  // The running counter goes into the first two txid bytes, low byte first, so each coin gets its
  // own outpoint: coin 1 starts 01 00, coin 256 starts 00 01. Without a lock the coin belongs to
  // the wallet.
  OutPoint add_coin(Amount amount, uint64_t height = 1, bool coinbase = false, const std::vector<uint8_t>* lock = nullptr) {
    OutPoint op;
    op.txid[0] = static_cast<uint8_t>(++coins_);
    op.txid[1] = static_cast<uint8_t>(coins_ >> 8);
    op.index = 0;
    auto addr = wallet_.address();
    chain_.utxo[op] = Coin{amount, lock ? *lock : std::vector<uint8_t>(addr.begin(), addr.end()), height, coinbase};
    return op;
  }
  // Grows the chain with empty trusted blocks (the coins stay as laid out) until n blocks are active.
  void set_block_count(size_t n) {
    // Only grows the chain; a count already reached changes nothing. Each block links to the
    // current tip, and its id is made from the height instead of a hash, which keeps ids distinct
    // without any mining.
    while (chain_.next_height() < n) {
      Block b;
      b.header.prev = chain_.tip_id();
      Hash32 id{};
      id[0] = static_cast<uint8_t>(chain_.next_height());
      id[1] = static_cast<uint8_t>(chain_.next_height() >> 8);
      id[31] = 0xB1;
      chain_.append_trusted(b, id);
    }
  }
  uint64_t next_height() const { return chain_.next_height(); }

  bool build(Amount amount, Transfer* t, std::string* reason) {
    return build_transfer(wallet_, stranger_, amount, chain_, pool_, t, reason);
  }

  Wallet wallet_;
  std::array<uint8_t, 32> stranger_{};
  // Members are built before SetUp selects the network, so the regtest parameters are named here
  // directly.
  ChainState chain_{regtest_params()};
  Mempool pool_;
  int coins_ = 0;
};

// The coin is 200,100,000 units, exactly amount plus fee. Nothing remains, so there must be no
// change output at all, not one of zero.
TEST_F(BuildTransferTest, ExactCoinPaysMinimumFeeWithoutChange) {
  const Amount amount = 2 * COIN;
  add_coin(amount + MIN_FEE);
  Transfer t;
  std::string reason;
  ASSERT_TRUE(build(amount, &t, &reason)) << reason;
  EXPECT_EQ(t.tx.inputs.size(), 1u);
  ASSERT_EQ(t.tx.outputs.size(), 1u);
  EXPECT_EQ(t.fee, MIN_FEE);
  EXPECT_EQ(t.change, 0u);
  EXPECT_EQ(tx_size(t.tx), 192u);
  EXPECT_EQ(t.tx.outputs[0].amount, amount);
  EXPECT_EQ(t.tx.outputs[0].lock, std::vector<uint8_t>(stranger_.begin(), stranger_.end()));
}

// 200,099,999 units against the 200,100,000 needed.
TEST_F(BuildTransferTest, OneUnitShortFailsInSelection) {
  add_coin(2 * COIN + MIN_FEE - 1);
  Transfer t;
  std::string reason;
  EXPECT_FALSE(build(2 * COIN, &t, &reason));
  EXPECT_EQ(reason, "insufficient funds");
}

// The five-coin output is added second, so neither insertion order nor its reverse would pick it
// first. Change is 500,000,000 - 350,000,000 - 100,000 = 149,900,000.
TEST_F(BuildTransferTest, LargestCoinFirstWithChange) {
  add_coin(1 * COIN);
  const OutPoint five = add_coin(5 * COIN);
  add_coin(3 * COIN);
  Transfer t;
  std::string reason;
  ASSERT_TRUE(build(350'000'000, &t, &reason)) << reason;
  ASSERT_EQ(t.tx.inputs.size(), 1u);
  EXPECT_EQ(t.tx.inputs[0].prevout, five);
  EXPECT_EQ(t.fee, MIN_FEE);
  EXPECT_EQ(t.change, 149'900'000u);
  // The change output adds 41 bytes to the 192 of a transfer with one input and one output.
  EXPECT_EQ(tx_size(t.tx), 233u);
  ASSERT_EQ(t.tx.outputs.size(), 2u);
  const auto own = wallet_.address();
  EXPECT_EQ(t.tx.outputs[1].lock, std::vector<uint8_t>(own.begin(), own.end()));
  EXPECT_EQ(t.tx.outputs[1].amount, t.change);

  // The signed transaction passes the chain's own rule with exactly this fee, and the mempool's minimum.
  Amount fee = 0;
  std::string why;
  EXPECT_TRUE(check_tx(chain_.params(), t.tx, chain_.utxo, next_height(), &fee, &why)) << why;
  EXPECT_EQ(fee, t.fee);
  EXPECT_TRUE(accept_to_mempool(chain_.params(), pool_, t.tx, chain_.utxo, next_height(), &why)) << why;
}

TEST_F(BuildTransferTest, EstimateGrowsWithInputs) {
  for (int i = 0; i < 10; ++i) add_coin(COIN);
  Transfer t;
  std::string reason;
  ASSERT_TRUE(build(7 * COIN, &t, &reason)) << reason;
  EXPECT_EQ(t.tx.inputs.size(), 8u);  // seven coins are below 7 coins + 108,000
  EXPECT_EQ(tx_size(t.tx), 1192u);
  // 1192 bytes at 100 units each, above the 100,000 minimum. Selection had reserved 122,000 for
  // eight inputs; the 2,800 not needed end up in the change.
  EXPECT_EQ(t.fee, 119'200u);
  EXPECT_EQ(t.change, COIN - 119'200u);
  Amount fee = 0;
  std::string why;
  EXPECT_TRUE(check_tx(chain_.params(), t.tx, chain_.utxo, next_height(), &fee, &why)) << why;
  for (const TxIn& in : t.tx.inputs) EXPECT_EQ(in.unlock, t.tx.inputs[0].unlock);  // one digest, one signature
}

// The unusable coins are the larger ones, so largest-first selection would take them if they were
// not filtered out. Only the 10-coin output remains, enough for 5 coins but not for 11.
TEST_F(BuildTransferTest, SkipsCoinsOfOthersAndCoinsAlreadyPooled) {
  const auto other = std::vector<uint8_t>(stranger_.begin(), stranger_.end());
  const std::vector<uint8_t> short_lock(31, 0);
  add_coin(50 * COIN, 1, false, &other);
  add_coin(50 * COIN, 1, false, &short_lock);
  const OutPoint pooled = add_coin(20 * COIN);
  const OutPoint free_coin = add_coin(10 * COIN);
  // Marks the coin as spent without putting a transaction into the pool.
  pool_.spent.insert(pooled);

  Transfer t;
  std::string reason;
  ASSERT_TRUE(build(5 * COIN, &t, &reason)) << reason;
  ASSERT_EQ(t.tx.inputs.size(), 1u);
  EXPECT_EQ(t.tx.inputs[0].prevout, free_coin);
  EXPECT_FALSE(build(11 * COIN, &t, &reason));
  EXPECT_EQ(reason, "insufficient funds");
}

TEST_F(BuildTransferTest, CoinbaseMaturityBoundary) {
  const struct {
    const char* net;
    size_t blocks_too_early;
  } nets[] = {{"regtest", 14}, {nullptr, 104}};
  for (const auto& n : nets) {
    select_network(n.net);
    // The network must be selected before params() is read, and the chain rebuilt, because
    // maturity differs: a coinbase from height 5 becomes spendable at next height 15 on regtest
    // and 105 on mainnet.
    ChainState fresh(params());
    chain_ = fresh;
    chain_.utxo.clear();
    add_coin(50 * COIN, 5, true);
    Transfer t;
    std::string reason;
    set_block_count(n.blocks_too_early);
    EXPECT_FALSE(build(COIN, &t, &reason)) << (n.net ? n.net : "mainnet");
    set_block_count(n.blocks_too_early + 1);  // next height = 5 + maturity: spendable in the next block
    EXPECT_TRUE(build(COIN, &t, &reason)) << (n.net ? n.net : "mainnet") << reason;
    std::string why;
    EXPECT_TRUE(check_tx(chain_.params(), t.tx, chain_.utxo, next_height(), nullptr, &why)) << why;
  }
}

// Adding the fee to these amounts would wrap past 64 bits: the maximum plus 100,000 becomes
// 99,999, and the second value becomes exactly 0. Either sum would look easily covered by the
// coins here.
TEST_F(BuildTransferTest, AmountsThatCannotBeCoveredNeverWrap) {
  add_coin(MAX_MONEY);
  add_coin(MAX_MONEY);
  Transfer t;
  std::string reason;
  for (Amount a : {std::numeric_limits<Amount>::max(), std::numeric_limits<Amount>::max() - MIN_FEE + 1}) {
    EXPECT_FALSE(build(a, &t, &reason));
    EXPECT_EQ(reason, "insufficient funds");
  }
}

}  // namespace
