#include "net/rpc_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"

namespace {

// The mining client's way: a blocking connection and no deadline. The request must go out as one frame of type
// 1 and any reply frame's payload comes back, whatever its type byte.
TEST(RpcExchange, BlockingSocketWithoutDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<uint8_t> seen;
  std::thread node([&] {
    Frame request;
    ASSERT_TRUE(recv_frame(fds[1], &request));
    seen = encode_frame(request.type, request.payload);
    ASSERT_TRUE(send_frame(fds[1], 9, std::vector<uint8_t>{'O', 'K', 0, '!'}));
  });
  std::string reply;
  EXPECT_TRUE(rpc_exchange(fds[0], "getwork ab", &reply, NO_DEADLINE));
  node.join();
  const std::string text = "getwork ab";
  std::vector<uint8_t> wire = {11, 0, 0, 0, 1};
  wire.insert(wire.end(), text.begin(), text.end());
  EXPECT_EQ(seen, wire);
  EXPECT_EQ(reply, std::string("OK\0!", 4));

  close_socket(fds[1]);  // the node hangs up: the next exchange fails instead of waiting
  EXPECT_FALSE(rpc_exchange(fds[0], "info", &reply, NO_DEADLINE));
  close_socket(fds[0]);
}

// A request is one send call (one record on a record socket): a header sent apart would wait on a kept-open TCP
// connection for the node's delayed acknowledgement.
TEST(RpcExchange, RequestLeavesInOneSendCall) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  const std::string request = "getwork 00ff";
  std::thread node([&] {
    std::vector<uint8_t> got(4096);
    EXPECT_EQ(recv(fds[1], got.data(), got.size(), 0), static_cast<ssize_t>(FRAME_HEADER_BYTES + request.size()));
    // The client reads a reply's length and type with separate exact reads, and on a record socket each read
    // takes one record: an empty reply goes back as those two records.
    const uint8_t length[4] = {1, 0, 0, 0}, type = 1;
    EXPECT_TRUE(send_all(fds[1], length, sizeof length));
    EXPECT_TRUE(send_all(fds[1], &type, 1));
  });
  std::string reply = "unset";
  EXPECT_TRUE(rpc_exchange(fds[0], request, &reply, SocketClock::now() + std::chrono::seconds(5)));
  node.join();
  EXPECT_EQ(reply, "");
  close_socket(fds[0]);
  close_socket(fds[1]);
}

}  // namespace
