#include "chain/utxo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "chain_test_util.h"
#include "reference_rules.h"
#include "tests/network.h"

namespace {

using namespace chaintest;

OutPoint op(uint8_t tag, uint32_t index = 0) {
  Hash32 id{};
  id.fill(tag);
  return OutPoint{id, index};
}

// Coins of key A (and a few odd ones) in a set, for checks that need no chain.
class CheckTx : public testing::Test {
 protected:
  Key a = make_key(1);
  Key b = make_key(2);
  UtxoSet set;
  static constexpr uint64_t kHeight = 100;

  void SetUp() override {
    set[op(1)] = Coin{10 * COIN, a.addr, 5, false};
    set[op(2)] = Coin{3 * COIN, a.addr, 5, false};
    set[op(3)] = Coin{50 * COIN, a.addr, kHeight - 9, true};  // one block short of regtest maturity
    set[op(4)] = Coin{COIN, std::vector<uint8_t>(a.addr.begin(), a.addr.end() - 1), 5, false};
    std::vector<uint8_t> long_lock = a.addr;
    long_lock.push_back(0);
    set[op(5)] = Coin{COIN, long_lock, 5, false};
    set[op(6)] = Coin{MAX_MONEY, a.addr, 5, false};
    set[op(7)] = Coin{UINT64_MAX - 5, a.addr, 5, false};  // only a trusted file could hold this
  }

  Transaction pay(std::vector<OutPoint> ins, std::vector<Amount> outs, const Key* signer = nullptr) {
    std::vector<TxOut> o;
    for (Amount x : outs) o.push_back(TxOut{x, b.addr});
    return payment(ins, o, signer != nullptr ? *signer : a);
  }

  std::string reason_of(const Transaction& tx, uint64_t height = kHeight) {
    std::string reason;
    Amount fee = 12345;
    const UtxoSet before = set;
    if (check_tx(params(), tx, set, height, &fee, &reason)) return "ok fee " + std::to_string(fee);
    EXPECT_EQ(set, before);
    return reason;
  }
};

TEST_F(CheckTx, EveryReasonInItsOrder) {
  struct Case {
    const char* name;
    std::function<Transaction()> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"coinbase", [&] { return make_coinbase(5, COIN, a.addr); }, "check_tx called on coinbase"},
      {"no inputs", [&] { return pay({}, {COIN}); }, "no inputs"},
      {"no inputs before no outputs", [&] { return pay({}, {}); }, "no inputs"},
      {"no outputs", [&] { return pay({op(1)}, {}); }, "no outputs"},
      {"too large",
       [&] {
         Transaction t = pay({op(1)}, {COIN});
         t.outputs[0].lock.resize(100'000);
         sign(t, a);
         return t;
       },
       "transaction too large"},
      {"known outpoint twice", [&] { return pay({op(1), op(1)}, {COIN}); }, "duplicate input in tx"},
      // The duplicate check runs per input before the lookup, so an unknown outpoint fails at its first use.
      {"unknown outpoint twice", [&] { return pay({op(9), op(9)}, {COIN}); }, "input not found or already spent"},
      {"unknown", [&] { return pay({op(1), op(1, 1)}, {COIN}); }, "input not found or already spent"},
      {"immature before the unlock check",
       [&] {
         Transaction t = pay({op(3)}, {COIN});
         t.inputs[0].unlock.pop_back();
         return t;
       },
       "immature coinbase spend"},
      {"unlock 95 bytes",
       [&] {
         Transaction t = pay({op(1)}, {COIN});
         t.inputs[0].unlock.pop_back();
         return t;
       },
       "malformed unlocking script"},
      {"unlock 97 bytes",
       [&] {
         Transaction t = pay({op(1)}, {COIN});
         t.inputs[0].unlock.push_back(0);
         return t;
       },
       "malformed unlocking script"},
      {"other key", [&] { return pay({op(1)}, {COIN}, &b); }, "pubkey does not match output address"},
      {"31-byte lock", [&] { return pay({op(4)}, {1000}); }, "pubkey does not match output address"},
      {"33-byte lock", [&] { return pay({op(5)}, {1000}); }, "pubkey does not match output address"},
      {"bad signature",
       [&] {
         Transaction t = pay({op(1)}, {COIN});
         t.inputs[0].unlock[10] ^= 1;
         return t;
       },
       "bad signature"},
      {"signature over other outputs",
       [&] {
         Transaction t = pay({op(1)}, {COIN});
         t.outputs[0].amount += 1;
         return t;
       },
       "bad signature"},
      {"input sum overflow", [&] { return pay({op(6), op(1)}, {COIN}); }, "input sum overflow"},
      // A coin near 2^64 must not wrap the running sum back under the limit.
      {"input sum wraps", [&] { return pay({op(2), op(7)}, {COIN}); }, "input sum overflow"},
      {"zero output", [&] { return pay({op(1)}, {COIN, 0}); }, "zero-value output"},
      {"output over max", [&] { return pay({op(6)}, {MAX_MONEY + 1}); }, "output over MAX_MONEY"},
      {"output sum overflow", [&] { return pay({op(6)}, {MAX_MONEY, 1}); }, "output sum overflow"},
      {"inputs less than outputs", [&] { return pay({op(1)}, {10 * COIN + 1}); }, "inputs less than outputs"},
      {"zero fee", [&] { return pay({op(1), op(2)}, {13 * COIN}); }, "ok fee 0"},
      {"exactly MAX_MONEY", [&] { return pay({op(6)}, {MAX_MONEY}); }, "ok fee 0"},
      {"two inputs", [&] { return pay({op(1), op(2)}, {COIN, 2 * COIN}); }, "ok fee 1000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of(c.make()), c.want) << c.name;
}

TEST_F(CheckTx, CoinbaseMaturityBoundaryOnBothNetworks) {
  for (const char* net : {"regtest", "mainnet"}) {
    NetworkScope scope(net);
    const uint64_t maturity = params().coinbase_maturity;
    const uint64_t created = 1000;
    Coin c3 = set.at(op(3));
    c3.height = created;
    set[op(3)] = c3;
    Transaction t = pay({op(3)}, {COIN});
    EXPECT_EQ(reason_of(t, created + maturity - 1), "immature coinbase spend") << net;
    EXPECT_EQ(reason_of(t, created + maturity), "ok fee 4900000000") << net;
    // A non-coinbase coin spends at its own height.
    EXPECT_EQ(reason_of(pay({op(1)}, {COIN}), 5), "ok fee 900000000") << net;
  }
}

// Near 2^64 the sum coin_height + maturity wraps; the rule must not let that make a young coinbase spendable.
TEST(CoinIsMature, BoundaryAndHeightsNear2To64) {
  constexpr uint64_t kTop = UINT64_MAX;
  const struct {
    uint64_t coin_height;
    bool coinbase;
    uint64_t next_height;
    uint64_t maturity;
    bool mature;
  } cases[] = {
      {5, true, 14, 10, false},
      {5, true, 15, 10, true},
      {5, false, 0, 10, true},  // other coins never wait, whatever the heights say
      {kTop - 5, true, kTop, 10, false},  // coin_height + maturity wraps to 4, below next_height
      {kTop - 10, true, kTop, 10, true},
      {kTop, true, 5, 10, false},  // spent below its own height
      {kTop, true, kTop, 0, true},
      {0, true, kTop, kTop, true},
      {1, true, kTop, kTop, false},  // the sum wraps to 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coin_is_mature(c.coin_height, c.coinbase, c.next_height, c.maturity), c.mature)
        << c.coin_height << " " << c.coinbase << " " << c.next_height << " " << c.maturity;
  }
}

TEST(ApplyTx, CoinbaseRemovesNothingAndPaymentsReplaceTheirInputs) {
  UtxoSet set;
  set[op(1)] = Coin{COIN, {1}, 0, false};
  Transaction cb = make_coinbase(3, 50 * COIN, {9});
  cb.outputs.push_back(TxOut{0, {8}});
  apply_tx(set, cb, 3);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.at(OutPoint{txid(cb), 1}), (Coin{0, {8}, 3, true}));

  Transaction spend;
  spend.inputs.push_back(TxIn{op(1), {}, 0});
  spend.inputs.push_back(TxIn{op(42), {}, 0});  // missing prevouts are ignored
  spend.outputs.push_back(TxOut{5, {7}});
  apply_tx(set, spend, 4);
  EXPECT_EQ(set.count(op(1)), 0u);
  EXPECT_EQ(set.at(OutPoint{txid(spend), 0}), (Coin{5, {7}, 4, false}));
  EXPECT_EQ(set.size(), 3u);
}

TEST(Balance, ExactLockMatchAndSupply) {
  UtxoSet set;
  std::vector<uint8_t> addr(32, 3);
  set[op(1)] = Coin{7, addr, 0, false};
  set[op(2)] = Coin{11, addr, 0, true};
  set[op(3)] = Coin{100, std::vector<uint8_t>(addr.begin(), addr.end() - 1), 0, false};
  set[op(4)] = Coin{1000, std::vector<uint8_t>(32, 4), 0, false};
  EXPECT_EQ(balance_of(set, addr), 18u);
  EXPECT_EQ(balance_of(set, {}), 0u);
  EXPECT_EQ(total_supply(set), 1118u);
}

// connect_block on a set holding mature coins of key A, checked against the reference block rule on a copy.
class ConnectBlock : public CheckTx {
 protected:
  Block block_with(std::vector<Transaction> txs, Amount coinbase_value) {
    Block blk;
    blk.txs.push_back(make_coinbase(kHeight, coinbase_value, b.addr));
    for (auto& t : txs) blk.txs.push_back(std::move(t));
    return blk;
  }
  std::string connect(const Block& blk) {
    UtxoSet live = set, plain = set;
    std::vector<uint8_t> undo;
    std::string reason, plain_reason;
    const bool ok = connect_block({.params = params(), .block = blk, .height = kHeight}, live, &undo, &reason);
    EXPECT_EQ(reference::connect_block_txs(params(), plain, blk, kHeight, &plain_reason), ok);
    if (!ok) {
      EXPECT_EQ(reason, plain_reason);
      EXPECT_EQ(live, set);  // a failed block leaves the live set as it was
      EXPECT_TRUE(undo.empty());
    } else {
      EXPECT_EQ(live, plain);
    }
    return ok ? "ok" : reason;
  }
};

TEST_F(ConnectBlock, LaterTransactionsMaySpendEarlierOnesOnly) {
  Transaction first = pay({op(1)}, {9 * COIN});  // fee 1 coin, pays b
  Transaction second = payment({OutPoint{txid(first), 0}}, {TxOut{8 * COIN, a.addr}}, b);  // fee 1 coin
  const Amount subsidy = block_subsidy(kHeight);
  EXPECT_EQ(connect(block_with({first, second}, subsidy + 2 * COIN)), "ok");
  EXPECT_EQ(connect(block_with({second, first}, subsidy)), "input not found or already spent");

  UtxoSet live = set;
  std::vector<uint8_t> undo;
  std::string reason;
  const Block blk = block_with({first, second}, subsidy);
  ASSERT_TRUE(connect_block({.params = params(), .block = blk, .height = kHeight}, live, &undo, &reason)) << reason;
  EXPECT_EQ(live.count(op(1)), 0u);
  EXPECT_EQ(live.count(OutPoint{txid(first), 0}), 0u);
  EXPECT_EQ(live.at(OutPoint{txid(second), 0}).height, kHeight);
}

TEST_F(ConnectBlock, CoinbaseIsBoundedBySubsidyPlusFees) {
  Transaction t = pay({op(1)}, {9 * COIN});
  const Amount limit = block_subsidy(kHeight) + COIN;
  EXPECT_EQ(connect(block_with({t}, limit)), "ok");
  EXPECT_EQ(connect(block_with({t}, limit + 1)), "coinbase over-pays subsidy+fees");
  EXPECT_EQ(connect(block_with({t}, 0)), "ok");  // claiming less is allowed

  // Outputs whose exact total does not fit in 64 bits over-pay, however the sum would wrap.
  Block wraps = block_with({}, UINT64_MAX);
  wraps.txs[0].outputs.push_back(TxOut{2, b.addr});
  EXPECT_EQ(connect(wraps), "coinbase over-pays subsidy+fees");
  // A bad transaction's reason comes first.
  EXPECT_EQ(connect(block_with({pay({op(9)}, {1})}, limit + 1)), "input not found or already spent");
}

TEST_F(ConnectBlock, FeesAboveMaxMoneyOverflow) {
  set[op(8)] = Coin{MAX_MONEY, a.addr, 5, false};
  Transaction t1 = pay({op(6)}, {1});
  Transaction t2 = pay({op(8)}, {1});
  EXPECT_EQ(connect(block_with({t1}, 0)), "ok");
  EXPECT_EQ(connect(block_with({t1, t2}, 0)), "fee overflow");
}

}  // namespace

namespace store {

// The set as it first was, an ordered map: the reference the packed store must match coin for coin, in order.
using Reference = std::map<OutPoint, Coin>;

void expect_same(const UtxoSet& set, const Reference& ref, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(set.size(), ref.size());
  Amount sum = 0;
  auto it = set.begin();
  for (const auto& [op, coin] : ref) {
    ASSERT_NE(it, set.end());
    ASSERT_EQ(it->first, op);
    ASSERT_TRUE(it->second == coin);
    sum += coin.amount;
    ++it;
  }
  EXPECT_EQ(it, set.end());
  EXPECT_EQ(set.total(), sum);
  EXPECT_EQ(total_supply(set), sum);
}

// Txids whose most significant bytes often agree, so runs often start with equal leading words and the search has
// to look past them; locks of every length the store treats apart (empty, short, 32 bytes, longer).
struct Maker {
  std::mt19937_64 rng{7};
  OutPoint outpoint() {
    Hash32 id{};
    for (size_t i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(rng() % 3);
    if (rng() % 2 == 0) id[31] = static_cast<uint8_t>(rng());
    return OutPoint{id, static_cast<uint32_t>(rng() % 4)};
  }
  Coin coin() {
    static const size_t lengths[] = {0, 1, 31, 32, 32, 32, 33, 200};
    Coin c;
    c.amount = rng() % 5 == 0 ? UINT64_MAX - rng() % 10 : rng() % (100 * COIN);
    c.lock.resize(lengths[rng() % 8]);
    for (uint8_t& b : c.lock) b = static_cast<uint8_t>(rng());
    c.height = rng() % 3 == 0 ? UINT64_MAX - rng() % 5 : rng() % 1'000'000;
    c.coinbase = rng() % 2 == 0;
    return c;
  }
};

TEST(CoinStore, MatchesAnOrderedMapThroughEveryKindOfChange) {
  Maker m;
  UtxoSet set;
  Reference ref;
  std::vector<OutPoint> known;
  for (int round = 0; round < 40; ++round) {
    // Growing rounds and shrinking rounds, so runs split, shrink and join.
    const bool growing = (round / 5) % 2 == 0;
    for (int i = 0; i < 400; ++i) {
      const uint64_t r = m.rng() % 10;
      if (r < (growing ? 6u : 2u) || known.empty()) {
        const OutPoint op = m.outpoint();
        const Coin c = m.coin();
        Coin old;
        const auto was = ref.find(op);
        const bool replaced = set.insert_or_assign(op, c, &old);
        ASSERT_EQ(replaced, was != ref.end());
        if (replaced) {
          ASSERT_EQ(old, was->second);
        }
        ref[op] = c;
        known.push_back(op);
      } else {
        const OutPoint op = known[m.rng() % known.size()];
        Coin taken;
        const auto was = ref.find(op);
        ASSERT_EQ(set.take(op, &taken), was != ref.end());
        if (was != ref.end()) {
          ASSERT_EQ(taken, was->second);
          ref.erase(was);
        }
      }
    }
    expect_same(set, ref, "round " + std::to_string(round));
    for (int i = 0; i < 50; ++i) {
      const OutPoint op = i % 2 == 0 || known.empty() ? m.outpoint() : known[m.rng() % known.size()];
      auto f = ref.find(op);
      auto g = set.find(op);
      ASSERT_EQ(g == set.end(), f == ref.end());
      if (f != ref.end()) {
        ASSERT_TRUE(g->second == f->second);
      }
      auto lf = ref.lower_bound(op);
      auto lg = set.lower_bound(op);
      ASSERT_EQ(lg == set.end(), lf == ref.end());
      if (lf != ref.end()) {
        ASSERT_EQ(lg->first, lf->first);
      }
    }
  }
  // A copy is equal and independent; a moved-from set is empty.
  UtxoSet copy = set;
  EXPECT_EQ(copy, set);
  copy.erase(copy.begin()->first);
  EXPECT_FALSE(copy == set);
  UtxoSet moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.total(), 0u);
  // Sorted loading rebuilds the same set, and refuses a coin out of order.
  UtxoSet loaded;
  for (const auto& [op, coin] : set) ASSERT_TRUE(loaded.append_sorted(op, coin));
  EXPECT_EQ(loaded, set);
  expect_same(loaded, ref, "loaded");
  EXPECT_FALSE(loaded.append_sorted(set.begin()->first, set.begin()->second));
  // The loaded set takes further changes like any other.
  for (int i = 0; i < 2000; ++i) {
    const OutPoint op = m.outpoint();
    const Coin c = m.coin();
    loaded.insert_or_assign(op, c);
    ref[op] = c;
  }
  expect_same(loaded, ref, "loaded, then changed");
  while (!ref.empty()) {
    ASSERT_EQ(loaded.erase(ref.begin()->first), 1u);
    ref.erase(ref.begin());
  }
  expect_same(loaded, ref, "emptied");
  EXPECT_EQ(loaded.erase(m.outpoint()), 0u);
}

}  // namespace store
