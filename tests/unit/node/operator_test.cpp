// The operator's figures: the per-second rate window, the sync tracker and its log lines, the four JSON writers,
// the network hash rate against a plain reference, and the queries dispatched on a node state with peers in it.
#include "node/operator_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/template.h"
#include "net/frame.h"
#include <unistd.h>

#include "chain/primitives.h"
#include "node/connections.h"
#include "node/rate_window.h"
#include "node/rpc_server.h"
#include "node/sync_progress.h"
#include "tests/network.h"

namespace {

using ::testing::StartsWith;

constexpr int64_t S = 1'000'000'000;

TEST(RateWindow, EventsPerSecondOverTheLastMinute) {
  struct Add {
    uint64_t n;
    int64_t at_ns;
  };
  const struct Case {
    const char* name;
    std::vector<Add> adds;
    // since_ns is when counting began; the rate divides by the time since then or since the
    // window's start, whichever is shorter. At 100.5 s the window begins at the whole second 41,
    // so a burst of 50 gives 50 / 59.5.
    int64_t now_ns, since_ns;
    double rate;
  } cases[] = {
      {"nothing counted", {}, 100 * S, 0, 0},
      {"a first burst is spread over at least a second", {{50, 100 * S + S / 10}}, 100 * S + S / 5, 100 * S, 50},
      {"a burst long after since is spread over the window", {{50, 100 * S}}, 100 * S + S / 2, 0, 50 / 59.5},
      {"a burst 61 s ago is out of the window", {{600, 40 * S}}, 101 * S, 0, 0},
      {"the oldest second of the window still counts", {{60, 42 * S + S / 2}}, 101 * S + S / 2, 0, 60 / 59.5},
      {"since cuts off earlier seconds and shortens the span", {{100, 90 * S}, {30, 97 * S}}, 100 * S, 97 * S, 10},
      {"a count beyond 32 bits saturates its second", {{UINT64_MAX, 10 * S}, {5, 10 * S}}, 10 * S, 10 * S,
       4294967295.0},
  };
  for (const Case& c : cases) {
    RateWindow w;
    for (const Add& a : c.adds) w.add(a.n, a.at_ns);
    // The tolerance grows with the rate, since the saturated case is above four billion, but stays
    // at 1e-9 for rates below one.
    EXPECT_NEAR(w.rate(c.now_ns, c.since_ns), c.rate, 1e-9 * std::max(1.0, c.rate)) << c.name;
  }
  // Ten a second for ninety seconds, read at every tenth of a second of the last one: always ten.
  RateWindow steady;
  // At t = 99 s the window holds seconds 40 to 99: 591 events over 59 s, or 10.02. The 0.2 allows
  // for the event counted at the very moment of reading.
  for (int64_t t = 10 * S; t < 100 * S; t += S / 10) {
    steady.add(1, t);
    if (t >= 99 * S) {
      EXPECT_NEAR(steady.rate(t + 1, 0), 10, 0.2) << t;
    }
  }
}

TEST(SyncLine, PercentRoundsDownAndReachesHundredOnlyAtTheBest) {
  // The percentage is cut to a tenth, so 99999 of 100000 shows 99.9%, while the rate is rounded:
  // 98.26 shows 98.3 and 0.04 shows 0.0. A best of 0 leaves nothing to divide by and reads 100.0%.
  const struct {
    uint64_t height, best;
    double rate;
    const char* line;
  } cases[] = {
      {512, 1000, 98.26, "synced to 512 of 1000 (51.2%, 98.3 blocks/s)"},
      {999, 1000, 12, "synced to 999 of 1000 (99.9%, 12.0 blocks/s)"},
      {99999, 100000, 0.04, "synced to 99999 of 100000 (99.9%, 0.0 blocks/s)"},
      {1000, 1000, 40, "synced to 1000 of 1000 (100.0%, 40.0 blocks/s)"},
      {0, 3, 0, "synced to 0 of 3 (0.0%, 0.0 blocks/s)"},
      {5, 0, 1, "synced to 5 of 0 (100.0%, 1.0 blocks/s)"},
      {UINT64_MAX - 1, UINT64_MAX, 1,
       "synced to 18446744073709551614 of 18446744073709551615 (100.0%, 1.0 blocks/s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_line(c.height, c.best, c.rate), c.line);
  // The double path above rounds to the best; a height one short in range of the integer path never does.
  EXPECT_EQ(sync_per_mille(UINT64_MAX / 1000 - 1, UINT64_MAX / 1000), 999u);
}

TEST(EtaSeconds, RoundedUpUnknownWithoutBlocks) {
  // With nothing left the answer is 0 even at a rate of 0; only blocks still missing make a zero
  // rate unknown.
  EXPECT_EQ(eta_seconds(0, 0), 0u);
  EXPECT_EQ(eta_seconds(0, 5), 0u);
  EXPECT_EQ(eta_seconds(100, 0), std::nullopt);
  // 100 / 40 is 2.5 and rounds up to 3, while the exact 100 / 50 below stays 2.
  EXPECT_EQ(eta_seconds(100, 40), 3u);
  EXPECT_EQ(eta_seconds(100, 50), 2u);
  // About 1.8e28 seconds does not fit in 64 bits, so the result is unknown rather than a wrapped
  // number.
  EXPECT_EQ(eta_seconds(UINT64_MAX, 1e-9), std::nullopt);
}

// A sync of 1,000 blocks at 40 a second from a peer that greets at 1,000: a line every 10 s, none in between, and
// one when the tip reaches the best height.
TEST(SyncProgress, LinesEveryTenSecondsAndOnceAtTheBest) {
  SyncProgress sync(1 * S);
  const int64_t start = 100 * S;
  // The arguments are the peer's id, the height it announces, our own height and the time.
  sync.peer_announced(7, 1000, 0, start);
  std::vector<std::pair<int64_t, std::string>> lines;
  for (uint64_t h = 1; h <= 1000; ++h) {
    // One block every 25 ms: height 400 falls exactly 10 s after the start, 800 at 20 s and 1000
    // at 25 s.
    const int64_t now = start + static_cast<int64_t>(h) * S / 40;
    if (auto line = sync.block_accepted(7, h, h, now)) lines.emplace_back(now, *line);
    if (h == 500) {
      const SyncFigures f = sync.figures(h, now);
      EXPECT_EQ(f.best, 1000u);
      EXPECT_TRUE(f.syncing);
      EXPECT_NEAR(f.blocks_per_second, 40, 0.5);
      // 500 blocks remain at about 40 a second, so 12.5 s is rounded up to 13.
      EXPECT_EQ(f.eta_seconds, 13u);
    }
  }
  // Two timed lines, and a third only 5 s after the second because reaching the best height does
  // not wait for the interval.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(start + 10 * S, std::string("synced to 400 of 1000 (40.0%, 40.0 blocks/s)")));
  EXPECT_EQ(lines[1], std::make_pair(start + 20 * S, std::string("synced to 800 of 1000 (80.0%, 40.0 blocks/s)")));
  EXPECT_EQ(lines[2].second, "synced to 1000 of 1000 (100.0%, 40.0 blocks/s)");
  // Blocks that follow at the best height log nothing.
  EXPECT_EQ(sync.block_accepted(7, 1001, 1001, start + 30 * S), std::nullopt);
  const SyncFigures after = sync.figures(1001, start + 30 * S);
  EXPECT_FALSE(after.syncing);
  // Best rose because peer 7 delivered a block at 1001. Our own tip does not raise it: the next
  // test has a best of 5 at height 12.
  EXPECT_EQ(after.best, 1001u);
  EXPECT_EQ(after.eta_seconds, 0u);
}

TEST(SyncProgress, EndsSilentlyWhenThePeersAheadLeaveAndRestarts) {
  SyncProgress sync(0);
  sync.peer_announced(1, 50, 10, 10 * S);
  sync.peer_announced(2, 5, 10, 10 * S);  // behind us: no effect on the best
  EXPECT_EQ(sync.figures(10, 11 * S).best, 50u);
  EXPECT_EQ(sync.figures(10, 11 * S).eta_seconds, std::nullopt) << "no blocks yet";
  EXPECT_EQ(sync.block_accepted(1, 11, 11, 12 * S), std::nullopt);
  // Peer 2's height of 5 is now the best left, and that is below our tip of 11, so the sync is
  // over.
  sync.peer_left(1);
  EXPECT_FALSE(sync.figures(11, 30 * S).syncing);
  // No line: nothing was reached. A block from a peer we never tracked shows nothing of it.
  EXPECT_EQ(sync.block_accepted(9, 12, 12, 40 * S), std::nullopt);
  EXPECT_EQ(sync.figures(12, 40 * S).best, 5u);
  // A new peer ahead starts a new sync; its rate counts from there.
  sync.peer_announced(3, 20, 12, 100 * S);
  EXPECT_EQ(sync.block_accepted(3, 13, 13, 105 * S), std::nullopt);
  // Eleven seconds after this sync began the first line is due: 2 blocks in 11 s is 0.18, shown as
  // 0.2.
  EXPECT_EQ(sync.block_accepted(3, 14, 14, 111 * S), "synced to 14 of 20 (70.0%, 0.2 blocks/s)");
  // Only one second after the last line, but the best height is reached. 3 blocks in 12 s is 0.25,
  // a tie that prints as 0.2.
  EXPECT_EQ(sync.block_accepted(3, 20, 20, 112 * S), "synced to 20 of 20 (100.0%, 0.2 blocks/s)");
}

TEST(JsonString, QuotesBackslashesAndEveryOtherByteOutsidePrintableAscii) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"127.0.0.1:9333", "\"127.0.0.1:9333\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\n\x1f\x7f", 4), "\"\\u0000\\u000a\\u001f\\u007f\""},
      {"h\xc3\xa9", "\"h\\u00c3\\u00a9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

// Whole replies are compared, so field order, decimals and null are all part of what a client can
// rely on. Changing a writer means changing these strings too.
TEST(OperatorJson, ExactReplies) {
  PeerRow in;
  in.id = 3;
  in.address = "127.0.0.1:40000";
  in.advertised = "127.0.0.1:9333";
  in.handshake = true;
  in.height = 120;
  in.connected_at = 1700000000;
  in.connected_seconds = 65;
  in.bytes_sent = 1000;
  in.bytes_received = 2000;
  in.messages_sent = 10;
  in.messages_received = 20;
  in.misbehaviour = 50;
  in.last_block_height = 121;
  in.last_block_at = 1700000060;
  in.rtt_ms = 0.1234;
  // Keeps nearly all its defaults, to show how unset fields are written: an empty advertised
  // address, zeros, and null for a round trip that was never measured.
  PeerRow out;
  out.id = 4;
  out.address = "node\"x:1";
  out.outbound = true;
  EXPECT_EQ(peerinfo_json({}), "[]");
  EXPECT_EQ(peerinfo_json({in, out}),
            "[{\"id\":3,\"addr\":\"127.0.0.1:40000\",\"direction\":\"inbound\",\"advertised\":\"127.0.0.1:9333\","
            "\"handshake\":true,\"height\":120,\"conntime\":1700000000,\"connected_secs\":65,\"bytes_sent\":1000,"
            "\"bytes_recv\":2000,\"msgs_sent\":10,\"msgs_recv\":20,\"misbehaviour\":50,\"last_block\":121,"
            "\"last_block_time\":1700000060,\"rtt_ms\":0.123},"
            "{\"id\":4,\"addr\":\"node\\\"x:1\",\"direction\":\"outbound\",\"advertised\":\"\",\"handshake\":false,"
            "\"height\":0,\"conntime\":0,\"connected_secs\":0,\"bytes_sent\":0,\"bytes_recv\":0,\"msgs_sent\":0,"
            "\"msgs_recv\":0,\"misbehaviour\":0,\"last_block\":0,\"last_block_time\":0,\"rtt_ms\":null}]");

  // connections is not a field to fill in; the writer adds inbound and outbound, here 2 + 1 = 3.
  NetworkInfo net;
  net.net = "regtest";
  net.port = 19333;
  net.inbound = 2;
  net.outbound = 1;
  net.addresses = 40;
  net.banned = 1;
  EXPECT_EQ(networkinfo_json(net), "{\"version\":1,\"software\":\"quorixd " KALTO_VERSION
                                   "\",\"net\":\"regtest\",\"port\":19333,\"connections\":3,\"inbound\":2,"
                                   "\"outbound\":1,\"addresses\":40,\"banned\":1,\"time_offset\":null}");

  SyncFigures sync;
  sync.height = 512;
  sync.best = 1000;
  sync.syncing = true;
  sync.blocks_per_second = 98.257;
  sync.eta_seconds = 5;
  EXPECT_EQ(syncinfo_json(sync), "{\"height\":512,\"best\":1000,\"syncing\":true,\"progress\":51.2,"
                                 "\"blocks_per_sec\":98.26,\"eta_secs\":5}");
  // An unknown time is null, not 0, because 0 is the answer once nothing is left to fetch.
  sync.eta_seconds.reset();
  EXPECT_EQ(syncinfo_json(sync), "{\"height\":512,\"best\":1000,\"syncing\":true,\"progress\":51.2,"
                                 "\"blocks_per_sec\":98.26,\"eta_secs\":null}");

  // The mining flag follows from the thread count: true for 2 here, false for the default 0 below.
  // Hash rates get two decimals and the difficulty three, so 10.7094 becomes 10.709.
  MiningInfo mining;
  mining.threads = 2;
  mining.hashrate = 35.126;
  mining.blocks_found = 7;
  mining.net_hashrate = 17.5;
  mining.difficulty = 10.7094;
  EXPECT_EQ(mininginfo_json(mining), "{\"mining\":true,\"threads\":2,\"hashrate\":35.13,\"blocks_found\":7,"
                                     "\"net_hashrate\":17.50,\"difficulty\":10.709}");
  EXPECT_EQ(mininginfo_json(MiningInfo{}), "{\"mining\":false,\"threads\":0,\"hashrate\":0.00,\"blocks_found\":0,"
                                           "\"net_hashrate\":0.00,\"difficulty\":0.000}");
}

// Appends a block the way the chain file loader does (trusted), with the given time and bits.
void append_block(ChainState& chain, uint64_t time, uint32_t bits) {
  const uint64_t h = chain.next_height();
  Block b;
  b.header.prev = chain.tip_id();
  b.header.time = time;
  b.header.bits = bits;
  b.txs.push_back(make_coinbase(h, block_subsidy(h), std::vector<uint8_t>(32, 0xaa)));
  b.header.merkle_root = block_merkle_root(b);
  // Must come after the merkle root is set, since the id covers the whole header. append_trusted
  // takes the id it is handed, so a plain hash will do and no nonce has to be searched for.
  auto header = serialize_header(b.header);
  chain.append_trusted(b, hash256(header.data(), header.size()));
}

// The plain form: every block above height 1 of the newest `blocks`, its work over the time since its parent's.
double reference_hashrate(const ChainState& chain, uint64_t blocks) {
  double work = 0;
  uint64_t oldest = chain.tip_height();
  // Afterwards oldest is the parent of the last block counted, so the span covers exactly the
  // counted blocks. With the tip at 202 and blocks = 5, it counts 202 down to 198 and measures
  // from 197.
  for (uint64_t n = 0; n < blocks && oldest >= 2; ++n, --oldest) work += expected_hashes(chain.header_at(oldest).bits);
  const double span = static_cast<double>(chain.header_at(chain.tip_height()).time) -
                      static_cast<double>(chain.header_at(oldest).time);
  return work / span;
}

TEST(NetHashrate, WorkOverTimeOfTheNewestBlocksElseTheDifficultysFigure) {
  select_network("regtest");
  ChainState chain(params());
  const double fallback = expected_hashes(chain.next_bits_for_tip()) / static_cast<double>(params().target_spacing);
  EXPECT_DOUBLE_EQ(net_hashrate(chain), fallback) << "genesis only";
  // Far later than the genesis block, so including the gap before block 1 would visibly drag the
  // rate down.
  const uint64_t t0 = params().genesis_time + 100000;
  append_block(chain, t0, 0x200F0000);
  EXPECT_DOUBLE_EQ(net_hashrate(chain), expected_hashes(chain.next_bits_for_tip()) / 60.0)
      << "block 1 alone: its parent is the genesis block";
  // Block 2 has the same time as block 1, so the span is zero and the rate must come from the
  // difficulty instead of a division.
  append_block(chain, t0, 0x200F0000);
  EXPECT_DOUBLE_EQ(net_hashrate(chain), expected_hashes(chain.next_bits_for_tip()) / 60.0)
      << "a time that does not rise";
  // Times rise by 31 s, or by 24 s where i % 7 wraps, and the bits change halfway. The newest 120
  // blocks therefore mix 100 of the later bits with 20 of the earlier, which a single-difficulty
  // formula would get wrong.
  for (uint64_t i = 0; i < 200; ++i) append_block(chain, t0 + 30 * (i + 1) + (i % 7), i < 100 ? 0x200F0000 : 0x2007FFFF);
  // With the tip at 202, 201 reaches down to height 2, the lowest that counts; 1000 asks for more
  // than exists and must give the same result.
  for (uint64_t blocks : {1u, 5u, 120u, 201u, 1000u}) {
    EXPECT_NEAR(net_hashrate(chain, blocks), reference_hashrate(chain, blocks),
                1e-9 * reference_hashrate(chain, blocks))
        << blocks;
  }
}

// A node state with two connections in its table (one end of a socket pair each): the queries read them as the
// connection threads left them.
TEST(OperatorQueries, DispatchedOnANodeWithPeers) {
  // Has to come before params() is read for the node state below.
  select_network("regtest");
  NodeState state(params());
  state.listen_port = 19333;
  int in_fds[2], out_fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out_fds), 0);
  auto inbound = std::make_shared<Peer>(in_fds[0], "10.0.0.7", "");
  // The third argument is the address that was dialled; a non-empty one makes the peer outbound
  // and is what its row shows.
  auto outbound = std::make_shared<Peer>(out_fds[0], "seed.test", "seed.test:9333");
  state.peers = {inbound, outbound};
  inbound->stats.listen_port = 9333;
  inbound->stats.announced_height = 42;
  inbound->stats.greeted = true;
  // Two frames, one with 10 bytes of payload and one empty, account for the two headers plus 10
  // bytes expected below.
  send_message(*inbound, 99, std::vector<uint8_t>(10));
  send_message(*inbound, 99, {});
  state.scores["10.0.0.7"] = 50;
  // One ban still running and one that has ended: getnetworkinfo must report 1, judging by time
  // and not by the size of the map.
  state.ban_until["10.0.0.8"] = calendar_now() + 100;
  state.ban_until["10.0.0.9"] = calendar_now() - 1;  // over
  state.addr_book = {"10.0.0.7:9333", "seed.test:9333"};

  const std::vector<PeerRow> rows = read_peers(state, monotonic_ns());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "10.0.0.7") << "no IPv4 end to show: the IP";
  EXPECT_EQ(rows[0].advertised, "10.0.0.7:9333");
  EXPECT_EQ(rows[0].height, 42u);
  EXPECT_TRUE(rows[0].handshake);
  EXPECT_EQ(rows[0].bytes_sent, 2 * FRAME_HEADER_BYTES + 10);
  EXPECT_EQ(rows[0].messages_sent, 2u);
  EXPECT_EQ(rows[0].misbehaviour, 50);
  // A Unix socket pair has no TCP round-trip time to report.
  EXPECT_FALSE(rows[0].rtt_ms.has_value());
  EXPECT_EQ(rows[1].address, "seed.test:9333");
  EXPECT_TRUE(rows[1].outbound);
  EXPECT_EQ(rows[1].misbehaviour, 0);
  EXPECT_LT(rows[0].id, rows[1].id);

  const std::string net = handle_rpc_request(state, "getnetworkinfo");
  EXPECT_NE(net.find("\"port\":19333,\"connections\":2,\"inbound\":1,\"outbound\":1,\"addresses\":2,\"banned\":1,"),
            std::string::npos)
      << net;
  EXPECT_THAT(handle_rpc_request(state, "getpeerinfo ignored"), StartsWith("[{\"id\":"));
  // Best stays 0 although a peer's stats say 42: that figure was written straight into the stats
  // and never announced to the sync tracker.
  EXPECT_EQ(handle_rpc_request(state, "getsyncinfo"),
            "{\"height\":0,\"best\":0,\"syncing\":false,\"progress\":100.0,\"blocks_per_sec\":0.00,\"eta_secs\":0}");
  // With only the genesis block, the network rate is the one derived from the difficulty, so the
  // expected text is computed the same way and not hard-coded.
  EXPECT_EQ(handle_rpc_request(state, "getmininginfo"),
            "{\"mining\":false,\"threads\":0,\"hashrate\":0.00,\"blocks_found\":0,\"net_hashrate\":" +
                [&state] {
                  char buf[32];
                  std::snprintf(buf, sizeof buf, "%.2f", expected_hashes(state.chain.next_bits_for_tip()) / 60.0);
                  return std::string(buf);
                }() +
                ",\"difficulty\":1.000}");
  EXPECT_EQ(handle_rpc_request(state, "GETPEERINFO"), "ERR unknown command");
  // inbound and outbound still own the peers, so this only empties the node's table.
  state.peers.clear();
  ::close(in_fds[1]);
  ::close(out_fds[1]);
}

}  // namespace
