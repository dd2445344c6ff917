/*
 * Answers the explorer's queries by turning chain, index and pool data into one-line JSON text.
 * Some replies take two steps: a reader copies what is needed into a plain struct under
 * chain_lock, and a formatter prints that copy with no lock. The recentblocks, getblock and
 * getmempool formatters instead read live state while printing, so they need the lock throughout.
 * Replies grow by appending to one string, with hashes and output locks written as hex. A lookup
 * that finds nothing returns a struct with found still false, which its formatter turns into the
 * error reply.
 */
#include "node/explorer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/text.h"

namespace {

// Each listed block is fetched whole through block_at under chain_lock, so this cap also bounds
// how long one request holds the lock.
constexpr size_t MAX_RECENT_BLOCKS = 50;
constexpr int DEFAULT_RECENT_BLOCKS = 12;
// Limits the rows only; the total count is obtained separately and may be larger.
constexpr size_t MAX_LISTED_ADDR_TXS = 200;

Amount total_out(const Transaction& tx) {
  Amount sum = 0;
  for (const auto& o : tx.outputs) sum += o.amount;
  return sum;
}

// A coinbase input refers to no earlier output, so a marker replaces its txid and index. The
// caller supplies the flag, which must come from the same transaction.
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

// Text of up to 255 characters is formatted once, on the stack. Longer text, such as the getblock
// header with its three 64-digit hashes, is formatted again into a buffer of the exact size. A
// formatting error leaves out unchanged.
void appendf(std::string& out, const char* fmt, ...) {
  char small[256];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length of the full text without its terminator, so 255 fits in small and
  // 256 does not.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // Only a difficulty near the 256-bit limit prints this long; format again into a buffer of the full size.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up args, so the list must be started afresh before it is read again.
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  // Drops the extra byte that was there for the terminator, which would otherwise end up inside
  // the reply.
  big.resize(static_cast<size_t>(n));
  out += big;
}

int recent_block_count(const std::string& arg) {
  long n = parse_atol(arg.c_str());
  if (n <= 0) return DEFAULT_RECENT_BLOCKS;
  // n is positive here, so the cast loses nothing and the result lies in 1 to 50: "7" gives 7, "0"
  // gives the default 12, "900" gives 50.
  return static_cast<int>(std::min<unsigned long>(static_cast<unsigned long>(n), MAX_RECENT_BLOCKS));
}

BlockQuery parse_block_query(const std::string& arg) {
  BlockQuery q;
  // The id reading comes first, so 64 decimal digits are taken as an id and not as a height. A
  // 64-character argument that is no id falls through to the number reading: 62 blanks followed by
  // "12" mean height 12.
  if (arg.size() == 64) {
    if (auto id = hash_from_hex(arg)) {
      q.kind = BlockQuery::Kind::ById;
      q.id = *id;
      return q;
    }
  }
  if (arg.empty()) return q;
  const char* begin = arg.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long h = std::strtoull(begin, &end, 10);
  // end stops at a zero byte inside the argument too, so such an argument counts as having characters after
  // the number.
  if (end == begin || end != begin + arg.size()) return q;
  q.kind = BlockQuery::Kind::ByHeight;
  q.height = h;  // an overflow reads as the largest value, which is out of range like any other
  return q;
}

ChainInfo read_chain_info(const ChainState& chain, const Mempool& pool, const ChainParams& params) {
  ChainInfo info;
  // These are the bits the next block must meet, not those of the tip, so difficulty and
  // net_hashrate already reflect an adjustment due at the next height.
  uint32_t bits = chain.next_bits_for_tip();
  info.height = chain.tip_height();
  info.difficulty = difficulty(params, bits);
  // An estimate from difficulty, not a measurement: if a block takes 6,000 hashes on average and
  // the spacing is 60, the rate is 100.
  info.net_hashrate = expected_hashes(bits) / static_cast<double>(params.target_spacing);
  info.supply = total_supply(chain.utxo);
  info.block_time = params.target_spacing;
  // The subsidy of the block now being mined, one above the tip.
  info.reward = block_subsidy(info.height + 1);
  info.tip = chain.tip_id();
  info.net = params.name;
  info.mempool = pool.txs.size();
  return info;
}

std::string chaininfo_json(const ChainInfo& info, int peers, uint64_t uptime) {
  std::string out;
  // The casts make each 64-bit argument match %llu on platforms where uint64_t is unsigned long.
  // Arguments must stay in the order of the keys in the format.
  appendf(out,
          "{\"height\":%llu,\"difficulty\":%.3f,\"net_hashrate\":%.2f,\"supply\":%llu,\"peers\":%d,"
          "\"block_time\":%llu,\"reward\":%llu,\"tip\":\"%s\",\"version\":%u,\"net\":\"%s\",\"uptime\":%llu,"
          "\"mempool\":%zu}",
          static_cast<unsigned long long>(info.height), info.difficulty, info.net_hashrate,
          static_cast<unsigned long long>(info.supply), peers, static_cast<unsigned long long>(info.block_time),
          static_cast<unsigned long long>(info.reward), hash_hex(info.tip).c_str(), 1u, info.net.c_str(),
          static_cast<unsigned long long>(uptime), info.mempool);
  return out;
}

std::string recentblocks_json(const ChainState& chain, int count) {
  const uint64_t tip = chain.tip_height();
  const uint64_t n = static_cast<uint64_t>(count);
  // With tip 100 and count 12 this gives 89, and 89 to 100 are twelve blocks. A tip below the
  // count would make the unsigned subtraction wrap, so the list then goes down to block 0.
  const uint64_t lowest = tip < n ? 0 : tip - n + 1;
  std::string out = "{\"blocks\":[";
  // The test compares h before lowering it, so the body sees tip first and lowest last. This form
  // also stops properly when lowest is 0, where an unsigned h >= 0 test would never fail.
  for (uint64_t h = tip + 1; h-- > lowest;) {
    const Block b = chain.block_at(h);
    // What the first transaction really pays out, including any fees it claims, rather than the
    // subsidy for that height.
    Amount reward = b.txs.empty() ? 0 : total_out(b.txs[0]);
    std::string miner;
    if (!b.txs.empty() && !b.txs[0].outputs.empty()) miner = hex_encode(b.txs[0].outputs[0].lock);
    appendf(out,
            "%s{\"height\":%llu,\"hash\":\"%s\",\"time\":%llu,\"txs\":%zu,\"reward\":%llu,\"diff\":%.3f,"
            "\"miner\":\"%s\"}",
            h == tip ? "" : ",", static_cast<unsigned long long>(h), hash_hex(chain.id_at(h)).c_str(),
            static_cast<unsigned long long>(b.header.time), b.txs.size(), static_cast<unsigned long long>(reward),
            difficulty(chain.params(), b.header.bits), miner.c_str());
  }
  out += "]}";
  return out;
}

std::string getblock_json(const ChainState& chain, const BlockQuery& query) {
  const Block* block = nullptr;
  Block active;
  Hash32 id{};
  uint64_t height = 0;
  switch (query.kind) {
    case BlockQuery::Kind::Bad:
      return JSON_BAD_BLOCK_ID;
    case BlockQuery::Kind::ById: {
      // The reply does not say whether a block found by id is on the active chain; its height
      // alone does not prove that.
      const BlockIndexEntry* entry = chain.find(query.id);
      if (entry == nullptr) return JSON_BLOCK_NOT_FOUND;
      active = entry->block();
      block = &active;
      id = query.id;
      height = entry->height;
      break;
    }
    case BlockQuery::Kind::ByHeight:
      // Must come before block_at and id_at, which are asked only for heights up to the tip. It
      // also rejects the largest value that an overflowing argument yields.
      if (query.height > chain.tip_height()) return JSON_HEIGHT_OUT_OF_RANGE;
      height = query.height;
      active = chain.block_at(height);
      block = &active;
      id = chain.id_at(height);
      break;
  }
  const BlockHeader& h = block->header;
  std::string out;
  appendf(out,
          "{\"height\":%llu,\"hash\":\"%s\",\"prev\":\"%s\",\"merkle\":\"%s\",\"time\":%llu,\"bits\":%u,"
          "\"diff\":%.3f,\"nonce\":%llu,\"size\":%zu,\"txs\":[",
          static_cast<unsigned long long>(height), hash_hex(id).c_str(), hash_hex(h.prev).c_str(),
          hash_hex(h.merkle_root).c_str(), static_cast<unsigned long long>(h.time), h.bits, difficulty(chain.params(), h.bits),
          static_cast<unsigned long long>(h.nonce), block_size(*block));
  for (size_t i = 0; i < block->txs.size(); ++i) {
    const Transaction& tx = block->txs[i];
    bool coinbase = is_coinbase(tx);
    if (i) out += ",";
    appendf(out, "{\"txid\":\"%s\",\"coinbase\":%s,\"vin\":", hash_hex(txid(tx)).c_str(), json_bool(coinbase));
    append_inputs(out, tx, coinbase);
    out += ",\"vout\":";
    append_outputs(out, tx);
    out += "}";
  }
  out += "]}";
  return out;
}

TxFound find_tx(const ChainState& chain, const ChainIndex& index, const Hash32& wanted) {
  TxFound f;
  auto place = index.find_tx(wanted);
  if (!place) return f;
  f.found = true;
  f.txid = wanted;
  f.height = place->height;
  f.block_id = chain.id_at(place->height);
  // The block itself counts as one: with the tip at 100, a transaction in block 100 has 1
  // confirmation and one in block 91 has 10.
  f.confirmations = chain.tip_height() - place->height + 1;
  Block b = chain.block_at(place->height);
  f.time = b.header.time;
  // Moving is fine because b is a local copy. The position is used unchecked, which is why the
  // index must follow this very chain.
  f.tx = std::move(b.txs[place->position]);
  return f;
}

std::string gettx_json(const TxFound& f) {
  if (!f.found) return JSON_TX_NOT_FOUND;
  const Transaction& tx = f.tx;
  bool coinbase = is_coinbase(tx);
  std::string out;
  appendf(out,
          "{\"txid\":\"%s\",\"block\":%llu,\"blockhash\":\"%s\",\"confirmations\":%llu,\"time\":%llu,"
          "\"coinbase\":%s,\"vin\":",
          hash_hex(f.txid).c_str(), static_cast<unsigned long long>(f.height), hash_hex(f.block_id).c_str(),
          static_cast<unsigned long long>(f.confirmations), static_cast<unsigned long long>(f.time),
          json_bool(coinbase));
  append_inputs(out, tx, coinbase);
  out += ",\"vout\":";
  append_outputs(out, tx);
  appendf(out, ",\"total_out\":%llu}", static_cast<unsigned long long>(total_out(tx)));
  return out;
}

// The block's undo record is one flat list covering the inputs of all transactions after the
// coinbase, in block order. The wanted coins are therefore a slice starting after the inputs of
// the earlier transactions. If transactions 1, 2 and 3 have 2, 1 and 3 inputs, position 3 gives
// before = 3, all = 6 and coins 3 to 5.
SpentFound find_spent(const ChainState& chain, const ChainIndex& index, const Hash32& wanted) {
  SpentFound f;
  auto place = index.find_tx(wanted);
  if (!place) return f;
  f.found = true;
  f.txid = wanted;
  if (place->position == 0) {
    f.known = true;  // a coinbase spends nothing
    return f;
  }
  const Block b = chain.block_at(place->height);
  const BlockUndo undo = chain.undo_at(place->height);
  size_t before = 0, all = 0;
  // Starts at 1 because the coinbase input has no undo record; counting it would shift every slice
  // by one.
  for (size_t i = 1; i < b.txs.size(); ++i) {
    if (i < place->position) before += b.txs[i].inputs.size();
    all += b.txs[i].inputs.size();
  }
  // A trusted chain file may name outputs that never existed, which leave no undo record: then the records no
  // longer line up with the inputs and none is given.
  if (undo.spent.size() != all) return f;
  const size_t n = b.txs[place->position].inputs.size();
  f.coins.assign(undo.spent.begin() + static_cast<std::ptrdiff_t>(before),
                 undo.spent.begin() + static_cast<std::ptrdiff_t>(before + n));
  f.known = true;
  return f;
}

std::string getspent_json(const SpentFound& f) {
  if (!f.found) return JSON_TX_NOT_FOUND;
  std::string out = "{\"txid\":\"" + hash_hex(f.txid) + "\",\"spent\":[";
  for (size_t i = 0; i < f.coins.size(); ++i) {
    appendf(out, "%s{\"amount\":%llu,\"addr\":\"%s\"}", i == 0 ? "" : ",",
            static_cast<unsigned long long>(f.coins[i].amount), hex_encode(f.coins[i].lock).c_str());
  }
  // When known is false, coins is empty, so the extra key is what tells "not known" from a
  // coinbase that spent nothing.
  out += f.known ? "]}" : "],\"unknown\":true}";
  return out;
}

AddrTxsFound find_addr_txs(const ChainState& chain, const ChainIndex& index, const std::vector<uint8_t>& address) {
  AddrTxsFound f;
  f.tip = chain.tip_height();
  // The call runs once, before the first row, and also stores the full number of matches in
  // f.count.
  for (const ChainIndex::AddrTx& t : index.address_txs(address, MAX_LISTED_ADDR_TXS, &f.count)) {
    // The values follow the field order of Row. received and sent have the same type, so swapping
    // them would still compile.
    f.rows.push_back({t.txid, t.height, chain.header_at(t.height).time, t.received, t.sent, t.coinbase});
  }
  return f;
}

std::string getaddrtxs_json(const AddrTxsFound& f, std::string_view typed) {
  std::string out = "{\"address\":\"";
  // Appended by length, since a string_view need not end in a zero byte as %s requires.
  out.append(typed);
  appendf(out, "\",\"tip\":%llu,\"txcount\":%zu,\"txs\":[", static_cast<unsigned long long>(f.tip), f.count);
  for (size_t i = 0; i < f.rows.size(); ++i) {
    const AddrTxsFound::Row& r = f.rows[i];
    if (i) out += ",";
    appendf(out, "{\"txid\":\"%s\",\"height\":%llu,\"time\":%llu,\"received\":%llu,\"sent\":%llu,\"coinbase\":%s}",
            hash_hex(r.txid).c_str(), static_cast<unsigned long long>(r.height),
            static_cast<unsigned long long>(r.time), static_cast<unsigned long long>(r.received),
            static_cast<unsigned long long>(r.sent), json_bool(r.coinbase));
  }
  out += "]}";
  return out;
}

std::string getmempool_json(const ChainState& chain, const Mempool& pool) {
  std::string out;
  appendf(out, "{\"count\":%zu,\"txs\":[", pool.txs.size());
  // Pooled transactions are checked as if they were in the next block, the earliest that could
  // hold them.
  const uint64_t next_height = chain.tip_height() + 1;
  for (size_t i = 0; i < pool.txs.size(); ++i) {
    const Transaction& tx = pool.txs[i];
    Amount fee = 0;
    // Resets whatever the failed check may have left in fee, so a transaction that no longer
    // passes shows 0.
    if (!pooled_tx_passes(chain.params(), pool, i, chain.utxo, next_height, &fee)) fee = 0;
    if (i) out += ",";
    appendf(out, "{\"txid\":\"%s\",\"size\":%zu,\"fee\":%llu,\"vin\":%zu,\"vout\":%zu,\"total_out\":%llu}",
            hash_hex(txid(tx)).c_str(), tx_size(tx), static_cast<unsigned long long>(fee), tx.inputs.size(),
            tx.outputs.size(), static_cast<unsigned long long>(total_out(tx)));
  }
  out += "]}";
  return out;
}
