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
  ScratchWorkingFolder dir;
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

TEST_F(AddrBook, LearnedEntriesSkipKnownAndBad) {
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
}

// One source (a host, whatever its ports) teaches at most MAX_ADDRS_PER_SOURCE addresses; the start-up list is
// not held to it.
TEST_F(AddrBook, PerSourceLimit) {
  size_t learned = 0;
  for (int i = 0; i < 250; ++i) {
    learned += learn_address(state, {"10.9.0.1", static_cast<uint16_t>(1000 + i)}, "10.0.0.5");
  }
  EXPECT_EQ(learned, MAX_ADDRS_PER_SOURCE);
  EXPECT_EQ(learn_address(state, {"10.9.0.2", 1}, "10.0.0.6"), 1u);
  for (int i = 0; i < 250; ++i) add_address(state, "10.8.0.1:" + std::to_string(1000 + i));
  EXPECT_EQ(state.addr_book.size(), MAX_ADDRS_PER_SOURCE + 1 + 250);
  EXPECT_EQ(state.source_addrs.at("10.0.0.5").size(), MAX_ADDRS_PER_SOURCE);
}

// A full book gives up an address of the source with the most addresses for a newcomer, never one that worked,
// one that is connected or one given at start-up; when only such addresses are left, newcomers are refused.
TEST_F(AddrBook, FullBookEvictsFromTheLargestSourceNeverWhatWorked) {
  std::set<std::string> kept;
  for (int i = 0; i < 100; ++i) {
    const std::string a = "10.1.0." + std::to_string(i) + ":9333";
    ASSERT_EQ(learn_address(state, {"10.1.0." + std::to_string(i), 9333}, "10.0.0.1"), 1u);
    if (i < 90) {
      note_address_worked(state, a);
    } else {
      state.connected_addrs.insert(a);
    }
    kept.insert(a);
  }
  for (int i = 0; i < 10; ++i) {
    add_address(state, "seed" + std::to_string(i) + ":9333");
    kept.insert("seed" + std::to_string(i) + ":9333");
  }
  for (int source = 0; state.addr_book.size() < MAX_ADDR_BOOK; ++source) {
    for (int i = 0; i < 190 && state.addr_book.size() < MAX_ADDR_BOOK; ++i) {
      learn_address(state, {"junk" + std::to_string(source), static_cast<uint16_t>(i + 1)},
                    "10.2.0." + std::to_string(source));
    }
  }
  for (int i = 0; i < 300; ++i) learn_address(state, {"new", static_cast<uint16_t>(i + 1)}, "10.3.0.1");
  EXPECT_EQ(state.addr_book.size(), MAX_ADDR_BOOK);
  for (const std::string& a : kept) EXPECT_EQ(state.addr_book.count(a), 1u) << a;
  // Evictions took from the largest sources: the newcomer grew to about their size (then gave up its own), and no
  // junk source is larger than it now.
  const size_t newcomer = state.source_addrs.at("10.3.0.1").size();
  EXPECT_GE(newcomer, 150u);
  EXPECT_LE(newcomer, MAX_ADDRS_PER_SOURCE);
  for (const auto& [source, addrs] : state.source_addrs) {
    if (source.rfind("10.2.0.", 0) == 0) {
      EXPECT_LE(addrs.size(), newcomer + 1) << source;
    }
  }
  size_t sources_total = 0;
  for (const auto& [source, addrs] : state.source_addrs) sources_total += addrs.size();
  EXPECT_EQ(sources_total, state.addr_book.size());
  EXPECT_EQ(state.addr_source.size(), state.addr_book.size());

  // Only protected addresses left: a newcomer is refused.
  NodeState full(params());
  for (int i = 0; full.addr_book.size() < MAX_ADDR_BOOK; ++i) add_address(full, "s" + std::to_string(i) + ":1");
  EXPECT_EQ(learn_address(full, {"late", 1}, "10.0.0.9"), 0u);
  EXPECT_FALSE(add_address(full, "late:1", "10.0.0.9"));
}

// peers.dat follows the book at most once per PEERS_WRITE_GAP_NS: a change inside the gap waits for the manager's
// flush after it, or for the stop's; a flush with nothing changed writes nothing.
TEST_F(AddrBook, PeersFileWrittenAtMostOncePerGap) {
  const int64_t t = 1'000'000'000'000;
  const int64_t gap = PEERS_WRITE_GAP_NS;
  state.addr_book = {"a:1"};
  note_book_changed(state, t);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\n");
  state.addr_book.insert("b:2");
  note_book_changed(state, t + 1);
  flush_peers_file(state, t + gap - 1);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\n");
  flush_peers_file(state, t + gap);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\nb:2\n");
  std::filesystem::remove(PEERS_FILE);
  flush_peers_file(state, t + 3 * gap);
  EXPECT_FALSE(std::filesystem::exists(PEERS_FILE));
  state.addr_book.insert("c:3");
  note_book_changed(state, t + 3 * gap);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\nb:2\nc:3\n");
  // At the stop a waiting change is written at once, and nothing when none waits.
  state.addr_book.insert("d:4");
  note_book_changed(state, t + 3 * gap + 1);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\nb:2\nc:3\n");
  finish_peers_file(state);
  EXPECT_EQ(read_file(PEERS_FILE), "a:1\nb:2\nc:3\nd:4\n");
  std::filesystem::remove(PEERS_FILE);
  finish_peers_file(state);
  EXPECT_FALSE(std::filesystem::exists(PEERS_FILE));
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

  // A closed inbound connection changes nothing; a closed outbound one with a learned address leaves
  // connected_addrs and is due again 30 seconds later.
  Peer inbound(-1, "b", "");
  inbound.advertised = "b:2";
  remove_peer(state, inbound);
  EXPECT_TRUE(state.connected_addrs.count("b:2"));
  Peer gone(-1, "b", "b:2");
  gone.advertised = "b:2";
  remove_peer(state, gone);
  EXPECT_FALSE(state.connected_addrs.count("b:2"));
  int64_t due = state.retry_after.at("b:2");
  EXPECT_EQ(pick_address_to_dial(state, due - 1), "");
  EXPECT_EQ(pick_address_to_dial(state, due), "b:2");
}

}  // namespace
