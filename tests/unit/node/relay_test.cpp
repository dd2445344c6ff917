#include "node/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "chain/chaingen.h"
#include "chain/files.h"
#include "net/frame.h"
#include "net/messages.h"
#include "net/socket.h"
#include "node/misbehaviour.h"
#include "node_test_util.h"

namespace {

// A fixture chain of 14 regtest blocks, a minute apart from the genesis time (so far in the past), mined once.
const std::vector<Block>& fixture_blocks() {
  static const std::vector<Block> blocks = [] {
    ChainState chain;
    PowScratchpad pad;
    std::string reason;
    const uint64_t start = params().genesis_time;
    EXPECT_TRUE(generate_blocks(&chain, 14, start, 60, std::vector<uint8_t>(32, 0xA1), pad,
                                static_cast<int64_t>(start + 14 * 60), &reason))
        << reason;
    return chain.blocks;
  }();
  return blocks;
}

// A peer in the node's table whose other end the test reads.
struct TestPeer {
  std::shared_ptr<Peer> peer;
  int far = -1;

  TestPeer(NodeState& state, const std::string& ip) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = std::make_shared<Peer>(fds[0], ip, std::string());
    far = fds[1];
    state.peers.push_back(peer);
  }
  ~TestPeer() { close_socket(far); }

  // Everything the node has written to this peer so far (sends complete before the handlers return).
  std::vector<Frame> received() {
    std::vector<Frame> frames;
    uint8_t probe;
    while (recv(far, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      Frame f;
      EXPECT_TRUE(recv_frame(far, &f));
      frames.push_back(std::move(f));
    }
    return frames;
  }
};

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_regtest();
    fixture_blocks();
  }
  ScratchDir dir;
  NodeState state;

  static std::vector<uint8_t> bytes_of(size_t height) { return serialize_block(fixture_blocks()[height]); }
  std::vector<uint64_t> getblocks_requests(TestPeer& p) {
    std::vector<uint64_t> starts;
    for (const Frame& f : p.received()) {
      EXPECT_EQ(f.type, MSG_GETBLOCKS);
      starts.push_back(decode_getblocks(f.payload));
    }
    return starts;
  }
};

TEST_F(Relay, AcceptedBlockIsSavedAndRelayedToEveryPeerButTheSender) {
  TestPeer sender(state, "10.0.0.1"), other(state, "10.0.0.2"), third(state, "10.0.0.3");
  std::vector<uint8_t> raw = bytes_of(1);
  raw.push_back(0x99);  // trailing bytes are relayed unchanged
  EXPECT_TRUE(handle_block(state, *sender.peer, raw));
  EXPECT_EQ(state.chain.tip_height(), 1u);
  EXPECT_TRUE(sender.received().empty());
  for (TestPeer* p : {&other, &third}) {
    std::vector<Frame> got = p->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_BLOCK);
    EXPECT_EQ(got[0].payload, raw);
  }
  ChainState saved;
  ASSERT_TRUE(load_chain(CHAIN_FILE, &saved));
  EXPECT_EQ(saved.tip_height(), 1u);
  std::vector<uint8_t> pool;
  ASSERT_TRUE(read_whole_file(MEMPOOL_FILE, &pool));
  EXPECT_EQ(pool, std::vector<uint8_t>{0});

  // The same block again: ignored, no relay, no points.
  EXPECT_TRUE(handle_block(state, *sender.peer, raw));
  EXPECT_TRUE(other.received().empty());
  EXPECT_TRUE(state.scores.empty());
}

TEST_F(Relay, InvalidBlockBansTheSenderAtOnceAndIsNotRelayed) {
  TestPeer sender(state, "10.0.0.7"), other(state, "10.0.0.8");
  Block bad = fixture_blocks()[1];
  bad.header.merkle_root[0] ^= 1;
  EXPECT_FALSE(handle_block(state, *sender.peer, serialize_block(bad)));
  EXPECT_TRUE(is_banned(state, "10.0.0.7"));
  EXPECT_EQ(state.chain.tip_height(), 0u);
  EXPECT_TRUE(other.received().empty());
  // A payload that ends inside the block is the malformed path, not a verdict on a block.
  std::vector<uint8_t> cut = bytes_of(1);
  cut.resize(50);
  EXPECT_THROW(handle_block(state, *sender.peer, cut), ReaderError);
}

// A sync towards height 5 with a target of 2: the request for the next batch goes out only once the tip reaches
// the target, and only while it is below the peer's height.
TEST_F(Relay, NextBatchIsRequestedWhenTheTipReachesTheTarget) {
  TestPeer from(state, "10.0.0.4");
  from.peer->height = 5;
  from.peer->sync_target = 2;
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(1)));
  EXPECT_TRUE(getblocks_requests(from).empty());
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(2)));
  EXPECT_EQ(getblocks_requests(from), std::vector<uint64_t>{3});
  EXPECT_EQ(from.peer->sync_target, 2 + sync_batch());

  // Reaching the peer's announced height ends the sync.
  from.peer->sync_target = 3;
  from.peer->height = 3;
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(3)));
  EXPECT_TRUE(getblocks_requests(from).empty());

  // An orphan asks from 25 below the tip (here: from 1).
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(6)));
  EXPECT_EQ(getblocks_requests(from), std::vector<uint64_t>{1});
  EXPECT_FALSE(is_banned(state, "10.0.0.4"));
}

TEST(OrphanRequest, StartsTwentyFiveBelowTheTipOrAtOne) {
  struct Case {
    uint64_t tip, start;
  } cases[] = {{0, 1}, {10, 1}, {25, 1}, {26, 1}, {27, 2}, {100, 75}};
  for (const Case& c : cases) EXPECT_EQ(orphan_request_start(c.tip), c.start) << c.tip;
}

TEST_F(Relay, GetBlocksServesFromStartToTip) {
  for (size_t h = 1; h < fixture_blocks().size(); ++h) {
    std::string reason;
    ASSERT_TRUE(state.chain.accept_block(fixture_blocks()[h], state.check_scratchpad,
                                         static_cast<int64_t>(fixture_blocks()[h].header.time), &reason))
        << reason;
  }
  TestPeer asker(state, "10.0.0.5");
  struct Case {
    uint64_t start;
    std::vector<size_t> heights;
  } cases[] = {{10, {10, 11, 12, 13, 14}}, {14, {14}}, {15, {}}, {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(handle_getblocks(state, *asker.peer, encode_getblocks(c.start)));
    std::vector<Frame> got = asker.received();
    ASSERT_EQ(got.size(), c.heights.size()) << c.start;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, MSG_BLOCK);
      EXPECT_EQ(got[i].payload, bytes_of(c.heights[i]));
    }
  }
  EXPECT_THROW(handle_getblocks(state, *asker.peer, std::vector<uint8_t>(7)), ReaderError);
}

TEST_F(Relay, RefusedTransactionIsNeitherSavedNorRelayed) {
  TestPeer sender(state, "10.0.0.6"), other(state, "10.0.0.9");
  Transaction no_inputs;
  no_inputs.outputs.push_back(TxOut{1000, std::vector<uint8_t>(32, 1)});
  EXPECT_TRUE(handle_tx(state, *sender.peer, serialize_tx(no_inputs)));
  EXPECT_TRUE(other.received().empty());
  EXPECT_TRUE(state.mempool.txs.empty());
  EXPECT_TRUE(state.scores.empty());
  TxResult r = process_tx(state, no_inputs, serialize_tx(no_inputs), Origin::Rpc, nullptr);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.reason, "no inputs");
  EXPECT_THROW(handle_tx(state, *sender.peer, std::vector<uint8_t>{1, 0, 0}), ReaderError);
}

}  // namespace
