#include "node/addr_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "node/connections.h"
#include "node_test_util.h"
#include "tests/network.h"

namespace {

class AddrBook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_regtest(); }
  ScratchDir dir;
  NodeState state{params()};
  const int64_t t0 = 1'700'000'000;

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST(AddressText, SplitAtFirstColonPortReadLikeAtolCutTo16Bits) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9333", "127.0.0.1", 9333}, {"seed.example:09333", "seed.example", 9333},
      {"h:70000", "h", 4464},                {"h:1:2", "h", 1},
      {"h:", "h", 0},                        {"h: 12x", "h", 12},
      {":80", "", 80},
  };
  for (const Case& c : cases) {
    auto [host, port] = split_address(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(AddressText, GossipHostRules) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},        {"node-1.example.org", true}, {std::string(255, 'a'), true},
      {"", false},                {std::string(256, 'a'), false}, {"a:b", false},
      {"a b", false},             {"a\tb", false},             {"a\nb", false},
      {"a\rb", false},            {std::string("a\0b", 3), false}, {"a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gossip_host_ok(c.host), c.ok) << c.host.size();
}

TEST(PeersText, SkipsEmptyAndColonlessLinesAndStripsCarriageReturns) {
  EXPECT_EQ(parse_peers_text("a:1\r\n\r\nnocolon\n\nb:2\nc:3"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(format_peers_text({"b:2", "a:10", "a:1"}), "a:1\na:10\nb:2\n");
}

TEST_F(AddrBook, AddAddressRules) {
  add_address(state, "");
  add_address(state, "nocolon");
  EXPECT_TRUE(state.addr_book.empty());
  state.self_addrs.insert("127.0.0.1:1");
  add_address(state, "127.0.0.1:1");
  EXPECT_TRUE(state.addr_book.empty());
  for (int i = 0; i < 2100; ++i) add_address(state, "h" + std::to_string(i) + ":1");
  EXPECT_EQ(state.addr_book.size(), MAX_ADDR_BOOK);
  EXPECT_FALSE(std::filesystem::exists(PEERS_FILE));  // adding writes nothing
}

TEST_F(AddrBook, LearnedEntriesSkipKnownBadAndFullBook) {
  state.addr_book.insert("known:1");
  state.self_addrs.insert("self:1");  // gossip does not consult self addresses
  struct Case {
    AddrEntry entry;
    size_t learned;
  } cases[] = {
      {{"new", 1}, 1},          {{"known", 1}, 0}, {{"new", 1}, 0},      {{"self", 1}, 1}, {{"", 5}, 0},
      {{"zero-port", 0}, 0},    {{"a:b", 5}, 0},   {{"line\nbreak", 5}, 0}, {{std::string(256, 'x'), 5}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(learn_address(state, c.entry), c.learned) << c.entry.host;
  EXPECT_EQ(state.addr_book, (std::set<std::string>{"known:1", "new:1", "self:1"}));
  while (state.addr_book.size() < MAX_ADDR_BOOK) state.addr_book.insert("f" + std::to_string(state.addr_book.size()) + ":1");
  EXPECT_EQ(learn_address(state, {"one-more", 1}), 0u);
}

// MSG_GETADDR gets a fresh uniform sample: at most MAX_ADDR_SEND distinct members of the book, the whole of a
// small book, a different choice from one request to the next, and over many requests every address about equally.
TEST_F(AddrBook, SharesARandomSampleOfTheBook) {
  EXPECT_TRUE(addresses_to_share(state).empty());
  auto texts = [](const std::vector<AddrEntry>& entries) {
    std::vector<std::string> out;
    for (const AddrEntry& e : entries) out.push_back(e.host + ":" + std::to_string(e.port));
    return out;
  };
  for (int i = 0; i < 30; ++i) state.addr_book.insert("10.0.1." + std::to_string(i) + ":1");
  std::vector<std::string> small = texts(addresses_to_share(state));
  EXPECT_EQ(std::set<std::string>(small.begin(), small.end()), state.addr_book);

  state.addr_book.clear();
  for (int i = 0; i < 120; ++i) state.addr_book.insert("10.0.0." + std::to_string(i) + ":" + std::to_string(9000 + i));
  std::map<std::string, int> seen;
  std::set<std::vector<std::string>> samples;
  const int requests = 240;
  for (int r = 0; r < requests; ++r) {
    std::vector<std::string> sample = texts(addresses_to_share(state));
    ASSERT_EQ(sample.size(), MAX_ADDR_SEND);
    std::set<std::string> distinct(sample.begin(), sample.end());
    ASSERT_EQ(distinct.size(), MAX_ADDR_SEND);
    for (const std::string& a : sample) {
      ASSERT_EQ(state.addr_book.count(a), 1u) << a;
      ++seen[a];
    }
    samples.insert(sample);
  }
  EXPECT_GT(samples.size(), static_cast<size_t>(requests) - 2);
  const int expected = requests * static_cast<int>(MAX_ADDR_SEND) / 120;  // 100
  ASSERT_EQ(seen.size(), 120u);
  for (const auto& [a, n] : seen) {
    EXPECT_GT(n, expected / 2) << a;
    EXPECT_LT(n, expected * 3 / 2) << a;
  }
}

TEST_F(AddrBook, PeersFileRoundTripIsAtomicAndLoadsBeyondTheLimit) {
  {
    std::ofstream out(PEERS_FILE, std::ios::binary);
    for (int i = 0; i < 2500; ++i) out << "h" << i << ":1\r\n";
    out << "bad line\n";
  }
  load_peers_file(state);
  EXPECT_EQ(state.addr_book.size(), 2500u);

  state.addr_book = {"b:2", "a:1"};
  write_peers_file(state);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\nb:2\n");
  EXPECT_FALSE(std::filesystem::exists(std::string(PEERS_FILE) + ".tmp"));

  NodeState fresh(params());
  load_peers_file(fresh, "missing.dat");
  EXPECT_TRUE(fresh.addr_book.empty());
  std::filesystem::create_directory("folder.dat");
  load_peers_file(fresh, "folder.dat");
  EXPECT_TRUE(fresh.addr_book.empty());
}

// The manager dials the first eligible address and holds it back 20 seconds; a failed connect (60 s) or a closed
// connection (30 s) pushes the next dial further.
TEST_F(AddrBook, DialChoiceFollowsConnectedSelfAndRetryTimes) {
  state.addr_book = {"a:1", "b:2", "c:3", "d:4"};
  state.self_addrs = {"a:1"};
  state.connected_addrs = {"b:2"};
  state.retry_after["c:3"] = t0 + 1;
  EXPECT_EQ(pick_address_to_dial(state, t0), "d:4");
  EXPECT_EQ(state.retry_after["d:4"], t0 + RETRY_AFTER_DIAL);
  EXPECT_TRUE(state.connected_addrs.count("d:4"));
  EXPECT_EQ(pick_address_to_dial(state, t0), "");
  EXPECT_EQ(pick_address_to_dial(state, t0 + 1), "c:3");  // retry time reached counts as due

  // A closed connection with a learned address: out of connected_addrs, due again 30 seconds later.
  Peer gone(-1, "b", "");
  gone.advertised = "b:2";
  remove_peer(state, gone);
  EXPECT_FALSE(state.connected_addrs.count("b:2"));
  int64_t due = state.retry_after.at("b:2");
  EXPECT_EQ(pick_address_to_dial(state, due - 1), "");
  EXPECT_EQ(pick_address_to_dial(state, due), "b:2");
}

}  // namespace
