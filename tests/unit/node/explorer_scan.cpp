/*
 * Recomputes transaction, address, coin and supply answers straight from a ChainState, keeping
 * nothing between calls. The two JSON scans walk blocks by height, fill a result struct and hand
 * it to the node's formatter, so a test can compare whole replies. The other two walk the UTXO set
 * and return plain values.
 */
#include "tests/unit/node/explorer_scan.h"

#include "node/explorer.h"

#include <map>
#include <utility>

namespace {

constexpr size_t MAX_LISTED_ADDR_TXS = 200;

}  // namespace

// The scans find what a reply shows; the reply's text comes from the node's own formatters, whose exact bytes the
// explorer tests pin down separately.
std::string scan_gettx_json(const ChainState& chain, const Hash32& wanted) {
  const uint64_t tip = chain.tip_height();
  // Testing before decrementing visits tip down to 0 inclusive without the unsigned height
  // wrapping below zero.
  for (uint64_t d = tip + 1; d-- > 0;) {
    const Block b = chain.block_at(d);
    for (const Transaction& tx : b.txs) {
      if (txid(tx) != wanted) continue;
      TxFound f;
      f.found = true;
      f.txid = wanted;
      f.height = d;
      f.block_id = chain.id_at(d);
      // The tip itself counts as one: with tip 4, a transaction at height 0 has 5.
      f.confirmations = tip - d + 1;
      f.time = b.header.time;
      f.tx = tx;
      return gettx_json(f);
    }
  }
  return gettx_json(TxFound{});
}

std::string scan_getaddrtxs_json(const ChainState& chain, const std::vector<uint8_t>& address, std::string_view typed) {
  // Every output ever created on the active chain, because a spending input names only its outpoint.
  std::map<OutPoint, std::pair<const std::vector<uint8_t>*, Amount>> outputs;
  std::vector<Hash32> ids;  // txids in chain order, so the second pass does not hash everything again
  std::vector<Block> blocks;
  blocks.reserve(chain.next_height());
  // All blocks are loaded before the map takes pointers to their locks, and must outlive it
  // unchanged.
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) blocks.push_back(chain.block_at(h));
  for (const Block& b : blocks) {
    for (const Transaction& tx : b.txs) {
      Hash32 id = txid(tx);
      ids.push_back(id);
      for (uint32_t i = 0; i < tx.outputs.size(); ++i)
        outputs.insert_or_assign(OutPoint{id, i}, std::make_pair(&tx.outputs[i].lock, tx.outputs[i].amount));
    }
  }

  std::vector<AddrTxsFound::Row> matches;
  size_t n = 0;
  for (uint64_t h = 0; h < blocks.size(); ++h) {
    const Block& b = blocks[h];
    for (const Transaction& tx : b.txs) {
      // Both passes must visit transactions in the same order, or ids would pair with the wrong
      // ones.
      const Hash32& id = ids[n++];
      Amount received = 0;
      for (const auto& o : tx.outputs)
        if (o.lock == address) received += o.amount;
      bool coinbase = is_coinbase(tx);
      Amount sent = 0;
      if (!coinbase) {
        for (const auto& in : tx.inputs) {
          auto it = outputs.find(in.prevout);
          if (it != outputs.end() && *it->second.first == address) sent += it->second.second;
        }
      }
      // Change counts on both sides: spending 50 coins with 39.99 returned lists both amounts, not
      // the net.
      if (received != 0 || sent != 0) matches.push_back({id, h, b.header.time, received, sent, coinbase});
    }
  }

  AddrTxsFound f;
  f.tip = chain.tip_height();
  // Counted before the cap, so 250 matches give count 250 but 200 rows.
  f.count = matches.size();
  for (auto it = matches.rbegin(); it != matches.rend() && f.rows.size() < MAX_LISTED_ADDR_TXS; ++it) {
    f.rows.push_back(*it);
  }
  return getaddrtxs_json(f, typed);
}

std::vector<ChainIndex::AddrCoin> scan_coins(const ChainState& chain, const std::vector<uint8_t>& address) {
  std::vector<ChainIndex::AddrCoin> out;
  for (const auto& [outpoint, coin] : chain.utxo) {
    // Immature coinbase coins are included too; height and coinbase let the caller tell.
    if (coin.lock == address) out.push_back(ChainIndex::AddrCoin{outpoint, coin.amount, coin.height, coin.coinbase});
  }
  return out;
}

Amount scan_supply(const ChainState& chain) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : chain.utxo) sum += coin.amount;
  return sum;
}
