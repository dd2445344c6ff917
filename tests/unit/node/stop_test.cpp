// The node's stop: the signals that ask for it, the thread group it joins, and the wake-ups that let every thread
// return within moments of running being cleared.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "net/socket.h"
#include "node/connections.h"
#include "node/node_state.h"
#include "node/stop_signals.h"
#include "node/thread_group.h"
#include "node_test_util.h"

namespace {

constexpr int BOTH[] = {SIGINT, SIGTERM};

TEST(StopSignals, FirstSignalOnlyAsksForTheStop) {
  for (int sig : BOTH) {
    StopSignals stop;
    EXPECT_EQ(stop.requested(), 0);
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_EQ(stop.requested(), sig) << "the process goes on to stop in order";
  }
}

TEST(StopSignalsDeathTest, SecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int first : BOTH) {
    for (int second : BOTH) {
      EXPECT_EXIT(
          {
            StopSignals stop;
            std::raise(first);
            if (stop.requested() != first) std::_Exit(3);
            std::raise(second);
            std::_Exit(4);  // still here: the second signal was taken as a first one
          },
          testing::KilledBySignal(second), "")
          << first << " then " << second;
    }
  }
}

// Started with SIGINT ignored (a job in the background of a shell), the node keeps it ignored; SIGTERM still stops it.
// Once the instance is gone the dispositions it found are back.
TEST(StopSignals, IgnoredSignalStaysIgnoredAndDispositionsComeBack) {
  struct sigaction ignore {}, before_int {}, before_term {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &before_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before_term), 0);
  {
    StopSignals stop;
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(stop.requested(), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(stop.requested(), SIGTERM);
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, before_term.sa_handler);
  ASSERT_EQ(sigaction(SIGINT, &before_int, nullptr), 0);
}

// join_all returns only once every thread has, those started by the group's own threads while it waits included.
TEST(ThreadGroup, JoinAllWaitsForEveryThreadEvenLateOnes) {
  ThreadGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    group.start([&group, &done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
      if (i == 3) {
        group.start([&done] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ++done;
        });
      }
      ++done;
    });
  }
  group.join_all();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(group.size(), 0u);
}

// A node's connections come and go for as long as it runs: the handles of those that ended are not kept.
TEST(ThreadGroup, FinishedThreadsAreJoinedByLaterStarts) {
  ThreadGroup group;
  for (int i = 0; i < 500; ++i) {
    group.start([] {});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LT(group.size(), 50u);
  group.join_all();
  EXPECT_EQ(group.size(), 0u);
}

class Stop : public ::testing::Test {
 protected:
  bool regtest_ = (use_regtest(), true);
  ScratchWorkingFolder dir;
  NodeState state{params()};
};

// Threads blocked on a peer's socket or an RPC connection's return once the stop wakes them; the descriptors stay
// open (their owners close them).
TEST_F(Stop, WakeConnectionsEndsBlockedReads) {
  int peer_fds[2], rpc_fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rpc_fds), 0);
  auto peer = std::make_shared<Peer>(peer_fds[0], "10.0.0.1", "");
  state.peers.push_back(peer);
  state.rpc_connections[0] = RpcSlot{rpc_fds[0], false, 0, false};
  std::atomic<int> returned{0};
  for (int fd : {peer_fds[0], rpc_fds[0]}) {
    state.threads.start([fd, &returned] {
      Frame f;
      EXPECT_FALSE(recv_frame(fd, &f));
      ++returned;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned.load(), 0);
  state.running = false;
  wake_connections(state);
  state.threads.join_all();
  EXPECT_EQ(returned.load(), 2);
  state.peers.clear();
  for (int fd : {rpc_fds[0], rpc_fds[1], peer_fds[1]}) close_socket(fd);
}

// A listener waiting for a connection that never comes, and the manager's pause, notice the stop by themselves.
TEST_F(Stop, ListenerAndPauseNoticeTheStop) {
  const int listen_fd = tcp_listen("127.0.0.1", 0, 1);
  ASSERT_GE(listen_fd, 0);
  std::atomic<int> accepted{0}, paused{0};
  state.threads.start([&] { accepted = accept_next(state, listen_fd, nullptr, "test listener"); });
  state.threads.start([&] {
    pause_while_running(state, 60'000);
    paused = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(paused.load(), 0);
  const auto cleared = std::chrono::steady_clock::now();
  state.running = false;
  state.threads.join_all();
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(30)) << "waited out the pause";
  EXPECT_EQ(accepted.load(), -1);
  EXPECT_EQ(paused.load(), 1);
  close_socket(listen_fd);
}

}  // namespace
