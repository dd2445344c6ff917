#include "net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_socket(a);
    close_socket(b);
  }
};

// A payload larger than the socket buffers needs the send and receive loops to go round many times; a writer
// thread keeps the two sides from waiting on each other.
TEST(SocketFrames, LargestPayloadCrossesASocketWhole) {
  SocketPair sp;
  std::vector<uint8_t> payload(MAX_PAYLOAD);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 8));
  std::thread writer([&] { EXPECT_TRUE(send_frame(sp.a, MSG_BLOCK, payload)); });
  Frame f;
  EXPECT_TRUE(recv_frame(sp.b, &f));
  writer.join();
  EXPECT_EQ(f.type, MSG_BLOCK);
  EXPECT_EQ(f.payload, payload);
}

TEST(SocketFrames, OversizeLengthAndEndOfStreamFail) {
  SocketPair sp;
  uint8_t oversize[5] = {0x01, 0x00, 0x20, 0x00, MSG_BLOCK};  // 0x200001
  ASSERT_TRUE(send_all(sp.a, oversize, sizeof oversize));
  Frame f;
  EXPECT_FALSE(recv_frame(sp.b, &f));
  close_socket(sp.a);
  sp.a = -1;
  EXPECT_FALSE(recv_frame(sp.b, &f));
}

TEST(SocketFrames, SendToClosedPeerFailsWithoutSignal) {
  SocketPair sp;
  close_socket(sp.b);
  sp.b = -1;
  std::vector<uint8_t> payload(1 << 20);
  EXPECT_FALSE(send_frame(sp.a, MSG_TX, payload));  // SIGPIPE would kill the test program here
}

TEST(Tcp, ListenConnectAcceptOnLoopback) {
  int lfd = tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);
  int c = tcp_connect("127.0.0.1", port);
  ASSERT_GE(c, 0);
  std::string ip;
  int s = tcp_accept(lfd, &ip);
  ASSERT_GE(s, 0);
  EXPECT_EQ(ip, "127.0.0.1");
  ASSERT_TRUE(send_frame(c, MSG_GETADDR, {}));
  Frame f;
  ASSERT_TRUE(recv_frame(s, &f));
  EXPECT_EQ(f.type, MSG_GETADDR);
  close_socket(c);
  close_socket(s);
  // A port already taken cannot be listened on twice.
  EXPECT_LT(tcp_listen("127.0.0.1", port, 8), 0);
  close_socket(lfd);
}

}  // namespace
