#include "node/txid_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr size_t MIN_SLOTS = 1024;

}  // namespace

TxidTable::TxidTable() { clear(); }

void TxidTable::clear() {
  txids_.clear();
  slots_.assign(MIN_SLOTS, 0);
  slots_used_ = 0;
}

void TxidTable::push_back(const Hash32& txid) {
  txids_.push_back(txid);
  insert(static_cast<uint32_t>(txids_.size() - 1));
}

void TxidTable::pop_back() {
  erase(static_cast<uint32_t>(txids_.size() - 1));
  txids_.pop_back();
}

size_t TxidTable::home(const Hash32& txid) const {
  uint64_t first_word;
  std::memcpy(&first_word, txid.data(), sizeof first_word);
  return first_word & (slots_.size() - 1);
}

void TxidTable::occurrences(const Hash32& txid, std::vector<uint32_t>* out) const {
  out->clear();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(txid); slots_[i] != 0; i = (i + 1) & mask) {
    if (txids_[slots_[i] - 1] == txid) out->push_back(slots_[i] - 1);
  }
}

std::optional<uint32_t> TxidTable::lowest(const Hash32& txid) const {
  std::optional<uint32_t> best;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(txid); slots_[i] != 0; i = (i + 1) & mask) {
    const uint32_t n = slots_[i] - 1;
    if (txids_[n] == txid && (!best || n < *best)) best = n;
  }
  return best;
}

bool TxidTable::intact() const {
  bool ok = slots_used_ == txids_.size();
  std::vector<uint32_t> found;
  for (uint32_t n = 0; n < txids_.size() && ok; ++n) {
    occurrences(txids_[n], &found);
    ok = std::count(found.begin(), found.end(), n) == 1;
  }
  return ok;
}

bool TxidTable::each_reached_once() const {
  // intact() in one pass over the slots instead of a lookup per transaction: a lookup reaches a slot exactly when no
  // empty slot lies between its home and it. Offsets are counted from an empty slot (a table at most 7/10 full has
  // one), so every run of used slots is met from its first slot on.
  const size_t mask = slots_.size() - 1;
  size_t empty = 0;
  while (slots_[empty] != 0) ++empty;
  std::vector<bool> seen(txids_.size());
  size_t run_first = 1;
  for (size_t k = 1; k < slots_.size(); ++k) {
    const uint32_t v = slots_[(empty + k) & mask];
    if (v == 0) {
      run_first = k + 1;
      continue;
    }
    if (seen[v - 1]) return false;
    seen[v - 1] = true;
    const size_t home_at = (home(txids_[v - 1]) - empty) & mask;
    if (home_at < run_first || home_at > k) return false;
  }
  return slots_used_ == txids_.size();
}

void TxidTable::insert(uint32_t tx) {
  if ((slots_used_ + 1) * 10 > slots_.size() * 7) {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    slots_used_ = 0;
    for (uint32_t v : old) {
      if (v != 0) insert(v - 1);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = home(txids_[tx]);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = tx + 1;
  ++slots_used_;
}

void TxidTable::erase(uint32_t tx) {
  const size_t mask = slots_.size() - 1;
  size_t i = home(txids_[tx]);
  while (slots_[i] != tx + 1) {
    if (slots_[i] == 0) return;
    i = (i + 1) & mask;
  }
  // Shift later members of the run back so no lookup meets a hole before reaching them.
  for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t k = home(txids_[slots_[j] - 1]);
    const bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
  --slots_used_;
}

bool TxidTable::restore(std::vector<Hash32> txids, std::vector<uint32_t> slots, size_t slots_used) {
  auto fits = [&] {
    // Every probe masks with the size and reads the txid a slot names.
    if (slots.size() < MIN_SLOTS || (slots.size() & (slots.size() - 1)) != 0) return false;
    size_t used = 0;
    for (uint32_t v : slots) {
      if (v > txids.size()) return false;
      used += v != 0;
    }
    // A table the node filled never passes 7/10 (insert grows it first); a fuller one could leave no empty slot
    // to end a probe, and a lookup of an unknown txid would go round for ever.
    return used == slots_used && used == txids.size() && used * 10 <= slots.size() * 7;
  };
  if (!fits()) {
    clear();
    return false;
  }
  txids_ = std::move(txids);
  slots_ = std::move(slots);
  slots_used_ = slots_used;
  // A transaction its lookup cannot reach would keep its slot when it is taken off, and that slot would then name
  // a number past the end.
  if (!each_reached_once()) {
    clear();
    return false;
  }
  return true;
}
