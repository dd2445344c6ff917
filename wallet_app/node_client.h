// The wallet's side of the node's RPC port: one text request per connection to 127.0.0.1:9334, the getutxos and
// sendtx requests built on it, and the local transfers.log. A missing, silent or garbled node is a plain false.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "chain/primitives.h"
#include "net/rpc_client.h"

// Fixed on purpose: it does not follow QUORIX_NET, so it matches a node started on peer port 9333.
constexpr const char* NODE_RPC_HOST = "127.0.0.1";
constexpr uint16_t NODE_RPC_PORT = 9334;

constexpr const char* TRANSFER_LOG_FILE = "transfers.log";

// Sends request in one frame of type 1 on a fresh connection and reads one reply frame (its type byte ignored).
// False when the connection cannot be made, a send fails, the reply is cut short or its length field is 0 or
// announces more than LOCAL_REPLY_LIMIT bytes, or a time limit passes.
[[nodiscard]] bool rpc_request(const std::string& request, std::string* reply);
// The same against any loopback port and limits, so tests can stand in for the node.
[[nodiscard]] bool rpc_request_at(uint16_t port, const RpcTimeouts& limits, const std::string& request,
                                  std::string* reply);

struct UtxoSummary {
  uint64_t height = 0;   // the node's tip height
  Amount available = 0;  // coins spendable in the next block
  Amount pending = 0;    // coinbase outputs still short of maturity
};

// Reads a getutxos reply with its codec (net/getutxos.h) and sums its coins: a coin is pending while
// coin_is_mature(its height, coinbase, tip + 1, maturity) says no. False, *out untouched, for a refusal ("ERR ...")
// and for any text the node cannot have written (a count that disagrees with the entries, a field missing or out of
// its range, amounts that add up past 2^64): such a reply says nothing reliable about the balance.
[[nodiscard]] bool parse_utxos_reply(const std::string& reply, uint64_t maturity, UtxoSummary* out);

// getutxos for the 64-hex-digit address, read with this network's coinbase maturity.
[[nodiscard]] bool query_utxos(const std::string& address_hex, UtxoSummary* out);

// What the live panel shows of the node beyond the coins: its connection count (getnetworkinfo) and how far its
// sync is (getsyncinfo). A node that does not answer a query (an older one says "ERR unknown command") leaves
// that part unknown.
struct NodeStatus {
  std::optional<uint64_t> connections;
  bool sync_known = false;
  bool syncing = false;
  uint64_t height = 0, best = 0;
  std::string progress;  // percent as the node wrote it: digits with one decimal
};

// The value of key in a flat one-line JSON object as written (a number, true, false, null; a string keeps its
// quotes), or nullopt when the text is no object or has no such key.
[[nodiscard]] std::optional<std::string> json_value(std::string_view object, std::string_view key);
// Fills the connections from a getnetworkinfo reply and the sync state from a getsyncinfo reply; a reply that is
// not of its shape leaves its part unknown.
[[nodiscard]] NodeStatus parse_node_status(const std::string& networkinfo, const std::string& syncinfo);
// Both queries to the node.
NodeStatus query_node_status();

// sendtx with the serialized transaction in hex; *reply is the node's text unchanged.
[[nodiscard]] bool submit_transaction(const Transaction& tx, std::string* reply);

// The node took the transaction: its reply begins with the two letters "OK" (exactly, upper case).
[[nodiscard]] bool node_accepted(const std::string& reply);

// One transfers.log line, local_time being the moment of the transfer in local time:
// "%Y-%m-%d %H:%M | to <typed> (<12 hex>...) | <amount> Kalto | memo: <memo or -> | tx <16 chars>\n".
std::string transfer_log_line(const std::tm& local_time, const std::string& to_typed, const std::string& address_hex,
                              Amount amount, const std::string& memo, const std::string& txid_text);

// Appends the line for now to transfers.log, creating it with mode 0600 (an existing log keeps its mode); a log that
// cannot be opened is skipped without a word, since the payment itself has already gone out.
void append_transfer_log(const std::string& to_typed, const std::string& address_hex, Amount amount,
                         const std::string& memo, const std::string& txid_text);
