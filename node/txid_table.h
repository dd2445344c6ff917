// The transactions of the active chain by number (0 is the genesis block's coinbase, then chain order) with a table
// from txid to the numbers holding it, so a lookup by txid costs a probe or two at any chain length. A txid may
// repeat (a trusted chain may hold one twice). Transactions come and go at the end only, as blocks are connected and
// taken off. Memory: the txid and 6 to 12 bytes of table per transaction. Numbers stay below 2^32 - 1.
//
// Nothing here fails except restore, which refuses a snapshot's arrays when they do not fit together. Not
// thread-safe; the index's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "chain/primitives.h"

class TxidTable {
 public:
  // Holds no transactions.
  TxidTable();
  void clear();

  // Adds txid as transaction number size().
  void push_back(const Hash32& txid);
  // Removes the last transaction. Requires: size() > 0.
  void pop_back();
  size_t size() const { return txids_.size(); }
  // Requires: n < size().
  const Hash32& operator[](size_t n) const { return txids_[n]; }

  // The numbers of the transactions with txid, in no order, into *out (cleared first).
  void occurrences(const Hash32& txid, std::vector<uint32_t>* out) const;
  // The lowest number with txid; nullopt when none has it.
  [[nodiscard]] std::optional<uint32_t> lowest(const Hash32& txid) const;
  // True when the table finds every transaction under its txid exactly once and counts them right.
  [[nodiscard]] bool intact() const;

  // The arrays as snapshots store them: the txids by number, and the table (open addressing by the txid's first
  // eight bytes, linear probing, a power-of-two size: transaction number + 1 in each used slot, 0 in an empty one).
  const std::vector<Hash32>& txids() const { return txids_; }
  const std::vector<uint32_t>& slots() const { return slots_; }
  size_t slots_used() const { return slots_used_; }
  // Takes the arrays of a snapshot (slots_used as it counted them) in place of what the table held. False, with the
  // table holding nothing, when the table is smaller than the least one or not a power of two in size, a slot names
  // no transaction, the used slots are not one per transaction, the table is fuller than 7/10 (it never gets so
  // full itself), or a transaction is not found under its txid exactly once (intact). Costs a probe per
  // transaction.
  [[nodiscard]] bool restore(std::vector<Hash32> txids, std::vector<uint32_t> slots, size_t slots_used);

 private:
  size_t home(const Hash32& txid) const;
  // intact(), in one pass. Requires: an empty slot, and every used slot naming a transaction.
  bool each_reached_once() const;
  void insert(uint32_t tx);
  void erase(uint32_t tx);

  std::vector<Hash32> txids_;    // every transaction, by number
  std::vector<uint32_t> slots_;  // open addressing by txid, linear probing: transaction number + 1, 0 when empty
  size_t slots_used_ = 0;
};
