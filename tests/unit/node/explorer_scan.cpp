#include "tests/unit/node/explorer_scan.h"

#include "node/explorer.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>

namespace {

constexpr size_t MAX_LISTED_ADDR_TXS = 200;

__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...) {
  char small[256];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // Only a difficulty near the 256-bit limit prints this long; format again into a buffer of the full size.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  out += big;
}

Amount total_out(const Transaction& tx) {
  Amount sum = 0;
  for (const auto& o : tx.outputs) sum += o.amount;
  return sum;
}

void append_inputs(std::string& out, const Transaction& tx, bool coinbase) {
  out += "[";
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    if (i) out += ",";
    if (coinbase) {
      out += "{\"coinbase\":true}";
    } else {
      appendf(out, "{\"txid\":\"%s\",\"index\":%u}", hash_hex(tx.inputs[i].prevout.txid).c_str(),
              tx.inputs[i].prevout.index);
    }
  }
  out += "]";
}

void append_outputs(std::string& out, const Transaction& tx) {
  out += "[";
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    if (i) out += ",";
    appendf(out, "{\"amount\":%llu,\"addr\":\"%s\"}", static_cast<unsigned long long>(tx.outputs[i].amount),
            hex_encode(tx.outputs[i].lock).c_str());
  }
  out += "]";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string scan_gettx_json(const ChainState& chain, const Hash32& wanted) {
  const uint64_t tip = chain.tip_height();
  for (uint64_t d = tip + 1; d-- > 0;) {
    const Block b = chain.block_at(d);
    for (const Transaction& tx : b.txs) {
      if (txid(tx) != wanted) continue;
      bool coinbase = is_coinbase(tx);
      std::string out;
      appendf(out,
              "{\"txid\":\"%s\",\"block\":%llu,\"blockhash\":\"%s\",\"confirmations\":%llu,\"time\":%llu,"
              "\"coinbase\":%s,\"vin\":",
              hash_hex(wanted).c_str(), static_cast<unsigned long long>(d), hash_hex(chain.id_at(d)).c_str(),
              static_cast<unsigned long long>(tip - d + 1), static_cast<unsigned long long>(b.header.time),
              json_bool(coinbase));
      append_inputs(out, tx, coinbase);
      out += ",\"vout\":";
      append_outputs(out, tx);
      appendf(out, ",\"total_out\":%llu}", static_cast<unsigned long long>(total_out(tx)));
      return out;
    }
  }
  return JSON_TX_NOT_FOUND;
}

std::string scan_getaddrtxs_json(const ChainState& chain, const std::vector<uint8_t>& address, std::string_view typed) {
  struct Match {
    Hash32 txid;
    uint64_t height;
    uint64_t time;
    Amount received;
    Amount sent;
    bool coinbase;
  };
  // Every output ever created on the active chain, because a spending input names only its outpoint.
  std::map<OutPoint, std::pair<const std::vector<uint8_t>*, Amount>> outputs;
  std::vector<Hash32> ids;  // txids in chain order, so the second pass does not hash everything again
  std::vector<Block> blocks;
  blocks.reserve(chain.next_height());
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) blocks.push_back(chain.block_at(h));
  for (const Block& b : blocks) {
    for (const Transaction& tx : b.txs) {
      Hash32 id = txid(tx);
      ids.push_back(id);
      for (uint32_t i = 0; i < tx.outputs.size(); ++i)
        outputs.insert_or_assign(OutPoint{id, i}, std::make_pair(&tx.outputs[i].lock, tx.outputs[i].amount));
    }
  }

  std::vector<Match> matches;
  size_t n = 0;
  for (uint64_t h = 0; h < blocks.size(); ++h) {
    const Block& b = blocks[h];
    for (const Transaction& tx : b.txs) {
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
      if (received != 0 || sent != 0) matches.push_back({id, h, b.header.time, received, sent, coinbase});
    }
  }

  std::string out = "{\"address\":\"";
  out.append(typed);
  appendf(out, "\",\"tip\":%llu,\"txcount\":%zu,\"txs\":[", static_cast<unsigned long long>(chain.tip_height()),
          matches.size());
  size_t listed = 0;
  for (auto it = matches.rbegin(); it != matches.rend() && listed < MAX_LISTED_ADDR_TXS; ++it, ++listed) {
    if (listed) out += ",";
    appendf(out, "{\"txid\":\"%s\",\"height\":%llu,\"time\":%llu,\"received\":%llu,\"sent\":%llu,\"coinbase\":%s}",
            hash_hex(it->txid).c_str(), static_cast<unsigned long long>(it->height),
            static_cast<unsigned long long>(it->time), static_cast<unsigned long long>(it->received),
            static_cast<unsigned long long>(it->sent), json_bool(it->coinbase));
  }
  out += "]}";
  return out;
}

std::vector<ChainIndex::AddrCoin> scan_coins(const ChainState& chain, const std::vector<uint8_t>& address) {
  std::vector<ChainIndex::AddrCoin> out;
  for (const auto& [outpoint, coin] : chain.utxo) {
    if (coin.lock == address) out.push_back(ChainIndex::AddrCoin{outpoint, coin.amount, coin.height, coin.coinbase});
  }
  return out;
}
