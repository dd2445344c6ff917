/*
 * Turns a parsed getblock reply or a raw getutxos reply into the explorer's plain records. Both
 * readers fill a local result and move it to the caller's output only after the checks have
 * passed, so a failure leaves that output unchanged.
 */
#include "explorer/records.h"

#include <utility>

#include "chain/serialize.h"
#include "net/getutxos.h"

namespace explorer {

namespace {

using nlohmann::json;

bool read_u64(const json& j, const char* key, uint64_t* out) {
  auto it = j.find(key);
  // Signed storage is accepted if the value is not negative. Without that test, -1 would convert
  // to the largest uint64_t; a fraction such as 1.5 is refused as well.
  if (it == j.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    return false;
  }
  *out = it->get<uint64_t>();
  return true;
}

bool read_text(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

bool summarize_block(const json& block, BlockSummary* out) {
  if (!block.is_object()) return false;
  BlockSummary s;
  uint64_t bits = 0;
  auto diff = block.find("diff");
  auto txs = block.find("txs");
  // bits is read at 64 bits and compared with UINT32_MAX first, so the narrowing below cannot drop
  // digits.
  if (!read_u64(block, "height", &s.height) || !read_text(block, "hash", &s.hash) ||
      !read_text(block, "prev", &s.prev) || !read_u64(block, "time", &s.time) ||
      !read_u64(block, "size", &s.size) || !read_u64(block, "bits", &bits) || bits > UINT32_MAX ||
      diff == block.end() || !diff->is_number() || txs == block.end() || !txs->is_array()) {
    return false;
  }
  s.bits = static_cast<uint32_t>(bits);
  s.diff = diff->get<double>();
  s.txs = txs->size();
  *out = std::move(s);
  return true;
}

bool parse_utxos(const std::string& reply, std::vector<Coin>* coins, std::string* reason) {
  // Cleared at the start so that a malformed reply leaves the reason empty, which sets it apart
  // from a refusal.
  reason->clear();
  UtxosReply decoded;
  std::string why;
  switch (decode_getutxos(reply, &decoded, &why)) {
    case UtxosDecode::Ok:
      break;
    case UtxosDecode::Refused:
      *reason = std::move(why);
      return false;
    case UtxosDecode::Malformed:
      return false;  // the caller shows the reply itself, which says more to a reader than the decoder's reason
  }
  std::vector<Coin> found;
  found.reserve(decoded.coins.size());
  for (const AddressCoin& c : decoded.coins) {
    found.push_back(Coin{hash_hex(c.out.txid), c.out.index, c.amount, c.height, c.coinbase});
  }
  *coins = std::move(found);
  return true;
}

}  // namespace explorer
