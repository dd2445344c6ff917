/*
 * Keeps the unspent coins in key order as a table of short sorted runs of fixed-size records, and
 * checks, applies and undoes transactions on that set. A lookup picks a run by binary search over
 * firsts_, then the place inside it, and put, take and append_sorted keep the runs, firsts_,
 * long_locks_, size_ and total_ in step. connect_block checks and applies one transaction at a
 * time while logging what it removes and replaces, so a failure can be reverted. The same log
 * becomes the undo record that disconnect_block later plays backwards. apply_block writes the same
 * record without checking anything.
 */
#include "chain/utxo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "chain/check_pool.h"
#include "chain/params.h"
#include "chain/sig_cache.h"
#include "chain/undo.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "util/failure.h"


// ---- The coin store ----------------------------------------------------------------------------------------------

struct UtxoSet::Record {
  // Records hold no pointers, so runs can be moved with memcpy, memmove and realloc; a long lock
  // is reached through its slot number, which stays valid when long_locks_ grows.
  Hash32 txid;
  uint32_t index;
  uint32_t lock_bits;  // the lock's length; the top bit marks a coinbase's coin
  Amount amount;
  uint64_t height;
  uint8_t lock[32];  // the lock, or (when longer than 32 bytes) its slot in long_locks_ in the first four bytes
};

namespace {

constexpr uint32_t kCoinbaseBit = 0x80000000u;
constexpr size_t kInlineLock = 32;
constexpr uint32_t kRunMax = 128;        // records per run at most
constexpr uint32_t kRunStep = 8;         // runs grow and shrink by this many records
constexpr uint32_t kRunLoaded = 112;     // records per run when loading a sorted list
constexpr uint32_t kRunSmall = kRunMax / 4;

// The most significant 64 bits of a txid in the set's order.
uint64_t top_word(const Hash32& txid) { return load_le64(txid.data() + 24); }

// <0, 0 or >0 as (a_txid, a_index) orders before, with or after (b_txid, b_index).
int compare_keys(const Hash32& a_txid, uint32_t a_index, const Hash32& b_txid, uint32_t b_index) {
  // The txid is compared as a 256-bit little-endian number, top word first, so firsts_, which
  // holds just that word, sorts the same way. The index breaks ties, which keeps the coins of one
  // transaction adjacent.
  for (size_t w = 4; w-- > 0;) {
    const uint64_t x = load_le64(a_txid.data() + 8 * w), y = load_le64(b_txid.data() + 8 * w);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a_index != b_index) return a_index < b_index ? -1 : 1;
  return 0;
}

}  // namespace

bool operator==(const LockView& a, const LockView& b) {
  // Empty locks are equal without a memcmp call, which must not be given null pointers even for
  // length 0.
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void UtxoSet::FreeRecords::operator()(Record* p) const { std::free(p); }

// Fills the iterator's own current_ and returns a reference to it, so the next load overwrites the
// result. The lock in it is a view into the set's memory and does not outlive a change to the set.
const UtxoSet::value_type& UtxoSet::const_iterator::load() const {
  const Record& r = set_->chunks_[chunk_].coins.get()[pos_];
  current_.first = OutPoint{r.txid, r.index};
  current_.second = set_->view(r);
  return current_;
}

UtxoSet::const_iterator& UtxoSet::const_iterator::operator++() {
  // Stepping off the last run leaves chunk_ at chunks_.size() and pos_ at 0, the same position
  // lower_bound gives when nothing follows. This relies on no run being empty, which remove_at
  // ensures by erasing an emptied one.
  if (++pos_ == set_->chunks_[chunk_].size) {
    ++chunk_;
    pos_ = 0;
  }
  return *this;
}

// long_locks_ and free_long_ are copied index for index, so the slot numbers inside the raw copied
// records still point at the right locks.
UtxoSet::UtxoSet(const UtxoSet& other)
    : firsts_(other.firsts_),
      long_locks_(other.long_locks_),
      free_long_(other.free_long_),
      size_(other.size_),
      total_(other.total_) {
  chunks_.reserve(other.chunks_.size());
  for (const Chunk& from : other.chunks_) {
    Chunk to;
    to.coins.reset(static_cast<Record*>(std::malloc(from.capacity * sizeof(Record))));
    if (!to.coins) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(to.coins.get()), from.coins.get(), from.size * sizeof(Record));
    to.size = from.size;
    to.capacity = from.capacity;
    chunks_.push_back(std::move(to));
  }
}

UtxoSet& UtxoSet::operator=(const UtxoSet& other) {
  if (this != &other) *this = UtxoSet(other);
  return *this;
}

UtxoSet::UtxoSet(UtxoSet&& other) noexcept { *this = std::move(other); }

UtxoSet& UtxoSet::operator=(UtxoSet&& other) noexcept {
  // Without this check a self-move would end in clear() and lose every coin.
  if (this == &other) return *this;
  chunks_ = std::move(other.chunks_);
  firsts_ = std::move(other.firsts_);
  long_locks_ = std::move(other.long_locks_);
  free_long_ = std::move(other.free_long_);
  size_ = other.size_;
  total_ = other.total_;
  other.clear();
  return *this;
}

void UtxoSet::clear() {
  chunks_.clear();
  firsts_.clear();
  long_locks_.clear();
  free_long_.clear();
  size_ = 0;
  total_ = 0;
}

CoinView UtxoSet::view(const Record& r) const {
  const size_t size = r.lock_bits & ~kCoinbaseBit;
  const uint8_t* data = r.lock;
  // The length without the coinbase bit decides where the bytes are: a lock of 32 is still in the
  // record, one of 33 is in long_locks_.
  if (size > kInlineLock) {
    uint32_t slot;
    std::memcpy(&slot, r.lock, sizeof slot);
    data = long_locks_[slot].data();
  }
  return CoinView{r.amount, LockView(data, size), r.height, (r.lock_bits & kCoinbaseBit) != 0};
}

// The last run whose first coin is at or before op, or run 0 when op precedes them all; the
// callers make sure there is a run. With runs starting at 10, 20 and 30, key 25 ends the search at
// lo = 2 and gives run 1.
size_t UtxoSet::chunk_for(const OutPoint& op) const {
  const uint64_t key = top_word(op.txid);
  size_t lo = 0, hi = chunks_.size();  // runs before lo start at or before op, runs from hi on after it
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    bool after;
    if (firsts_[mid] != key) {
      after = firsts_[mid] > key;
    } else {
      const Record& first = chunks_[mid].coins.get()[0];
      after = compare_keys(first.txid, first.index, op.txid, op.index) > 0;
    }
    if (after) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

// The first place in run c whose key is not below op: op itself or where it would be inserted. It
// equals the run's size when all its coins are smaller, so callers test for that before reading a
// record.
size_t UtxoSet::position_in(size_t c, const OutPoint& op) const {
  const Record* coins = chunks_[c].coins.get();
  size_t lo = 0, hi = chunks_[c].size;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compare_keys(coins[mid].txid, coins[mid].index, op.txid, op.index) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

UtxoSet::const_iterator UtxoSet::lower_bound(const OutPoint& op) const {
  if (chunks_.empty()) return end();
  const size_t c = chunk_for(op);
  const size_t pos = position_in(c, op);
  if (pos == chunks_[c].size) return const_iterator(this, c + 1, 0);
  return const_iterator(this, c, pos);
}

UtxoSet::const_iterator UtxoSet::find(const OutPoint& op) const {
  if (chunks_.empty()) return end();
  const size_t c = chunk_for(op);
  const size_t pos = position_in(c, op);
  if (pos == chunks_[c].size) return end();
  const Record& r = chunks_[c].coins.get()[pos];
  return r.index == op.index && r.txid == op.txid ? const_iterator(this, c, pos) : end();
}

Coin UtxoSet::at(const OutPoint& op) const {
  const const_iterator it = find(op);
  if (it == end()) throw std::out_of_range("UtxoSet::at: no coin at this outpoint");
  return it->second;
}

void UtxoSet::fill(Record& r, const OutPoint& op, Amount amount, LockView lock, uint64_t height, bool coinbase) {
  static_assert(sizeof(Record) == 88 && std::is_trivially_copyable_v<Record>, "records are moved as bytes");
  // The length shares lock_bits with the coinbase flag, so it must fit in 31 bits. A 25-byte lock
  // of a coinbase is stored as 0x80000019.
  if (lock.size() >= kCoinbaseBit) throw std::length_error("UtxoSet: a lock of 2 GiB or more");
  r.txid = op.txid;
  r.index = op.index;
  r.amount = amount;
  r.height = height;
  r.lock_bits = static_cast<uint32_t>(lock.size()) | (coinbase ? kCoinbaseBit : 0);
  std::memset(r.lock, 0, sizeof r.lock);
  if (lock.size() <= kInlineLock) {
    if (!lock.empty()) std::memcpy(r.lock, lock.data(), lock.size());
    return;
  }
  uint32_t slot;
  // Freed slots are used again before the table grows; existing slots are never renumbered, since
  // records refer to them by index.
  if (free_long_.empty()) {
    slot = static_cast<uint32_t>(long_locks_.size());
    long_locks_.emplace_back(lock.begin(), lock.end());
  } else {
    slot = free_long_.back();
    free_long_.pop_back();
    long_locks_[slot].assign(lock.begin(), lock.end());
  }
  std::memcpy(r.lock, &slot, sizeof slot);
}

void UtxoSet::release_lock(const Record& r) {
  if ((r.lock_bits & ~kCoinbaseBit) <= kInlineLock) return;
  uint32_t slot;
  std::memcpy(&slot, r.lock, sizeof slot);
  std::vector<uint8_t>().swap(long_locks_[slot]);
  free_long_.push_back(slot);
}

void UtxoSet::reserve_in(size_t c, uint32_t capacity) {
  Chunk& ch = chunks_[c];
  // realloc takes care of the old block itself, so the pointer is released without a free once it
  // succeeds. On failure the old block is untouched and still owned by ch.coins.
  void* grown = std::realloc(ch.coins.get(), capacity * sizeof(Record));
  if (grown == nullptr) throw std::bad_alloc();
  (void)ch.coins.release();
  ch.coins.reset(static_cast<Record*>(grown));
  ch.capacity = capacity;
}

// To be called whenever the first record of a run changes; chunk_for can pick the wrong run if its
// word is stale.
void UtxoSet::refresh_first(size_t c) { firsts_[c] = top_word(chunks_[c].coins.get()[0].txid); }

void UtxoSet::insert_at(size_t c, size_t pos, const Record& r) {
  if (chunks_[c].size == kRunMax) {
    // Split the full run in two halves; the record then goes into the half that covers its place.
    constexpr uint32_t half = kRunMax / 2;
    // A full run of 128 becomes 64 and 64, each with room for 8 more. An insert at 100 goes to
    // place 36 of the upper run; one at 64 is appended to the lower run, which leaves the upper
    // run's first coin alone.
    Chunk upper;
    upper.capacity = half + kRunStep;
    upper.coins.reset(static_cast<Record*>(std::malloc(upper.capacity * sizeof(Record))));
    if (!upper.coins) throw std::bad_alloc();
    upper.size = kRunMax - half;
    std::memcpy(static_cast<void*>(upper.coins.get()), chunks_[c].coins.get() + half, upper.size * sizeof(Record));
    chunks_[c].size = half;
    reserve_in(c, half + kRunStep);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
    firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(c) + 1, 0);
    refresh_first(c + 1);
    if (pos > half) {
      ++c;
      pos -= half;
    }
  }
  if (chunks_[c].size == chunks_[c].capacity) reserve_in(c, chunks_[c].capacity + kRunStep);
  // The reference is taken only now, because the insert into chunks_ above may have moved its
  // elements.
  Chunk& ch = chunks_[c];
  Record* coins = ch.coins.get();
  std::memmove(static_cast<void*>(coins + pos + 1), coins + pos, (ch.size - pos) * sizeof(Record));
  coins[pos] = r;
  ++ch.size;
  if (pos == 0) refresh_first(c);
}

void UtxoSet::remove_at(size_t c, size_t pos) {
  Chunk& ch = chunks_[c];
  Record* coins = ch.coins.get();
  std::memmove(static_cast<void*>(coins + pos), coins + pos + 1, (ch.size - pos - 1) * sizeof(Record));
  --ch.size;
  if (ch.size == 0) {
    // An empty run must not stay: chunk_for and refresh_first read its record 0.
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(c));
    return;
  }
  if (pos == 0) refresh_first(c);
  // A small run joins a neighbour that leaves room, so runs stay full enough to keep the table short.
  if (ch.size < kRunSmall) {
    // The joint size may be at most 64, half a full run, so the result is not soon split again: 31
    // coins join a neighbour of 33 but not one of 34. The lower run absorbs the higher one, so
    // appending keeps the order.
    size_t into = c, from = c + 1;
    bool join = from < chunks_.size() && ch.size + chunks_[from].size <= kRunMax / 2;
    if (!join && c > 0 && chunks_[c - 1].size + ch.size <= kRunMax / 2) {
      into = c - 1;
      from = c;
      join = true;
    }
    if (join) {
      const uint32_t joined = chunks_[into].size + chunks_[from].size;
      if (chunks_[into].capacity < joined) reserve_in(into, (joined + kRunStep - 1) / kRunStep * kRunStep);
      std::memcpy(static_cast<void*>(chunks_[into].coins.get() + chunks_[into].size), chunks_[from].coins.get(),
                  chunks_[from].size * sizeof(Record));
      chunks_[into].size = joined;
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(from));
      firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(from));
      // After the erase ch may refer to another run, or to none, so the shrinking below must not
      // be reached.
      return;
    }
  }
  // Shrinks one step only once two are free: capacity 72 with 56 coins goes to 64, which leaves 8
  // places so that the next insert needs no realloc.
  if (ch.capacity - ch.size >= 2 * kRunStep) reserve_in(c, ch.capacity - kRunStep);
}

bool UtxoSet::put(const OutPoint& op, Amount amount, LockView lock, uint64_t height, bool coinbase, Coin* old) {
  // The new record is filled first: lock may point into this very set.
  Record r;
  fill(r, op, amount, lock, height, coinbase);
  if (chunks_.empty()) {
    Chunk first;
    first.capacity = kRunStep;
    first.coins.reset(static_cast<Record*>(std::malloc(first.capacity * sizeof(Record))));
    if (!first.coins) throw std::bad_alloc();
    first.coins.get()[0] = r;
    first.size = 1;
    chunks_.push_back(std::move(first));
    firsts_.push_back(top_word(op.txid));
    ++size_;
    total_ += amount;
    return false;
  }
  const size_t c = chunk_for(op);
  const size_t pos = position_in(c, op);
  if (pos < chunks_[c].size) {
    Record& there = chunks_[c].coins.get()[pos];
    if (there.index == op.index && there.txid == op.txid) {
      // Copied out before release_lock frees the bytes a long lock's view points at.
      if (old != nullptr) *old = view(there);
      total_ -= there.amount;
      release_lock(there);
      there = r;
      total_ += amount;
      return true;
    }
  }
  insert_at(c, pos, r);
  ++size_;
  total_ += amount;
  return false;
}

bool UtxoSet::insert_or_assign(const OutPoint& op, const Coin& coin, Coin* old) {
  return put(op, coin.amount, LockView(coin.lock.data(), coin.lock.size()), coin.height, coin.coinbase, old);
}

bool UtxoSet::insert_or_assign(const OutPoint& op, const CoinView& coin, Coin* old) {
  return put(op, coin.amount, coin.lock, coin.height, coin.coinbase, old);
}

bool UtxoSet::emplace(const OutPoint& op, const Coin& coin) {
  if (contains(op)) return false;
  insert_or_assign(op, coin);
  return true;
}

bool UtxoSet::take(const OutPoint& op, Coin* taken) {
  if (chunks_.empty()) return false;
  const size_t c = chunk_for(op);
  const size_t pos = position_in(c, op);
  if (pos == chunks_[c].size) return false;
  const Record& r = chunks_[c].coins.get()[pos];
  if (r.index != op.index || r.txid != op.txid) return false;
  // r refers into the run, so the coin, the amount and the lock slot are all used before remove_at
  // shifts other records over it.
  if (taken != nullptr) *taken = view(r);
  total_ -= r.amount;
  release_lock(r);
  remove_at(c, pos);
  --size_;
  return true;
}

// Adds a coin past the current last one without any search, for input that is already in order. A
// key equal to or below the last is refused with false and the set left as it is, so duplicates
// are caught too.
bool UtxoSet::append_sorted(const OutPoint& op, const CoinView& coin) {
  if (!chunks_.empty()) {
    const Chunk& last = chunks_.back();
    const Record& r = last.coins.get()[last.size - 1];
    if (compare_keys(r.txid, r.index, op.txid, op.index) >= 0) return false;
  }
  Record r;
  fill(r, op, coin.amount, coin.lock, coin.height, coin.coinbase);
  if (chunks_.empty() || chunks_.back().size == kRunLoaded) {
    Chunk next;
    next.capacity = kRunLoaded;
    next.coins.reset(static_cast<Record*>(std::malloc(next.capacity * sizeof(Record))));
    if (!next.coins) throw std::bad_alloc();
    chunks_.push_back(std::move(next));
    firsts_.push_back(top_word(op.txid));
  }
  Chunk& last = chunks_.back();
  if (last.size == last.capacity) reserve_in(chunks_.size() - 1, last.capacity + kRunStep);
  chunks_.back().coins.get()[chunks_.back().size++] = r;
  ++size_;
  total_ += coin.amount;
  return true;
}

size_t UtxoSet::memory_bytes() const {
  size_t bytes = chunks_.capacity() * sizeof(Chunk) + firsts_.capacity() * sizeof(uint64_t) +
                 long_locks_.capacity() * sizeof(std::vector<uint8_t>) + free_long_.capacity() * sizeof(uint32_t);
  for (const Chunk& ch : chunks_) bytes += ch.capacity * sizeof(Record);
  for (const std::vector<uint8_t>& lock : long_locks_) bytes += lock.capacity();
  return bytes;
}

bool operator==(const UtxoSet& a, const UtxoSet& b) {
  if (a.size() != b.size() || a.total() != b.total()) return false;
  // Both sets iterate in key order, so equal sets match step by step even when their coins are
  // divided into runs differently. The sizes were compared above, so y cannot run out before x.
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const CoinView& p = x->second;
    const CoinView& q = y->second;
    if (!(x->first == y->first) || p.amount != q.amount || p.height != q.height || p.coinbase != q.coinbase ||
        !(p.lock == q.lock)) {
      return false;
    }
  }
  return true;
}

// ---- Transaction checks ------------------------------------------------------------------------------------------

namespace {

// apply_tx, logging what it removes and overwrites. id, when given, is txid(tx).
void apply_logged(UtxoSet& set, const Transaction& tx, uint64_t height, UndoLog& log, const Hash32* id_in = nullptr) {
  // Inputs leave the set before outputs enter, and revert depends on exactly this order. A missing
  // input is logged as nullopt to keep one entry per input.
  const bool coinbase = is_coinbase(tx);
  if (!coinbase) {
    for (const TxIn& in : tx.inputs) {
      Coin spent;
      if (set.take(in.prevout, &spent)) {
        log.inputs.emplace_back(std::move(spent));
      } else {
        log.inputs.emplace_back(std::nullopt);
      }
    }
  }
  const Hash32 id = id_in != nullptr ? *id_in : txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const TxOut& out = tx.outputs[i];
    Coin old;
    if (set.insert_or_assign(OutPoint{id, static_cast<uint32_t>(i)},
                             CoinView{out.amount, LockView(out.lock.data(), out.lock.size()), height, coinbase}, &old)) {
      // The ordinal counts outputs over the whole run of transactions: after a first transaction
      // with 2 outputs, output 0 of the next has ordinal 2.
      log.replaced.emplace_back(log.outputs, std::move(old));
    }
    ++log.outputs;
  }
}

// Takes the logged transactions txs (in the order they were applied) back off set, last first.
void revert(UtxoSet& set, const std::vector<const Transaction*>& txs, UndoLog& log) {
  // The three cursors start past the end and move down in step with the transactions. log.outputs
  // must equal the total output count of txs, and log.inputs must have one entry per non-coinbase
  // input; otherwise coins are paired with the wrong transaction.
  size_t in_pos = log.inputs.size();
  uint64_t out_pos = log.outputs;
  size_t rep = log.replaced.size();
  for (size_t t = txs.size(); t-- > 0;) {
    const Transaction& tx = *txs[t];
    const Hash32 id = txid(tx);
    for (size_t o = tx.outputs.size(); o-- > 0;) {
      --out_pos;
      const OutPoint op{id, static_cast<uint32_t>(o)};
      // Ordinals in replaced rise, so only the last unused entry can match. An overwritten coin is
      // put back in place; any other output is removed.
      if (rep > 0 && log.replaced[rep - 1].first == out_pos) {
        set.insert_or_assign(op, std::move(log.replaced[--rep].second));
      } else {
        set.erase(op);
      }
    }
    if (is_coinbase(tx)) continue;
    // A coin made and spent inside the run is put back here and removed again when its creator's
    // turn comes.
    for (size_t i = tx.inputs.size(); i-- > 0;) {
      std::optional<Coin>& spent = log.inputs[--in_pos];
      if (spent) set.insert_or_assign(tx.inputs[i].prevout, std::move(*spent));
    }
  }
}

// b's transactions in the order they go into the set: the others first to last, then the coinbase.
std::vector<const Transaction*> in_order(const Block& b) {
  std::vector<const Transaction*> txs;
  txs.reserve(b.txs.size());
  // The coinbase goes last, as in connect_block, where its allowance depends on the fees of all
  // the others; undo records are bound to this order.
  for (size_t i = 1; i < b.txs.size(); ++i) txs.push_back(&b.txs[i]);
  if (!b.txs.empty()) txs.push_back(&b.txs[0]);
  return txs;
}

// Whether an output of the transaction id (with `outputs` outputs) would land on a coin still in set. The coins of
// one txid sit next to each other in the set's order, so one search finds them all.
bool overwrites_coin(const UtxoSet& set, const Hash32& id, size_t outputs) {
  for (auto it = set.lower_bound(OutPoint{id, 0}); it != set.end() && it->first.txid == id; ++it) {
    if (it->first.index < outputs) return true;
  }
  return false;
}

constexpr const char* kOverwrite = "output overwrites an unspent coin";

// Whether input i of tx spends the same coin as an earlier input of tx. seen holds the earlier prevouts once a
// transaction has more inputs than a linear look is worth.
constexpr size_t kLinearInputs = 16;
bool repeats_input(const Transaction& tx, size_t i, std::set<OutPoint>& seen) {
  const OutPoint& prevout = tx.inputs[i].prevout;
  if (tx.inputs.size() <= kLinearInputs) {
    for (size_t j = 0; j < i; ++j) {
      if (tx.inputs[j].prevout == prevout) return true;
    }
    return false;
  }
  // Each call also records the prevout, so inputs have to be passed in order from 0 without gaps.
  return !seen.insert(prevout).second;
}

// check_tx with what prepare_checks found for tx (pre may be null).
bool check_tx_with(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height,
                   const Prepared* pre, Amount* fee, std::string* reason) {
  if (is_coinbase(tx)) return fail(reason, "check_tx called on coinbase");
  if (tx.inputs.empty()) return fail(reason, "no inputs");
  if (tx.outputs.empty()) return fail(reason, "no outputs");
  if (tx_size(tx) > MAX_TX_SIZE) return fail(reason, "transaction too large");

  const Hash32 digest = pre != nullptr ? *pre->digest : signing_digest(tx);
  const uint64_t maturity = p.coinbase_maturity;
  std::set<OutPoint> seen;
  Amount in_sum = 0;
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxIn& in = tx.inputs[i];
    if (repeats_input(tx, i, seen)) return fail(reason, "duplicate input in tx");
    auto it = set.find(in.prevout);
    if (it == set.end()) return fail(reason, "input not found or already spent");
    const CoinView& coin = it->second;
    if (!coin_is_mature(coin.height, coin.coinbase, height, maturity)) return fail(reason, "immature coinbase spend");
    if (in.unlock.size() != 96) return fail(reason, "malformed unlocking script");
    const uint8_t* sig = in.unlock.data();
    // The 96 bytes are a 64-byte signature followed by the 32-byte public key.
    const uint8_t* pub = in.unlock.data() + 64;
    uint8_t own_addr[32];
    const uint8_t* addr = own_addr;
    if (pre != nullptr && pre->addr_known[i]) {
      addr = pre->addrs[i].data();
    } else {
      address_from_public_key(own_addr, pub);
    }
    if (coin.lock.size() != 32 || !std::equal(coin.lock.begin(), coin.lock.end(), addr)) {
      return fail(reason, "pubkey does not match output address");
    }
    // A signature that verified over this digest verifies again: only failures are asked about a second time.
    if ((pre == nullptr || !pre->verified[i]) && !cached_ed25519_verify(sig, pub, digest.data(), digest.size())) {
      return fail(reason, "bad signature");
    }
    // Compared before adding: a coin amount near 2^64 (possible in a trusted chain file) must not wrap the sum
    // back under the limit.
    if (coin.amount > MAX_MONEY - in_sum) return fail(reason, "input sum overflow");
    in_sum += coin.amount;
  }

  Amount out_sum = 0;
  for (const TxOut& out : tx.outputs) {
    if (out.amount == 0) return fail(reason, "zero-value output");
    if (out.amount > MAX_MONEY) return fail(reason, "output over MAX_MONEY");
    out_sum += out.amount;  // both terms <= MAX_MONEY, so this cannot wrap
    if (out_sum > MAX_MONEY) return fail(reason, "output sum overflow");
  }
  if (in_sum < out_sum) return fail(reason, "inputs less than outputs");
  if (fee != nullptr) *fee = in_sum - out_sum;
  return true;
}

}  // namespace

void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height) {
  bool coinbase = is_coinbase(tx);
  if (!coinbase) {
    for (const TxIn& in : tx.inputs) set.erase(in.prevout);
  }
  Hash32 id = txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    set.insert_or_assign(OutPoint{id, static_cast<uint32_t>(i)},
                         Coin{tx.outputs[i].amount, tx.outputs[i].lock, height, coinbase});
  }
}

// The height comparison keeps the unsigned subtraction from wrapping. With maturity 100, a
// coinbase coin from height 50 can be spent at 150 but not at 149.
bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity) {
  return !coinbase || (next_height >= coin_height && next_height - coin_height >= maturity);
}

bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height, Amount* fee,
              std::string* reason, CheckPool* pool) {
  // With few inputs or fewer than two workers nothing is prepared in the pool. Either way
  // check_tx_with decides, so result and reason come from the same code.
  if (pool == nullptr || pool->workers() < 2 || tx.inputs.size() < 2 * kInputsPerJob || is_coinbase(tx)) {
    return check_tx_with(p, tx, set, height, nullptr, fee, reason);
  }
  const PreparedBatch batch = prepare_checks(set, &tx, 1, 0, *pool, nullptr);
  const Prepared pre = batch.at(0);
  return check_tx_with(p, tx, set, height, &pre, fee, reason);
}

// When a check fails, the set is put back to its earlier contents and *undo is not touched, as the
// record is appended only at the very end.
bool connect_block(const ConnectArgs& args, UtxoSet& set, std::vector<uint8_t>* undo, std::string* reason) {
  const ChainParams& p = args.params;
  const Block& b = args.block;
  const uint64_t height = args.height;
  CheckPool* pool = args.pool;
  if (b.txs.empty()) return fail(reason, "missing coinbase");
  PreparedBatch batch;
  if (pool != nullptr) batch = prepare_checks(set, b.txs.data(), b.txs.size(), 1, *pool, args.prework);
  UndoLog log;
  if (pool != nullptr) log.inputs.reserve(batch.work().addrs.size());
  std::vector<const Transaction*> applied;
  applied.reserve(b.txs.size());
  Amount fees = 0;
  // Each transaction is checked against the set as its predecessors left it. It can therefore
  // spend their outputs, and a coin spent twice in the block fails as not found.
  for (size_t i = 1; i < b.txs.size(); ++i) {
    Amount fee = 0;
    Prepared pre;
    if (pool != nullptr) pre = batch.at(i);
    const Prepared* known = pool != nullptr ? &pre : nullptr;
    if (!check_tx_with(p, b.txs[i], set, height, known, &fee, reason)) {
      revert(set, applied, log);
      return false;
    }
    fees += fee;  // both terms <= MAX_MONEY, so this cannot wrap
    if (fees > MAX_MONEY) {
      revert(set, applied, log);
      return fail(reason, "fee overflow");
    }
    const Hash32 id = known != nullptr ? *known->id : txid(b.txs[i]);
    if (overwrites_coin(set, id, b.txs[i].outputs.size())) {
      revert(set, applied, log);
      return fail(reason, kOverwrite);
    }
    apply_logged(set, b.txs[i], height, log, &id);
    applied.push_back(&b.txs[i]);
  }

  const Transaction& coinbase = b.txs[0];
  const Amount allowed = fees + block_subsidy(height);
  Amount total = 0;
  for (const TxOut& out : coinbase.outputs) {
    // total never exceeds allowed, so the difference cannot wrap, while adding first could. With
    // 50 allowed and 30 already paid, 21 more is refused. Paying less than allowed passes.
    if (out.amount > allowed - total) {
      revert(set, applied, log);
      return fail(reason, "coinbase over-pays subsidy+fees");
    }
    total += out.amount;
  }
  const Hash32 coinbase_id = txid(coinbase);
  if (overwrites_coin(set, coinbase_id, coinbase.outputs.size())) {
    revert(set, applied, log);
    return fail(reason, kOverwrite);
  }
  apply_logged(set, coinbase, height, log, &coinbase_id);
  append_undo_record(log, undo);
  return true;
}

// No validity checks: an input without a coin and an overwritten coin are both logged, so
// disconnect_block can still restore the set.
void apply_block(UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo) {
  UndoLog log;
  for (const Transaction* tx : in_order(b)) apply_logged(set, *tx, height, log);
  append_undo_record(log, undo);
}

void disconnect_block(UtxoSet& set, const Block& b, const uint8_t* undo, size_t size) {
  // The record is decoded in full before the set is touched, so one cut short throws with the set
  // unchanged. The set must be as it was right after this block.
  UndoLog log = read_undo_record(undo, size, true);
  const std::vector<const Transaction*> txs = in_order(b);
  // The record does not store the output count, which revert needs as its starting ordinal.
  for (const Transaction* tx : txs) log.outputs += tx->outputs.size();
  revert(set, txs, log);
}

// Walks the whole set, since coins are ordered by outpoint and not by lock.
Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : set) {
    if (coin.lock == lock) sum += coin.amount;
  }
  return sum;
}

Amount total_supply(const UtxoSet& set) { return set.total(); }
