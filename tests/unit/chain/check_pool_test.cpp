// Signature checks spread over a worker pool: the pool itself, and blocks (on the tip and through a reorganisation)
// that must get exactly the verdict, reason, set and undo record they get on one thread.
#include "chain/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "chain/sig_cache.h"
#include "chain_test_util.h"
#include "reference_rules.h"

namespace {

using namespace chaintest;

TEST(CheckPool, RunsEveryJobOnceAndWaitsForAll) {
  for (unsigned workers : {0u, 1u, 2u, 4u}) {
    CheckPool pool(workers);
    EXPECT_EQ(pool.workers(), std::max(workers, 1u));
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
      std::vector<std::atomic<int>> runs(count);
      pool.run(count, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << workers << " workers, job " << i;
    }
  }
}

OutPoint op(uint8_t tag, uint32_t index = 0) {
  Hash32 id{};
  id.fill(tag);
  return OutPoint{id, index};
}

// What is wrong with one payment of a block.
enum class Fault { None, BadSig, WrongKey, Missing, Immature, Overspend, SpendEarlierBadSig, SecondInputBadSig };

constexpr size_t kTxs = 9;  // faults go to the first (0), middle (4) and last (8) payment
constexpr uint64_t kHeight = 100;
const Key kA = make_key(1);
const Key kB = make_key(2);

// Coin i + 1 (and a second one, i + 101) of key A for payment i, and a coinbase coin one block short of maturity.
UtxoSet coins() {
  UtxoSet set;
  for (uint8_t i = 0; i < kTxs; ++i) {
    set[op(i + 1)] = Coin{10 * COIN, kA.addr, 5, false};
    set[op(i + 101)] = Coin{10 * COIN, kA.addr, 5, false};
  }
  set[op(200)] = Coin{50 * COIN, kA.addr, kHeight - 9, true};
  return set;
}

// kTxs one-input payments to key A, payment i spending coin i + 1, with the faults given by position.
std::vector<Transaction> payments(const std::map<size_t, Fault>& faults) {
  std::vector<Transaction> txs;
  for (size_t i = 0; i < kTxs; ++i) {
    auto f = faults.find(i);
    const Fault fault = f == faults.end() ? Fault::None : f->second;
    OutPoint from = op(static_cast<uint8_t>(i + 1));
    if (fault == Fault::Missing) from = op(0xEE);
    if (fault == Fault::Immature) from = op(200);
    if (fault == Fault::SpendEarlierBadSig) from = OutPoint{txid(txs[0]), 0};
    std::vector<OutPoint> ins{from};
    if (fault == Fault::SecondInputBadSig) ins.push_back(op(static_cast<uint8_t>(i + 101)));
    const Amount out = fault == Fault::Overspend ? 30 * COIN : 9 * COIN;
    Transaction tx = payment(ins, {TxOut{out, kA.addr}}, fault == Fault::WrongKey ? kB : kA);
    if (fault == Fault::BadSig || fault == Fault::SpendEarlierBadSig) tx.inputs[0].unlock[5] ^= 0x01;
    if (fault == Fault::SecondInputBadSig) tx.inputs[1].unlock[5] ^= 0x01;
    txs.push_back(std::move(tx));
  }
  return txs;
}

Block block_of(std::vector<Transaction> txs) {
  Block b;
  b.txs.push_back(make_coinbase(kHeight, block_subsidy(kHeight), kA.addr));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  return b;
}

struct FaultCase {
  const char* name;
  std::map<size_t, Fault> faults;
  const char* reason;  // of the first fault in block order
};

const std::vector<FaultCase> kFaultCases = {
    {"bad sig first", {{0, Fault::BadSig}, {4, Fault::Missing}, {8, Fault::WrongKey}}, "bad signature"},
    {"wrong key first", {{0, Fault::WrongKey}, {4, Fault::BadSig}, {8, Fault::Immature}},
     "pubkey does not match output address"},
    {"missing middle", {{4, Fault::Missing}, {8, Fault::BadSig}}, "input not found or already spent"},
    {"immature middle", {{4, Fault::Immature}, {8, Fault::WrongKey}}, "immature coinbase spend"},
    {"overspend before a bad sig", {{0, Fault::Overspend}, {8, Fault::BadSig}}, "inputs less than outputs"},
    {"in-block coin, bad sig", {{4, Fault::SpendEarlierBadSig}, {8, Fault::Missing}}, "bad signature"},
    {"second input bad sig", {{4, Fault::SecondInputBadSig}, {8, Fault::BadSig}}, "bad signature"},
    {"bad sig last", {{8, Fault::BadSig}}, "bad signature"},
};

// No pool, then pools of 1, 2 and 4 workers.
std::vector<std::unique_ptr<CheckPool>> pools() {
  std::vector<std::unique_ptr<CheckPool>> v;
  v.push_back(nullptr);
  for (unsigned n : {1u, 2u, 4u}) v.push_back(std::make_unique<CheckPool>(n));
  return v;
}

TEST(ParallelConnect, FailingBlockGivesTheSameReasonAndLeavesSetAndUndo) {
  const std::vector<std::unique_ptr<CheckPool>> ps = pools();
  for (const FaultCase& c : kFaultCases) {
    const Block b = block_of(payments(c.faults));
    for (const auto& pool : ps) {
      UtxoSet set = coins();
      const UtxoSet before = set;
      std::vector<uint8_t> undo{1, 2, 3};
      std::string reason;
      EXPECT_FALSE(
          connect_block({.params = params(), .block = b, .height = kHeight, .pool = pool.get()}, set, &undo, &reason));
      const unsigned workers = pool ? pool->workers() : 0;
      EXPECT_EQ(reason, c.reason) << c.name << ", " << workers << " workers";
      EXPECT_EQ(set, before) << c.name << ", " << workers << " workers";
      EXPECT_EQ(undo, (std::vector<uint8_t>{1, 2, 3})) << c.name << ", " << workers << " workers";
    }
  }
}

TEST(ParallelConnect, ValidBlockConnectsAsOnOneThread) {
  // An in-block spend and a two-input payment among plain ones.
  std::vector<Transaction> txs = payments({});
  txs[4] = payment({OutPoint{txid(txs[0]), 0}}, {TxOut{8 * COIN, kA.addr}}, kA);
  txs[6] = payment({op(7), op(107)}, {TxOut{19 * COIN, kB.addr}}, kA);
  const Block b = block_of(txs);
  UtxoSet plain = coins();
  std::vector<uint8_t> plain_undo;
  std::string reason;
  ASSERT_TRUE(connect_block({.params = params(), .block = b, .height = kHeight}, plain, &plain_undo, &reason))
      << reason;
  for (const auto& pool : pools()) {
    if (!pool) continue;
    UtxoSet set = coins();
    std::vector<uint8_t> undo;
    ASSERT_TRUE(
        connect_block({.params = params(), .block = b, .height = kHeight, .pool = pool.get()}, set, &undo, &reason))
        << reason;
    EXPECT_EQ(set, plain) << pool->workers() << " workers";
    EXPECT_EQ(undo, plain_undo) << pool->workers() << " workers";
  }
}

TEST(ParallelConnect, ManyInputTransactionGetsTheSameVerdict) {
  UtxoSet set;
  std::vector<OutPoint> ins;
  for (uint8_t i = 0; i < 40; ++i) {
    ins.push_back(op(i + 1));
    set[ins.back()] = Coin{COIN, kA.addr, 5, false};
  }
  const Transaction good = payment(ins, {TxOut{39 * COIN, kA.addr}}, kA);
  Transaction bad_last = good;
  bad_last.inputs.back().unlock[5] ^= 0x01;
  Transaction bad_first_missing_later = good;
  bad_first_missing_later.inputs[0].unlock[5] ^= 0x01;
  bad_first_missing_later.inputs[30].prevout = op(0xEE);
  const struct {
    const Transaction* tx;
    const char* reason;
  } cases[] = {{&good, ""}, {&bad_last, "bad signature"}, {&bad_first_missing_later, "bad signature"}};
  for (const auto& c : cases) {
    for (const auto& pool : pools()) {
      std::string reason;
      Amount fee = 0;
      EXPECT_EQ(check_tx(params(), *c.tx, set, kHeight, &fee, &reason, pool.get()), *c.reason == '\0');
      EXPECT_EQ(reason, c.reason);
      if (*c.reason == '\0') {
        EXPECT_EQ(fee, COIN);
      }
    }
  }
}

TEST(ParallelConnect, FailingReorganisationGivesTheSameReason) {
  ChainState base(params());
  for (uint8_t i = 0; i < kTxs; ++i) {
    base.utxo[op(i + 1)] = Coin{10 * COIN, kA.addr, 0, false};
    base.utxo[op(i + 101)] = Coin{10 * COIN, kA.addr, 0, false};
  }
  std::string reason;
  Block a1 = block_on(base, base.tip_id(), time_at(1), {}, 0, kB.addr);
  ASSERT_TRUE(base.accept_block(mine(a1), pad(), kNow, &reason)) << reason;
  Block b1 = block_on(base, genesis_id(params()), time_at(1), {}, 0, kA.addr);
  ASSERT_TRUE(base.accept_block(mine(b1), pad(), kNow, &reason)) << reason;  // a side branch of equal work
  ASSERT_EQ(base.tip_id(), id_of(a1));

  const std::vector<std::unique_ptr<CheckPool>> ps = pools();
  for (const FaultCase& fc : {kFaultCases[0], kFaultCases[2], kFaultCases[5]}) {
    Block b2 = block_on(base, id_of(b1), time_at(2), payments(fc.faults), 0, kA.addr);
    mine(b2);
    for (const auto& pool : ps) {
      ChainState c = base;
      c.set_check_pool(pool.get());
      EXPECT_FALSE(c.accept_block(b2, pad(), kNow, &reason));
      const unsigned workers = pool ? pool->workers() : 0;
      EXPECT_EQ(reason, fc.reason) << fc.name << ", " << workers << " workers";
      EXPECT_EQ(active_ids(c), active_ids(base)) << fc.name;
      EXPECT_EQ(c.utxo, base.utxo) << fc.name;
      EXPECT_EQ(c.undo_bytes(), base.undo_bytes()) << fc.name;
      EXPECT_EQ(c.find(id_of(b2)), nullptr) << fc.name;
    }
  }
}

// On a pool, a new header's id is hashed beside the block's merkle root: the verdicts, the reasons and the id the
// block is stored under are those of the plain path, and a block sent again is a duplicate by its remembered id.
TEST(ParallelConnect, HeaderChecksBesideTheIdGiveTheSameVerdicts) {
  ChainState base(params());
  for (uint8_t i = 0; i < kTxs; ++i) base.utxo[op(i + 1)] = Coin{10 * COIN, kA.addr, 0, false};
  Block valid = block_on(base, base.tip_id(), time_at(1), payments({}), 0, kB.addr);
  mine(valid);
  Block unmined = valid;
  unmine(unmined);
  struct Case {
    const char* name;
    Block block;
    const char* reason;  // empty: accepted
  };
  std::vector<Case> cases = {{"valid", valid, ""}};
  cases.push_back({"merkle root mismatch", valid, "merkle root mismatch"});
  cases.back().block.txs[1].outputs[0].amount -= 1;  // the header, and so its proof of work, stays as mined
  cases.push_back({"unmined", unmined, "PoW target not met"});
  for (const auto& pool : pools()) {
    const unsigned workers = pool ? pool->workers() : 0;
    for (const Case& k : cases) {
      ChainState c = base;
      c.set_check_pool(pool.get());
      std::string reason;
      EXPECT_EQ(c.accept_block(k.block, pad(), kNow, &reason), *k.reason == '\0') << k.name << ", " << workers;
      if (*k.reason != '\0') {
        EXPECT_EQ(reason, k.reason) << k.name << ", " << workers << " workers";
        continue;
      }
      EXPECT_EQ(c.tip_id(), id_of(k.block)) << workers << " workers";
      EXPECT_EQ(c.block_bytes_at(1), serialize_block(k.block)) << workers << " workers";
      EXPECT_FALSE(c.accept_block(k.block, pad(), kNow, &reason));
      EXPECT_EQ(reason, "duplicate block") << workers << " workers";
    }
  }
}

// On a pool, the block's ids, digests and addresses are hashed beside its header's proof of work and handed to the
// connect that follows. Blocks whose payments spend coins made in the block itself (resolved only after the coins of
// the set) must get the verdict, reason, set and undo of the plain path; a block failing a header check must cost
// no signature verification.
TEST(ParallelConnect, ContentHashedBesideTheIdConnectsAsThePlainPath) {
  ChainState base(params());
  for (uint8_t i = 0; i < kTxs; ++i) {
    base.utxo[op(i + 1)] = Coin{10 * COIN, kA.addr, 0, false};
    base.utxo[op(i + 101)] = Coin{10 * COIN, kA.addr, 0, false};
  }
  auto block = [&](std::vector<Transaction> txs) {
    Block b = block_on(base, base.tip_id(), time_at(1), std::move(txs), 0, kB.addr);
    return mine(b);
  };
  // Payment 4 spends, with key B, what payment 2 pays B; its neighbours are signed with key A.
  std::vector<Transaction> earlier = payments({});
  earlier[2] = payment({op(3)}, {TxOut{9 * COIN, kB.addr}}, kA);
  earlier[4] = payment({OutPoint{txid(earlier[2]), 0}}, {TxOut{8 * COIN, kA.addr}}, kB);
  earlier[6] = payment({op(7), op(107)}, {TxOut{19 * COIN, kB.addr}}, kA);
  std::vector<Transaction> later = payments({});
  later[4] = payment({OutPoint{txid(later[8]), 0}}, {TxOut{8 * COIN, kA.addr}}, kA);
  std::vector<Transaction> earlier_bad = earlier;
  earlier_bad[4].inputs[0].unlock[5] ^= 0x01;
  const Block valid = block(earlier);
  Block unmined = valid;
  unmine(unmined);
  Block wrong_root = valid;
  wrong_root.txs[2].outputs[0].amount -= 1;

  struct Case {
    const char* name;
    Block block;
    const char* reason;  // empty: accepted
    bool verifies;       // whether any signature may be verified
  };
  const Case cases[] = {
      {"middle tx spends an earlier tx", valid, "", true},
      {"middle tx spends a later tx", block(later), "input not found or already spent", true},
      {"middle tx spends an earlier tx, bad sig", block(earlier_bad), "bad signature", true},
      {"unmined", unmined, "PoW target not met", false},
      {"merkle root mismatch", wrong_root, "merkle root mismatch", false},
  };
  for (const Case& k : cases) {
    std::optional<ChainState> plain;
    for (const auto& pool : pools()) {
      const unsigned workers = pool ? pool->workers() : 0;
      ChainState c = base;
      c.set_check_pool(pool.get());
      sig_cache().clear();
      const uint64_t verifications = sig_cache().verifications();
      std::string reason;
      EXPECT_EQ(c.accept_block(k.block, pad(), kNow, &reason), *k.reason == '\0') << k.name << ", " << workers;
      if (*k.reason != '\0') {
        EXPECT_EQ(reason, k.reason) << k.name << ", " << workers << " workers";
      }
      if (!k.verifies) {
        EXPECT_EQ(sig_cache().verifications(), verifications) << k.name << ", " << workers;
      }
      if (!plain) {
        plain.emplace(c);
        continue;
      }
      EXPECT_EQ(active_ids(c), active_ids(*plain)) << k.name << ", " << workers << " workers";
      EXPECT_EQ(c.utxo, plain->utxo) << k.name << ", " << workers << " workers";
      EXPECT_EQ(c.undo_at(c.tip_height()), plain->undo_at(plain->tip_height())) << k.name << ", " << workers;
    }
  }
}

// A payment or a coinbase whose outputs would land on coins still in the set (as a repeated transaction's would) is
// refused whichever of its outputs they are, with the set and the undo data as they were. Trusted chain data may
// still hold such a block: applied, it overwrites the coins one by one, and its undo record puts every one back.
TEST(ParallelConnect, OutputsLandingOnUnspentCoinsAreRefusedAndTrustedOnesUndoExactly) {
  const Transaction pay =
      payment({op(1)}, {TxOut{2 * COIN, kA.addr}, TxOut{3 * COIN, kB.addr}, TxOut{4 * COIN, kA.addr}}, kA);
  const Block b = block_of({pay});
  const std::vector<std::vector<uint32_t>> cases = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  for (const Hash32& repeated : {txid(pay), txid(b.txs[0])}) {
    const size_t outputs = repeated == txid(pay) ? pay.outputs.size() : b.txs[0].outputs.size();
    for (const std::vector<uint32_t>& taken : cases) {
      if (!taken.empty() && taken.back() >= outputs) continue;
      UtxoSet before = coins();
      for (uint32_t o : taken) before[OutPoint{repeated, o}] = Coin{7 * COIN, kB.addr, 3, o == 1};
      // An unspent coin of the same txid past the last output is no output's place and stands in nobody's way.
      before[OutPoint{repeated, 9}] = Coin{COIN, kB.addr, 3, false};
      UtxoSet expected = before;
      apply_tx(expected, pay, kHeight);
      apply_tx(expected, b.txs[0], kHeight);
      for (const auto& pool : pools()) {
        const unsigned workers = pool ? pool->workers() : 0;
        UtxoSet set = before;
        std::vector<uint8_t> undo{0xEE};
        std::string reason;
        const bool ok =
            connect_block({.params = params(), .block = b, .height = kHeight, .pool = pool.get()}, set, &undo, &reason);
        EXPECT_EQ(ok, taken.empty()) << taken.size() << " taken, " << workers << " workers";
        if (!ok) {
          EXPECT_EQ(reason, "output overwrites an unspent coin");
          EXPECT_EQ(set, before) << taken.size() << " taken, " << workers << " workers";
          EXPECT_EQ(undo, std::vector<uint8_t>{0xEE});
        }
        UtxoSet plain = before;
        EXPECT_EQ(reference::connect_block_txs(params(), plain, b, kHeight, &reason), taken.empty());
      }
      UtxoSet set = before;
      std::vector<uint8_t> undo;
      apply_block(set, b, kHeight, &undo);
      EXPECT_EQ(set, expected) << taken.size() << " taken";
      disconnect_block(set, b, undo.data(), undo.size());
      EXPECT_EQ(set, before) << taken.size() << " taken";
    }
  }
}

}  // namespace
