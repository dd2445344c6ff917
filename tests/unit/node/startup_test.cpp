#include "node/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "node/relay.h"
#include "node_test_util.h"

namespace {

TEST(NodeArgs, DefaultsAndAtolReadings) {
  EXPECT_FALSE(parse_node_args({}).has_value());
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
    std::string peers, wallet;
    uint64_t threads;
  } cases[] = {
      {{"9333"}, 9333, "-", "", 1},
      {{"70000"}, 4464, "-", "", 1},
      {{"65535", "a:1,b:2", "w", "4", "extra"}, 65535, "a:1,b:2", "w", 4},
      {{" 12abc", "", "w", "0"}, 12, "", "w", 1},
      {{"x", "-", "w", "-3"}, 0, "-", "w", 1},
      {{"1", "-", "w", "many"}, 1, "-", "w", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_node_args(c.args);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->listen_port, c.port) << c.args[0];
    EXPECT_EQ(a->peer_list, c.peers);
    EXPECT_EQ(a->mine_wallet, c.wallet);
    EXPECT_EQ(a->threads, c.threads);
  }
  // The RPC port is listen_port + 1 in 16 bits.
  EXPECT_EQ(static_cast<uint16_t>(parse_node_args({"65535"})->listen_port + 1), 0);
}

TEST(NodeArgs, PeerListPieces) {
  EXPECT_TRUE(split_peer_list("-").empty());
  EXPECT_TRUE(split_peer_list("").empty());
  EXPECT_EQ(split_peer_list("a:1,,b:2,"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(split_peer_list("nocolon"), (std::vector<std::string>{"nocolon"}));  // add_address drops it later
}

TEST(SyncBatch, ParsedLikeStrtoullWithinOneToOneHundredThousand) {
  struct Case {
    const char* value;
    uint64_t batch;
  } cases[] = {
      {nullptr, 500}, {"1", 1},       {"100000", 100000}, {"100001", 500}, {"0", 500},   {"-5", 500},
      {"", 500},      {"abc", 500},   {"750x", 750},      {"  42", 42},    {"+7", 7},    {"-18446744073709551615", 500},
      {"99999999999999999999999", 500},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sync_batch(c.value), c.batch) << (c.value ? c.value : "(unset)");
}

TEST(CorruptName, NumbersPastExistingCopies) {
  ScratchDir dir;
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt");
  std::ofstream("chain.dat.corrupt") << "x";
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt.1");
  std::ofstream("chain.dat.corrupt.1") << "x";
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt.2");
}

}  // namespace
