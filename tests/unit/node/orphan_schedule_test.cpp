#include <gtest/gtest.h>

#include "node/protocol.h"
#include "node_test_util.h"

namespace {

TEST(OrphanSchedule, DistanceDoublesFromTwentyFive) {
  struct Case {
    uint64_t last, next;
  } cases[] = {{0, 25}, {25, 50}, {50, 100}, {999, 1998}, {UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1}};
  for (const Case& c : cases) EXPECT_EQ(next_orphan_rewind(c.last), c.next) << c.last;
  EXPECT_EQ(orphan_request_start(1000, 400), 600u);
  EXPECT_EQ(orphan_request_start(1000, 1000), 1u);
}

// A fork 700 blocks below a tip of 1000: each answer whose first block is an orphan again asks at once from twice
// as far down, while the rest of an earlier answer and repeats within the gap ask nothing; connecting starts over.
TEST(OrphanSchedule, DeepForkIsReachedByDoublingAndResetsWhenItConnects) {
  const int64_t s = 1'000'000'000, gap = ORPHAN_REQUEST_GAP_NS;
  Peer peer(-1, "10.0.0.1", "");
  struct Step {
    uint64_t tip, claimed;
    int64_t now;
    uint64_t start;  // 0 = no request
  } steps[] = {
      {1000, 1001, s, 975},          // a relayed block of the other branch
      {1000, 1002, s + 1, 0},        // more of it, inside the gap
      {1000, 975, s + 2, 950},       // the answer starts with an orphan: from 50 below
      {1000, 976, s + 3, 0},         // the rest of the first answer
      {1000, 950, s + 4, 900},       // 100 below
      {1000, 900, s + 5, 800},       // 200
      {1000, 800, s + 6, 600},       // 400
      {1000, 600, s + 7, 200},       // 800
      {1000, 200, s + 8, 1},         // 1600: height 1
      {1000, 1, s + 9, 0},           // nothing lies below 1: back to the gap
      {1000, 1003, s + 9 + gap, 1},  // still not connected: the next request goes as deep
  };
  for (const Step& st : steps) {
    EXPECT_EQ(plan_orphan_request(peer, st.tip, st.claimed, st.now), st.start) << st.claimed << " at " << st.now;
  }
  orphan_requests_connected(peer);
  EXPECT_EQ(plan_orphan_request(peer, 1000, 1001, s + 10 + 2 * gap), 975u);
}

TEST(OrphanSchedule, NeverAsksAboveTheOrphansParentOrAboveTheLastStart) {
  const int64_t s = 1'000'000'000;
  Peer peer(-1, "10.0.0.1", "");
  // Our tip grew by 40 before the answer's first block (at 975) came as an orphan: still from below 975.
  EXPECT_EQ(plan_orphan_request(peer, 1000, 1001, s), 975u);
  EXPECT_EQ(plan_orphan_request(peer, 1040, 975, s + 1), 974u);
  // A shorter branch's block at 500: its parent at 499 is what we lack, whatever our tip; the next step doubles
  // that distance.
  Peer shorter(-1, "10.0.0.2", "");
  EXPECT_EQ(plan_orphan_request(shorter, 1000, 500, s), 499u);
  EXPECT_EQ(plan_orphan_request(shorter, 1000, 499, s + 1), 1u);
  // A block without a coinbase height, and a short chain: the plain schedule.
  Peer other(-1, "10.0.0.3", "");
  EXPECT_EQ(plan_orphan_request(other, 10, 0, s), 1u);
}

TEST(OrphanSchedule, ClaimedHeightIsTheCoinbaseUnlock) {
  Block b;
  EXPECT_EQ(claimed_height(b), 0u);
  b.txs.push_back(make_coinbase(77, 1, std::vector<uint8_t>(32, 0)));
  EXPECT_EQ(claimed_height(b), 77u);
  b.txs[0].inputs[0].unlock.pop_back();
  EXPECT_EQ(claimed_height(b), 0u);
  b.txs[0].inputs.clear();
  EXPECT_EQ(claimed_height(b), 0u);
}

}  // namespace
