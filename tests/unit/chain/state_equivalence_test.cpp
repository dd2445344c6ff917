// One order, one state: a seeded random run drives a ChainState through blocks on the tip, side branches,
// reorganisations of varying depth, branches that fail, blocks sent twice, mutated copies, copied coinbases, copies of
// the state and restarts (through chain.dat, in memory and on disk with a side-block file, and through the state
// files, which are saved after every step as the node saves them). After every step the whole state must equal
// what connecting its active chain block by block from genesis gives: the UTXO set with heights and flags, the
// supply, every block's undo data, and an index whose heights and chain work follow from the blocks, with no entry
// heavier than the tip.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "chain/check_pool.h"
#include "chain/files.h"
#include "chain/state_files.h"
#include "chain_test_util.h"
#include "reference_chain.h"

namespace {

using namespace chaintest;

constexpr Amount kFee = 2'000;

// Regtest with a target almost every hash meets, kept for the whole run (no retarget within its length): the run
// is about the state, not the proof of work, and mining at regtest's own target (one hash in sixteen) would cost it
// most of its time.
const ChainParams& easy() {
  static const ChainParams p = [] {
    ChainParams q = regtest_params();
    q.pow_limit.fill(0xFF);
    q.retarget_window = 1'000'000;
    return q;
  }();
  return p;
}

// The simple form: the active chain connected block by block from genesis with connect_block_txs on one set.
struct Replayed {
  UtxoSet utxo;
  std::vector<BlockUndo> undo;  // undo[h] for h >= 1
  std::vector<double> work;     // chain work at each height
};

Replayed replay(const std::vector<Block>& active) {
  Replayed r;
  apply_tx(r.utxo, active[0].txs[0], 0);
  r.undo.emplace_back();
  r.work.push_back(0.0);
  for (uint64_t h = 1; h < active.size(); ++h) {
    const UtxoSet before = r.utxo;
    std::string why;
    EXPECT_TRUE(reference::connect_block_txs(easy(), r.utxo, active[h], h, &why)) << "height " << h << ": " << why;
    r.undo.push_back(reference::spent_by(before, active[h], h));
    r.work.push_back(r.work.back() + difficulty(easy(), active[h].header.bits));
  }
  return r;
}

void expect_equivalent(const ChainState& s, const std::string& step) {
  SCOPED_TRACE(step);
  const std::vector<Block> active = active_blocks(s);
  const Replayed r = replay(active);
  EXPECT_EQ(s.utxo, r.utxo);
  // The running total against the coins summed one by one.
  Amount summed = 0;
  for (const auto& [op, coin] : r.utxo) summed += coin.amount;
  EXPECT_EQ(total_supply(s.utxo), summed);
  for (uint64_t h = 1; h <= s.tip_height(); ++h) EXPECT_EQ(s.undo_at(h), r.undo[h]) << "undo at " << h;
  const double tip_work = s.find(s.tip_id())->chain_work;
  for (uint64_t h = 0; h <= s.tip_height(); ++h) {
    const BlockIndexEntry* e = s.find(s.id_at(h));
    ASSERT_NE(e, nullptr) << h;
    EXPECT_EQ(e->height, h);
    EXPECT_EQ(e->chain_work, r.work[h]) << h;
  }
  for (const auto& [id, e] : s.index()) {
    EXPECT_LE(e.chain_work, tip_work) << "an entry outweighs the tip";
    if (e.height == 0) continue;
    const BlockIndexEntry* parent = s.find(e.prev());
    ASSERT_NE(parent, nullptr) << "an entry without its parent";
    EXPECT_EQ(e.height, parent->height + 1);
    EXPECT_EQ(e.chain_work, parent->chain_work + difficulty(easy(), e.header.bits));
  }
}

enum class Fault { None, BadSignature, DoubleSpend, Overpay, MissingInput };

class Driver {
 public:
  Driver(uint64_t seed, std::string dir, bool with_pool) : rng_(seed), dir_(std::move(dir)) {
    for (uint8_t i = 1; i <= 3; ++i) keys_.push_back(make_key(i));
    if (with_pool) pool_ = std::make_unique<CheckPool>(2);
    state_.set_check_pool(pool_.get());
    std::filesystem::create_directories(dir_ + "/state");
    names_ = state_files_of(dir_ + "/state/chain.dat");
    chain_saver_ = std::make_unique<ChainFileSaver>(names_.chain);
    state_saver_ = std::make_unique<StateFileSaver>(names_);
  }

  ChainState& state() { return state_; }
  std::mt19937_64& rng() { return rng_; }

  // The set after block id, replayed along its branch in the state's index without checks.
  UtxoSet utxo_at(const Hash32& id) const {
    std::vector<const BlockIndexEntry*> path;
    for (const BlockIndexEntry* e = state_.find(id); e != nullptr; e = e->height == 0 ? nullptr : state_.find(e->prev())) {
      path.push_back(e);
    }
    UtxoSet set;
    for (size_t i = path.size(); i-- > 0;) reference::apply_in_order(set, path[i]->block(), path[i]->height);
    return set;
  }

  // A block on parent with up to `pays` payments between the keys, then the fault; offered unless told otherwise.
  // Nonce 0 meets the easy target but for one hash in 65,536, which the fixed seeds never draw, so no block is
  // mined: accepting it hashes its header once.
  Block build(const Hash32& parent, size_t pays, Fault fault, bool offered = true) {
    const BlockIndexEntry* pe = state_.find(parent);
    const uint64_t height = pe->height + 1;
    std::vector<std::pair<OutPoint, Coin>> mature;
    for (const auto& [op, coin] : utxo_at(parent)) {
      if (owner(coin.lock.to_vector()) >= 0 &&
          coin_is_mature(coin.height, coin.coinbase, height, easy().coinbase_maturity)) {
        mature.emplace_back(op, coin);
      }
    }
    std::shuffle(mature.begin(), mature.end(), rng_);
    std::vector<Transaction> txs;
    std::vector<OutPoint> spent;
    Amount fees = 0;
    while (txs.size() < pays && !mature.empty()) {
      const auto [op, coin] = mature.back();
      mature.pop_back();
      const Key& k = keys_[owner(coin.lock)];
      const Key& to = keys_[rng_() % keys_.size()];
      const Amount left = coin.amount - kFee;
      txs.push_back(payment({op}, {TxOut{left / 2, to.addr}, TxOut{left - left / 2, k.addr}}, k));
      spent.push_back(op);
      fees += kFee;
      // Sometimes the next payment spends this one's change in the same block.
      if (rng_() % 3 == 0) mature.emplace_back(OutPoint{txid(txs.back()), 1}, Coin{left - left / 2, k.addr, height, false});
    }
    const Key& k0 = keys_[0];
    switch (fault) {
      case Fault::None:
      case Fault::Overpay:
        break;
      case Fault::BadSignature:
        if (txs.empty()) return Block{};
        txs.back().inputs[0].unlock[3] ^= 1;
        break;
      case Fault::DoubleSpend:
        if (spent.empty()) return Block{};
        txs.push_back(payment({spent.front()}, {TxOut{COIN, k0.addr}}, k0));
        break;
      case Fault::MissingInput:
        txs.push_back(payment({OutPoint{Hash32{0x66}, 1}}, {TxOut{COIN, k0.addr}}, k0));
        break;
    }
    Block b;
    b.header.prev = parent;
    b.header.time = pe->header.time + 60 + rng_() % 30;
    b.header.bits = next_bits(easy(), state_.index(), parent);
    b.txs.push_back(make_coinbase(height, block_subsidy(height) + fees + (fault == Fault::Overpay ? 1 : 0),
                                  keys_[rng_() % keys_.size()].addr));
    // A miner's own bytes after the height keep two otherwise equal blocks apart.
    std::vector<uint8_t>& unlock = b.txs[0].inputs[0].unlock;
    for (int i = 0; i < 8; ++i) unlock.push_back(static_cast<uint8_t>(made_.size() >> (8 * i)));
    for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    if (!offered) return b;
    if (fault != Fault::None || tainted(parent)) tainted_.insert(serialize_header(b.header));
    made_.push_back(b);
    return b;
  }

  std::string accept(const Block& b) {
    std::string why;
    return state_.accept_block(b, pad(), kNow, &why) ? "ok" : why;
  }

  // Blocks of the index that nothing in the index builds on; with clean, only those on which a valid block stays
  // valid (no faulty block below them).
  std::vector<Hash32> leaves(bool clean = false) const {
    std::set<Hash32, HashLess> parents;
    for (const auto& [id, e] : state_.index()) parents.insert(e.prev());
    std::vector<Hash32> out;
    for (const auto& [id, e] : state_.index()) {
      if (parents.count(id) == 0 && !(clean && tainted(id))) out.push_back(id);
    }
    return out;
  }

  // Whether the indexed block id is faulty or built on one.
  bool tainted(const Hash32& id) const {
    const BlockIndexEntry* e = state_.find(id);
    return e != nullptr && tainted_.count(serialize_header(e->header)) != 0;
  }

  // The id under which b's header is indexed, found without hashing it again.
  Hash32 indexed_id(const Block& b) const {
    for (const auto& [id, e] : state_.index()) {
      if (e.header == b.header) return id;
    }
    ADD_FAILURE() << "block not in the index";
    return Hash32{};
  }

  const Block& any_made() { return made_[rng_() % made_.size()]; }
  bool made_any() const { return !made_.empty(); }

  // chain.dat written and read back: in memory, or on disk with side blocks in a file, as the node runs.
  void restart(bool on_disk) {
    ChainState fresh(easy());
    if (on_disk) {
      const std::string file = dir_ + "/chain.dat";
      ASSERT_TRUE(save_chain(file, state_));
      ASSERT_TRUE(load_chain(file, &fresh, ChainStorage::Disk));
      ASSERT_TRUE(fresh.keep_side_blocks_in(dir_));
    } else {
      const std::vector<uint8_t> image = encode_chain_file(state_);
      ASSERT_TRUE(decode_chain_file(image.data(), image.size(), &fresh));
    }
    EXPECT_EQ(encode_chain_file(fresh), encode_chain_file(state_));
    state_ = std::move(fresh);
    state_.set_check_pool(pool_.get());
  }

  // What the node does after each change: chain.dat saved and its blocks pointed at it, then undo.dat, and utxo.dat
  // now and then.
  void save_state_files() {
    ASSERT_TRUE(chain_saver_->save(state_) && store_chain_on_disk(names_.chain, &state_));
    ASSERT_TRUE(state_saver_->save_undo(state_));
    if (state_saver_->snapshot_due(state_, 1 + rng_() % 8)) {
      ASSERT_TRUE(state_saver_->save_utxo(state_));
      state_saver_->snapshot_written(state_);
    }
  }

  // A restart of the node: the chain loaded through the state files, whose savers start afresh from what the load
  // found. Returns whether the state files were used.
  bool restart_through_state_files() {
    ChainState fresh(easy());
    StateLoad how;
    EXPECT_TRUE(load_chain_with_state(names_, &fresh, &how));
    EXPECT_EQ(encode_chain_file(fresh), encode_chain_file(state_));
    EXPECT_TRUE(fresh.keep_side_blocks_in(dir_));
    state_ = std::move(fresh);
    state_.set_check_pool(pool_.get());
    chain_saver_ = std::make_unique<ChainFileSaver>(names_.chain);
    state_saver_ = std::make_unique<StateFileSaver>(names_);
    state_saver_->adopt(how, state_);
    return how.from_state;
  }

 private:
  int owner(const std::vector<uint8_t>& lock) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].addr == lock) return static_cast<int>(i);
    }
    return -1;
  }

  std::mt19937_64 rng_;
  std::string dir_;
  std::vector<Key> keys_;
  std::unique_ptr<CheckPool> pool_;
  ChainState state_{easy()};
  std::vector<Block> made_;
  std::set<std::vector<uint8_t>> tainted_;  // headers of faulty blocks and of blocks built on them
  StateFileNames names_;
  std::unique_ptr<ChainFileSaver> chain_saver_;
  std::unique_ptr<StateFileSaver> state_saver_;
};

class StateEquivalence : public ScratchFolderTest {};

TEST_F(StateEquivalence, EveryStepEqualsConnectingTheActiveChainFromGenesis) {
  const struct {
    uint64_t seed;
    bool pool;
    int steps;
  } runs[] = {{11, false, 120}, {12, true, 120}, {13, false, 120}};
  std::map<std::string, int> seen;
  for (const auto& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    Driver d(run.seed, dir, run.pool);
    // A trusted history (as a chain file gives) long enough for mature coinbases.
    while (d.state().tip_height() < 14) append_trusted(d.state(), d.build(d.state().tip_id(), 2, Fault::None, false));
    for (int i = 0; i < run.steps; ++i) {
      ChainState& s = d.state();
      const uint64_t r = d.rng()() % 20;
      std::string step;
      const size_t indexed = s.index().size();
      const Hash32 tip = s.tip_id();
      if (r < 6) {
        step = "block on the tip";
        EXPECT_EQ(d.accept(d.build(s.tip_id(), d.rng()() % 4, Fault::None)), "ok");
      } else if (r < 9) {
        step = "block on an ancestor of the tip";
        const uint64_t depth = std::min<uint64_t>(1 + d.rng()() % 4, s.tip_height());
        EXPECT_EQ(d.accept(d.build(s.id_at(s.tip_height() - depth), d.rng()() % 3, Fault::None)), "ok");
      } else if (r < 11) {
        step = "block on a leaf";
        const std::vector<Hash32> leaves = d.leaves(true);
        EXPECT_EQ(d.accept(d.build(leaves[d.rng()() % leaves.size()], d.rng()() % 3, Fault::None)), "ok");
      } else if (r < 12) {
        // A branch from up to four blocks below the tip (an old side branch if one is there) grows until it wins.
        step = "a branch overtakes";
        const uint64_t depth = std::min<uint64_t>(1 + d.rng()() % 4, s.tip_height());
        Hash32 top = s.id_at(s.tip_height() - depth);
        for (const Hash32& leaf : d.leaves(true)) {
          const BlockIndexEntry* e = s.find(leaf);
          if (leaf != s.tip_id() && e->height + depth >= s.tip_height() && d.rng()() % 2 == 0) top = leaf;
        }
        do {
          const Block b = d.build(top, d.rng()() % 3, Fault::None);
          ASSERT_EQ(d.accept(b), "ok");
          top = d.indexed_id(b);
        } while (s.tip_id() != top);
      } else if (r < 14) {
        const Fault f = static_cast<Fault>(1 + d.rng()() % 4);
        const std::vector<Hash32> leaves = d.leaves();
        const Block b = d.build(leaves[d.rng()() % leaves.size()], 1 + d.rng()() % 2, f);
        if (b.txs.empty()) continue;
        const std::string verdict = d.accept(b);
        step = verdict == "ok" ? "faulty block stored aside" : "faulty block refused";
        if (verdict != "ok") {
          EXPECT_LE(s.index().size(), indexed);
        }
      } else if (r < 15) {
        step = "a block sent again";
        d.accept(d.any_made());
      } else if (r < 16) {
        step = "a mutated copy";
        Block copy = d.any_made();
        copy.txs.push_back(copy.txs.back());
        const std::string verdict = d.accept(copy);
        EXPECT_TRUE(verdict == "duplicate transaction in block" || verdict == "multiple coinbase txs" ||
                    verdict == "duplicate block" || verdict.find("orphan") != std::string::npos)
            << verdict;
        EXPECT_EQ(s.index().size(), indexed);
      } else if (r < 17) {
        step = "a coinbase copied from an older block";
        Block b = d.build(s.tip_id(), 0, Fault::None);
        b.txs[0] = s.block_at(1 + d.rng()() % s.tip_height()).txs[0];
        b.header.merkle_root = block_merkle_root(b);
        EXPECT_EQ(d.accept(b), "coinbase height mismatch");
        EXPECT_EQ(s.index().size(), indexed);
      } else if (r < 19) {
        const uint64_t how = d.rng()() % 3;
        if (how == 2) {
          step = d.restart_through_state_files() ? "restart through the state files"
                                                 : "restart through the state files, replayed";
        } else {
          step = how == 0 ? "restart with the chain on disk" : "restart from the image";
          d.restart(how == 0);
        }
      } else {
        step = "copied";
        ChainState copy = s;
        s = copy;
      }
      const BlockIndexEntry* old_tip = d.state().find(tip);
      if (old_tip != nullptr &&
          (old_tip->height > d.state().tip_height() || d.state().id_at(old_tip->height) != tip)) {
        ++seen["reorganisation"];
      }
      ++seen[step];
      expect_equivalent(d.state(), step);
      if (HasFatalFailure()) return;
      d.save_state_files();
      if (HasFatalFailure()) return;
    }
  }
  // The run is only worth its time if it went through each kind of step.
  for (const char* kind : {"reorganisation", "faulty block refused", "faulty block stored aside", "a mutated copy",
                           "restart with the chain on disk", "restart from the image", "block on a leaf",
                           "restart through the state files"}) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
}

}  // namespace
