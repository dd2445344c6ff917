#include "node/rpc_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/mempool.h"
#include "chain/template.h"
#include "crypto/pow.h"
#include "net/rpc_commands.h"
#include "net/socket.h"
#include "tests/network.h"
#include "tests/unit/scratch_folder.h"

namespace {

using ::testing::StartsWith;

TEST(SplitRequest, CommandBeforeFirstSpaceArgumentUnchangedAfterIt) {
  struct Case {
    std::string text, command, argument;
  } cases[] = {
      {"info", "info", ""},           {"info ", "info", ""},          {"info x y", "info", "x y"},
      {"getwork  ab", "getwork", " ab"}, {"", "", ""},                {" info", "", "info"},
      {"a\tb c", "a\tb", "c"},        {std::string("x\0y z", 5), std::string("x\0y", 3), "z"},
  };
  for (const auto& c : cases) {
    RpcRequest r = split_request(c.text);
    EXPECT_EQ(r.command, c.command) << c.text;
    EXPECT_EQ(r.argument, c.argument) << c.text;
  }
}

TEST(ChooseVictim, LongestIdleFirstThenOldestRequestEvictedPassedOver) {
  // Slot fields: fd, mid_request, since_ns, evicted. The table's order (connection number) must not decide.
  const RpcSlot idle_old{3, false, 100, false}, idle_new{4, false, 500, false}, busy_old{5, true, 50, false},
      busy_new{6, true, 900, false}, gone_idle{7, false, 10, true}, gone_busy{8, true, 5, true};
  struct Case {
    const char* name;
    RpcTable table;
    std::optional<uint64_t> victim;
  } cases[] = {
      {"empty table", {}, std::nullopt},
      {"only evicted entries", {{1, gone_idle}, {2, gone_busy}}, std::nullopt},
      {"longest idle, listed last", {{1, idle_new}, {2, idle_old}}, 2},
      {"idle before a request that began earlier", {{1, busy_old}, {2, idle_new}, {3, busy_new}}, 2},
      {"no idle: the oldest request", {{1, busy_new}, {2, busy_old}}, 2},
      {"evicted idle passed over", {{1, gone_idle}, {2, idle_new}, {3, busy_old}}, 2},
      {"evicted busy passed over", {{1, gone_busy}, {2, busy_new}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_victim(c.table), c.victim) << c.name;
}

// A regtest node state in a scratch folder: accepted blocks and transactions rewrite chain.dat and mempool.dat in
// the working directory.
class Rpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { select_network("regtest"); }

  void SetUp() override { state_ = std::make_unique<NodeState>(params()); }

  std::string rpc(const std::string& text) { return handle_rpc_request(*state_, text); }

  // The block of a getwork reply to `address_hex`, checked for the reply's shape.
  Block getwork_block(const std::string& address_hex) {
    std::string reply = rpc("getwork " + address_hex);
    EXPECT_THAT(reply, StartsWith("OK "));
    EXPECT_EQ(reply[67], ' ') << reply;
    auto bytes = hex_decode(reply.substr(68));
    EXPECT_TRUE(bytes.has_value());
    Reader r(*bytes);
    Block b = deserialize_block(r);
    EXPECT_EQ(r.pos(), bytes->size());
    return b;
  }

  ScratchWorkingFolder folder_{"unit-rpc"};
  std::unique_ptr<NodeState> state_;  // after folder_, so it is gone before the folder is
  PowScratchpad pad_{PowScratchpad::Heap};
};

const std::string ADDR(64, 'a');

TEST_F(Rpc, UnknownCommands) {
  const std::string texts[] = {"", "INFO", "Info", "info\n", " info", "stats " + ADDR, "getblocks", "chaininfox"};
  for (const std::string& text : texts)
    EXPECT_EQ(rpc(text), "ERR unknown command") << '"' << text << '"';
}

// The dispatcher answers every command of the table that quorix-cli lets through, with or without its argument.
TEST_F(Rpc, EveryCommandOfTheTableIsAnswered) {
  for (const RpcCommand& c : rpc_commands()) {
    EXPECT_NE(rpc(std::string(c.name)), "ERR unknown command") << c.name;
    EXPECT_NE(rpc(std::string(c.name) + " " + ADDR), "ERR unknown command") << c.name;
  }
}

TEST_F(Rpc, InfoIgnoresItsArgument) {
  EXPECT_EQ(rpc("info"), "OK 0 1.000");
  EXPECT_EQ(rpc("info "), "OK 0 1.000");
  EXPECT_EQ(rpc("info anything at all"), "OK 0 1.000");
}

TEST_F(Rpc, AddressArgumentsMustBe64HexDigits) {
  const std::string bad[] = {"", std::string(62, 'a'), std::string(63, 'a'), std::string(65, 'a'),
                             std::string(66, 'a'), std::string(63, 'a') + "g", " " + std::string(64, 'a'),
                             std::string(64, 'a') + " "};
  for (const auto& a : bad) {
    EXPECT_EQ(rpc("getwork " + a), "ERR bad address") << a;
    EXPECT_EQ(rpc("getutxos " + a), "ERR bad address") << a;
    EXPECT_EQ(rpc("getaddrtxs " + a), "{\"error\":\"bad address\"}") << a;
  }
  EXPECT_EQ(rpc("getwork"), "ERR bad address");
  EXPECT_THAT(rpc("getwork " + std::string(64, 'A')), StartsWith("OK "));
  EXPECT_EQ(rpc("getutxos " + std::string(64, 'A')), "OK 0 0");
}

TEST_F(Rpc, GetworkTemplateBuildsOnTheTip) {
  std::string reply = rpc("getwork " + ADDR);
  EXPECT_EQ(reply.substr(0, 68), "OK 0f" + std::string(62, '0') + " ");
  Block b = getwork_block(ADDR);
  EXPECT_EQ(b.header.prev, state_->chain.tip_id());
  EXPECT_EQ(b.header.bits, 0x200F0000u);
  EXPECT_EQ(b.header.nonce, 0u);
  EXPECT_GT(b.header.time, state_->chain.header_at(0).time);
  EXPECT_EQ(b.header.merkle_root, block_merkle_root(b));
  ASSERT_EQ(b.txs.size(), 1u);
  EXPECT_EQ(b.txs[0], make_coinbase(1, block_subsidy(1), std::vector<uint8_t>(32, 0xaa)));
}

TEST_F(Rpc, SubmitAcceptsOnceAndReportsRejections) {
  Block b = getwork_block(ADDR);
  const std::string hex = hex_encode(serialize_block(b));

  EXPECT_EQ(rpc("submit zz"), "ERR bad hex");
  EXPECT_EQ(rpc("submit " + hex.substr(1)), "ERR bad hex");
  // Every strict prefix of the bytes ends inside the header or a transaction.
  for (size_t n = 0; n < hex.size(); n += 2) EXPECT_EQ(rpc("submit " + hex.substr(0, n)), "ERR parse") << n;

  // Only one hash in about seventeen meets pow_limit on regtest; find a nonce whose hash misses it.
  Block miss = b;
  while (check_pow(block_id(miss.header, pad_), miss.header.bits)) ++miss.header.nonce;
  EXPECT_EQ(rpc("submit " + hex_encode(serialize_block(miss))), "ERR PoW target not met");

  ASSERT_NE(search_nonce(b.header, pad_, 1000), 0u);
  const std::string solved = hex_encode(serialize_block(b));
  EXPECT_EQ(rpc("submit " + solved), "OK 1");
  EXPECT_EQ(rpc("submit " + solved), "ERR duplicate block");
  // Bytes after the block are not examined.
  Block next = getwork_block(ADDR);
  ASSERT_NE(search_nonce(next.header, pad_, 1000), 0u);
  EXPECT_EQ(rpc("submit " + hex_encode(serialize_block(next)) + "00ff"), "OK 2");
  EXPECT_EQ(rpc("info"), "OK 2 1.000");
}

TEST_F(Rpc, GetutxosListsCoinsInSetOrder) {
  EXPECT_EQ(rpc("getutxos " + ADDR), "OK 0 0");
  for (int i = 0; i < 2; ++i) {
    Block b = getwork_block(ADDR);
    ASSERT_NE(search_nonce(b.header, pad_, 1000), 0u);
    ASSERT_EQ(rpc("submit " + hex_encode(serialize_block(b))), "OK " + std::to_string(i + 1));
  }
  std::string expected = "OK 2 2";
  for (const auto& [op, coin] : state_->chain.utxo) {
    if (coin.lock != std::vector<uint8_t>(32, 0xaa)) continue;
    expected += " " + hash_hex(op.txid) + ":0:5000000000:" + std::to_string(coin.height) + ":1";
  }
  EXPECT_EQ(rpc("getutxos " + ADDR), expected);
  EXPECT_EQ(rpc("getutxos " + std::string(64, 'b')), "OK 2 0");
}

TEST_F(Rpc, SendtxErrors) {
  Transaction tx;
  tx.inputs.resize(1);
  tx.inputs[0].prevout.txid[0] = 1;
  tx.outputs.push_back(TxOut{1000, std::vector<uint8_t>(32, 0xbb)});
  const std::string hex = hex_encode(serialize_tx(tx));
  EXPECT_EQ(rpc("sendtx xy"), "ERR bad hex");
  EXPECT_EQ(rpc("sendtx 0"), "ERR bad hex");
  for (size_t n = 0; n < hex.size(); n += 2) EXPECT_EQ(rpc("sendtx " + hex.substr(0, n)), "ERR parse") << n;
  EXPECT_EQ(rpc("sendtx " + hex), "ERR input not found or already spent");
  Transaction empty;
  EXPECT_EQ(rpc("sendtx " + hex_encode(serialize_tx(empty))), "ERR no inputs");
  EXPECT_EQ(rpc("getmempool"), "{\"count\":0,\"txs\":[]}");
}

TEST_F(Rpc, ExplorerCommandsAreDispatched) {
  EXPECT_EQ(rpc("getblock"), "{\"error\":\"bad block id\"}");
  EXPECT_EQ(rpc("getblock 1"), "{\"error\":\"height out of range\"}");
  EXPECT_THAT(rpc("getblock 0"), StartsWith("{\"height\":0,\"hash\":\"" + hash_hex(state_->chain.id_at(0)) + "\""));
  EXPECT_EQ(rpc("gettx " + std::string(63, 'a')), "{\"error\":\"bad txid\"}");
  EXPECT_EQ(rpc("gettx " + std::string(64, 'a')), "{\"error\":\"tx not found\"}");
  EXPECT_EQ(rpc("getaddrtxs " + ADDR), "{\"address\":\"" + ADDR + "\",\"tip\":0,\"txcount\":0,\"txs\":[]}");
  EXPECT_EQ(rpc("getmempool whatever"), "{\"count\":0,\"txs\":[]}");
  EXPECT_THAT(rpc("recentblocks"), StartsWith("{\"blocks\":[{\"height\":0,"));

  std::string info = rpc("chaininfo ignored");
  EXPECT_THAT(info, StartsWith("{\"height\":0,\"difficulty\":1.000,"));
  EXPECT_NE(info.find(",\"peers\":0,\"block_time\":60,\"reward\":5000000000,\"tip\":\"" +
                      hash_hex(state_->chain.id_at(0)) + "\",\"version\":1,\"net\":\"regtest\",\"uptime\":0,"
                      "\"mempool\":0}"),
            std::string::npos)
      << info;
}

}  // namespace

namespace {

// Over real sockets: a connection evicted while its request waits for chain_lock leaves the table (its descriptor
// and thread released) while the lock is still held, instead of queueing for work nobody will read; the others
// are answered once the lock is free. Then the stop ends the listener and every connection thread, the idle newcomer's
// included. Should the test fail halfway, the server outlives it, so its state is never destroyed.
TEST(RpcEviction, ConnectionWaitingForChainLockLeavesAtOnce) {
  select_network("regtest");
  // Kept in a static so the leak checker sees it reachable while server threads left by a failed run use it.
  static NodeState* const server_state = new NodeState(params());
  NodeState& state = *server_state;
  const int probe = tcp_listen("127.0.0.1", 0, 1);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  close_socket(probe);
  start_rpc_server(state, port);

  auto table = [&state](size_t* busy) {
    std::lock_guard<std::mutex> lock(state.rpc_lock);
    *busy = 0;
    for (const auto& [id, slot] : state.rpc_connections) *busy += slot.mid_request && !slot.evicted ? 1 : 0;
    return state.rpc_connections.size();
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const std::string info = "info";
  std::vector<int> clients;
  state.chain_lock.lock();
  for (int i = 0; i < MAX_RPC_CONNECTIONS; ++i) {
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = tcp_connect("127.0.0.1", port)) >= 0; }));
    ASSERT_TRUE(send_frame(fd, 1, reinterpret_cast<const uint8_t*>(info.data()), info.size()));
    clients.push_back(fd);
    size_t busy = 0;
    ASSERT_TRUE(wait_for([&] { return table(&busy) == clients.size() && busy == clients.size(); })) << i;
  }
  const int newcomer = tcp_connect("127.0.0.1", port);
  ASSERT_GE(newcomer, 0);
  // The newcomer listed idle, the evicted request gone from the table although chain_lock is still held.
  size_t busy = 0;
  EXPECT_TRUE(wait_for([&] { return table(&busy) == clients.size() && busy == clients.size() - 1; }))
      << "the evicted connection still holds its slot while chain_lock is held";
  uint8_t byte;
  EXPECT_FALSE(recv_exact(clients[0], &byte, 1));  // the oldest request was the one evicted
  state.chain_lock.unlock();
  for (size_t i = 1; i < clients.size(); ++i) {
    Frame reply;
    ASSERT_TRUE(recv_frame(clients[i], &reply)) << i;
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), "OK 0 1.000");
  }
  state.running = false;
  wake_connections(state);
  state.threads.join_all();
  EXPECT_EQ(table(&busy), 0u);
  for (int fd : clients) close_socket(fd);
  close_socket(newcomer);
}

}  // namespace
