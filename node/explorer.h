// The explorer's read-only queries as compact one-line JSON, computed from the chain state and the pool at the
// moment of the request; transactions are found through the chain's index (node/chain_index.h). Errors are JSON
// objects with the single key "error", never exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/params.h"
#include "node/chain_index.h"

// The error replies, byte for byte.
inline constexpr const char* JSON_BAD_BLOCK_ID = "{\"error\":\"bad block id\"}";
inline constexpr const char* JSON_BLOCK_NOT_FOUND = "{\"error\":\"block not found\"}";
inline constexpr const char* JSON_HEIGHT_OUT_OF_RANGE = "{\"error\":\"height out of range\"}";
inline constexpr const char* JSON_BAD_TXID = "{\"error\":\"bad txid\"}";
inline constexpr const char* JSON_TX_NOT_FOUND = "{\"error\":\"tx not found\"}";
inline constexpr const char* JSON_BAD_ADDRESS = "{\"error\":\"bad address\"}";

// printf-style text appended to out, however long it turns out (the replies' one formatter).
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...);

// Argument readers. They run before chain_lock is taken.

// recentblocks: the argument read like atol; 12 when that is not positive, otherwise at most 50.
[[nodiscard]] int recent_block_count(const std::string& arg);

// getblock: 64 characters forming an id text name a block by id; otherwise the whole argument must be a decimal
// number as strtoull reads it (leading blanks and a sign allowed, "-1" being the largest 64-bit value).
struct BlockQuery {
  enum class Kind { ById, ByHeight, Bad };
  Kind kind = Kind::Bad;
  Hash32 id{};
  uint64_t height = 0;
};
[[nodiscard]] BlockQuery parse_block_query(const std::string& arg);

// Queries. Requires: chain_lock held by the caller for the whole call.

// The chain's part of chaininfo; the peer count and uptime are added after chain_lock is released.
struct ChainInfo {
  uint64_t height = 0;
  double difficulty = 0;
  double net_hashrate = 0;
  Amount supply = 0;
  uint64_t block_time = 0;
  Amount reward = 0;
  Hash32 tip{};
  std::string net;
  size_t mempool = 0;
};
ChainInfo read_chain_info(const ChainState& chain, const Mempool& pool, const ChainParams& params);
std::string chaininfo_json(const ChainInfo& info, int peers, uint64_t uptime);

// Newest first, count blocks or all of them when the chain is shorter.
std::string recentblocks_json(const ChainState& chain, int count);
// A block by id (from the whole block index, side branches included) or by active-chain height.
std::string getblock_json(const ChainState& chain, const BlockQuery& query);
// gettx and getaddrtxs come in two steps: find_* (chain_lock held, index following chain) copies what the reply
// needs, and the *_json formatter that takes the copy runs without any lock.

// The first transaction with this txid on the active chain, searching from the tip down; the pool is not searched.
struct TxFound {
  bool found = false;
  Hash32 txid{};
  uint64_t height = 0;
  Hash32 block_id{};
  uint64_t confirmations = 0;  // tip height - height + 1
  uint64_t time = 0;           // of the block
  Transaction tx;
};
TxFound find_tx(const ChainState& chain, const ChainIndex& index, const Hash32& txid);
std::string gettx_json(const TxFound& found);

// The coins a transaction of the active chain spent, one per input in input order, read from its block's undo
// record (one block read, whatever the number of inputs): what an explorer needs for a transaction's input amounts
// and fee. A coinbase spends none; known is false when the records do not line up with the inputs (a trusted
// chain file naming outputs that never existed).
struct SpentFound {
  bool found = false;
  bool known = false;
  Hash32 txid{};
  std::vector<Coin> coins;
};
SpentFound find_spent(const ChainState& chain, const ChainIndex& index, const Hash32& txid);
// "{"txid":"…","spent":[{"amount":N,"addr":"…"},…]}", with ","unknown":true" before the closing brace when the
// coins are not known; the gettx error replies otherwise.
std::string getspent_json(const SpentFound& found);

// Transactions of the active chain that pay to or spend from address, newest first, at most 200 listed; the
// count covers all of them.
struct AddrTxsFound {
  struct Row {
    Hash32 txid{};
    uint64_t height = 0;
    uint64_t time = 0;  // of the block
    Amount received = 0;
    Amount sent = 0;
    bool coinbase = false;
  };
  uint64_t tip = 0;
  size_t count = 0;
  std::vector<Row> rows;
};
AddrTxsFound find_addr_txs(const ChainState& chain, const ChainIndex& index, const std::vector<uint8_t>& address);
// typed = the argument as the client wrote it, echoed back unchanged.
std::string getaddrtxs_json(const AddrTxsFound& found, std::string_view typed);
// The pool in its order, each fee re-computed against the tip (0 when the transaction no longer passes).
std::string getmempool_json(const ChainState& chain, const Mempool& pool);
