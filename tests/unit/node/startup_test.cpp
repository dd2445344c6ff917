/*
 * Checks the decisions taken from a node's start-up inputs: its command line, its peer list, its
 * sync batch size, and the free name for a corrupt file's copy. The argument tests pass vectors
 * without a program name to parse_node_args and look at the action first, as the parsed values are
 * compared only for Run. The last test needs real files, so it works inside a scratch folder.
 */
#include "node/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "node/protocol.h"
#include "node_test_util.h"

namespace {

using Action = NodeCommand::Action;

// Arguments go by position: port, peers, wallet, threads. Those left out become "-", "" and 1, and
// a fifth is ignored. The peer list comes back as typed, empty pieces included.
TEST(NodeArgs, WellFormedCommandLinesRunWithTheirDefaults) {
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
    std::string peers, wallet;
    uint64_t threads;
  } cases[] = {
      {{"9333"}, 9333, "-", "", 1},
      {{"1", ""}, 1, "", "", 1},
      {{"65534", "a:1,b:65535", "w", "1024", "extra"}, 65534, "a:1,b:65535", "w", 1024},
      {{"09333", "a:1,,b:2,", "", "7"}, 9333, "a:1,,b:2,", "", 7},  // empty pieces stay skipped
      {{"4464", "-", "w", "1"}, 4464, "-", "w", 1},
  };
  for (const Case& c : cases) {
    NodeCommand cmd = parse_node_args(c.args);
    // Stops the whole test at the first refused case, since the values below mean nothing without
    // Run.
    ASSERT_EQ(cmd.action, Action::Run) << c.args[0];
    EXPECT_EQ(cmd.args.listen_port, c.port) << c.args[0];
    EXPECT_EQ(cmd.args.peer_list, c.peers);
    EXPECT_EQ(cmd.args.mine_wallet, c.wallet);
    EXPECT_EQ(cmd.args.threads, c.threads);
  }
}

TEST(NodeArgs, MalformedArgumentsAskForTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      // listen port: digits only, 1..65534 (the RPC port is one above)
      {"abc"}, {"0"}, {"65535"}, {"-1"}, {"12x"}, {""}, {" 9333"}, {"99999999999"}, {"+9333"}, {"9333 "},
      {"18446744073709551617"},
      // threads: digits only, 1..MAX_MINER_THREADS
      {"9333", "-", "w", "0"}, {"9333", "-", "w", "1025"}, {"9333", "-", "w", "-3"}, {"9333", "-", "w", "many"},
      {"9333", "-", "w", ""}, {"9333", "-", "w", "2x"}, {"9333", "-", "", "0"},
      // peers: host:port, non-empty host, port 1..65535
      {"9333", "nocolon"}, {"9333", ":9333"}, {"9333", "a:"}, {"9333", "a:0"}, {"9333", "a:65536"},
      {"9333", "a:1,b"}, {"9333", "a:x1"}, {"9333", "a: 1"}, {"9333", "a:1:2"}, {"9333", "--"},
      // the options are recognised only in the first place
      {"9333", "--help"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // Brackets make empty or padded arguments visible in a failure: {"9333", ""} shows as
    // [9333][].
    for (const std::string& a : args) shown += "[" + a + "]";
    EXPECT_EQ(parse_node_args(args).action, Action::Usage) << shown;
  }
}

TEST(NodeArgs, HelpAndVersion) {
  EXPECT_EQ(parse_node_args({"--help"}).action, Action::Help);
  EXPECT_EQ(parse_node_args({"-h", "junk"}).action, Action::Help);
  EXPECT_EQ(parse_node_args({"--version"}).action, Action::Version);
  EXPECT_EQ(parse_node_args({"-help"}).action, Action::Usage);
}

TEST(NodeArgs, PeerListPieces) {
  EXPECT_TRUE(split_peer_list("-").empty());
  EXPECT_TRUE(split_peer_list("").empty());
  EXPECT_EQ(split_peer_list("a:1,,b:2,"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(split_peer_list("nocolon"), (std::vector<std::string>{"nocolon"}));  // add_address drops it later
}

// Anything outside 1..100000 falls back to 500. strtoull negates modulo 2^64, so
// "-18446744073709551615" would become 1, inside the range; expecting 500 shows that a range check
// alone is not enough.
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
  ScratchWorkingFolder dir;
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call looks for it.
  std::ofstream("chain.dat.corrupt") << "x";
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt.1");
  std::ofstream("chain.dat.corrupt.1") << "x";
  EXPECT_EQ(free_corrupt_name("chain.dat"), "chain.dat.corrupt.2");
}

}  // namespace
