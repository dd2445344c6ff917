// The fast block selection against the plain one, over random pools whose coins then change under them.
#include <gtest/gtest.h>

#include <random>

#include "chain/mempool.h"
#include "chain/sig_cache.h"
#include "chain_test_util.h"
#include "select_reference.h"

namespace {

using namespace chaintest;

constexpr uint64_t kAdmitHeight = 40;

OutPoint coin_at(uint32_t i) {
  Hash32 id{};
  id[0] = static_cast<uint8_t>(i);
  id[1] = static_cast<uint8_t>(i >> 8);
  id[31] = 0x5E;
  return OutPoint{id, i % 3};
}

std::vector<Hash32> ids(const std::vector<Transaction>& txs) {
  std::vector<Hash32> out;
  for (const Transaction& tx : txs) out.push_back(txid(tx));
  return out;
}

// One random world: coins of one key (some coinbases, some not quite mature), a pool admitted at kAdmitHeight from
// payments with few distinct fees and sizes (so ties in rate, fee and size are common), then the coins changed the
// way blocks and reorganisations change them.
struct World {
  std::mt19937_64 rng;
  Key key = make_key(0x31);
  UtxoSet utxo;
  Mempool pool;

  explicit World(uint64_t seed) : rng(seed) {
    const uint32_t coins = 60;
    for (uint32_t i = 0; i < coins; ++i) {
      const bool coinbase = pick(3) == 0;
      utxo[coin_at(i)] = Coin{(1 + pick(20)) * COIN, key.addr, pick(kAdmitHeight), coinbase};
    }
    for (int attempt = 0; attempt < 45; ++attempt) {
      std::vector<OutPoint> ins;
      Amount in_sum = 0;
      for (uint64_t n = 1 + pick(3); n > 0; --n) {
        OutPoint o = coin_at(static_cast<uint32_t>(pick(coins)));
        if (std::find(ins.begin(), ins.end(), o) != ins.end()) continue;
        ins.push_back(o);
        in_sum += utxo.at(o).amount;
      }
      // Fees from a short list, some under the relay minimum; a second output sometimes, a padded one sometimes.
      static const Amount kFees[] = {5'000, 23'300, 30'000, 30'000, 60'000, 100'000};
      const Amount fee = kFees[pick(6)];
      std::vector<TxOut> outs{TxOut{in_sum - fee, std::vector<uint8_t>(32, 0xEE)}};
      if (pick(2) == 0) {
        outs[0].amount -= COIN / 2;
        outs.push_back(TxOut{COIN / 2, std::vector<uint8_t>(32 * (1 + pick(2)), 0xDD)});
      }
      // Attempts that clash with a pooled spend or pay too little stay out, as they would at a real pool.
      (void)accept_to_mempool(params(), pool, payment(ins, outs, key), utxo, kAdmitHeight, nullptr);
    }
  }

  uint64_t pick(uint64_t n) { return rng() % n; }

  // A block took some coins (conflicting pooled spends stay in the pool), a reorganisation put some back at other
  // heights, and now and then an outpoint names a different coin, which only a full check can judge.
  void disturb() {
    for (uint32_t i = 0; i < 60; ++i) {
      auto it = utxo.find(coin_at(i));
      const uint64_t roll = pick(20);
      if (it == utxo.end()) {
        if (roll < 3) utxo[coin_at(i)] = Coin{(1 + pick(20)) * COIN, key.addr, pick(kAdmitHeight + 5), pick(2) == 0};
        continue;
      }
      Coin coin = it->second;
      if (roll < 4) {
        utxo.erase(it);
        continue;
      } else if (roll < 6) {
        coin.height = kAdmitHeight - pick(12);
        coin.coinbase = true;
      } else if (roll == 6) {
        coin.amount += COIN;
      } else if (roll == 7) {
        coin.amount /= 4;
      } else if (roll == 8) {
        coin.lock = std::vector<uint8_t>(32, 0x77);
      }
      utxo[coin_at(i)] = coin;
    }
  }
};

void expect_same_selection(const World& w, uint64_t height, size_t budget, const std::string& where) {
  Amount fast_fees = 1, ref_fees = 2;
  const auto fast = select_for_block(params(), w.pool, w.utxo, height, budget, &fast_fees);
  const auto ref = reference_select(params(), w.pool, w.utxo, height, budget, &ref_fees);
  EXPECT_EQ(ids(fast), ids(ref)) << where;
  EXPECT_EQ(fast_fees, ref_fees) << where;
  for (size_t i = 0; i < w.pool.txs.size(); ++i) {
    Amount fast_fee = 0, ref_fee = 0;
    const bool fast_ok = pooled_tx_passes(params(), w.pool, i, w.utxo, height, &fast_fee);
    const bool ref_ok = check_tx(params(), w.pool.txs[i], w.utxo, height, &ref_fee, nullptr);
    EXPECT_EQ(fast_ok, ref_ok) << where << " tx " << i;
    if (ref_ok) {
      EXPECT_EQ(fast_fee, ref_fee) << where << " tx " << i;
    }
  }
}

TEST(FastSelection, MatchesThePlainSelectionAsCoinsChangeUnderThePool) {
  const size_t budgets[] = {TEMPLATE_TX_BUDGET, 2'000, 700, 233};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    World w(seed);
    ASSERT_EQ(w.pool.entries.size(), w.pool.txs.size());
    const std::string tag = "seed " + std::to_string(seed);
    for (size_t budget : budgets) expect_same_selection(w, kAdmitHeight, budget, tag + " as admitted");
    for (int round = 0; round < 3; ++round) {
      w.disturb();
      // A reorganisation can lower the height as well as raise it.
      for (uint64_t height : {kAdmitHeight - 8, kAdmitHeight, kAdmitHeight + 11}) {
        for (size_t budget : budgets) {
          expect_same_selection(w, height, budget, tag + " round " + std::to_string(round) + " height " +
                                                       std::to_string(height) + " budget " + std::to_string(budget));
        }
      }
      // A block confirmed some pooled transactions.
      std::vector<Transaction> block;
      for (size_t i = 0; i < w.pool.txs.size(); i += 3 + round) block.push_back(w.pool.txs[i]);
      remove_confirmed(w.pool, block);
      ASSERT_EQ(w.pool.entries.size(), w.pool.txs.size());
    }
  }
}

// A transaction put into txs directly has no entry; the pool is then judged by full checks and still agrees, and
// removal never pairs a transaction with another one's entry.
TEST(FastSelection, PoolChangedDirectlyFallsBackToFullChecks) {
  World w(99);
  World donor(100);
  ASSERT_FALSE(donor.pool.txs.empty());
  w.pool.txs.insert(w.pool.txs.begin(), donor.pool.txs.front());
  for (const auto& [o, c] : donor.utxo) w.utxo.emplace(o, c);
  expect_same_selection(w, kAdmitHeight, TEMPLATE_TX_BUDGET, "direct insert");
  remove_confirmed(w.pool, {w.pool.txs.back()});
  EXPECT_NE(w.pool.entries.size(), w.pool.txs.size());
  expect_same_selection(w, kAdmitHeight, TEMPLATE_TX_BUDGET, "after removal");
}

// Selecting again from a pool admitted once verifies no signature at all: admission's verifications are remembered.
TEST(FastSelection, TemplatesVerifyNoSignatureTwice) {
  World w(7);
  const uint64_t before = sig_cache().verifications();
  Amount fees = 0;
  for (int i = 0; i < 3; ++i) select_for_block(params(), w.pool, w.utxo, kAdmitHeight, TEMPLATE_TX_BUDGET, &fees);
  // Only whether checking asks for a verification matters here, not the verdict.
  for (size_t i = 0; i < w.pool.txs.size(); ++i) {
    (void)check_tx(params(), w.pool.txs[i], w.utxo, kAdmitHeight, &fees, nullptr);
  }
  EXPECT_EQ(sig_cache().verifications(), before);
}

}  // namespace
