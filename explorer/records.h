// Plain records the explorer reads out of the node's replies: one block's summary line and one coin of an
// address. The readers never throw: a reply of an unexpected shape gives false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace explorer {

// What the home page's table and charts need of a block; small enough to keep hundreds of.
struct BlockSummary {
  uint64_t height = 0;
  std::string hash;
  std::string prev;
  uint64_t time = 0;
  double diff = 0;
  uint32_t bits = 0;
  uint64_t txs = 0;
  uint64_t size = 0;
};

// From a getblock reply. False when a field is missing or not of its kind (text ids, whole numbers, bits within 32
// bits, a real difficulty, an array of transactions).
[[nodiscard]] bool summarize_block(const nlohmann::json& block, BlockSummary* out);

struct Coin {
  std::string txid;
  uint64_t index = 0;
  uint64_t amount = 0;
  uint64_t height = 0;
  bool coinbase = false;
};

// From a getutxos reply, read by its codec (net/getutxos.h): *coins filled in the reply's order, the txids as the
// node wrote them. False, *coins untouched, for "ERR ..." (reason = the text after "ERR ") and for any text the
// node cannot have written (reason empty), including a count that disagrees with the entries.
[[nodiscard]] bool parse_utxos(const std::string& reply, std::vector<Coin>* coins, std::string* reason);

}  // namespace explorer
