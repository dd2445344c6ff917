/*
 * Checks how points against an IP become a ban. add_misbehaviour sums them in state.scores and
 * returns the running total; at 100 the score is dropped and an end time goes into
 * state.ban_until, which is_banned compares with the time it is given. The tests pass their own
 * times in seconds, so hours and days go by without waiting.
 */
#include "node/misbehaviour.h"

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "tests/network.h"

namespace {

class Misbehaviour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_regtest(); }
  NodeState state{params()};
  const int64_t t0 = 1'700'000'000;

  // Reads a missing entry as 0 without creating one, so a lookup leaves state.scores unchanged.
  int32_t score(const std::string& ip) {
    auto it = state.scores.find(ip);
    return it == state.scores.end() ? 0 : it->second;
  }
};

// Points add up and never decay; a total of 100 or more bans for exactly an hour and forgets the score.
TEST_F(Misbehaviour, ScoresAddUpToABanAtOneHundred) {
  struct Step {
    int32_t points;
    int32_t total_after;  // 0 once banned
    bool banned;
  } steps[] = {{50, 50, false}, {49, 99, false}, {1, 0, true}};
  for (const Step& s : steps) {
    EXPECT_EQ(add_misbehaviour(state, "10.1.1.1", s.points, "message flood", t0), s.total_after);
    EXPECT_EQ(score("10.1.1.1"), s.total_after);
    EXPECT_EQ(is_banned(state, "10.1.1.1", t0), s.banned);
  }
  EXPECT_EQ(state.ban_until.at("10.1.1.1"), t0 + 3600);
}

TEST_F(Misbehaviour, SecondFloodBansHoweverMuchLater) {
  add_misbehaviour(state, "10.2.2.2", POINTS_FLOOD, "message flood", t0);
  EXPECT_FALSE(is_banned(state, "10.2.2.2", t0));
  // One POINTS_FLOOD stays below 100 and two reach it; the 30 days in between take nothing off.
  add_misbehaviour(state, "10.2.2.2", POINTS_FLOOD, "message flood", t0 + 30 * 86400);
  EXPECT_TRUE(is_banned(state, "10.2.2.2", t0 + 30 * 86400));
}

TEST_F(Misbehaviour, BanLastsExactlyOneHourThenStartsFromZero) {
  EXPECT_EQ(add_misbehaviour(state, "10.3.3.3", POINTS_INVALID_BLOCK, "invalid block: bad", t0), 0);
  EXPECT_TRUE(is_banned(state, "10.3.3.3", t0));
  EXPECT_TRUE(is_banned(state, "10.3.3.3", t0 + 3599));
  EXPECT_FALSE(is_banned(state, "10.3.3.3", t0 + 3600));
  EXPECT_EQ(state.ban_until.count("10.3.3.3"), 1u);  // expired entries stay
  // The ban ended 400 seconds earlier and its points are gone, so the total is 50 again.
  EXPECT_EQ(add_misbehaviour(state, "10.3.3.3", 50, "malformed message", t0 + 4000), 50);
  // Other IPs are untouched.
  EXPECT_FALSE(is_banned(state, "10.3.3.4", t0));
}

TEST_F(Misbehaviour, DirectBanForgetsScoreAndEmptyIpIsIgnored) {
  add_misbehaviour(state, "10.4.4.4", 50, "malformed message", t0);
  ban_ip(state, "10.4.4.4", "wrong network magic", t0);
  EXPECT_EQ(state.scores.count("10.4.4.4"), 0u);
  EXPECT_TRUE(is_banned(state, "10.4.4.4", t0));

  EXPECT_EQ(add_misbehaviour(state, "", 100, "invalid block: x", t0), 0);
  ban_ip(state, "", "wrong network magic", t0);
  EXPECT_TRUE(state.scores.empty());
  EXPECT_EQ(state.ban_until.count(""), 0u);
}

}  // namespace
