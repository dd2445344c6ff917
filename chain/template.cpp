/*
 * Turns the state of the tip and the pool into an unmined block, then searches nonces for its
 * header. TemplateBase carries everything from the first step to the second by value, so
 * build_block touches neither chain nor pool. Both search_nonce overloads advance header.nonce in
 * place, so after a miss a further call goes on where the last one stopped.
 */
#include "chain/template.h"

#include <algorithm>

#include "chain/params.h"
#include "crypto/pow.h"

TemplateBase read_template(const ChainState& chain, const Mempool& pool) {
  TemplateBase base;
  base.prev = chain.tip_id();
  base.bits = chain.next_bits_for_tip();
  base.height = chain.next_height();
  base.tip_time = chain.header_at(chain.tip_height()).time;
  base.txs = select_for_block(chain.params(), pool, chain.utxo, base.height, TEMPLATE_TX_BUDGET, &base.fees);
  return base;
}

// The sign is tested before the cast, since a negative clock would turn into a huge unsigned time.
// With tip_time 1000, now 1000 gives 1001 and now 1005 gives 1005.
uint64_t block_time(uint64_t tip_time, int64_t now) {
  // Always later than the tip, even when the tip claims a time ahead of our clock.
  return now > 0 && static_cast<uint64_t>(now) > tip_time ? static_cast<uint64_t>(now) : tip_time + 1;
}

Block build_block(TemplateBase base, const std::vector<uint8_t>& address, int64_t now, uint64_t first_nonce) {
  Block b;
  b.header.version = 1;
  b.header.prev = base.prev;
  b.header.time = block_time(base.tip_time, now);
  b.header.bits = base.bits;
  b.header.nonce = first_nonce;
  b.txs.reserve(base.txs.size() + 1);
  b.txs.push_back(make_coinbase(base.height, block_subsidy(base.height) + base.fees, address));
  for (Transaction& tx : base.txs) b.txs.push_back(std::move(tx));
  // Last, because the root covers the coinbase and the transactions moved in above.
  b.header.merkle_root = block_merkle_root(b);
  return b;
}

Block build_block_template(const ChainState& chain, const Mempool& pool, const std::vector<uint8_t>& address,
                           int64_t now, uint64_t* height) {
  TemplateBase base = read_template(chain, pool);
  if (height != nullptr) *height = base.height;
  return build_block(std::move(base), address, now);
}

uint64_t search_nonce(BlockHeader& header, PowScratchpad& pad, uint64_t max_attempts) {
  HeaderHasher hasher(header);
  const Hash32 target = compact_to_target(header.bits);
  for (uint64_t attempt = 1; attempt <= max_attempts; ++attempt) {
    if (meets_target(hasher.id(header.nonce, pad), target)) return attempt;
    ++header.nonce;
    if (attempt == max_attempts) break;  // max_attempts may be the largest 64-bit value
  }
  return 0;
}

uint64_t search_nonce(BlockHeader& header, PowLanes& lanes, uint64_t max_attempts) {
  const HeaderHasher hasher(header);
  const Hash32 target = compact_to_target(header.bits);
  uint64_t tried = 0;
  while (tried < max_attempts) {
    // The last batch is cut to what is left: 8 lanes and 20 attempts give 8, 8 and 4.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(lanes.lanes(), max_attempts - tried));
    Hash32 ids[POW_MAX_LANES];
    hasher.ids(header.nonce, 1, count, lanes, ids);
    // The lowest nonce of the batch that meets the target is the one a search of one nonce at a time stops at.
    for (size_t k = 0; k < count; ++k) {
      if (meets_target(ids[k], target)) {
        header.nonce += k;
        // The count a one-by-one search would give: tried 8 and k 2 return 11.
        return tried + k + 1;
      }
    }
    header.nonce += count;
    tried += count;
  }
  return 0;
}
