#include "node/connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/socket.h"
#include "node_test_util.h"

namespace {

// A peer that stops reading: once the socket buffers are full the write gives up after its time-out, and the
// connection is shut down rather than left with half a frame in it.
TEST(SendMessage, StalledPeerIsShutDownInsteadOfBlockingTheSender) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(set_send_timeout(fds[0], 1));
  Peer peer(fds[0], "10.0.0.1", "");
  send_message(peer, 3, std::vector<uint8_t>(MAX_PAYLOAD));  // far more than the buffers hold; nobody reads
  uint8_t byte;
  EXPECT_EQ(recv(fds[0], &byte, 1, MSG_DONTWAIT), 0);  // shut down (end of stream): the peer's own loop ends here
  close_socket(fds[1]);
}

}  // namespace
