#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "node/addr_book.h"
#include "node/connections.h"
#include "node_test_util.h"

namespace {

// Stands in for the kernel's random source: reproducible draws.
struct SeededRandom {
  std::mt19937_64 gen;
  explicit SeededRandom(uint64_t seed) : gen(seed) {}
  uint64_t operator()(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen); }
};

class DialChoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_regtest(); }
  NodeState state{params()};
  SeededRandom seeded{7};
  RandomBelow random = std::ref(seeded);
  const int64_t t0 = 1'700'000'000;

  // Picks `draws` times, undoing each pick's marks so every draw sees the same book; counts the answers.
  std::map<std::string, int> draw(int draws) {
    std::map<std::string, int> seen;
    for (int i = 0; i < draws; ++i) {
      std::string a = pick_address_to_dial(state, t0, random);
      ++seen[a];
      state.connected_addrs.erase(a);
      state.retry_after.erase(a);
    }
    return seen;
  }
};

// Every eligible address is about equally likely, the lowest-sorted one included; connected, self and waiting
// addresses never come up.
TEST_F(DialChoice, UniformOverTheEligibleOnly) {
  for (int i = 0; i < 10; ++i) state.addr_book.insert("10.0.0." + std::to_string(i) + ":9333");
  state.self_addrs = {"10.0.0.3:9333"};
  state.connected_addrs = {"10.0.0.5:9333"};
  state.retry_after["10.0.0.7:9333"] = t0 + 1;
  state.retry_after["10.0.0.8:9333"] = t0;  // due exactly now
  const int per_address = 1000;
  std::map<std::string, int> seen = draw(7 * per_address);
  ASSERT_EQ(seen.size(), 7u);
  for (const char* never : {"10.0.0.3:9333", "10.0.0.5:9333", "10.0.0.7:9333", ""}) EXPECT_EQ(seen.count(never), 0u);
  for (const auto& [a, n] : seen) {
    EXPECT_GT(n, per_address * 8 / 10) << a;
    EXPECT_LT(n, per_address * 12 / 10) << a;
  }
}

// Addresses come from the sources that taught the fewest connected addresses: with one connection to an address
// X taught, X's other addresses wait until every other source has one too.
TEST_F(DialChoice, SpreadsOverSourcesThatTaughtTheFewestConnections) {
  struct Entry {
    const char* address;
    const char* source;
  } entries[] = {{"x:0", "X"}, {"x:1", "X"}, {"x:2", "X"}, {"y:1", "Y"}, {"y:2", "Y"}, {"f:1", nullptr}};
  for (const Entry& e : entries) {
    state.addr_book.insert(e.address);
    if (e.source) state.addr_source[e.address] = e.source;
  }
  state.connected_addrs = {"x:0"};
  std::map<std::string, int> seen = draw(600);
  EXPECT_EQ(seen.count("x:1") + seen.count("x:2"), 0u);
  for (const char* a : {"y:1", "y:2", "f:1"}) EXPECT_GT(seen[a], 100) << a;

  state.connected_addrs = {"x:0", "y:1", "f:1"};
  seen = draw(600);
  for (const char* a : {"x:1", "x:2", "y:2"}) EXPECT_GT(seen[a], 100) << a;

  // What start-up and gossip record: the first teacher stays, peers.dat entries have none.
  NodeState fresh(params());
  add_address(fresh, "s:1");
  add_address(fresh, "s:1", "peer:9");
  EXPECT_EQ(learn_address(fresh, {"g", 2}, "peer:9"), 1u);
  EXPECT_EQ(fresh.addr_source, (std::map<std::string, std::string>{{"s:1", START_UP_SOURCE}, {"g:2", "peer:9"}}));
  // A host is one source whatever its ports.
  Peer inbound(-1, "10.0.0.9", ""), outbound(-1, "host", "host:5");
  EXPECT_EQ(source_of(inbound), "10.0.0.9");
  EXPECT_EQ(source_of(outbound), "host");
  inbound.advertised = "10.0.0.9:9333";
  EXPECT_EQ(source_of(inbound), "10.0.0.9");
}

// Addresses that worked or came from the start-up list get half the dials however much gossip surrounds them:
// here two of them against 200 addresses from 20 sources, with trusted addresses already connected (which would
// otherwise send every dial to the untouched gossip sources).
TEST_F(DialChoice, HalfTheDialsGoToAddressesThatWorkedOrCameAtStartUp) {
  add_address(state, "seed:1");
  add_address(state, "seed:2");
  add_address(state, "seed:3");
  ASSERT_EQ(learn_address(state, {"good", 1}, "10.0.0.1"), 1u);
  note_address_worked(state, "good:1");
  for (int s = 0; s < 20; ++s) {
    for (int i = 0; i < 10; ++i) {
      learn_address(state, {"junk" + std::to_string(s), static_cast<uint16_t>(i + 1)}, "10.1.0." + std::to_string(s));
    }
  }
  state.connected_addrs = {"seed:3"};
  std::map<std::string, int> seen = draw(2000);
  const int trusted = seen["seed:1"] + seen["seed:2"] + seen["good:1"];
  EXPECT_GT(trusted, 850);
  EXPECT_LT(trusted, 1150);
  EXPECT_GT(seen["good:1"], 200);
}

// Below the outbound target the manager dials and keeps the rotation clock at now, whatever the inbound count
// (the caller passes outbound connections and dials only); at the target it rotates once a whole period has
// passed, never while a rotation is under way.
TEST(ManagerStep, DialsBelowTheOutboundTargetRotatesOncePerPeriodAtIt) {
  const int64_t period = ROTATION_PERIOD_NS;
  const size_t target = MAX_OUTBOUND_PEERS;
  int64_t last = 0;
  struct Step {
    int64_t now;
    size_t outbound;
    bool rotating;
    ManagerStep step;
    int64_t last_after;
  } steps[] = {
      {1'000, target - 1, false, ManagerStep::Dial, 1'000},
      {1'000 + period - 1, target, false, ManagerStep::Wait, 1'000},
      {1'000 + period, target, true, ManagerStep::Wait, 1'000},
      {1'000 + period, target, false, ManagerStep::Rotate, 1'000 + period},
      {1'000 + period + 1, target + 1, false, ManagerStep::Wait, 1'000 + period},
      {1'000 + 2 * period, target + 1, false, ManagerStep::Rotate, 1'000 + 2 * period},
      {1'000 + 2 * period + 1, target - 1, true, ManagerStep::Dial, 1'000 + 2 * period + 1},
      {1'000 + 5 * period, 0, false, ManagerStep::Dial, 1'000 + 5 * period},
      {1'000 + 6 * period - 1, target, false, ManagerStep::Wait, 1'000 + 5 * period},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(manager_step(&last, s.now, s.outbound, s.rotating), s.step) << s.now;
    EXPECT_EQ(last, s.last_after) << s.now;
  }
  int64_t short_last = 0;
  EXPECT_EQ(manager_step(&short_last, 5'000'000'000, target, false, 5'000'000'000), ManagerStep::Rotate);
}

TEST(ManagerStep, TestRotationPeriodKnob) {
  struct Case {
    const char* value;
    int64_t period;
  } cases[] = {{nullptr, ROTATION_PERIOD_NS}, {"5", 5'000'000'000}, {"240", ROTATION_PERIOD_NS}, {"1", 1'000'000'000},
               {"0", ROTATION_PERIOD_NS},    {"241", ROTATION_PERIOD_NS}, {"-5", ROTATION_PERIOD_NS},
               {"5s", ROTATION_PERIOD_NS},   {"", ROTATION_PERIOD_NS}};
  for (const Case& c : cases) EXPECT_EQ(parse_rotation_seconds(c.value), c.period) << (c.value ? c.value : "unset");
}

// Inbound connections: at most MAX_INBOUND_PEERS in all and MAX_INBOUND_PER_ADDRESS from one IP; outbound ones
// count toward neither.
TEST(InboundRoom, TotalAndPerAddressCapsIgnoreOutbound) {
  std::vector<std::shared_ptr<Peer>> peers;
  for (size_t i = 0; i < MAX_OUTBOUND_PEERS; ++i) {
    peers.push_back(std::make_shared<Peer>(-1, "10.0.0.1", "10.0.0.1:" + std::to_string(9000 + i)));
  }
  for (size_t i = 0; i + 1 < MAX_INBOUND_PER_ADDRESS; ++i) peers.push_back(std::make_shared<Peer>(-1, "10.0.0.1", ""));
  EXPECT_TRUE(inbound_has_room(peers, "10.0.0.1"));
  peers.push_back(std::make_shared<Peer>(-1, "10.0.0.1", ""));
  EXPECT_FALSE(inbound_has_room(peers, "10.0.0.1"));
  EXPECT_TRUE(inbound_has_room(peers, "10.0.0.2"));
  for (int i = 0; peers.size() < MAX_OUTBOUND_PEERS + MAX_INBOUND_PEERS; ++i) {
    peers.push_back(std::make_shared<Peer>(-1, "10.1.0." + std::to_string(i), ""));
  }
  EXPECT_FALSE(inbound_has_room(peers, "10.0.0.2"));
  peers.erase(peers.begin());  // an outbound connection leaves: still no inbound room
  EXPECT_FALSE(inbound_has_room(peers, "10.0.0.2"));
  peers.pop_back();
  EXPECT_TRUE(inbound_has_room(peers, "10.0.0.2"));
}

TEST(RandomBelow, StaysBelowTheBoundAndReachesEveryValue) {
  EXPECT_EQ(random_below(1), 0u);
  std::map<uint64_t, int> seen;
  for (int i = 0; i < 600; ++i) ++seen[random_below(6)];
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.rbegin()->first, 5u);
}

}  // namespace
