// ChainState against the reference (reference_chain.h): the same blocks go to both, and after every block the
// verdicts, reasons, disconnected blocks, listener events, UTXO sets, active chains, undo records, index and
// chain.dat images must agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/files.h"
#include "chain_test_util.h"
#include "reference_chain.h"

namespace {

using namespace chaintest;

class Recorder : public ChainListener {
 public:
  std::vector<reference::Event> events;
  void connected(const Block& b, uint64_t height, const BlockUndo& undo) override {
    events.push_back(reference::Event{true, b, height, undo});
  }
  void disconnected(const Block& b, uint64_t height, const BlockUndo& undo) override {
    events.push_back(reference::Event{false, b, height, undo});
  }
};

// The ways a block of the new branch can fail when it is connected, each with the reason it must give.
enum class Fault { None, BadSignature, MissingInput, DoubleSpend, Immature, WrongKey, DuplicateInput, Overspend,
                   ZeroOutput, NoOutputs, OverpayCoinbase };

const char* reason_of(Fault f) {
  switch (f) {
    case Fault::None: return "ok";
    case Fault::BadSignature: return "bad signature";
    case Fault::MissingInput: return "input not found or already spent";
    case Fault::DoubleSpend: return "input not found or already spent";
    case Fault::Immature: return "immature coinbase spend";
    case Fault::WrongKey: return "pubkey does not match output address";
    case Fault::DuplicateInput: return "duplicate input in tx";
    case Fault::Overspend: return "inputs less than outputs";
    case Fault::ZeroOutput: return "zero-value output";
    case Fault::NoOutputs: return "no outputs";
    case Fault::OverpayCoinbase: return "coinbase over-pays subsidy+fees";
  }
  return "";
}

constexpr Amount kFee = 1000;

// Both states fed the same blocks; the generator reads coins from the reference.
struct Pair {
  ChainState state{params()};
  reference::Chain ref{params()};
  Recorder recorder;
  std::vector<Key> keys;
  bool chain_change = true;  // may a payment spend an earlier one's change in the same block?

  Pair() {
    for (uint8_t i = 1; i <= 4; ++i) keys.push_back(make_key(i));
    state.set_listener(&recorder);
  }

  int owner(const std::vector<uint8_t>& lock) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].addr == lock) return static_cast<int>(i);
    }
    return -1;
  }

  // A block on parent with up to `pays` valid payments between the keys, then the fault; nullopt-like empty block
  // (no txs) when the fault cannot be built on this parent.
  Block build(const Hash32& parent, std::mt19937_64& rng, size_t pays, Fault fault, bool mined = true) {
    const reference::Entry& pe = ref.index.at(parent);
    const uint64_t height = pe.height + 1;
    const uint64_t maturity = params().coinbase_maturity;
    std::vector<std::pair<OutPoint, Coin>> mature, young;
    for (const auto& [op, coin] : ref.utxo_at(parent)) {
      if (owner(coin.lock.to_vector()) < 0) continue;
      (coin_is_mature(coin.height, coin.coinbase, height, maturity) ? mature : young).emplace_back(op, coin);
    }
    std::shuffle(mature.begin(), mature.end(), rng);
    auto pay = [&](const std::vector<std::pair<OutPoint, Coin>>& from, int signer = -1) {
      Amount in = 0;
      std::vector<OutPoint> ins;
      for (const auto& [op, coin] : from) {
        ins.push_back(op);
        in += coin.amount;
      }
      const Key& to = keys[rng() % keys.size()];
      const Key& k = keys[signer >= 0 ? signer : owner(from[0].second.lock)];
      return payment(ins, {TxOut{(in - kFee) / 2, to.addr}, TxOut{in - kFee - (in - kFee) / 2, k.addr}}, k);
    };
    std::vector<Transaction> txs;
    Amount fees = 0;
    std::vector<std::pair<OutPoint, Coin>> spent;
    while (txs.size() < pays && !mature.empty()) {
      std::vector<std::pair<OutPoint, Coin>> from{mature.back()};
      mature.pop_back();
      // Sometimes two coins of one key in one payment.
      if (!mature.empty() && owner(mature.back().second.lock) == owner(from[0].second.lock) && rng() % 3 == 0) {
        from.push_back(mature.back());
        mature.pop_back();
      }
      txs.push_back(pay(from));
      fees += kFee;
      spent.insert(spent.end(), from.begin(), from.end());
      // Sometimes the next payment spends this one's change in the same block.
      if (chain_change && rng() % 3 == 0) {
        const Transaction& t = txs.back();
        mature.emplace_back(OutPoint{txid(t), 1}, Coin{t.outputs[1].amount, t.outputs[1].lock, height, false});
      }
    }
    auto fresh = [&]() -> std::vector<std::pair<OutPoint, Coin>> {
      if (mature.empty()) return {};
      auto c = mature.back();
      mature.pop_back();
      return {c};
    };
    std::vector<std::pair<OutPoint, Coin>> from;
    switch (fault) {
      case Fault::None:
      case Fault::OverpayCoinbase:
        break;
      case Fault::BadSignature:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(pay(from));
        txs.back().inputs[0].unlock[5] ^= 1;
        break;
      case Fault::MissingInput: {
        Coin made{COIN, keys[0].addr, 1, false};
        OutPoint nowhere{Hash32{0x77}, 3};
        txs.push_back(pay({{nowhere, made}}));
        break;
      }
      case Fault::DoubleSpend:
        if (spent.empty()) return Block{};
        txs.push_back(pay({spent.front()}));
        break;
      case Fault::Immature: {
        if (young.empty()) return Block{};
        // The youngest coinbase: just below the fork when the parent is on a side branch.
        auto y = *std::max_element(young.begin(), young.end(),
                                   [](const auto& a, const auto& b) { return a.second.height < b.second.height; });
        txs.push_back(pay({y}));
        break;
      }
      case Fault::WrongKey:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(pay(from, (owner(from[0].second.lock) + 1) % static_cast<int>(keys.size())));
        break;
      case Fault::DuplicateInput:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(pay({from[0], from[0]}));
        break;
      case Fault::Overspend:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(payment({from[0].first}, {TxOut{from[0].second.amount + 1, keys[0].addr}},
                              keys[owner(from[0].second.lock)]));
        break;
      case Fault::ZeroOutput:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(payment({from[0].first}, {TxOut{0, keys[0].addr}}, keys[owner(from[0].second.lock)]));
        break;
      case Fault::NoOutputs:
        if ((from = fresh()).empty()) return Block{};
        txs.push_back(payment({from[0].first}, {}, keys[owner(from[0].second.lock)]));
        break;
    }
    const Key& miner = keys[rng() % keys.size()];
    Block b;
    b.header.prev = parent;
    b.header.time = pe.block.header.time + 30 + rng() % 60;
    b.header.bits = ref.next_bits(parent);
    b.txs.push_back(make_coinbase(height, block_subsidy(height) + fees + (fault == Fault::OverpayCoinbase ? 1 : 0),
                                  miner.addr));
    for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    if (mined) mine(b);
    return b;
  }

  // Feeds b to both and compares everything; returns the verdict ("ok" or the reason).
  std::string feed(const Block& b) {
    std::string why_new, why_ref;
    std::vector<Block> gone_new, gone_ref;
    recorder.events.clear();
    ref.events.clear();
    const bool ok_new = state.accept_block(b, pad(), kNow, &why_new, &gone_new);
    const bool ok_ref = ref.accept_block(b, pad(), kNow, &why_ref, &gone_ref);
    EXPECT_EQ(ok_new, ok_ref);
    if (!ok_new || !ok_ref) {
      EXPECT_EQ(why_new, why_ref);
    }
    EXPECT_EQ(gone_new, gone_ref);
    EXPECT_EQ(recorder.events, ref.events);
    expect_same();
    return ok_ref ? "ok" : why_ref;
  }

  void trusted(const Block& b) {
    const Hash32 id = append_trusted(state, b);
    ref.append_trusted(b, id);
  }

  void expect_same() const {
    EXPECT_EQ(state.utxo, ref.utxo);
    ASSERT_EQ(active_ids(state), ref.ids);
    EXPECT_EQ(state.tip_id(), ref.ids.back());
    EXPECT_EQ(active_blocks(state), ref.blocks);
    for (uint64_t h = 1; h <= state.tip_height(); ++h) EXPECT_EQ(state.undo_at(h), ref.undo_at(h)) << h;
    ASSERT_EQ(state.index().size(), ref.index.size());
    for (const auto& [id, e] : ref.index) {
      const BlockIndexEntry* mine = state.find(id);
      ASSERT_NE(mine, nullptr);
      EXPECT_EQ(mine->height, e.height);
      EXPECT_EQ(mine->chain_work, e.chain_work);
      EXPECT_EQ(mine->block(), e.block);
    }
    EXPECT_EQ(encode_chain_file(state), ref.encode());
  }

  // A trusted history of n blocks whose coinbases pay the keys and whose payments are valid.
  void history(uint64_t n, std::mt19937_64& rng) {
    while (state.tip_height() < n) trusted(build(state.tip_id(), rng, 2, Fault::None, false));
  }
};

// Every failing check, in a block that would make a side branch win, leaves both states exactly as they were; the
// same with the bad block in the middle of the branch. The side branch double-spends the active tip's coins.
TEST(ChainStateDifferential, EveryFailingBlockOfAWinningBranchPutsTheOldChainBack) {
  std::mt19937_64 rng(7);
  Pair base;
  base.history(14, rng);
  const Hash32 fork = base.state.tip_id();
  std::mt19937_64 same(99);
  base.chain_change = false;
  base.trusted(base.build(fork, same, 3, Fault::None, false));
  // The same coins as the active tip spends (same draws), paid out the other way round.
  same.seed(99);
  Block side = base.build(fork, same, 3, Fault::None, false);
  ASSERT_GT(side.txs.size(), 2u);
  for (size_t i = 1; i < side.txs.size(); ++i) {
    Transaction& tx = side.txs[i];
    std::swap(tx.outputs[0], tx.outputs[1]);
    sign(tx, base.keys[base.owner(tx.outputs[0].lock)]);
  }
  side.header.merkle_root = block_merkle_root(side);
  mine(side);
  ASSERT_EQ(base.feed(side), "ok");
  base.chain_change = true;
  ASSERT_EQ(base.state.tip_height(), 15u);
  const Hash32 side_id = id_of(side);

  const Fault faults[] = {Fault::BadSignature, Fault::MissingInput, Fault::DoubleSpend, Fault::Immature,
                          Fault::WrongKey,     Fault::DuplicateInput, Fault::Overspend,  Fault::ZeroOutput,
                          Fault::NoOutputs,    Fault::OverpayCoinbase};
  for (Fault f : faults) {
    Pair p = base;
    p.state.set_listener(&p.recorder);
    const Block bad = p.build(side_id, rng, 2, f);
    ASSERT_FALSE(bad.txs.empty()) << reason_of(f);
    EXPECT_EQ(p.feed(bad), reason_of(f));
    EXPECT_EQ(p.state.find(id_of(bad)), nullptr);
  }

  // The bad block in the middle: stored unchecked while its branch is lighter, found when a child makes it win;
  // both leave the index.
  Pair p = base;
  p.state.set_listener(&p.recorder);
  const Block bad = p.build(fork, rng, 1, Fault::BadSignature);
  ASSERT_EQ(p.feed(bad), "ok");
  const Block child = p.build(id_of(bad), rng, 0, Fault::None);
  EXPECT_EQ(p.feed(child), "bad signature");
  EXPECT_EQ(p.state.find(id_of(child)), nullptr);
  EXPECT_EQ(p.state.find(id_of(bad)), nullptr);

  // And a branch that wins: the side block's coinbase-mature spends at the new height go through.
  Pair win = base;
  win.state.set_listener(&win.recorder);
  EXPECT_EQ(win.feed(win.build(side_id, rng, 3, Fault::None)), "ok");
  EXPECT_EQ(win.state.tip_id(), win.ref.ids.back());
  EXPECT_EQ(win.state.tip_height(), 16u);
}

// Random branches: blocks on the tip, on other leaves and on recent ancestors, some with a fault; the states are
// copied now and then, as the node and the tests do.
TEST(ChainStateDifferential, RandomBranchesAndReorganisations) {
  const struct {
    uint64_t seed;
    int blocks;
  } runs[] = {{1, 12}, {2, 12}, {3, 12}};
  int reorganisations = 0, failures = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.seed);
    std::mt19937_64 rng(run.seed);
    Pair p;
    p.history(12, rng);
    for (int i = 0; i < run.blocks; ++i) {
      std::vector<Hash32> leaves;
      for (const auto& [id, e] : p.ref.index) {
        bool child = false;
        for (const auto& [id2, e2] : p.ref.index) child = child || (e2.prev == id && e2.height == e.height + 1);
        if (!child) leaves.push_back(id);
      }
      Hash32 parent = p.ref.ids.back();
      const uint64_t r = rng() % 4;
      if (r == 1) parent = leaves[rng() % leaves.size()];
      if (r == 2) parent = p.ref.ids[p.ref.ids.size() - 1 - std::min<size_t>(1 + rng() % 3, p.ref.ids.size() - 1)];
      Fault fault = Fault::None;
      if (rng() % 4 == 0) fault = static_cast<Fault>(1 + rng() % 10);
      Block b = p.build(parent, rng, rng() % 4, fault);
      if (b.txs.empty()) b = p.build(parent, rng, 1, Fault::None);
      failures += p.feed(b) != "ok";
      for (const reference::Event& e : p.ref.events) reorganisations += !e.connected;
      if (i % 5 == 4) {
        ChainState copy = p.state;
        p.state = copy;
        p.state.set_listener(&p.recorder);
        p.expect_same();
      }
    }
  }
  // The runs are only worth their time if they went through both of these.
  EXPECT_GT(reorganisations, 0);
  EXPECT_GT(failures, 0);
}

}  // namespace
