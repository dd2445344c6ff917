#include "wallet_app/node_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "chain/params.h"
#include "chain/serialize.h"
#include "chain/utxo.h"
#include "net/getutxos.h"
#include "util/files.h"
#include "util/text.h"
#include "wallet_app/commands.h"

bool rpc_request_at(uint16_t port, const RpcTimeouts& limits, const std::string& request, std::string* reply) {
  return rpc_call(NODE_RPC_HOST, port, limits, request, reply, LOCAL_REPLY_LIMIT);
}

bool rpc_request(const std::string& request, std::string* reply) {
  return rpc_request_at(NODE_RPC_PORT, RpcTimeouts{}, request, reply);
}

bool parse_utxos_reply(const std::string& reply, uint64_t maturity, UtxoSummary* out) {
  UtxosReply decoded;
  std::string reason;
  // A refused or garbled reply says nothing about the coins: the caller falls back as it does without a node.
  if (decode_getutxos(reply, &decoded, &reason) != UtxosDecode::Ok) return false;
  UtxoSummary summary;
  summary.height = decoded.height;
  Amount total = 0;
  for (const AddressCoin& c : decoded.coins) {
    // No chain holds coins whose sum passes 2^64: a reply that adds up to more would show a wrapped balance.
    if (__builtin_add_overflow(total, c.amount, &total)) return false;
    if (!coin_is_mature(c.height, c.coinbase, summary.height + 1, maturity)) {
      summary.pending += c.amount;
    } else {
      summary.available += c.amount;
    }
  }
  *out = summary;
  return true;
}

bool query_utxos(const std::string& address_hex, UtxoSummary* out) {
  std::string reply;
  if (!rpc_request("getutxos " + address_hex, &reply)) return false;
  return parse_utxos_reply(reply, wallet_network().coinbase_maturity, out);
}

std::optional<std::string> json_value(std::string_view object, std::string_view key) {
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return std::nullopt;
  const std::string pattern = "\"" + std::string(key) + "\":";
  size_t at = object.find(pattern);
  // Only a key counts: one that opens the object or follows a member's comma.
  while (at != std::string_view::npos && object[at - 1] != '{' && object[at - 1] != ',') {
    at = object.find(pattern, at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + pattern.size();
  size_t end = start;
  if (end < object.size() && object[end] == '"') {
    end = object.find('"', end + 1);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    while (end < object.size() && object[end] != ',' && object[end] != '}') ++end;
  }
  if (end == start) return std::nullopt;
  return std::string(object.substr(start, end - start));
}

namespace {

// A whole unsigned decimal number of at most 19 digits, nothing else.
std::optional<uint64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_decimal(*text, 0, 9'999'999'999'999'999'999u);
}

// Digits, a point and one digit: the only percentage the panel repeats.
bool percent_text(const std::optional<std::string>& text) {
  if (!text || text->size() < 3 || text->size() > 6 || (*text)[text->size() - 2] != '.') return false;
  for (size_t i = 0; i < text->size(); ++i) {
    if (i != text->size() - 2 && ((*text)[i] < '0' || (*text)[i] > '9')) return false;
  }
  return true;
}

}  // namespace

NodeStatus parse_node_status(const std::string& networkinfo, const std::string& syncinfo) {
  NodeStatus status;
  status.connections = whole_number(json_value(networkinfo, "connections"));
  const std::optional<std::string> syncing = json_value(syncinfo, "syncing");
  const std::optional<uint64_t> height = whole_number(json_value(syncinfo, "height"));
  const std::optional<uint64_t> best = whole_number(json_value(syncinfo, "best"));
  const std::optional<std::string> progress = json_value(syncinfo, "progress");
  if (syncing && (*syncing == "true" || *syncing == "false") && height && best && percent_text(progress)) {
    status.sync_known = true;
    status.syncing = *syncing == "true";
    status.height = *height;
    status.best = *best;
    status.progress = *progress;
  }
  return status;
}

NodeStatus query_node_status() {
  std::string networkinfo, syncinfo;
  if (!rpc_request("getnetworkinfo", &networkinfo)) networkinfo.clear();
  if (!rpc_request("getsyncinfo", &syncinfo)) syncinfo.clear();
  return parse_node_status(networkinfo, syncinfo);
}

bool submit_transaction(const Transaction& tx, std::string* reply) {
  return rpc_request("sendtx " + hex_encode(serialize_tx(tx)), reply);
}

bool node_accepted(const std::string& reply) { return reply.compare(0, 2, "OK") == 0; }

std::string transfer_log_line(const std::tm& local_time, const std::string& to_typed, const std::string& address_hex,
                              Amount amount, const std::string& memo, const std::string& txid_text) {
  char when[64];
  size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local_time);
  std::string line(when, n);
  line += " | to " + to_typed + " (" + address_hex.substr(0, 12) + "...) | " + format_amount(amount) +
          " Kalto | memo: " + (memo.empty() ? std::string("-") : memo) + " | tx " + txid_text.substr(0, 16) + "\n";
  return line;
}

void append_transfer_log(const std::string& to_typed, const std::string& address_hex, Amount amount,
                         const std::string& memo, const std::string& txid_text) {
  // Payment history and memos are nobody else's business: a new log is readable by its owner alone. The mode only
  // applies on creation, so a log the user has opened up on purpose keeps its mode.
  const int fd = ::open(TRANSFER_LOG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line = transfer_log_line(local, to_typed, address_hex, amount, memo, txid_text);
  // Like a log that cannot be opened: the payment itself has already gone out.
  (void)write_all(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  ::close(fd);
}
