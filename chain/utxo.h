// The set of spendable outputs, the single transaction rule (check_tx) used by both blocks and the mempool, and the
// block rule (connect_block). Checks return false with one fixed reason text and leave the set untouched; apply_tx,
// apply_block and disconnect_block trust their input. Undo records are encoded in chain/undo.h.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chain/params.h"
#include "chain/prework.h"
#include "chain/primitives.h"

struct Coin {
  Amount amount = 0;
  std::vector<uint8_t> lock;
  uint64_t height = 0;  // height of the block that created it
  bool coinbase = false;
  friend bool operator==(const Coin&, const Coin&) = default;
};

// The coins a block spent, input by input: the non-coinbase transactions in block order, each input in order. Enough
// to put the set back as it was before the block.
struct BlockUndo {
  std::vector<Coin> spent;
  friend bool operator==(const BlockUndo&, const BlockUndo&) = default;
};

// A coin's lock as the set holds it: its bytes in place, valid until the set next changes.
class LockView {
 public:
  LockView() = default;
  LockView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(begin(), end()); }
  friend bool operator==(const LockView& a, const LockView& b);
  friend bool operator==(const LockView& a, const std::vector<uint8_t>& b) { return a == LockView(b.data(), b.size()); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One coin of a set read in place (valid as long as its LockView); converts to a Coin.
struct CoinView {
  Amount amount = 0;
  LockView lock;
  uint64_t height = 0;
  bool coinbase = false;
  operator Coin() const { return Coin{amount, lock.to_vector(), height, coinbase}; }  // NOLINT: reads like a Coin
  friend bool operator==(const CoinView& a, const Coin& b) {
    return a.amount == b.amount && a.lock == b.lock && a.height == b.height && a.coinbase == b.coinbase;
  }
};

// The unspent coins, ordered by OutPoint (txid as a 256-bit LE number, then index): iteration, lower_bound and
// equality follow that order, as an ordered map's would. Copied by value like one.
//
// Memory: each coin is one 88-byte record (outpoint, amount, height, flag and up to 32 lock bytes inline) in sorted
// runs of at most 128 records, each run one heap block sized to its records in steps of 8; no heap block per coin.
// A lock longer than 32 bytes (only unspendable outputs have one) is kept in a block of its own; a lock of 2 GiB or
// more cannot be held (std::length_error). The sum of all amounts (wrapping like Amount) is kept as coins come and
// go, so total() costs nothing.
//
// Views and iterators stay valid until the set next changes.
class UtxoSet {
 public:
  using value_type = std::pair<OutPoint, CoinView>;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = UtxoSet::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    const_iterator() = default;
    reference operator*() const { return load(); }
    pointer operator->() const { return &load(); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.pos_ == b.pos_;
    }

   private:
    friend class UtxoSet;
    const_iterator(const UtxoSet* set, size_t chunk, size_t pos) : set_(set), chunk_(chunk), pos_(pos) {}
    const value_type& load() const;
    const UtxoSet* set_ = nullptr;
    size_t chunk_ = 0;
    size_t pos_ = 0;
    mutable value_type current_;
  };
  using iterator = const_iterator;

  // The right-hand side of set[op] = coin.
  class Slot {
   public:
    Slot& operator=(const Coin& coin) {
      set_->insert_or_assign(op_, coin);
      return *this;
    }

   private:
    friend class UtxoSet;
    Slot(UtxoSet* set, const OutPoint& op) : set_(set), op_(op) {}
    UtxoSet* set_;
    OutPoint op_;
  };

  UtxoSet() = default;
  UtxoSet(const UtxoSet& other);
  UtxoSet& operator=(const UtxoSet& other);
  UtxoSet(UtxoSet&& other) noexcept;
  UtxoSet& operator=(UtxoSet&& other) noexcept;
  ~UtxoSet() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Sum of every coin's amount, wrapping like Amount: what summing them one by one gives.
  Amount total() const { return total_; }

  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, chunks_.size(), 0); }
  const_iterator find(const OutPoint& op) const;
  // The first coin not ordered before op.
  const_iterator lower_bound(const OutPoint& op) const;
  size_t count(const OutPoint& op) const { return find(op) != end() ? 1 : 0; }
  bool contains(const OutPoint& op) const { return find(op) != end(); }
  // The coin at op; throws std::out_of_range when there is none.
  Coin at(const OutPoint& op) const;

  // Puts coin at op, replacing the one there; returns whether one was replaced, and it in *old when given.
  bool insert_or_assign(const OutPoint& op, const Coin& coin, Coin* old = nullptr);
  bool insert_or_assign(const OutPoint& op, const CoinView& coin, Coin* old = nullptr);
  // Adds coin at op unless op holds one already; returns whether it was added.
  bool emplace(const OutPoint& op, const Coin& coin);
  Slot operator[](const OutPoint& op) { return Slot(this, op); }
  // Removes the coin at op, handing it to *taken when given; false when there is none.
  [[nodiscard]] bool take(const OutPoint& op, Coin* taken);
  size_t erase(const OutPoint& op) { return take(op, nullptr) ? 1 : 0; }
  // Requires: it points at a coin of this set, so there is always one to take.
  void erase(const_iterator it) { (void)take(it->first, nullptr); }
  void clear();

  // Adds a coin ordered after every coin of the set (loading a sorted list); false, with nothing added, when it is
  // not. Runs are filled to 7/8 of their size, leaving room for the next changes.
  [[nodiscard]] bool append_sorted(const OutPoint& op, const CoinView& coin);

  // Heap bytes the set holds (records, run table, long locks).
  size_t memory_bytes() const;

  friend bool operator==(const UtxoSet& a, const UtxoSet& b);

 private:
  struct Record;
  struct FreeRecords {
    void operator()(Record* p) const;
  };
  struct Chunk {
    std::unique_ptr<Record, FreeRecords> coins;
    uint32_t size = 0;
    uint32_t capacity = 0;
  };

  CoinView view(const Record& r) const;
  // The run op belongs in: the last whose first coin is not after op (the first run when every one is).
  size_t chunk_for(const OutPoint& op) const;
  // Position of the first coin of chunk c not ordered before op.
  size_t position_in(size_t c, const OutPoint& op) const;
  void fill(Record& r, const OutPoint& op, Amount amount, LockView lock, uint64_t height, bool coinbase);
  void release_lock(const Record& r);
  bool put(const OutPoint& op, Amount amount, LockView lock, uint64_t height, bool coinbase, Coin* old);
  void reserve_in(size_t c, uint32_t capacity);
  void insert_at(size_t c, size_t pos, const Record& r);
  void remove_at(size_t c, size_t pos);
  void refresh_first(size_t c);

  std::vector<Chunk> chunks_;
  std::vector<uint64_t> firsts_;  // per run: the most significant 64 bits of its first coin's txid, for the search
  std::vector<std::vector<uint8_t>> long_locks_;  // locks over 32 bytes, by slot
  std::vector<uint32_t> free_long_;               // slots of long_locks_ free for reuse
  size_t size_ = 0;
  Amount total_ = 0;
};

class CheckPool;

// Removes the prevouts of a non-coinbase (missing ones are ignored) and adds every output at height.
// Checks nothing: only for transactions already checked, coinbases and trusted chain data.
void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height);

// May a coin created at coin_height be spent in a block at next_height? A coinbase needs maturity blocks between the
// two, other coins none. Written as a difference, so heights near 2^64 cannot wrap a sum into a spendable coin.
[[nodiscard]] bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity);

// May tx, placed in a block at height, spend from set? On success *fee = inputs - outputs. On failure *reason is one
// of the fixed texts ("no inputs", "bad signature", ...). fee and reason may be null.
// With a pool of two or more workers, the signatures of a transaction with many inputs are verified on the pool
// first; the verdict and the reason are the same as without one.
[[nodiscard]] bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height,
                            Amount* fee, std::string* reason, CheckPool* pool = nullptr);

// Every block goes into the set in one order, whether it was checked or comes from trusted chain data: its other
// transactions first to last, then its coinbase.
//
// Undo record of one block: a byte string holding, in the order they happened, the coin each input of a
// non-coinbase transaction removed and each coin an output replaced (apply_tx's insert_or_assign; only trusted
// data can replace one). An input that found no coin (trusted data only) is recorded as such, so there is one entry
// per input. An empty record stands for a block that spent and replaced nothing.
//
// Applies b at height in that order like apply_tx on each transaction, appending b's undo record to *undo. Checks
// nothing: for trusted chain data (and for putting back blocks that connected before).
void apply_block(UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo);

// A block to connect and what may speed its checks up; neither pool nor prework changes what connect_block decides
// or does.
struct ConnectArgs {
  const ChainParams& params;
  const Block& block;
  uint64_t height = 0;  // the block's own height
  // With a pool, the signatures of every transaction are verified on it before the ordered checks run (which then
  // find the good ones in the signature cache).
  CheckPool* pool = nullptr;
  // Filled completely from block's transactions: with a pool, its ids, digests and addresses are taken instead of
  // computed again. Not read without a pool.
  const BlockPrework* prework = nullptr;
};

// Checks and applies every transaction of args.block at args.height, then bounds and applies the coinbase. Besides
// check_tx's reasons: "missing coinbase", "fee overflow", "coinbase over-pays subsidy+fees", and "output overwrites
// an unspent coin" for a transaction (the coinbase included) with an output whose outpoint still holds a coin: a
// repeated txid would otherwise replace a coin, and the set would then depend on whether it had been spent in
// between. On success appends the block's undo record to *undo; on failure *reason holds the first reason met, and
// set and *undo are exactly as they were.
// Requires: a non-empty block's txs[0] is a coinbase.
[[nodiscard]] bool connect_block(const ConnectArgs& args, UtxoSet& set, std::vector<uint8_t>* undo,
                                 std::string* reason);

// Puts set back as it was before b was applied with the undo record [undo, undo + size). Requires: b is the last
// block applied to set, and the record is b's (one cut short throws ReaderError before set changes).
void disconnect_block(UtxoSet& set, const Block& b, const uint8_t* undo, size_t size);

// Sum of the coins whose lock equals lock exactly.
Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock);
// Sum of every coin, the unspendable genesis coins included (the set's running total: no walk).
Amount total_supply(const UtxoSet& set);
