/*
 * Keeps, for one chain, the place of each transaction and each address's history and unspent
 * coins. Transactions are numbered through the whole chain, and block_first_ holds the number at
 * which each block starts, so a number turns into a height and position and back. rebuild replays
 * the chain, or load takes a snapshot and connects the blocks after it; connected and disconnected
 * then add or take off one block at the top. shadows_ keeps coins that a repeated txid overwrote,
 * and loose_ keeps inputs whose transaction a rebuild had not met, so both can be settled later.
 */
#include "node/chain_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "chain/state_files.h"


namespace {

// Copied with memcpy because a hash's bytes need not be aligned for a 64-bit read.
uint64_t first_word(const Hash32& h) {
  uint64_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

struct OutPointHash {
  size_t operator()(const OutPoint& o) const {
    // Outputs of one transaction share the txid's first word, so the multiplied index is what
    // spreads them over the table; output 0 hashes to the word itself.
    return first_word(o.txid) ^ (uint64_t{o.index} * 0x9E3779B97F4A7C15ull);
  }
};

// Tells a block apart from any other at the same height without the proof-of-work hash that names it.
uint64_t header_print(const BlockHeader& h) {
  const std::vector<uint8_t> bytes = serialize_header(h);
  return first_word(hash256(bytes.data(), bytes.size()));
}

// One output received or one input spent, under its address id. add_block gathers these per
// transaction and sums those of the same address into one history entry.
struct Touch {
  uint32_t addr;
  Amount received;
  Amount sent;
};

}  // namespace

// The chain's UTXO set as replayed so far, with the address ids of its locks, plus one decoded block kept for
// inputs that name outputs outside the set.
struct ChainIndex::Rebuild {
  struct Live {
    uint32_t addr;
    Amount amount;
    uint32_t height;
    bool coinbase;
  };
  const ChainState* chain;
  std::unordered_map<OutPoint, Live, OutPointHash> live;
  // No block has this height, so the first lookup always decodes one.
  uint64_t cached_height = UINT64_MAX;
  Block cached;
};

ChainIndex::ChainIndex() { clear(); }

// The index replays the chain before it registers, so the first block the chain reports finds
// everything below it in place. The chain then holds a pointer to this object and the destructor
// calls the chain to remove it, so the chain must outlive the index.
ChainIndex::ChainIndex(ChainState& chain) {
  rebuild(chain);
  chain.set_listener(this);
  registered_ = &chain;
}

ChainIndex::~ChainIndex() {
  if (registered_ != nullptr) registered_->set_listener(nullptr);
}

void ChainIndex::clear() {
  txids_.clear();
  block_first_.clear();
  prints_.clear();
  names_.clear();
  addrs_.clear();
  shadows_.clear();
  loose_.clear();
}

// The replay starts from nothing and passes no undo data: add_block works out each spent coin from
// rb.live instead. Inputs it cannot place gather in loose_ and are tried again after the loop,
// when the txids of all blocks are known.
void ChainIndex::rebuild(const ChainState& chain) {
  clear();
  Rebuild rb;
  rb.chain = &chain;
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    const Block b = chain.block_at(h);
    prints_.push_back(header_print(b.header));
    add_block(b, static_cast<uint32_t>(h), nullptr, &rb);
  }
  // Inputs naming a transaction that only came later in the chain.
  for (Loose& l : loose_) {
    if (const Transaction* tx = first_with_txid(l.prevout.txid, rb)) resolve(l, *tx);
  }
}

// Compares the number of blocks and the print of the last one. The size test comes first, so the
// last print is compared only when both sides stand at the same height.
bool ChainIndex::follows(const ChainState& chain) const {
  return prints_.size() == chain.next_height() && prints_.back() == header_print(chain.header_at(chain.tip_height()));
}

// first must be read before add_block appends the block's txids: from then on a number of at least
// first belongs to this block. With first = 50, number 52 is b.txs[2]. The print is pushed here
// because add_block leaves prints_ to its callers.
void ChainIndex::connected(const Block& b, uint64_t height, const BlockUndo& undo) {
  const uint32_t first = static_cast<uint32_t>(txids_.size());
  prints_.push_back(header_print(b.header));
  add_block(b, static_cast<uint32_t>(height), &undo, nullptr);
  // A trusted chain's input may name a transaction no block held until now.
  for (Loose& l : loose_) {
    if (l.resolved) continue;
    std::vector<uint32_t> found;
    txids_.occurrences(l.prevout.txid, &found);
    for (uint32_t n : found) {
      if (n < first) continue;
      resolve(l, b.txs[n - first]);
      break;
    }
  }
}

// Charges a loose input to the address of the output it names. If the transaction has no output of
// that index, the input stays unresolved and nothing changes. Only the history is adjusted; the
// address's coins are left alone.
void ChainIndex::resolve(Loose& l, const Transaction& tx) {
  if (l.prevout.index >= tx.outputs.size()) return;
  l.resolved = true;
  l.addr = intern(tx.outputs[l.prevout.index].lock);
  l.amount = tx.outputs[l.prevout.index].amount;
  adjust(l.addr, l.height, l.position, 0, l.amount, true);
}

// Returns a pointer into rb.cached, so it is good only until a later call decodes another block;
// callers must finish with it, or copy from it, before calling again. Consecutive lookups in the
// same block decode it once. Null when the txid is not in the index so far.
const Transaction* ChainIndex::first_with_txid(const Hash32& txid, Rebuild& rb) {
  auto n = txids_.lowest(txid);
  if (!n) return nullptr;
  const uint64_t h = height_of(*n);
  if (rb.cached_height != h) {
    rb.cached = rb.chain->block_at(h);
    rb.cached_height = h;
  }
  return &rb.cached.txs[*n - block_first_[h]];
}

// Tries the unspent set first and erases the coin it finds, so a second input naming the same
// output no longer gets Coin. Failing that, the output is looked up in the blocks: Earlier when it
// exists but is not unspent, Never when the transaction has no such output, Unknown when no
// transaction met so far has the txid.
ChainIndex::Spend ChainIndex::spend_from_rebuild(const OutPoint& prevout, Rebuild& rb) {
  auto it = rb.live.find(prevout);
  if (it != rb.live.end()) {
    Spend s{Spend::Coin, it->second.addr, it->second.amount, it->second.height, it->second.coinbase};
    rb.live.erase(it);
    return s;
  }
  const Transaction* tx = first_with_txid(prevout.txid, rb);
  if (tx == nullptr) return Spend{Spend::Unknown, 0, 0, 0, false};
  if (prevout.index >= tx->outputs.size()) return Spend{Spend::Never, 0, 0, 0, false};
  const TxOut& out = tx->outputs[prevout.index];
  return Spend{Spend::Earlier, intern(out.lock), out.amount, 0, false};
}

// Works from exactly one source of spent coins: connected passes undo and a null rb, rebuild
// passes rb and a null undo. The block's start is recorded before its txids are appended, and each
// txid before its transaction's inputs are looked up, since first_with_txid relies on both arrays.
void ChainIndex::add_block(const Block& b, uint32_t height, const BlockUndo* undo, Rebuild* rb) {
  const uint32_t first = static_cast<uint32_t>(txids_.size());
  block_first_.push_back(first);
  size_t next_undo = 0;
  std::vector<Touch> touches;
  for (size_t i = 0; i < b.txs.size(); ++i) {
    const Transaction& tx = b.txs[i];
    const Hash32 id = txid(tx);
    txids_.push_back(id);
    const bool coinbase = is_coinbase(tx);
    touches.clear();
    for (const TxIn& in : tx.inputs) {
      Spend s{Spend::Unknown, 0, 0, 0, false};
      if (undo != nullptr) {
        // The undo lists a coin for every input of every transaction after the first.
        if (i == 0 || next_undo >= undo->spent.size()) continue;
        const Coin& c = undo->spent[next_undo++];
        s = Spend{Spend::Coin, intern(c.lock), c.amount, static_cast<uint32_t>(c.height), c.coinbase};
      } else if (!coinbase) {
        s = spend_from_rebuild(in.prevout, *rb);
      }
      // A coinbase input names no output to spend. The test stands after the undo coin is taken,
      // so next_undo counts the inputs of every transaction after the first, just as undo_start
      // does in disconnected.
      if (coinbase) continue;
      switch (s.kind) {
        case Spend::Coin:
          remove_coin(s.addr, in.prevout.txid, in.prevout.index, height);
          touches.push_back({s.addr, 0, s.amount});
          break;
        // The address is still charged in its history, but there is no unspent coin to remove.
        case Spend::Earlier:
          touches.push_back({s.addr, 0, s.amount});
          break;
        case Spend::Never:
          break;
        case Spend::Unknown:
          // Height and position are kept so that resolve can later charge the history entry of
          // this very transaction.
          if (rb != nullptr) loose_.push_back(Loose{height, static_cast<uint32_t>(i), in.prevout, false, 0, 0});
          break;
      }
    }
    for (size_t o = 0; o < tx.outputs.size(); ++o) {
      const TxOut& out = tx.outputs[o];
      const uint32_t addr = intern(out.lock);
      touches.push_back({addr, out.amount, 0});
      add_coin(addr, CoinEntry{id, static_cast<uint32_t>(o), CoinbaseMark(height, coinbase), out.amount}, height);
      // Assigning over an older entry mirrors add_coin: when a txid repeats, the newer output is
      // the one a later input spends.
      if (rb != nullptr) {
        rb->live.insert_or_assign(OutPoint{id, static_cast<uint32_t>(o)},
                                  Rebuild::Live{addr, out.amount, height, coinbase});
      }
    }
    // Sorting brings the touches of one address together, and their order within it does not
    // matter to the sums. If address 7 spends 50 and gets 20 back as change, it gets one entry
    // with received 20 and sent 50.
    std::sort(touches.begin(), touches.end(), [](const Touch& a, const Touch& c) { return a.addr < c.addr; });
    for (size_t t = 0; t < touches.size();) {
      Touch sum{touches[t].addr, 0, 0};
      for (; t < touches.size() && touches[t].addr == sum.addr; ++t) {
        sum.received += touches[t].received;
        sum.sent += touches[t].sent;
      }
      // A transaction that moved nothing for an address, such as one paying it a zero amount,
      // leaves no history entry.
      if (sum.received == 0 && sum.sent == 0) continue;
      // Blocks and transactions arrive in order, so appending keeps the list sorted by height and
      // position. The binary search in adjust, the popping in disconnected and the newest-first
      // answer of address_txs all depend on that.
      addrs_[sum.addr].txs.push_back(
          HistEntry{height, CoinbaseMark(static_cast<uint32_t>(i), coinbase), sum.received, sum.sent});
    }
  }
}

void ChainIndex::disconnected(const Block& b, uint64_t height, const BlockUndo& undo) {
  // Only the top block can come off: its height must be the last one indexed and its transaction
  // count must match. Otherwise the call returns with nothing changed.
  if (block_first_.size() != height + 1 || txids_.size() - block_first_.back() != b.txs.size()) return;
  const uint32_t h = static_cast<uint32_t>(height);
  const uint32_t first = block_first_.back();
  std::vector<uint32_t> touched;
  // Only a rebuild adds to loose_, in rising height, so the block's own inputs stand at the end. A
  // resolved one has a history entry under its address, which therefore has to be among the
  // touched.
  while (!loose_.empty() && loose_.back().height == h) {
    if (loose_.back().resolved) touched.push_back(loose_.back().addr);
    loose_.pop_back();
  }
  // Where each transaction's coins begin in undo.spent, needed because the walk below runs
  // backwards. With 1, 2 and 3 inputs in transactions 0, 1 and 2 the starts are 0, 0 and 2: the
  // first transaction has no coins in the undo.
  std::vector<size_t> undo_start(b.txs.size(), 0);
  for (size_t i = 1, k = 0; i < b.txs.size(); ++i) {
    undo_start[i] = k;
    k += b.txs[i].inputs.size();
  }
  // The exact reverse of add_block: last transaction first, and its outputs before its inputs. If
  // transaction 2 spent an output of transaction 1, its step puts the coin back and the step of
  // transaction 1 then removes it. remove_coin looks at the last shadow only, so shadows too must
  // be met newest first.
  for (size_t i = b.txs.size(); i-- > 0;) {
    const Transaction& tx = b.txs[i];
    const Hash32& id = txids_[first + i];
    for (size_t o = tx.outputs.size(); o-- > 0;) {
      auto addr = names_.find(tx.outputs[o].lock);
      if (!addr) continue;
      touched.push_back(*addr);
      remove_coin(*addr, id, static_cast<uint32_t>(o), h);
    }
    if (i == 0 || is_coinbase(tx)) continue;
    for (size_t j = tx.inputs.size(); j-- > 0;) {
      const size_t k = undo_start[i] + j;
      // An undo with fewer coins than the block has inputs restores what it lists and skips the
      // rest.
      if (k >= undo.spent.size()) continue;
      const Coin& c = undo.spent[k];
      const uint32_t addr = intern(c.lock);
      touched.push_back(addr);
      const OutPoint& prevout = tx.inputs[j].prevout;
      CoinEntry old;
      addrs_[addr].coins.put(
          CoinEntry{prevout.txid, prevout.index, CoinbaseMark(static_cast<uint32_t>(c.height), c.coinbase), c.amount},
          &old);
    }
  }
  // An address can be touched many times but needs its history trimmed once. The block's entries
  // are the newest, so they are popped from the end until an older height shows.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (uint32_t addr : touched) {
    auto& v = addrs_[addr].txs;
    while (!v.empty() && v.back().height == h) v.pop_back();
  }
  while (txids_.size() > first) txids_.pop_back();
  block_first_.pop_back();
  prints_.pop_back();
  // Must follow the removal of the block's txids. A loose input whose transaction is now in no
  // block goes back to unresolved, and the amount resolve had charged is taken off again; a later
  // block holding that txid can resolve it anew.
  for (Loose& l : loose_) {
    if (!l.resolved || txids_.lowest(l.prevout.txid)) continue;
    l.resolved = false;
    adjust(l.addr, l.height, l.position, 0, l.amount, false);
  }
}

void ChainIndex::add_coin(uint32_t addr, const CoinEntry& e, uint32_t height) {
  CoinEntry old;
  // A repeated txid overwrites the older copy's coin, which comes back when this block goes.
  if (addrs_[addr].coins.put(e, &old)) shadows_.push_back(Shadow{height, addr, old});
}

void ChainIndex::remove_coin(uint32_t addr, const Hash32& txid, uint32_t out, uint32_t height) {
  if (!shadows_.empty() && shadows_.back().height == height && shadows_.back().addr == addr &&
      shadows_.back().old.out == out && shadows_.back().old.txid == txid) {
    if (CoinEntry* e = addrs_[addr].coins.find(txid, out)) *e = shadows_.back().old;
    shadows_.pop_back();
    return;
  }
  // An output a later transaction of its own block spent is gone already when the block is taken off.
  (void)addrs_[addr].coins.remove(txid, out);
}

// Changes the entry at (height, position), making it when absent and erasing it when both amounts
// reach zero, so the list stays sorted and free of empty entries. Adding sent 30 to an entry with
// received 10 gives 10 and 30; taking it off leaves 10 and 0, which stays, while an entry with
// received 0 would go. Taking off requires that the same amounts were added before.
void ChainIndex::adjust(uint32_t addr, uint32_t height, uint32_t position, Amount received, Amount sent, bool add) {
  auto& v = addrs_[addr].txs;
  auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(height, position),
                             [](const HistEntry& e, const std::pair<uint32_t, uint32_t>& key) {
                               return std::make_pair(e.height, e.position.value()) < key;
                             });
  const bool found = it != v.end() && it->height == height && it->position.value() == position;
  // A new entry is marked as not coinbase because add_block never records a coinbase input as
  // loose.
  HistEntry e = found ? *it : HistEntry{height, CoinbaseMark(position, false), 0, 0};
  if (add) {
    e.received += received;
    e.sent += sent;
  } else {
    e.received -= received;
    e.sent -= sent;
  }
  const bool keep = e.received != 0 || e.sent != 0;
  if (found && keep) {
    *it = e;
  } else if (found) {
    v.erase(it);
  } else if (keep) {
    v.insert(it, e);
  }
}

// Keeps addrs_ as long as names_, so an id indexes both; a new id equals the old size of addrs_.
// Growing may move the elements, so no reference into addrs_ may be held across a call.
uint32_t ChainIndex::intern(const std::vector<uint8_t>& lock) {
  const uint32_t id = names_.intern(lock);
  if (id == addrs_.size()) addrs_.emplace_back();
  return id;
}

// Finds the last block starting at or below tx. With starts 0, 1 and 3, transaction 2 gives height
// 1 and transaction 3 gives height 2. A block without transactions shares its start with the next
// one, and the later of the two, which holds the transaction, is chosen.
uint32_t ChainIndex::height_of(uint32_t tx) const {
  auto it = std::upper_bound(block_first_.begin(), block_first_.end(), tx);
  return static_cast<uint32_t>(it - block_first_.begin() - 1);
}

// When a txid occurs more than once, the highest block holding it wins, and within that block the
// earliest place. With block starts 0 and 5 and copies numbered 1, 7 and 8, the top block is 1 and
// the answer is position 2 in it.
std::optional<ChainIndex::TxPlace> ChainIndex::find_tx(const Hash32& txid) const {
  std::vector<uint32_t> found;
  txids_.occurrences(txid, &found);
  if (found.empty()) return std::nullopt;
  const uint32_t top = height_of(*std::max_element(found.begin(), found.end()));
  uint32_t best = UINT32_MAX;
  for (uint32_t n : found) {
    if (n >= block_first_[top] && n < best) best = n;
  }
  return TxPlace{top, best - block_first_[top]};
}

// Reads the history from its end, so the newest transactions come first. total counts the whole
// history whatever the limit, and must not be null. A lock never met gives an empty list and a
// total of 0.
std::vector<ChainIndex::AddrTx> ChainIndex::address_txs(const std::vector<uint8_t>& lock, size_t limit,
                                                        size_t* total) const {
  std::vector<AddrTx> out;
  *total = 0;
  auto addr = names_.find(lock);
  if (!addr) return out;
  const auto& v = addrs_[*addr].txs;
  *total = v.size();
  for (auto it = v.rbegin(); it != v.rend() && out.size() < limit; ++it) {
    out.push_back(AddrTx{txids_[block_first_[it->height] + it->position.value()], it->height, it->received, it->sent,
                         it->position.coinbase()});
  }
  return out;
}

std::vector<ChainIndex::AddrCoin> ChainIndex::coins(const std::vector<uint8_t>& lock) const {
  std::vector<AddrCoin> out;
  auto addr = names_.find(lock);
  if (!addr) return out;
  for (const auto& chunk : addrs_[*addr].coins.chunks()) {
    for (const CoinEntry& e : chunk) {
      out.push_back(AddrCoin{OutPoint{e.txid, e.out}, e.amount, e.height.value(), e.height.coinbase()});
    }
  }
  return out;
}

// Writes the index as text that does not depend on how addresses were numbered: they are sorted by
// lock bytes, and shadows and loose inputs show the lock instead of the id. Two indexes that met
// the same addresses in a different order can thus be compared as strings.
std::string ChainIndex::contents() const {
  auto name_hex = [&](uint32_t addr) {
    const std::string& name = names_.name(addr);
    return hex_encode(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  };
  std::string out;
  for (size_t h = 0; h < block_first_.size(); ++h) {
    out += "block " + std::to_string(h) + " " + std::to_string(prints_[h]) + "\n";
    const size_t end = h + 1 < block_first_.size() ? block_first_[h + 1] : txids_.size();
    for (size_t n = block_first_[h]; n < end; ++n) out += " " + hash_hex(txids_[n]) + "\n";
  }
  out += txids_.intact() ? "txid table ok\n" : "txid table broken\n";
  std::vector<uint32_t> by_name(names_.size());
  for (uint32_t id = 0; id < by_name.size(); ++id) by_name[id] = id;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t x, uint32_t y) { return names_.name(x) < names_.name(y); });
  for (uint32_t id : by_name) {
    const std::string& name = names_.name(id);
    const std::vector<uint8_t> lock(name.begin(), name.end());
    const std::vector<AddrCoin> owned = coins(lock);
    // Ids are never taken back, so an address met only in a block since taken off is still
    // numbered, with nothing under it. Leaving it out makes the text equal to that of an index
    // that never saw the block.
    if (addrs_[id].txs.empty() && owned.empty()) continue;
    out += "address " + hex_encode(lock) + "\n";
    for (const HistEntry& e : addrs_[id].txs) {
      out += " tx " + std::to_string(e.height) + ":" + std::to_string(e.position.bits()) + " " +
             std::to_string(e.received) + " " + std::to_string(e.sent) + "\n";
    }
    for (const AddrCoin& c : owned) {
      out += " coin " + hash_hex(c.out.txid) + ":" + std::to_string(c.out.index) + " " + std::to_string(c.amount) +
             " " + std::to_string(c.height) + (c.coinbase ? " cb\n" : "\n");
    }
  }
  for (const Shadow& s : shadows_) {
    out += "shadow " + std::to_string(s.height) + " " + name_hex(s.addr) + " " + hash_hex(s.old.txid) + ":" +
           std::to_string(s.old.out) + " " + std::to_string(s.old.amount) + " " +
           std::to_string(s.old.height.bits()) + "\n";
  }
  for (const Loose& l : loose_) {
    out += "loose " + std::to_string(l.height) + ":" + std::to_string(l.position) + " " + hash_hex(l.prevout.txid) +
           ":" + std::to_string(l.prevout.index);
    if (l.resolved) {
      out += " " + name_hex(l.addr) +
             " " + std::to_string(l.amount);
    }
    out += "\n";
  }
  return out;
}

// ---- Snapshots ---------------------------------------------------------------------------------------------------

namespace {

const std::string kIndexMagic = "KALINDX1";

// Reserves room for n elements as a snapshot's head announces them; a count no memory could hold (a damaged or
// foreign file) reserves nothing, and the load fails on the counts later.
template <typename Vector>
void reserve_at_most(Vector& v, uint64_t n) {
  // Caps the reservation at 2^34 bytes; for 8-byte elements that is 2^31 of them. Dividing the
  // limit, not multiplying n, keeps a huge count from overflowing.
  if (n > (uint64_t{1} << 34) / sizeof(typename Vector::value_type)) return;
  try {
    // A refused reservation is no error: the vector simply grows as elements arrive.
    v.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
  }
}
// Items of the snapshot, each a tag and its fields; arrays go in runs of at most kRun elements, so every item fits
// a frame of a framed file comfortably.
enum Item : uint8_t { kHead = 1, kTxids, kFirsts, kPrints, kSlots, kAddress, kHistory, kCoins, kShadows, kLoose };
constexpr size_t kRun = 4096;

}  // namespace

// Arrays go into snapshots as their elements' fields, little-endian, back to back. The element types have no padding,
// so on a little-endian machine those are exactly the bytes an array holds, copied whole both ways.
struct ChainIndex::Codec {
  static constexpr bool kRaw = std::endian::native == std::endian::little;

  // Each put must write the fields in the order the struct declares them, and each get must read
  // them in that order. Otherwise the field-wise path and the raw copy would give different bytes
  // for the same array.
  static void put(Writer* w, const Hash32& h) { w->write_hash(h); }
  static void put(Writer* w, uint32_t v) { w->write_u32(v); }
  static void put(Writer* w, uint64_t v) { w->write_u64(v); }
  static void put(Writer* w, const HistEntry& e) {
    w->write_u32(e.height);
    w->write_u32(e.position.bits());
    w->write_u64(e.received);
    w->write_u64(e.sent);
  }
  static void put(Writer* w, const CoinEntry& e) {
    w->write_hash(e.txid);
    w->write_u32(e.out);
    w->write_u32(e.height.bits());
    w->write_u64(e.amount);
  }
  static void put(Writer* w, const Shadow& s) {
    w->write_u32(s.height);
    w->write_u32(s.addr);
    put(w, s.old);
  }
  static void get(Reader& r, Hash32* h) { *h = r.read_hash(); }
  static void get(Reader& r, uint32_t* v) { *v = r.read_u32(); }
  static void get(Reader& r, uint64_t* v) { *v = r.read_u64(); }
  static void get(Reader& r, HistEntry* e) {
    e->height = r.read_u32();
    e->position = CoinbaseMark::from_bits(r.read_u32());
    e->received = r.read_u64();
    e->sent = r.read_u64();
  }
  static void get(Reader& r, CoinEntry* e) {
    e->txid = r.read_hash();
    e->out = r.read_u32();
    e->height = CoinbaseMark::from_bits(r.read_u32());
    e->amount = r.read_u64();
  }
  static void get(Reader& r, Shadow* s) {
    s->height = r.read_u32();
    s->addr = r.read_u32();
    get(r, &s->old);
  }

  // An item: the tag, the count n, then elements [from, from + n) of v.
  template <typename T>
  static void put_run(Writer* w, uint8_t tag, const std::vector<T>& v, size_t from, size_t n) {
    // The raw copy would put padding bytes into the file, so a type that has them must not compile
    // here. Hash32 is admitted by name.
    static_assert(std::has_unique_object_representations_v<T> || std::is_same_v<T, Hash32>, "no padding");
    w->write_u8(tag);
    w->write_u32(static_cast<uint32_t>(n));
    if constexpr (kRaw) {
      w->write_bytes(reinterpret_cast<const uint8_t*>(v.data() + from), n * sizeof(T));
    } else {
      for (size_t i = from; i < from + n; ++i) put(w, v[i]);
    }
  }
  // The elements of an item whose tag has been read, appended to *v.
  template <typename T>
  static void get_run(Reader& r, std::vector<T>* v) {
    const uint32_t n = r.read_u32();
    // Checked before the resize, so a false count cannot ask for more memory than the frame could
    // fill. With 100 bytes left and 8-byte elements, 12 pass and 13 throw, which load turns into
    // false.
    if (n > r.remaining() / sizeof(T)) throw ReaderError();
    const size_t old = v->size();
    v->resize(old + n);
    if constexpr (kRaw) {
      r.read_bytes(reinterpret_cast<uint8_t*>(v->data() + old), n * sizeof(T));
    } else {
      for (size_t i = old; i < v->size(); ++i) get(r, &(*v)[i]);
    }
  }
};

// Requires at least one indexed block, since the head names the last one's id. The lambda more
// writes the snapshot step by step, keeping its place in next, pos, addr and part between calls,
// so the whole is never built in memory here. Some steps write nothing and only move on, and the
// call that writes the last loose inputs already returns false.
bool ChainIndex::save(FileWriter& io, const std::string& name, const ChainState& chain) const {
  // Where the writing stands: the kind of item next written, the position in its array, and for addresses which
  // one and which of its coin chunks.
  uint8_t next = kHead;
  size_t pos = 0, addr = 0, part = 0;
  // The next run of v as an item; true once v is written out (an empty v writes nothing).
  auto run = [&](Writer* w, uint8_t tag, const auto& v) {
    const size_t n = std::min(kRun, v.size() - pos);
    if (n > 0) Codec::put_run(w, tag, v, pos, n);
    pos += n;
    return pos == v.size();
  };
  auto then = [&](uint8_t following) {
    next = following;
    pos = 0;
  };
  auto more = [&](Writer* w) -> bool {
    switch (next) {
      case kHead:
        w->write_u8(kHead);
        w->write_u64(prints_.size());
        w->write_hash(chain.id_at(prints_.size() - 1));
        // The order of these seven sizes is that of want in load and consistent; the three must
        // change together.
        for (size_t n : {txids_.size(), block_first_.size(), txids_.slots().size(), txids_.slots_used(), addrs_.size(),
                         shadows_.size(), loose_.size()}) {
          w->write_u64(n);
        }
        then(kTxids);
        return true;
      case kTxids:
        if (run(w, kTxids, txids_.txids())) then(kFirsts);
        return true;
      case kFirsts:
        if (run(w, kFirsts, block_first_)) then(kPrints);
        return true;
      case kPrints:
        if (run(w, kPrints, prints_)) then(kSlots);
        return true;
      case kSlots:
        if (run(w, kSlots, txids_.slots())) then(kAddress);
        return true;
      case kAddress: {
        if (addr == addrs_.size()) {
          then(kShadows);
          return true;
        }
        const Address& a = addrs_[addr];
        // True only on an address's first call, because every call that does not finish the
        // address moves pos or part. With 5000 history entries and 2 coin chunks it takes four
        // calls: the name with 4096 entries, then 904, then each chunk.
        if (part == 0 && pos == 0) {
          const std::string& n = names_.name(static_cast<uint32_t>(addr));
          w->write_u8(kAddress);
          w->write_var_count(n.size());
          w->write_bytes(reinterpret_cast<const uint8_t*>(n.data()), n.size());
          w->write_u64(a.txs.size());
          w->write_u64(a.coins.chunks().size());
        }
        if (pos < a.txs.size()) {
          run(w, kHistory, a.txs);
        } else if (part < a.coins.chunks().size()) {
          // A chunk goes out whole as one item, so load gets the coin list back with the same
          // division into chunks.
          const std::vector<CoinEntry>& chunk = a.coins.chunks()[part++];
          Codec::put_run(w, kCoins, chunk, 0, chunk.size());
        }
        if (pos >= a.txs.size() && part == a.coins.chunks().size()) {
          ++addr;
          part = 0;
          pos = 0;
        }
        return true;
      }
      case kShadows:
        if (run(w, kShadows, shadows_)) then(kLoose);
        return true;
      case kLoose: {
        const size_t n = std::min(kRun, loose_.size() - pos);
        // Written field by field because the bool leaves the struct with padding, which put_run
        // does not accept.
        if (n > 0) {
          w->write_u8(kLoose);
          w->write_u32(static_cast<uint32_t>(n));
        }
        for (size_t i = pos; i < pos + n; ++i) {
          const Loose& l = loose_[i];
          w->write_u32(l.height);
          w->write_u32(l.position);
          w->write_hash(l.prevout.txid);
          w->write_u32(l.prevout.index);
          w->write_u8(l.resolved ? 1 : 0);
          w->write_u32(l.addr);
          w->write_u64(l.amount);
        }
        pos += n;
        return pos < loose_.size();
      }
      default:
        return false;
    }
  };
  return io.replace_streamed(name, framed_pieces(kIndexMagic, more));
}

// Reads into a fresh index and takes it over only after every check, so a snapshot that is refused
// leaves this index and *applied as they were.
bool ChainIndex::load(const std::string& name, const ChainState& chain, uint64_t* applied) {
  FramedReader in(name, kIndexMagic);
  ChainIndex fresh;
  uint64_t count = 0;
  Hash32 tip{};
  uint64_t want[7] = {};  // the head's sizes: txids, blocks, slots, slots used, addresses, shadows, loose
  bool head = false;
  std::vector<uint8_t> frame;
  std::vector<Hash32> txids;
  std::vector<uint32_t> slots;
  std::vector<std::vector<CoinEntry>> chunks;  // of the address last read, handed to it when the next one starts
  // Hands the gathered chunks to the newest address and starts an empty set for the next one.
  // Without an address yet there is nothing to settle.
  auto settle_coins = [&] {
    if (fresh.addrs_.empty()) return true;
    const bool ok = fresh.addrs_.back().coins.adopt(std::move(chunks));
    chunks = {};
    return ok;
  };
  try {
    while (in.next(&frame)) {
      Reader r(frame);
      while (r.remaining() > 0) {
        const uint8_t tag = r.read_u8();
        if (head == (tag == kHead)) return false;  // the head comes first, and once
        switch (tag) {
          case kHead:
            head = true;
            count = r.read_u64();
            tip = r.read_hash();
            for (uint64_t& n : want) n = r.read_u64();
            // The zero and range tests come first because count - 1 is used as a height right
            // after. A snapshot of 1000 blocks is accepted only if the chain's block 999 still has
            // the stored id, so one taken on a branch since abandoned is refused.
            if (count == 0 || count > chain.next_height() || chain.id_at(count - 1) != tip || want[1] != count) {
              return false;
            }
            // Sized once, so a long chain's arrays never stand twice in memory while they grow, with room for
            // half as many again: sized exactly, the first block after start-up would copy each of them whole
            // (the transactions' ids alone are 128 MB at a million blocks). Room never written takes no memory.
            reserve_at_most(txids, want[0] + want[0] / 2);
            reserve_at_most(fresh.block_first_, count + count / 2);
            reserve_at_most(fresh.prints_, count + count / 2);
            reserve_at_most(slots, want[2]);
            reserve_at_most(fresh.addrs_, want[4]);
            break;
          case kTxids:
            Codec::get_run(r, &txids);
            break;
          case kFirsts:
            Codec::get_run(r, &fresh.block_first_);
            break;
          case kPrints:
            Codec::get_run(r, &fresh.prints_);
            break;
          case kSlots:
            Codec::get_run(r, &slots);
            break;
          case kAddress: {
            const uint64_t size = r.read_var_count();
            if (size > r.remaining()) return false;
            std::string n(reinterpret_cast<const char*>(frame.data() + r.pos()), static_cast<size_t>(size));
            r.seek(r.pos() + static_cast<size_t>(size));
            // settle_coins must run before the new address is appended, since it gives the chunks
            // to addrs_.back(). Name and address are added together, which keeps ids and addrs_ in
            // step.
            if (!settle_coins() || !fresh.names_.add(std::move(n))) return false;
            fresh.addrs_.emplace_back();
            // History entries and coin chunks follow in items of their own.
            reserve_at_most(fresh.addrs_.back().txs, r.read_u64());
            reserve_at_most(chunks, r.read_u64());
            break;
          }
          case kHistory:
            if (fresh.addrs_.empty()) return false;
            Codec::get_run(r, &fresh.addrs_.back().txs);
            break;
          case kCoins:
            if (fresh.addrs_.empty()) return false;
            chunks.emplace_back();
            Codec::get_run(r, &chunks.back());
            break;
          case kShadows:
            Codec::get_run(r, &fresh.shadows_);
            break;
          case kLoose:
            for (uint32_t i = 0, n = r.read_u32(); i < n; ++i) {
              Loose l;
              l.height = r.read_u32();
              l.position = r.read_u32();
              l.prevout.txid = r.read_hash();
              l.prevout.index = r.read_u32();
              l.resolved = r.read_u8() != 0;
              l.addr = r.read_u32();
              l.amount = r.read_u64();
              fresh.loose_.push_back(l);
            }
            break;
          default:
            return false;
        }
      }
    }
  } catch (const ReaderError&) {
    return false;
  }
  // The last address has no successor to settle its coins, so that happens here.
  if (!head || !in.ended() || !settle_coins()) return false;
  if (!fresh.txids_.restore(std::move(txids), std::move(slots), static_cast<size_t>(want[3])) ||
      !fresh.consistent(want)) {
    return false;
  }
  // Reading the last print relies on consistent having matched the number of prints to count,
  // which is at least 1.
  if (fresh.prints_.back() != header_print(chain.header_at(count - 1))) return false;
  take_from(fresh);
  uint64_t connected_blocks = 0;
  // Catches up with blocks the chain gained after the snapshot. With count 1000 and a tip at
  // height 1004, blocks 1000 to 1004 are connected and *applied becomes 5.
  for (uint64_t h = count; h <= chain.tip_height(); ++h, ++connected_blocks) {
    connected(chain.block_at(h), h, chain.undo_at(h));
  }
  if (applied != nullptr) *applied = connected_blocks;
  return true;
}

bool ChainIndex::consistent(const uint64_t want[7]) const {
  const size_t txs = txids_.size();
  const size_t addrs = addrs_.size();
  if (txs != want[0] || block_first_.size() != want[1] || prints_.size() != want[1] ||
      txids_.slots().size() != want[2] || addrs != want[4] || shadows_.size() != want[5] || loose_.size() != want[6]) {
    return false;
  }
  // Everything a query indexes with must stay in bounds, whatever the file held (the txid table and the coin lists
  // checked their own parts as they took them).
  for (size_t h = 0; h < block_first_.size(); ++h) {
    // Starts must never fall, or the binary search in height_of would give wrong heights.
    if (block_first_[h] > txs || (h > 0 && block_first_[h] < block_first_[h - 1])) return false;
  }
  for (const Address& a : addrs_) {
    for (const HistEntry& e : a.txs) {
      // An entry must point inside its own block: if block 2 starts at 10 and block 3 at 14,
      // positions 0 to 3 pass for height 2. The last block ends at the transaction count.
      const size_t end = e.height + 1 < block_first_.size() ? block_first_[e.height + 1] : txs;
      if (e.height >= block_first_.size() || block_first_[e.height] + e.position.value() >= end) return false;
    }
  }
  for (const Shadow& s : shadows_) {
    if (s.addr >= addrs) return false;
  }
  for (const Loose& l : loose_) {
    // The address of an unresolved input is not used, so whatever stands there is accepted.
    if (l.resolved && l.addr >= addrs) return false;
  }
  return true;
}

// registered_ is left out on purpose of the move: which chain calls this object does not change
// with its contents. Clearing other gives its moved-from members a definite empty state.
void ChainIndex::take_from(ChainIndex& other) {
  txids_ = std::move(other.txids_);
  block_first_ = std::move(other.block_first_);
  prints_ = std::move(other.prints_);
  names_ = std::move(other.names_);
  addrs_ = std::move(other.addrs_);
  shadows_ = std::move(other.shadows_);
  loose_ = std::move(other.loose_);
  other.clear();
}
