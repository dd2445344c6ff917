#include "wallet_app/node_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/frame.h"
#include "net/socket.h"

namespace {

constexpr Amount COINS = 100'000'000;
constexpr uint64_t MAINNET_MATURITY = 100;

struct UtxoCase {
  std::string reply;
  uint64_t maturity;
  bool ok;
  uint64_t height;
  Amount available;
  Amount pending;
};

// Two coin ids as the node writes them.
const std::string AA(64, 'a');
const std::string BB(64, 'b');

TEST(ParseUtxosReply, SplitsAvailableFromPendingCoinbase) {
  const UtxoCase cases[] = {
      // A coinbase of 5 coins from height 100 and a plain coin of 7 coins from height 30.
      {"OK 120 2 " + AA + ":0:500000000:100:1 " + BB + ":1:700000000:30:0", MAINNET_MATURITY, true, 120, 7 * COINS,
       5 * COINS},
      {"OK 198 2 " + AA + ":0:500000000:100:1 " + BB + ":1:700000000:30:0", MAINNET_MATURITY, true, 198, 7 * COINS,
       5 * COINS},
      {"OK 199 2 " + AA + ":0:500000000:100:1 " + BB + ":1:700000000:30:0", MAINNET_MATURITY, true, 199, 12 * COINS,
       0},
      // The same coinbase matures ten times sooner on regtest.
      {"OK 108 1 " + AA + ":0:500000000:100:1", 10, true, 108, 0, 5 * COINS},
      {"OK 109 1 " + AA + ":0:500000000:100:1", 10, true, 109, 5 * COINS, 0},
      {"OK 50 0", MAINNET_MATURITY, true, 50, 0, 0},
      // Replies the node cannot have written say nothing reliable about the balance: a coinbase flag other than
      // 0 or 1, a count that disagrees with the entries either way, white space other than single spaces.
      {"OK 120 1 " + AA + ":0:1:100:01", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK 120 1 " + AA + ":0:2:100:", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK 50 3 " + AA + ":0:250:7:0", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK 50 1 " + AA + ":0:250:7:0 " + BB + ":0:999:7:0", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK 50\t2\n" + AA + ":0:3:7:0  " + BB + ":0:4:7:0", MAINNET_MATURITY, false, 0, 0, 0},
      // Amounts that add up past 2^64 would show a wrapped balance.
      {"OK 50 2 " + AA + ":0:18446744073709551615:7:0 " + BB + ":0:1:7:1", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK", MAINNET_MATURITY, false, 0, 0, 0},
      {"ok 50 0", MAINNET_MATURITY, false, 0, 0, 0},
      {"OK50 0", MAINNET_MATURITY, false, 0, 0, 0},
      {"ERR bad address", MAINNET_MATURITY, false, 0, 0, 0},
      {"", MAINNET_MATURITY, false, 0, 0, 0},
  };
  for (const UtxoCase& c : cases) {
    SCOPED_TRACE(c.reply);
    UtxoSummary s;
    s.height = s.available = s.pending = 12345;  // a failure must leave the caller's figures alone
    ASSERT_EQ(parse_utxos_reply(c.reply, c.maturity, &s), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.height, 12345u);
      continue;
    }
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.available, c.available);
    EXPECT_EQ(s.pending, c.pending);
  }
}

TEST(NodeAccepted, OnlyUpperCaseOkPrefix) {
  EXPECT_TRUE(node_accepted("OK"));
  EXPECT_TRUE(node_accepted("OK 1a2b"));
  EXPECT_TRUE(node_accepted("OKAY"));
  EXPECT_FALSE(node_accepted("ok"));
  EXPECT_FALSE(node_accepted("Ok 1a2b"));
  EXPECT_FALSE(node_accepted("O"));
  EXPECT_FALSE(node_accepted(""));
  EXPECT_FALSE(node_accepted("ERR input already spent by a pooled tx"));
}

TEST(TransferLogLine, FieldsAndFragments) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 59;
  const std::string address = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string txid = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  EXPECT_EQ(transfer_log_line(t, "oru", address, 1'250'000'000, "for Tivra PRO", txid),
            "2025-03-07 09:05 | to oru (0123456789ab...) | 12.50000000 Kalto | memo: for Tivra PRO | tx "
            "fedcba9876543210\n");
  EXPECT_EQ(transfer_log_line(t, address, address, 1, "", txid),
            "2025-03-07 09:05 | to " + address + " (0123456789ab...) | 0.00000001 Kalto | memo: - | tx "
            "fedcba9876543210\n");
}

// A one-connection stand-in for the node on an ephemeral loopback port: serve() runs on the accepted socket.
class FakeNode {
 public:
  explicit FakeNode(std::function<void(int fd)> serve) {
    listen_fd_ = tcp_listen("127.0.0.1", 0, 1);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve] {
      int fd = tcp_accept(listen_fd_, nullptr);
      if (fd >= 0) serve(fd);
      close_socket(fd);
    });
  }
  ~FakeNode() {
    shutdown_socket(listen_fd_);
    thread_.join();
    close_socket(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The client under test judges what arrived, so a send cut short is its to notice.
void send_raw(int fd, const std::vector<uint8_t>& bytes) { (void)send_all(fd, bytes.data(), bytes.size()); }

std::vector<uint8_t> length_field(uint32_t length) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

const RpcTimeouts QUICK{2'000, 2'000};

TEST(RpcRequest, OneFramedRequestAndReplyPerConnection) {
  std::vector<uint8_t> seen;
  bool closed_after_reply = false;
  {
    FakeNode node([&](int fd) {
      uint8_t head[5];
      if (!recv_exact(fd, head, 5)) return;
      seen.assign(head, head + 5);
      std::vector<uint8_t> payload(head[0] - 1u);
      if (!recv_exact(fd, payload.data(), payload.size())) return;
      seen.insert(seen.end(), payload.begin(), payload.end());
      const std::string reply = "OK 3 0";
      if (!send_frame(fd, 9, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) return;  // type ignored
      uint8_t extra;
      closed_after_reply = !recv_exact(fd, &extra, 1);
    });
    std::string reply;
    ASSERT_TRUE(rpc_request_at(node.port(), QUICK, "getutxos ab", &reply));
    EXPECT_EQ(reply, "OK 3 0");
  }
  const std::string text = "getutxos ab";
  std::vector<uint8_t> expected = {static_cast<uint8_t>(text.size() + 1), 0, 0, 0, 1};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(closed_after_reply);
}

// The node's replies are not bound by the peer frame limit (an address with a long history): the wallet takes
// one well past it.
TEST(RpcRequest, ReplyBeyondThePeerFrameLimitIsTaken) {
  FakeNode node([](int fd) {
    uint8_t head[5];
    if (!recv_exact(fd, head, 5)) return;
    std::vector<uint8_t> skip(head[0] - 1u);
    if (!recv_exact(fd, skip.data(), skip.size())) return;
    std::vector<uint8_t> payload(3 * MAX_PAYLOAD, 'x');
    (void)send_frame(fd, 1, payload);  // the client's verdict is what is checked
  });
  std::string reply;
  ASSERT_TRUE(rpc_request_at(node.port(), QUICK, "info", &reply));
  EXPECT_EQ(reply.size(), 3 * MAX_PAYLOAD);
}

TEST(RpcRequest, BadOrMissingRepliesFail) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;  // raw bytes sent after the request has been read; then the connection closes
  };
  std::vector<uint8_t> cut = length_field(11);
  cut.insert(cut.end(), {1, 'O', 'K', ' '});
  std::vector<uint8_t> oversize = length_field(LOCAL_REPLY_LIMIT + 2);
  oversize.push_back(1);
  const Case cases[] = {
      {"zero length", {0, 0, 0, 0, 1}},
      {"payload one byte over the limit", oversize},
      {"payload cut short", cut},
      {"header cut short", {7, 0, 0}},
      {"closed without a reply", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNode node([&](int fd) {
      uint8_t head[5];
      if (!recv_exact(fd, head, 5)) return;
      std::vector<uint8_t> skip(head[0] - 1u);
      if (!recv_exact(fd, skip.data(), skip.size())) return;
      send_raw(fd, c.reply);
    });
    std::string reply = "untouched";
    EXPECT_FALSE(rpc_request_at(node.port(), QUICK, "info", &reply));
  }
}

TEST(RpcRequest, SilentNodeIsGivenUpOn) {
  FakeNode node([](int fd) {
    // Reads the request, then waits until the client hangs up, never answering.
    uint8_t byte;
    while (recv_exact(fd, &byte, 1)) {
    }
  });
  std::string reply;
  EXPECT_FALSE(rpc_request_at(node.port(), RpcTimeouts{2'000, 200}, "info", &reply));
}

TEST(RpcRequest, NoListenerFails) {
  // An ephemeral port that was just bound and released has nobody listening on it.
  int fd = tcp_listen("127.0.0.1", 0, 1);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close_socket(fd);
  std::string reply;
  EXPECT_FALSE(rpc_request_at(ntohs(addr.sin_port), QUICK, "info", &reply));
}

}  // namespace
