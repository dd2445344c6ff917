// One address's unspent coins for the chain index, in the UTXO set's order (txid as a 256-bit little-endian number,
// then output index), kept in sorted chunks of at most 128 entries: a change moves at most one chunk, a listing
// copies contiguous memory. Nothing here fails: an absent outpoint is reported by the result of the call that named
// it, and adopt refuses chunks that break the list's shape. Not thread-safe; the index's lock guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/primitives.h"
#include "node/coinbase_mark.h"

// A coin of the UTXO set. No padding: snapshots copy arrays of them whole.
struct CoinEntry {
  Hash32 txid;
  uint32_t out;
  CoinbaseMark height;  // of the block that created it, marked for a coinbase's
  Amount amount;
};

class CoinList {
 public:
  // Adds e, or overwrites the entry with its outpoint and returns true with the old entry in *old.
  bool put(const CoinEntry& e, CoinEntry* old);
  // Removes the entry with this outpoint; false when there is none.
  [[nodiscard]] bool remove(const Hash32& txid, uint32_t out);
  // The entry with this outpoint, or nullptr.
  [[nodiscard]] CoinEntry* find(const Hash32& txid, uint32_t out);
  bool empty() const { return chunks_.empty(); }

  // The chunks in order, none empty, as snapshots store them.
  const std::vector<std::vector<CoinEntry>>& chunks() const { return chunks_; }
  // Takes chunks as a snapshot stored them, in place of what the list held. False, with the list empty, when one of
  // them is empty (a damaged snapshot). Their order is not checked: a snapshot is trusted like a chain file.
  [[nodiscard]] bool adopt(std::vector<std::vector<CoinEntry>> chunks);

 private:
  size_t chunk_for(const Hash32& txid, uint32_t out) const;
  std::vector<std::vector<CoinEntry>> chunks_;  // none empty
};
