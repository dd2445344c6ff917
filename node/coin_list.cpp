/*
 * Keeps coins sorted in a vector of sorted chunks, so an insert or removal shifts entries of a
 * chunk or two, not of the whole list. Finding, adding and removing go through chunk_for, a binary
 * search on the chunks' first entries, and then search inside that chunk. This needs every chunk
 * to hold an entry, so removal drops an emptied chunk and adopt refuses one.
 */
#include "node/coin_list.h"

#include <algorithm>
#include <utility>

namespace {

constexpr size_t CHUNK_MAX = 128;
// Well below CHUNK_MAX, so a merged chunk takes many inserts before it splits again.
constexpr size_t CHUNK_MERGE = 32;

// The UTXO set's order: txid as a 256-bit little-endian number, then output index.
bool entry_before(const Hash32& txid, uint32_t out, const Hash32& other_txid, uint32_t other_out) {
  for (size_t i = txid.size(); i-- > 0;) {
    if (txid[i] != other_txid[i]) return txid[i] < other_txid[i];
  }
  return out < other_out;
}

}  // namespace

size_t CoinList::chunk_for(const Hash32& txid, uint32_t out) const {
  // The last chunk whose first entry is not after the outpoint (the first chunk when every one is).
  size_t lo = 0, hi = chunks_.size();
  // With first entries 10, 20, 30 and key 25, mid 1 moves lo to 1, mid 2 moves hi to 2, and the
  // result is 1. An empty list gives 0, which names no chunk, so callers rule that out first.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    const CoinEntry& first = chunks_[mid].front();
    if (entry_before(txid, out, first.txid, first.out)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

CoinEntry* CoinList::find(const Hash32& txid, uint32_t out) {
  if (chunks_.empty()) return nullptr;
  auto& chunk = chunks_[chunk_for(txid, out)];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), std::make_pair(&txid, out),
                             [](const CoinEntry& e, const std::pair<const Hash32*, uint32_t>& k) {
                               return entry_before(e.txid, e.out, *k.first, k.second);
                             });
  return it != chunk.end() && it->txid == txid && it->out == out ? &*it : nullptr;
}

bool CoinList::put(const CoinEntry& e, CoinEntry* old) {
  if (CoinEntry* found = find(e.txid, e.out)) {
    *old = *found;
    *found = e;
    return true;
  }
  if (chunks_.empty()) {
    chunks_.emplace_back(1, e);
    return false;
  }
  const size_t c = chunk_for(e.txid, e.out);
  auto& chunk = chunks_[c];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), e, [](const CoinEntry& x, const CoinEntry& y) {
    return entry_before(x.txid, x.out, y.txid, y.out);
  });
  chunk.insert(it, e);
  // The 129th entry splits the chunk into 64 and 65. The reference chunk must not be used after
  // the insert into chunks_, which may move it.
  if (chunk.size() > CHUNK_MAX) {
    std::vector<CoinEntry> upper(chunk.begin() + CHUNK_MAX / 2, chunk.end());
    chunk.resize(CHUNK_MAX / 2);
    chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c) + 1, std::move(upper));
  }
  return false;
}

bool CoinList::remove(const Hash32& txid, uint32_t out) {
  CoinEntry* found = find(txid, out);
  if (found == nullptr) return false;
  const size_t c = chunk_for(txid, out);
  auto& chunk = chunks_[c];
  chunk.erase(chunk.begin() + (found - chunk.data()));
  if (chunk.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
  } else if (c + 1 < chunks_.size() && chunk.size() + chunks_[c + 1].size() <= CHUNK_MERGE) {
    // Reached with sizes such as 10 and 22, not 10 and 23.
    chunk.insert(chunk.end(), chunks_[c + 1].begin(), chunks_[c + 1].end());
    chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c) + 1);
  }
  return true;
}

bool CoinList::adopt(std::vector<std::vector<CoinEntry>> chunks) {
  // Cleared first, so a refusal leaves the list empty, not as it was.
  chunks_.clear();
  for (const auto& chunk : chunks) {
    // Every lookup starts from a chunk's first entry.
    if (chunk.empty()) return false;
  }
  chunks_ = std::move(chunks);
  return true;
}
