#include "node/explorer.h"
#include "chain/files.h"
#include "chain/state_files.h"
#include "chain/template.h"
#include "crypto/pow.h"
#include "tests/network.h"
#include "tests/unit/node/explorer_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <random>
#include <string>

#include "tests/unit/chain/chain_test_util.h"

namespace {

using ::testing::StartsWith;

const std::vector<uint8_t> ADDR_A(32, 0xaa);
const std::vector<uint8_t> ADDR_B(32, 0xbb);
const std::string HEX_A(64, 'a');

Transaction payment(const Hash32& from_txid, uint32_t index, std::vector<TxOut> outs) {
  Transaction tx;
  TxIn in;
  in.prevout = OutPoint{from_txid, index};
  in.unlock.assign(96, 0x11);  // never verified: the fixture chain is trusted like a chain file
  tx.inputs.push_back(in);
  tx.outputs = std::move(outs);
  return tx;
}

// Appends a block at the next height the way the chain file loader builds a chain: trusted, no checks. The id
// stands in for the proof-of-work hash, which the queries only ever read back.
void append_block(ChainState& chain, std::vector<Transaction> extra, const std::vector<uint8_t>& miner) {
  const uint64_t h = chain.next_height();
  Block b;
  b.header.prev = chain.tip_id();
  b.header.time = params().genesis_time + 60 * h;
  b.header.bits = 0x200F0000;
  b.header.nonce = 1000 + h;
  b.txs.push_back(make_coinbase(h, block_subsidy(h), miner));
  for (auto& tx : extra) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  auto header = serialize_header(b.header);
  chain.append_trusted(b, hash256(header.data(), header.size()));
}

class Explorer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { select_network("regtest"); }

  // Heights 1-4 pay their coinbase to A. Block 3 holds p1 (A pays 10 coins to B and 39.99 back to itself), block 4
  // holds p2 (B pays 9.9 coins to A).
  void SetUp() override {
    for (int h = 1; h <= 4; ++h) {
      std::vector<Transaction> extra;
      if (h == 3) {
        p1 = payment(txid(chain.block_at(1).txs[0]), 0, {{10 * COIN, ADDR_B}, {3999000000, ADDR_A}});
        extra.push_back(p1);
      }
      if (h == 4) {
        p2 = payment(txid(p1), 0, {{990000000, ADDR_A}});
        extra.push_back(p2);
      }
      append_block(chain, std::move(extra), ADDR_A);
    }
  }

  // The queries on an index built from the chain as it is now (append_block does not tell a listener), each
  // checked against the scan the node used before it had an index.
  std::string gettx(const Hash32& id) const {
    ChainIndex index;
    index.rebuild(chain);
    std::string reply = gettx_json(find_tx(chain, index, id));
    EXPECT_EQ(reply, scan_gettx_json(chain, id));
    return reply;
  }
  std::string addrtxs(const std::vector<uint8_t>& address, std::string_view typed) const {
    ChainIndex index;
    index.rebuild(chain);
    std::string reply = getaddrtxs_json(find_addr_txs(chain, index, address), typed);
    EXPECT_EQ(reply, scan_getaddrtxs_json(chain, address, typed));
    return reply;
  }

  ChainState chain{params()};
  Transaction p1, p2;
};

TEST(RecentBlockCount, ReadsLikeAtolWithDefaultAndCap) {
  struct Case {
    const char* arg;
    int count;
  } cases[] = {{"", 12}, {"0", 12}, {"-5", 12}, {"abc", 12}, {"3", 3},    {" 7x", 7},
               {"50", 50}, {"51", 50}, {"1000", 50}, {"+2", 2}, {"99999999999999999999", 50}};
  for (const auto& c : cases) EXPECT_EQ(recent_block_count(c.arg), c.count) << '"' << c.arg << '"';
}

TEST(ParseBlockQuery, IdTextFirstThenWholeStrtoullNumber) {
  using K = BlockQuery::Kind;
  const std::string lower = "00ff" + std::string(60, 'a');
  const std::string upper = "00FF" + std::string(60, 'A');
  struct Case {
    std::string arg;
    K kind;
    uint64_t height;
  } cases[] = {
      {"0", K::ByHeight, 0},
      {"12", K::ByHeight, 12},
      {" \t7", K::ByHeight, 7},
      {"+3", K::ByHeight, 3},
      {"-1", K::ByHeight, ULLONG_MAX},
      {"18446744073709551616", K::ByHeight, ULLONG_MAX},  // overflow reads as the largest value
      {std::string(64, '1'), K::ById, 0},                 // 64 digits are an id text before they are a number
      {"", K::Bad, 0},
      {" ", K::Bad, 0},
      {"-", K::Bad, 0},
      {"5x", K::Bad, 0},
      {"5 ", K::Bad, 0},
      {"0x10", K::Bad, 0},
      {std::string("5\0", 2), K::Bad, 0},
      {std::string(63, 'a'), K::Bad, 0},
      {std::string(65, 'a'), K::Bad, 0},
      {std::string(63, 'a') + "g", K::Bad, 0},
  };
  for (const auto& c : cases) {
    BlockQuery q = parse_block_query(c.arg);
    EXPECT_EQ(q.kind, c.kind) << '"' << c.arg << '"';
    if (c.kind == K::ByHeight) {
      EXPECT_EQ(q.height, c.height) << c.arg;
    }
  }
  BlockQuery a = parse_block_query(lower), b = parse_block_query(upper);
  ASSERT_EQ(a.kind, K::ById);
  ASSERT_EQ(b.kind, K::ById);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.id[31], 0x00);  // the first digit pair is byte 31
  EXPECT_EQ(a.id[30], 0xff);
}

TEST_F(Explorer, GetBlockShowsEveryFieldInOrder) {
  const Block& b = chain.block_at(3);
  const std::string cb = "{\"txid\":\"" + hash_hex(txid(b.txs[0])) +
                         "\",\"coinbase\":true,\"vin\":[{\"coinbase\":true}],\"vout\":[{\"amount\":5000000000,"
                         "\"addr\":\"" + HEX_A + "\"}]}";
  const std::string pay = "{\"txid\":\"" + hash_hex(txid(p1)) + "\",\"coinbase\":false,\"vin\":[{\"txid\":\"" +
                          hash_hex(txid(chain.block_at(1).txs[0])) +
                          "\",\"index\":0}],\"vout\":[{\"amount\":1000000000,\"addr\":\"" + std::string(64, 'b') +
                          "\"},{\"amount\":3999000000,\"addr\":\"" + HEX_A + "\"}]}";
  const std::string expected =
      "{\"height\":3,\"hash\":\"" + hash_hex(chain.id_at(3)) + "\",\"prev\":\"" + hash_hex(chain.id_at(2)) +
      "\",\"merkle\":\"" + hash_hex(b.header.merkle_root) + "\",\"time\":1735689780,\"bits\":537853952," +
      "\"diff\":1.000,\"nonce\":1003,\"size\":" + std::to_string(serialize_block(b).size()) + ",\"txs\":[" + cb +
      "," + pay + "]}";
  EXPECT_EQ(getblock_json(chain, parse_block_query("3")), expected);
  EXPECT_EQ(getblock_json(chain, parse_block_query(hash_hex(chain.id_at(3)))), expected);
}

TEST_F(Explorer, GetBlockLookupsAndErrors) {
  std::string genesis = getblock_json(chain, parse_block_query("0"));
  EXPECT_THAT(genesis, StartsWith("{\"height\":0,\"hash\":\"" + hash_hex(chain.id_at(0)) + "\",\"prev\":\"" +
                                  std::string(64, '0') + "\""));

  std::string upper = hash_hex(chain.id_at(2));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(getblock_json(chain, parse_block_query(upper)), getblock_json(chain, parse_block_query("2")));

  EXPECT_THAT(getblock_json(chain, parse_block_query("4")), StartsWith("{\"height\":4,"));
  EXPECT_EQ(getblock_json(chain, parse_block_query("5")), "{\"error\":\"height out of range\"}");
  EXPECT_EQ(getblock_json(chain, parse_block_query("-1")), "{\"error\":\"height out of range\"}");
  EXPECT_EQ(getblock_json(chain, parse_block_query(std::string(64, 'e'))), "{\"error\":\"block not found\"}");
  EXPECT_EQ(getblock_json(chain, parse_block_query("")), "{\"error\":\"bad block id\"}");
  EXPECT_EQ(getblock_json(chain, parse_block_query("4abc")), "{\"error\":\"bad block id\"}");
}

TEST_F(Explorer, GetBlockFindsASideBranchBlockAtItsOwnHeight) {
  // A sibling of block 2 with real proof of work, stored on a side branch (equal work never moves the tip).
  Block fork = chain.block_at(2);
  fork.header.time += 1;
  PowScratchpad pad;
  (void)search_nonce(fork.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  const Hash32 fork_id = block_id(fork.header, pad);
  std::string why;
  ASSERT_TRUE(chain.accept_block(fork, pad, static_cast<int64_t>(fork.header.time), &why)) << why;
  ASSERT_EQ(chain.tip_height(), 4u);
  std::string reply = getblock_json(chain, parse_block_query(hash_hex(fork_id)));
  EXPECT_THAT(reply, StartsWith("{\"height\":2,\"hash\":\"" + hash_hex(fork_id) + "\",\"prev\":\"" +
                                hash_hex(chain.id_at(1)) + "\""));
  EXPECT_NE(reply.find("\"nonce\":" + std::to_string(fork.header.nonce) + ","), std::string::npos) << reply;
}

TEST_F(Explorer, GetTx) {
  const Hash32 genesis_cb = txid(chain.block_at(0).txs[0]);
  std::string g = gettx(genesis_cb);
  EXPECT_THAT(g, StartsWith("{\"txid\":\"" + hash_hex(genesis_cb) + "\",\"block\":0,\"blockhash\":\"" +
                            hash_hex(chain.id_at(0)) +
                            "\",\"confirmations\":5,\"time\":1735689600,\"coinbase\":true,"));

  EXPECT_EQ(gettx(txid(p2)),
            "{\"txid\":\"" + hash_hex(txid(p2)) + "\",\"block\":4,\"blockhash\":\"" + hash_hex(chain.id_at(4)) +
                "\",\"confirmations\":1,\"time\":1735689840,\"coinbase\":false,\"vin\":[{\"txid\":\"" +
                hash_hex(txid(p1)) + "\",\"index\":0}],\"vout\":[{\"amount\":990000000,\"addr\":\"" + HEX_A +
                "\"}],\"total_out\":990000000}");

  Transaction pooled = payment(txid(p2), 0, {{1, ADDR_B}});
  EXPECT_EQ(gettx(txid(pooled)), "{\"error\":\"tx not found\"}");
}

// The coins a transaction's inputs spent, from its block's undo record: p2 spends p1's first output, p1 the
// coinbase of height 1; a coinbase spends none; an unknown txid is the gettx error.
TEST_F(Explorer, GetSpent) {
  ChainIndex index;
  index.rebuild(chain);
  auto spent = [&](const Hash32& id) { return getspent_json(find_spent(chain, index, id)); };
  EXPECT_EQ(spent(txid(p2)), "{\"txid\":\"" + hash_hex(txid(p2)) + "\",\"spent\":[{\"amount\":1000000000,\"addr\":\"" +
                                 hex_encode(ADDR_B) + "\"}]}");
  EXPECT_EQ(spent(txid(p1)), "{\"txid\":\"" + hash_hex(txid(p1)) + "\",\"spent\":[{\"amount\":" +
                                 std::to_string(block_subsidy(1)) + ",\"addr\":\"" + HEX_A + "\"}]}");
  const Hash32 coinbase = txid(chain.block_at(2).txs[0]);
  EXPECT_EQ(spent(coinbase), "{\"txid\":\"" + hash_hex(coinbase) + "\",\"spent\":[]}");
  EXPECT_EQ(spent(txid(payment(txid(p2), 0, {{1, ADDR_B}}))), "{\"error\":\"tx not found\"}");

  // A trusted chain naming an output that never existed: the inputs after it still find their own coins.
  append_block(chain, {payment(Hash32{}, 7, {{1, ADDR_B}}), payment(txid(p2), 0, {{1, ADDR_B}})}, ADDR_A);
  index.rebuild(chain);
  const Hash32 last = txid(chain.block_at(5).txs[2]);
  EXPECT_EQ(spent(last), "{\"txid\":\"" + hash_hex(last) + "\",\"spent\":[{\"amount\":990000000,\"addr\":\"" +
                             HEX_A + "\"}]}");
}

TEST_F(Explorer, GetAddrTxsNewestFirstWithReceivedAndSent) {
  auto entry = [&](const Transaction& tx, int h, Amount received, Amount sent, bool cb) {
    return "{\"txid\":\"" + hash_hex(txid(tx)) + "\",\"height\":" + std::to_string(h) +
           ",\"time\":" + std::to_string(params().genesis_time + 60 * h) + ",\"received\":" +
           std::to_string(received) + ",\"sent\":" + std::to_string(sent) + ",\"coinbase\":" + (cb ? "true" : "false") +
           "}";
  };
  std::vector<Block> b;
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) b.push_back(chain.block_at(h));
  EXPECT_EQ(addrtxs(ADDR_A, HEX_A),
            "{\"address\":\"" + HEX_A + "\",\"tip\":4,\"txcount\":6,\"txs\":[" + entry(p2, 4, 990000000, 0, false) +
                "," + entry(b[4].txs[0], 4, 5000000000, 0, true) + "," + entry(p1, 3, 3999000000, 5000000000, false) +
                "," + entry(b[3].txs[0], 3, 5000000000, 0, true) + "," + entry(b[2].txs[0], 2, 5000000000, 0, true) +
                "," + entry(b[1].txs[0], 1, 5000000000, 0, true) + "]}");

  const std::string upper_b(64, 'B');  // echoed as typed
  EXPECT_EQ(addrtxs(ADDR_B, upper_b),
            "{\"address\":\"" + upper_b + "\",\"tip\":4,\"txcount\":2,\"txs\":[" +
                entry(p2, 4, 0, 1000000000, false) + "," + entry(p1, 3, 1000000000, 0, false) + "]}");

  EXPECT_EQ(addrtxs(std::vector<uint8_t>(32, 0x01), std::string(64, '1')),
            "{\"address\":\"" + std::string(64, '1') + "\",\"tip\":4,\"txcount\":0,\"txs\":[]}");
}

TEST_F(Explorer, GetAddrTxsListsThe200NewestAndCountsAll) {
  const std::vector<uint8_t> many(32, 0xcc);
  std::vector<Transaction> txs;
  for (uint32_t i = 0; i < 250; ++i) {
    Transaction tx = payment(txid(p2), i, {{1 + i, many}});  // distinct txids; inputs never spent by c
    txs.push_back(tx);
  }
  append_block(chain, txs, ADDR_A);
  std::string reply = addrtxs(many, std::string(64, 'c'));
  EXPECT_THAT(reply, StartsWith("{\"address\":\"" + std::string(64, 'c') +
                                "\",\"tip\":5,\"txcount\":250,\"txs\":[{\"txid\":\"" + hash_hex(txid(txs[249])) +
                                "\""));
  size_t listed = 0;
  for (size_t pos = reply.find("\"txid\""); pos != std::string::npos; pos = reply.find("\"txid\"", pos + 1)) ++listed;
  EXPECT_EQ(listed, 200u);
  EXPECT_NE(reply.find(hash_hex(txid(txs[50]))), std::string::npos);   // the oldest one listed
  EXPECT_EQ(reply.find(hash_hex(txid(txs[49]))), std::string::npos);   // the newest one left out
  EXPECT_EQ(reply.substr(reply.size() - 3), "}]}");
}

TEST_F(Explorer, RecentBlocksNewestFirstAndBounded) {
  std::string all = recentblocks_json(chain, 12);
  const Block& tip = chain.block_at(4);
  EXPECT_THAT(all, StartsWith("{\"blocks\":[{\"height\":4,\"hash\":\"" + hash_hex(chain.id_at(4)) +
                              "\",\"time\":1735689840,\"txs\":2,\"reward\":5000000000,\"diff\":1.000,\"miner\":\"" +
                              HEX_A + "\"},{\"height\":3,"));
  EXPECT_NE(all.find("{\"height\":0,\"hash\":\"" + hash_hex(chain.id_at(0))), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 4), "\"}]}");
  EXPECT_EQ(tip.txs.size(), 2u);

  std::string two = recentblocks_json(chain, 2);
  EXPECT_NE(two.find("\"height\":3,"), std::string::npos);
  EXPECT_EQ(two.find("\"height\":2,"), std::string::npos);

  // A block without outputs in its first transaction still gives a well-formed object with an empty miner.
  ChainState bare(params());
  for (uint64_t h = 1; h < 4; ++h) bare.append_trusted(chain.block_at(h), chain.id_at(h));
  Block no_outputs = chain.block_at(4);
  no_outputs.txs[0].outputs.clear();
  bare.append_trusted(no_outputs, chain.id_at(4));
  EXPECT_NE(recentblocks_json(bare, 1).find("\"reward\":0,\"diff\":1.000,\"miner\":\"\"}"), std::string::npos);
}

TEST_F(Explorer, RecentBlocksListsAtMost50) {
  while (chain.next_height() < 60) append_block(chain, {}, ADDR_B);
  std::string reply = recentblocks_json(chain, recent_block_count("1000"));
  EXPECT_THAT(reply, StartsWith("{\"blocks\":[{\"height\":59,"));
  EXPECT_NE(reply.find(",{\"height\":10,"), std::string::npos);
  EXPECT_EQ(reply.find("{\"height\":9,"), std::string::npos);
}

TEST_F(Explorer, GetMempool) {
  Mempool pool;
  EXPECT_EQ(getmempool_json(chain, pool), "{\"count\":0,\"txs\":[]}");
  // An unsigned spend fails check_tx now, so its fee shows as 0 while the other figures stand.
  Transaction tx = payment(txid(chain.block_at(2).txs[0]), 0, {{100, ADDR_B}, {200, ADDR_A}});
  pool.txs.push_back(tx);
  EXPECT_EQ(getmempool_json(chain, pool), "{\"count\":1,\"txs\":[{\"txid\":\"" + hash_hex(txid(tx)) +
                                              "\",\"size\":" + std::to_string(serialize_tx(tx).size()) +
                                              ",\"fee\":0,\"vin\":1,\"vout\":2,\"total_out\":300}]}");
}

TEST_F(Explorer, ChainInfo) {
  Mempool pool;
  pool.txs.resize(3);
  ChainInfo info = read_chain_info(chain, pool, params());
  EXPECT_EQ(info.height, 4u);
  EXPECT_EQ(info.supply, total_supply(chain.utxo));
  EXPECT_EQ(info.reward, block_subsidy(5));
  EXPECT_EQ(info.tip, chain.id_at(4));
  EXPECT_EQ(info.block_time, 60u);
  EXPECT_EQ(info.net, "regtest");
  EXPECT_EQ(info.mempool, 3u);
  EXPECT_DOUBLE_EQ(info.difficulty, difficulty(params(), chain.next_bits_for_tip()));
  EXPECT_DOUBLE_EQ(info.net_hashrate, expected_hashes(chain.next_bits_for_tip()) / 60.0);

  info.difficulty = 2.0;
  info.net_hashrate = 1.5;
  EXPECT_EQ(chaininfo_json(info, 7, 42),
            "{\"height\":4,\"difficulty\":2.000,\"net_hashrate\":1.50,\"supply\":" + std::to_string(info.supply) +
                ",\"peers\":7,\"block_time\":60,\"reward\":5000000000,\"tip\":\"" + hash_hex(chain.id_at(4)) +
                "\",\"version\":1,\"net\":\"regtest\",\"uptime\":42,\"mempool\":3}");
}

// chaininfo's reply, its supply taken from the set's running total, is the text the summed supply gives, after every
// step of a seeded run of blocks on the tip, side branches and reorganisations of up to three blocks, and after the
// chain is loaded again through its state files.
TEST(ChainInfoSupply, RunningTotalGivesTheSummedReplyThroughAcceptsAndReorganisations) {
  using namespace chaintest;
  select_network("regtest");
  const Key key = make_key(0x31);
  ChainState chain(params());
  for (int h = 1; h <= 12; ++h) append_trusted(chain, block_on(chain, chain.tip_id(), time_at(h), {}, 0, key.addr));
  std::mt19937_64 rng(31);
  Mempool pool;
  auto expect_reply = [&](const ChainState& c, const std::string& step) {
    ChainInfo info = read_chain_info(c, pool, params());
    const std::string reply = chaininfo_json(info, 0, 5);
    info.supply = scan_supply(c);
    EXPECT_EQ(reply, chaininfo_json(info, 0, 5)) << step;
  };
  // A block on parent; on the tip it spends some of key's mature coins, paying a fee its coinbase claims (a branch
  // block spends nothing: the tip's coins need not be there).
  auto block = [&](const Hash32& parent) {
    const uint64_t height = chain.find(parent)->height + 1;
    std::vector<Transaction> txs;
    Amount fees = 0;
    for (const auto& [op, coin] : chain.utxo) {
      if (parent != chain.tip_id() || txs.size() == 2 || rng() % 3 != 0) continue;
      if (!(coin.lock == key.addr) || !coin_is_mature(coin.height, coin.coinbase, height, params().coinbase_maturity)) {
        continue;
      }
      txs.push_back(payment({op}, {TxOut{coin.amount / 2, ADDR_B}, TxOut{coin.amount / 2 - 777, key.addr}}, key));
      fees += 777 + coin.amount % 2;
    }
    Block b = block_on(chain, parent, chain.find(parent)->header.time + 60 + rng() % 50, std::move(txs), fees,
                       key.addr);
    return mine(b);
  };
  for (int step = 0; step < 14; ++step) {
    std::string why;
    if (rng() % 3 != 0) {
      ASSERT_TRUE(chain.accept_block(block(chain.tip_id()), pad(), kNow, &why)) << why;
    } else {
      // A branch from up to three blocks down, grown until it takes over.
      Hash32 top = chain.id_at(chain.tip_height() - 1 - rng() % 3);
      do {
        const Block b = block(top);
        ASSERT_TRUE(chain.accept_block(b, pad(), kNow, &why)) << why;
        for (const auto& [id, e] : chain.index()) {
          if (e.header == b.header) top = id;  // found again rather than hashed again: each hash is slow
        }
      } while (chain.tip_id() != top);
    }
    expect_reply(chain, "step " + std::to_string(step));
  }
  const ScratchFolder folder("kalto_supply");
  const StateFileNames names = state_files_of(folder.file("chain.dat"));
  ASSERT_TRUE(save_chain(names.chain, chain));
  ASSERT_TRUE(store_chain_on_disk(names.chain, &chain));
  StateFileSaver saver(names);
  ASSERT_TRUE(saver.save_undo(chain) && saver.save_utxo(chain));
  ChainState loaded(params());
  StateLoad how;
  ASSERT_TRUE(load_chain_with_state(names, &loaded, &how));
  EXPECT_TRUE(how.from_state);
  expect_reply(loaded, "loaded through the state files");
  EXPECT_EQ(read_chain_info(loaded, pool, params()).supply, read_chain_info(chain, pool, params()).supply);
}

}  // namespace
