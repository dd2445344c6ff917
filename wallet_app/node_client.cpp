#include "wallet_app/node_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "chain/params.h"
#include "chain/serialize.h"
#include "chain/utxo.h"
#include "net/frame.h"
#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Requests travel in frames of type 1; the node ignores the type, but other clients of the port send the same.
constexpr uint8_t RPC_REQUEST_TYPE = 1;

// Milliseconds left until deadline, 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false when the deadline passes first or poll fails.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connect bounded by the deadline: the system's own connect timeout is minutes long, far too long
// for a dashboard that asks every 3 seconds.
int connect_by(uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(NODE_RPC_HOST, service.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return -1;
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    int error = 0;
    socklen_t len = sizeof error;
    if ((errno != EINPROGRESS && errno != EINTR) || !wait_ready(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool send_all_by(int fd, const uint8_t* data, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

bool recv_exact_by(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline)) continue;
    return false;  // end of stream, error, or out of time
  }
  return true;
}

bool exchange(int fd, const RpcTimeouts& limits, const std::string& request, std::string* reply) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.reply_ms);
  const auto header = encode_frame_header(RPC_REQUEST_TYPE, request.size());
  const auto* payload = reinterpret_cast<const uint8_t*>(request.data());
  if (!send_all_by(fd, header.data(), header.size(), deadline)) return false;
  if (!request.empty() && !send_all_by(fd, payload, request.size(), deadline)) return false;
  Frame frame;
  if (!read_frame([&](uint8_t* p, size_t n) { return recv_exact_by(fd, p, n, deadline); }, &frame)) return false;
  reply->assign(frame.payload.begin(), frame.payload.end());
  return true;
}

// Unsigned decimal prefix of text; no digits reads as 0, and so does a value beyond 64 bits.
uint64_t decimal_prefix(std::string_view text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits off the next white-space separated item; empty once the text has run out.
std::string_view next_item(std::string_view* rest) {
  size_t start = 0;
  while (start < rest->size() && is_space((*rest)[start])) ++start;
  size_t end = start;
  while (end < rest->size() && !is_space((*rest)[end])) ++end;
  std::string_view item = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return item;
}

}  // namespace

bool rpc_request_at(uint16_t port, const RpcTimeouts& limits, const std::string& request, std::string* reply) {
  const int fd = connect_by(port, Clock::now() + std::chrono::milliseconds(limits.connect_ms));
  if (fd < 0) return false;
  const bool ok = exchange(fd, limits, request, reply);
  close_socket(fd);
  return ok;
}

bool rpc_request(const std::string& request, std::string* reply) {
  return rpc_request_at(NODE_RPC_PORT, RpcTimeouts{}, request, reply);
}

bool parse_utxos_reply(const std::string& reply, uint64_t maturity, UtxoSummary* out) {
  if (reply.compare(0, 3, "OK ") != 0) return false;
  std::string_view rest = std::string_view(reply).substr(3);
  UtxoSummary summary;
  summary.height = decimal_prefix(next_item(&rest));
  const uint64_t count = decimal_prefix(next_item(&rest));
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view entry = next_item(&rest);
    if (entry.empty()) break;
    // Fields 1 to 4 end at the first four colons; whatever follows is field 5. An entry with fewer colons than
    // that leaves the missing fields empty, which read as 0 and "not a coinbase".
    std::string_view fields[5];
    for (int f = 0; f < 4; ++f) {
      size_t colon = entry.find(':');
      fields[f] = entry.substr(0, colon);
      entry = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    }
    fields[4] = entry;
    const Amount amount = decimal_prefix(fields[2]);
    const uint64_t created = decimal_prefix(fields[3]);
    if (!coin_is_mature(created, fields[4] == "1", summary.height + 1, maturity)) {
      summary.pending += amount;
    } else {
      summary.available += amount;
    }
  }
  *out = summary;
  return true;
}

bool query_utxos(const std::string& address_hex, UtxoSummary* out) {
  std::string reply;
  if (!rpc_request("getutxos " + address_hex, &reply)) return false;
  return parse_utxos_reply(reply, params().coinbase_maturity, out);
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
  std::FILE* log = std::fopen(TRANSFER_LOG_FILE, "a");
  if (log == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line = transfer_log_line(local, to_typed, address_hex, amount, memo, txid_text);
  std::fwrite(line.data(), 1, line.size(), log);
  std::fclose(log);
}
