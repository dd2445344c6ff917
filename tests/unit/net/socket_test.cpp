#include "net/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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

// What a reader may take without waiting: only a frame of the asked type whose every byte has arrived, and the
// look leaves the bytes where they are.
TEST(SocketFrames, AFrameIsWaitingOnlyOnceItHasArrivedWhole) {
  SocketPair sp;
  EXPECT_FALSE(frame_waiting(sp.b, MSG_BLOCK));
  const std::vector<uint8_t> frame = encode_frame(MSG_BLOCK, std::vector<uint8_t>(10, 0x42));
  for (size_t sent = 0; sent < frame.size(); ++sent) {
    EXPECT_FALSE(frame_waiting(sp.b, MSG_BLOCK)) << sent << " bytes";
    ASSERT_TRUE(send_all(sp.a, frame.data() + sent, 1));
  }
  EXPECT_TRUE(frame_waiting(sp.b, MSG_BLOCK));
  EXPECT_TRUE(frame_waiting(sp.b, MSG_BLOCK));
  EXPECT_FALSE(frame_waiting(sp.b, MSG_TX));
  Frame f;
  ASSERT_TRUE(recv_frame(sp.b, &f));
  EXPECT_EQ(f.payload, std::vector<uint8_t>(10, 0x42));
  EXPECT_FALSE(frame_waiting(sp.b, MSG_BLOCK));

  const uint8_t empty_length[5] = {0, 0, 0, 0, MSG_BLOCK};  // a length must count the type byte
  ASSERT_TRUE(send_all(sp.a, empty_length, sizeof empty_length));
  EXPECT_FALSE(frame_waiting(sp.b, MSG_BLOCK));
  EXPECT_FALSE(frame_waiting(-1, MSG_BLOCK));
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


// On a record socket every send call is one record, so the record sizes show how many calls a frame took: one, of
// header and payload together.
TEST(SocketFrames, EachFrameLeavesInOneSendCall) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<uint8_t> record(4096);
  for (size_t n : {size_t{0}, size_t{1}, size_t{3000}}) {
    ASSERT_TRUE(send_frame(fds[0], MSG_TX, std::vector<uint8_t>(n, 0x5A)));
    EXPECT_EQ(recv(fds[1], record.data(), record.size(), 0), static_cast<ssize_t>(FRAME_HEADER_BYTES + n)) << n;
    EXPECT_EQ(record[4], MSG_TX);
  }
  close_socket(fds[0]);
  close_socket(fds[1]);
}

// A frame far larger than the socket buffer on a non-blocking socket: partial writes and full buffers are waited
// out, and the bytes arrive in order.
TEST(SocketFrames, LargestPayloadByDeadlineOnANonBlockingSocket) {
  SocketPair sp;
  ASSERT_EQ(fcntl(sp.a, F_SETFL, fcntl(sp.a, F_GETFL) | O_NONBLOCK), 0);
  std::vector<uint8_t> payload(MAX_PAYLOAD);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::thread writer([&] {
    EXPECT_TRUE(send_frame_by(sp.a, MSG_BLOCK, payload.data(), payload.size(),
                              SocketClock::now() + std::chrono::seconds(60)));
  });
  Frame f;
  EXPECT_TRUE(recv_frame(sp.b, &f));
  writer.join();
  EXPECT_EQ(f.type, MSG_BLOCK);
  EXPECT_EQ(f.payload, payload);
  // Nobody reads any more: once the buffer is full the deadline ends the write.
  EXPECT_FALSE(send_frame_by(sp.a, MSG_BLOCK, payload.data(), payload.size(), SocketClock::now()));
}

TEST(Tcp, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  int lfd = tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  struct Case {
    const char* name;
    int client;
  };
  const Case cases[] = {{"tcp_connect", tcp_connect("127.0.0.1", port)},
                        {"tcp_connect_by", tcp_connect_by("127.0.0.1", port, SocketClock::now() + std::chrono::seconds(5))}};
  auto no_delay = [](int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.client, 0) << c.name;
    EXPECT_TRUE(no_delay(c.client)) << c.name;
    const int server = tcp_accept(lfd, nullptr);
    ASSERT_GE(server, 0) << c.name;
    EXPECT_TRUE(no_delay(server)) << c.name << " (accepted side)";
    close_socket(server);
    close_socket(c.client);
  }
  close_socket(lfd);
}

}  // namespace

namespace {

// A listener whose queue is full answers no further handshake, so a dial to it waits: one that is given up on
// returns within a poll period, not at its deadline. wait_readable tells a waiting connection from none.
TEST(Tcp, DialGivenUpAndAcceptWaitBounded) {
  const int lfd = tcp_listen("127.0.0.1", 0, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  EXPECT_FALSE(wait_readable(lfd, std::chrono::milliseconds(10)));
  const int queued = tcp_connect("127.0.0.1", port);  // fills the queue of one
  ASSERT_GE(queued, 0);
  EXPECT_TRUE(wait_readable(lfd, std::chrono::milliseconds(1000)));

  int asked = 0;
  const auto start = SocketClock::now();
  const int fd = tcp_connect_by("127.0.0.1", port, start + std::chrono::seconds(60), [&asked] { return ++asked == 3; });
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(SocketClock::now() - start, std::chrono::seconds(30)) << "the deadline was waited out";
  close_socket(queued);
  close_socket(lfd);
}

}  // namespace
