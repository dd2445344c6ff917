#include "node/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "tools/chaingen/chaingen.h"
#include "chain/files.h"
#include "chain/mempool.h"
#include "chain/template.h"
#include "crypto/ed25519.h"
#include "net/frame.h"
#include "net/messages.h"
#include "net/socket.h"
#include "node/connections.h"
#include "node/misbehaviour.h"
#include "node/protocol.h"
#include "node_test_util.h"
#include "util/files.h"
#include "tests/network.h"

namespace {

// A regtest chain of genesis and count blocks a minute apart from the genesis time (so far in the past), paying
// to a made-up address of tag.
std::vector<Block> mined_chain(uint64_t count, uint8_t tag) {
  ChainState chain(params());
  PowScratchpad pad;
  std::string reason;
  const uint64_t start = params().genesis_time;
  EXPECT_TRUE(generate_blocks(&chain, count, start, 60, std::vector<uint8_t>(32, tag), pad,
                              static_cast<int64_t>(start + count * 60), &reason))
      << reason;
  std::vector<Block> active;
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) active.push_back(chain.block_at(h));
  return active;
}

// The fixture chain of 8 blocks, mined once.
const std::vector<Block>& fixture_blocks() {
  static const std::vector<Block> blocks = mined_chain(8, 0xA1);
  return blocks;
}

// A peer in the node's table whose other end the test reads.
struct TestPeer {
  std::shared_ptr<Peer> peer;
  int far = -1;

  TestPeer(NodeState& state, const std::string& ip) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = std::make_shared<Peer>(fds[0], ip, std::string());
    far = fds[1];
    state.peers.push_back(peer);
  }
  ~TestPeer() { close_socket(far); }

  // Everything the node has written to this peer so far (sends complete before the handlers return).
  std::vector<Frame> received() {
    std::vector<Frame> frames;
    uint8_t probe;
    while (recv(far, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      Frame f;
      EXPECT_TRUE(recv_frame(far, &f));
      frames.push_back(std::move(f));
    }
    return frames;
  }
};

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_regtest();
    fixture_blocks();
  }
  ScratchWorkingFolder dir;
  NodeState state{params()};

  static std::vector<uint8_t> bytes_of(size_t height) { return serialize_block(fixture_blocks()[height]); }
  std::vector<uint64_t> getblocks_requests(TestPeer& p) {
    std::vector<uint64_t> starts;
    for (const Frame& f : p.received()) {
      EXPECT_EQ(f.type, MSG_GETBLOCKS);
      starts.push_back(decode_getblocks(f.payload));
    }
    return starts;
  }
};

TEST_F(Relay, AcceptedBlockIsSavedAndRelayedToEveryPeerButTheSender) {
  TestPeer sender(state, "10.0.0.1"), other(state, "10.0.0.2"), third(state, "10.0.0.3");
  std::vector<uint8_t> raw = bytes_of(1);
  raw.insert(raw.end(), 4096, 0x99);  // bytes after the block are not examined, and not passed on either
  EXPECT_TRUE(handle_block(state, *sender.peer, raw));
  EXPECT_EQ(state.chain.tip_height(), 1u);
  EXPECT_TRUE(sender.received().empty());
  for (TestPeer* p : {&other, &third}) {
    std::vector<Frame> got = p->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_BLOCK);
    EXPECT_EQ(got[0].payload, bytes_of(1));
  }
  ChainState saved(params());
  ASSERT_TRUE(load_chain(CHAIN_FILE, &saved));
  EXPECT_EQ(saved.tip_height(), 1u);
  std::vector<uint8_t> pool;
  ASSERT_TRUE(read_whole_file(MEMPOOL_FILE, &pool));
  EXPECT_EQ(pool, std::vector<uint8_t>{0});

  // The same block again: ignored, no relay, no points.
  EXPECT_TRUE(handle_block(state, *sender.peer, raw));
  EXPECT_TRUE(other.received().empty());
  EXPECT_TRUE(state.scores.empty());
}

// A restarted node goes on appending to the chain.dat it loaded: its first block after start-up writes that block,
// not the whole file again, and every block stays readable from the file; mempool.dat, unchanged, is not written.
TEST_F(Relay, TheFirstBlockAfterStartUpIsAppendedToTheLoadedFile) {
  ChainState before(params());
  for (size_t h = 1; h <= 4; ++h) {
    std::string reason;
    ASSERT_TRUE(before.accept_block(fixture_blocks()[h], state.check_scratchpad, calendar_now(), &reason)) << reason;
  }
  ASSERT_TRUE(save_chain(CHAIN_FILE, before));
  ASSERT_TRUE(save_mempool(MEMPOOL_FILE, Mempool{}));
  ASSERT_TRUE(load_chain_file(state));
  ASSERT_TRUE(load_mempool_file(state));
  FileStamp loaded, saved, pool_loaded, pool_saved;
  ASSERT_TRUE(system_file_writer().stamp(CHAIN_FILE, &loaded));
  ASSERT_TRUE(system_file_writer().stamp(MEMPOOL_FILE, &pool_loaded));
  std::string reason;
  ASSERT_TRUE(accept_block_locked(state, fixture_blocks()[5], state.check_scratchpad, &reason, nullptr)) << reason;
  ASSERT_TRUE(system_file_writer().stamp(CHAIN_FILE, &saved));
  ASSERT_TRUE(system_file_writer().stamp(MEMPOOL_FILE, &pool_saved));
  EXPECT_EQ(saved.inode, loaded.inode);
  EXPECT_EQ(pool_saved, pool_loaded);  // the pool did not change, and neither did its file
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(read_whole_file(CHAIN_FILE, &bytes));
  EXPECT_EQ(bytes, encode_chain_file(state.chain));
  for (uint64_t h = 0; h <= state.chain.tip_height(); ++h) {
    const StoredBlock& stored = state.chain.find(state.chain.id_at(h))->stored;
    ASSERT_NE(stored.file(), nullptr) << h;
    EXPECT_TRUE(stored.file()->is(CHAIN_FILE)) << h;
    EXPECT_EQ(state.chain.block_bytes_at(h), serialize_block(fixture_blocks()[h])) << h;
  }
}

TEST_F(Relay, InvalidBlockBansTheSenderAtOnceAndIsNotRelayed) {
  TestPeer sender(state, "10.0.0.7"), other(state, "10.0.0.8");
  Block bad = fixture_blocks()[1];
  bad.header.merkle_root[0] ^= 1;
  EXPECT_FALSE(handle_block(state, *sender.peer, serialize_block(bad)));
  EXPECT_TRUE(is_banned(state, "10.0.0.7"));
  EXPECT_EQ(state.chain.tip_height(), 0u);
  EXPECT_TRUE(other.received().empty());
  // A payload that ends inside the block is the malformed path, not a verdict on a block.
  std::vector<uint8_t> cut = bytes_of(1);
  cut.resize(50);
  EXPECT_THROW((void)handle_block(state, *sender.peer, cut), ReaderError);
}

// A sync towards height 5 with a target of 2: the request for the next batch goes out only once the tip reaches
// the target, and only while it is below the peer's height.
TEST_F(Relay, NextBatchIsRequestedWhenTheTipReachesTheTarget) {
  TestPeer from(state, "10.0.0.4");
  from.peer->height = 5;
  from.peer->sync_target = 2;
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(1)));
  EXPECT_TRUE(getblocks_requests(from).empty());
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(2)));
  EXPECT_EQ(getblocks_requests(from), std::vector<uint64_t>{3});
  EXPECT_EQ(from.peer->sync_target, 2 + sync_batch());

  // Reaching the peer's announced height ends the sync.
  from.peer->sync_target = 3;
  from.peer->height = 3;
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(3)));
  EXPECT_TRUE(getblocks_requests(from).empty());

  // An orphan asks from 25 below the tip (here: from 1); more orphans right after it ask nothing more.
  ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(6)));
  EXPECT_EQ(getblocks_requests(from), std::vector<uint64_t>{1});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle_block(state, *from.peer, bytes_of(6)));
  EXPECT_TRUE(getblocks_requests(from).empty());
  EXPECT_FALSE(is_banned(state, "10.0.0.4"));
}

// One request per ORPHAN_REQUEST_GAP_NS: the first ever is due, repeats inside the gap are not, the first one at the
// end of the gap is and starts the next gap.
TEST(OrphanRequest, AtMostOncePerGap) {
  const int64_t gap = ORPHAN_REQUEST_GAP_NS;
  int64_t last = 0;
  struct Step {
    int64_t now;
    bool due;
    int64_t last_after;
  } steps[] = {{1'000, true, 1'000},
               {1'001, false, 1'000},
               {1'000 + gap - 1, false, 1'000},
               {1'000 + gap, true, 1'000 + gap},
               {1'000 + gap + 1, false, 1'000 + gap},
               {1'000 + 5 * gap, true, 1'000 + 5 * gap}};
  for (const Step& s : steps) {
    EXPECT_EQ(orphan_request_due(&last, s.now), s.due) << s.now;
    EXPECT_EQ(last, s.last_after) << s.now;
  }
}

TEST(OrphanRequest, StartsTwentyFiveBelowTheTipOrAtOne) {
  struct Case {
    uint64_t tip, start;
  } cases[] = {{0, 1}, {10, 1}, {25, 1}, {26, 1}, {27, 2}, {100, 75}};
  for (const Case& c : cases) EXPECT_EQ(orphan_request_start(c.tip), c.start) << c.tip;
}

TEST_F(Relay, GetBlocksServesFromStartToTip) {
  for (size_t h = 1; h < fixture_blocks().size(); ++h) {
    std::string reason;
    ASSERT_TRUE(state.chain.accept_block(fixture_blocks()[h], state.check_scratchpad,
                                         static_cast<int64_t>(fixture_blocks()[h].header.time), &reason))
        << reason;
  }
  TestPeer asker(state, "10.0.0.5");
  struct Case {
    uint64_t start;
    std::vector<size_t> heights;
  } cases[] = {{5, {5, 6, 7, 8}}, {8, {8}}, {9, {}}, {0, {0, 1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(handle_getblocks(state, *asker.peer, encode_getblocks(c.start)));
    std::vector<Frame> got = asker.received();
    ASSERT_EQ(got.size(), c.heights.size()) << c.start;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, MSG_BLOCK);
      EXPECT_EQ(got[i].payload, bytes_of(c.heights[i]));
    }
  }
  EXPECT_THROW((void)handle_getblocks(state, *asker.peer, std::vector<uint8_t>(7)), ReaderError);
}

// A key that owns the coinbases of a short chain, and blocks mined on top of any chain state.
struct Miner {
  uint8_t seed[32];
  uint8_t pub[32];
  std::vector<uint8_t> address = std::vector<uint8_t>(32);
  PowScratchpad pad;

  Miner() {
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(7 * i + 1);
    ed25519_public_key(pub, seed);
    address_from_public_key(address.data(), pub);
  }

  // Spends output 0 of `coin_tx` (paying `address`) to a throwaway address, leaving `fee`.
  Transaction spend(const Transaction& coin_tx, Amount fee, uint8_t payee) {
    return spend(coin_tx, fee, std::vector<uint8_t>(32, payee));
  }
  Transaction spend(const Transaction& coin_tx, Amount fee, const std::vector<uint8_t>& payee) {
    Transaction tx;
    tx.inputs.push_back(TxIn{OutPoint{txid(coin_tx), 0}, {}, 0xFFFFFFFFu});
    tx.outputs.push_back(TxOut{coin_tx.outputs[0].amount - fee, payee});
    Hash32 digest = signing_digest(tx);
    tx.inputs[0].unlock.resize(96);
    ed25519_sign(tx.inputs[0].unlock.data(), seed, pub, digest.data(), digest.size());
    std::copy(pub, pub + 32, tx.inputs[0].unlock.begin() + 64);
    return tx;
  }

  // A block on chain's tip holding txs, a minute after the tip; also accepted into *chain.
  Block mine_on(ChainState* chain, const std::vector<Transaction>& txs) {
    Mempool pool;
    for (const Transaction& tx : txs) {
      std::string why;
      EXPECT_TRUE(accept_to_mempool(params(), pool, tx, chain->utxo, chain->next_height(), &why)) << why;
    }
    const int64_t at = static_cast<int64_t>(chain->block_at(chain->tip_height()).header.time) + 60;
    Block b = build_block_template(*chain, pool, address, at);
    EXPECT_NE(search_nonce(b.header, pad, UINT64_MAX), 0u);
    std::string why;
    EXPECT_TRUE(chain->accept_block(b, pad, at, &why)) << why;
    return b;
  }
};

// 12 blocks paying m, so the coinbases of heights 1 to 3 are spendable at height 13.
ChainState spendable_chain(Miner& m) {
  ChainState base(params());
  for (int i = 0; i < 12; ++i) m.mine_on(&base, {});
  return base;
}

// Branch X (one block) confirms three payments; the heavier branch Y confirms another spend of the second coin.
// When Y takes over, the payments of X come back to the pool in their old order, except the one Y made impossible.
TEST_F(Relay, ReorganisationReturnsDisconnectedPaymentsToThePool) {
  Miner m;
  const ChainState base = spendable_chain(m);
  state.chain = base;
  auto coinbase = [&](size_t h) { return base.block_at(h).txs[0]; };
  const Transaction pay1 = m.spend(coinbase(1), 100000, 1);
  const Transaction pay2 = m.spend(coinbase(2), 100000, 2);
  const Transaction pay3 = m.spend(coinbase(3), 100000, 3);
  const Transaction pay2_other = m.spend(coinbase(2), 200000, 4);

  ChainState x = base, y = base;
  Block x13 = m.mine_on(&x, {pay3, pay1, pay2});
  Block y13 = m.mine_on(&y, {pay2_other});
  Block y14 = m.mine_on(&y, {});

  TestPeer watcher(state, "10.0.0.20");
  for (const Block* b : {&x13, &y13}) {
    BlockResult r = process_block(state, *b, Origin::Rpc, nullptr);
    ASSERT_TRUE(r.accepted) << r.reason;
  }
  EXPECT_EQ(state.chain.tip_id(), x.tip_id());  // equal work keeps the first branch
  EXPECT_TRUE(state.mempool.txs.empty());
  watcher.received();

  BlockResult r = process_block(state, y14, Origin::Rpc, nullptr);
  ASSERT_TRUE(r.accepted) << r.reason;
  EXPECT_EQ(r.tip_height, 14u);
  EXPECT_EQ(state.chain.tip_id(), y.tip_id());
  // Template selection reorders by fee rate; the pool itself keeps block order.
  ASSERT_EQ(state.mempool.txs.size(), 2u);
  EXPECT_EQ(txid(state.mempool.txs[0]), txid(pay3));
  EXPECT_EQ(txid(state.mempool.txs[1]), txid(pay1));

  Mempool saved;
  ASSERT_TRUE(load_mempool(params(), MEMPOOL_FILE, &saved, state.chain.utxo, state.chain.next_height()));
  ASSERT_EQ(saved.txs.size(), 2u);
  EXPECT_EQ(txid(saved.txs[0]), txid(pay3));

  // Every peer hears the new block and the two returned payments, so they are not stranded here.
  std::vector<Frame> got = watcher.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, MSG_BLOCK);
  EXPECT_EQ(got[1].type, MSG_TX);
  EXPECT_EQ(got[1].payload, serialize_tx(pay3));
  EXPECT_EQ(got[2].payload, serialize_tx(pay1));

  // An accepted payment from a peer is pooled, saved and relayed to the others only; its repeat is ignored.
  TestPeer sender(state, "10.0.0.21");
  const Transaction pay5 = m.spend(y.block_at(4).txs[0], 100000, 5);
  EXPECT_TRUE(handle_tx(state, *sender.peer, serialize_tx(pay5)));
  EXPECT_EQ(state.mempool.txs.size(), 3u);
  EXPECT_TRUE(sender.received().empty());
  got = watcher.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, serialize_tx(pay5));
  EXPECT_TRUE(handle_tx(state, *sender.peer, serialize_tx(pay5)));
  EXPECT_TRUE(watcher.received().empty());
}

// A refused transaction is neither saved nor relayed. What an honest peer may send (a payment we hold, its rival,
// one whose inputs we lack, one a block ahead of us) costs nothing; any other refusal bans the sender's IP at once
// and ends its connection.
TEST_F(Relay, RefusedTransactionsCostTheSenderUnlessAnHonestPeerCouldSendThem) {
  Miner m;
  const ChainState base = spendable_chain(m);
  state.chain = base;
  auto coinbase = [&](size_t h) { return base.block_at(h).txs[0]; };
  const Transaction pooled = m.spend(coinbase(1), 100000, 1);
  ASSERT_TRUE(process_tx(state, pooled, Origin::Rpc, nullptr).accepted);
  Transaction no_inputs;
  no_inputs.outputs.push_back(TxOut{1000, std::vector<uint8_t>(32, 1)});
  Transaction unknown_input = m.spend(coinbase(2), 100000, 2);
  unknown_input.inputs[0].prevout.txid[0] ^= 1;
  Transaction bad_signature = m.spend(coinbase(2), 100000, 2);
  bad_signature.inputs[0].unlock[0] ^= 1;
  struct Case {
    const char* what;
    Transaction tx;
    const char* reason;  // nullptr: innocent
  } cases[] = {
      {"the pooled payment again", pooled, nullptr},
      {"a rival of the pooled payment", m.spend(coinbase(1), 200000, 3), nullptr},
      {"an input we do not know", unknown_input, nullptr},
      {"an immature coinbase", m.spend(coinbase(5), 100000, 4), nullptr},
      {"no inputs", no_inputs, "no inputs"},
      {"a bad signature", bad_signature, "bad signature"},
      {"a fee below the relay minimum", m.spend(coinbase(2), 1, 5), "fee below relay minimum"},
  };
  TestPeer other(state, "10.0.0.9");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string ip = "10.0.1." + std::to_string(i);
    TestPeer sender(state, ip);
    EXPECT_EQ(handle_tx(state, *sender.peer, serialize_tx(c.tx)), c.reason == nullptr) << c.what;
    EXPECT_EQ(is_banned(state, ip), c.reason != nullptr) << c.what;
    if (c.reason) {
      EXPECT_EQ(process_tx(state, c.tx, Origin::Rpc, nullptr).reason, c.reason) << c.what;
    }
    EXPECT_TRUE(other.received().empty()) << c.what;
    EXPECT_EQ(state.mempool.txs.size(), 1u) << c.what;
  }
  EXPECT_TRUE(state.scores.empty());
  TestPeer sender(state, "10.0.0.6");
  EXPECT_THROW((void)handle_tx(state, *sender.peer, std::vector<uint8_t>{1, 0, 0}), ReaderError);
}

// A new peer hears of our pool: its handshake queues the pool's txids, the manager sends them as MSG_INV_TX a batch
// at a time, a receiver asks (MSG_GETTX) only for those it lacks, and the holder answers with those it still pools,
// each charged to the asker's flood allowance.
TEST_F(Relay, PoolAnnouncementToANewPeer) {
  Miner m;
  const ChainState base = spendable_chain(m);
  state.chain = base;
  auto coinbase = [&](size_t h) { return base.block_at(h).txs[0]; };
  const Transaction pay1 = m.spend(coinbase(1), 100000, 1), pay2 = m.spend(coinbase(2), 100000, 2);
  for (const Transaction* tx : {&pay1, &pay2}) ASSERT_TRUE(process_tx(state, *tx, Origin::Rpc, nullptr).accepted);

  TestPeer newcomer(state, "10.0.0.30");
  VersionMessage v;
  v.magic = params().magic;
  v.nonce = state.local_nonce + 1;
  v.genesis = state.chain.id_at(0);
  v.height = state.chain.tip_height();
  ASSERT_TRUE(handle_version(state, *newcomer.peer, encode_version(v)));
  newcomer.received();
  announce_pool(state);
  std::vector<Frame> got = newcomer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MSG_INV_TX);
  EXPECT_EQ(decode_txids(got[0].payload), (std::vector<Hash32>{txid(pay1), txid(pay2)}));
  announce_pool(state);
  EXPECT_TRUE(newcomer.received().empty());

  // As a receiver: only what is neither pooled nor on the chain is asked for.
  Hash32 unknown{};
  unknown[0] = 0x42;
  const Hash32 confirmed = txid(coinbase(3));
  ASSERT_TRUE(handle_inv_tx(state, *newcomer.peer, encode_txids({txid(pay1), unknown, confirmed})));
  got = newcomer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MSG_GETTX);
  EXPECT_EQ(decode_txids(got[0].payload), std::vector<Hash32>{unknown});

  // As a holder: what is pooled is sent, what is not is skipped.
  ASSERT_TRUE(handle_gettx(state, *newcomer.peer, encode_txids({txid(pay2), unknown, txid(pay1)})));
  got = newcomer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, MSG_TX);
  EXPECT_EQ(got[0].payload, serialize_tx(pay2));
  EXPECT_EQ(got[1].payload, serialize_tx(pay1));
  newcomer.peer->tokens = 1.5;
  newcomer.peer->last_refill = monotonic_ns();
  EXPECT_FALSE(handle_gettx(state, *newcomer.peer, encode_txids({txid(pay2), txid(pay1)})));
  EXPECT_EQ(state.scores.at("10.0.0.30"), POINTS_FLOOD);
}

// The pool holds only what the active chain can still take. A block stored on a side branch confirms nothing, so
// the pooled payment it carries stays; a block that spends a pooled payment's coin another way, or a reorganisation
// that removes the coin a pooled payment spends, takes the payment out of the pool and mempool.dat.
TEST_F(Relay, PoolKeepsOnlyWhatTheActiveChainCanStillTake) {
  Miner m;
  const ChainState base = spendable_chain(m);
  state.chain = base;
  auto coinbase = [&](size_t h) { return base.block_at(h).txs[0]; };
  const Transaction pay1 = m.spend(coinbase(1), 100000, 1);
  const Transaction pay2 = m.spend(coinbase(2), 100000, 2);
  const Transaction pay2_other = m.spend(coinbase(2), 200000, 4);
  const Transaction pay3 = m.spend(coinbase(3), 100000, m.address);

  ChainState x = base, y = base;
  Block x13 = m.mine_on(&x, {pay2_other, pay3});
  Block y13 = m.mine_on(&y, {pay1});
  Block y14 = m.mine_on(&y, {});
  ASSERT_TRUE(process_block(state, x13, Origin::Rpc, nullptr).accepted);
  // Spends pay3's output, which only branch X holds.
  const Transaction child = m.spend(pay3, 100000, 6);
  ASSERT_TRUE(process_tx(state, pay1, Origin::Rpc, nullptr).accepted);
  ASSERT_TRUE(process_tx(state, child, Origin::Rpc, nullptr).accepted);
  EXPECT_FALSE(process_tx(state, pay2, Origin::Rpc, nullptr).accepted);  // X spent coin 2 already

  // Y's first block only equals X's work: stored aside, it confirms nothing.
  ASSERT_TRUE(process_block(state, y13, Origin::Rpc, nullptr).accepted);
  EXPECT_EQ(state.chain.tip_id(), x.tip_id());
  ASSERT_EQ(state.mempool.txs.size(), 2u);
  EXPECT_EQ(txid(state.mempool.txs[0]), txid(pay1));

  // Y wins: pay1 is in its chain, and the coin the child spends is gone with X.
  ASSERT_TRUE(process_block(state, y14, Origin::Rpc, nullptr).accepted);
  EXPECT_EQ(state.chain.tip_id(), y.tip_id());
  std::vector<Hash32> pooled;
  for (const Transaction& tx : state.mempool.txs) pooled.push_back(txid(tx));
  // X's payments come back where Y allows them: pay3 does, pay2_other does too (Y left coin 2 unspent).
  EXPECT_EQ(pooled, (std::vector<Hash32>{txid(pay2_other), txid(pay3)}));
  EXPECT_EQ(state.mempool.spent, (std::set<OutPoint>{pay2_other.inputs[0].prevout, pay3.inputs[0].prevout}));
  Mempool saved;
  ASSERT_TRUE(load_mempool(params(), MEMPOOL_FILE, &saved, state.chain.utxo, state.chain.next_height()));
  EXPECT_EQ(saved.txs, state.mempool.txs);

  // A block on the tip that spends a pooled payment's coin another way takes the payment out.
  ChainState z = y;
  const Transaction pay3_other = m.spend(coinbase(3), 300000, 8);
  Block y15 = m.mine_on(&z, {pay3_other});
  ASSERT_TRUE(process_block(state, y15, Origin::Rpc, nullptr).accepted);
  ASSERT_EQ(state.mempool.txs.size(), 1u);
  EXPECT_EQ(txid(state.mempool.txs[0]), txid(pay2_other));
  EXPECT_EQ(state.mempool.entries.size(), 1u);
  std::vector<uint8_t> file;
  ASSERT_TRUE(read_whole_file(MEMPOOL_FILE, &file));
  EXPECT_EQ(file, encode_mempool_file(state.mempool));
}



// --- batches of blocks from one peer -----------------------------------------------------------------------------

// Fixture block h with its nonce moved until its id misses the target.
Block unmined(const Block& mined) {
  static PowScratchpad pad;
  Block b = mined;
  while (check_pow(block_id(b.header, pad), b.header.bits)) ++b.header.nonce;
  return b;
}
Block unmined(size_t height) { return unmined(fixture_blocks()[height]); }

// A chain long enough that a batch outlasts several rounds of hashes: 24 blocks, mined once.
const std::vector<Block>& long_chain() {
  static const std::vector<Block> blocks = mined_chain(24, 0xA2);
  return blocks;
}

// Everything a batch's handling can be seen by: the verdict, the chain and its file, scores and bans, and what the
// sender and another peer were sent.
struct Seen {
  std::string verdict;  // "true", "false" or "threw"
  std::vector<Hash32> chain;
  std::vector<uint8_t> file;
  std::map<std::string, int32_t> scores;
  std::vector<std::string> banned;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> to_sender, to_other;  // type and payload of each frame
};

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames_of(TestPeer& p) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  for (Frame& f : p.received()) out.emplace_back(f.type, std::move(f.payload));
  return out;
}

bool operator==(const Seen& a, const Seen& b) {
  return a.verdict == b.verdict && a.chain == b.chain && a.file == b.file && a.scores == b.scores &&
         a.banned == b.banned && a.to_sender == b.to_sender && a.to_other == b.to_other;
}

// A node that holds fixture blocks 1..first-1 gets payloads from a syncing peer, in one batch or one at a time.
Seen handle(const std::vector<std::vector<uint8_t>>& payloads, size_t first, bool as_batch) {
  ScratchWorkingFolder dir;
  NodeState state(params());
  for (size_t h = 1; h < first; ++h) {
    std::string reason;
    EXPECT_TRUE(accept_block_locked(state, fixture_blocks()[h], state.check_scratchpad, &reason, nullptr)) << reason;
  }
  Seen seen;
  {
    TestPeer sender(state, "10.0.1.1"), other(state, "10.0.1.2");
    sender.peer->height = 8;
    sender.peer->sync_target = 3;
    try {
      bool ok = true;
      if (as_batch) {
        ok = handle_blocks(state, *sender.peer, payloads);
      } else {
        for (const std::vector<uint8_t>& p : payloads) {
          if (!(ok = handle_block(state, *sender.peer, p))) break;
        }
      }
      seen.verdict = ok ? "true" : "false";
    } catch (const ReaderError&) {
      seen.verdict = "threw";
    }
    seen.to_sender = frames_of(sender);
    seen.to_other = frames_of(other);
    state.peers.clear();
  }
  for (uint64_t h = 0; h <= state.chain.tip_height(); ++h) seen.chain.push_back(state.chain.id_at(h));
  (void)read_whole_file(CHAIN_FILE, &seen.file);  // none when no block was taken
  seen.scores = state.scores;
  for (const auto& [ip, until] : state.ban_until) seen.banned.push_back(ip);
  return seen;
}

TEST_F(Relay, ABatchIsHandledExactlyAsItsBlocksOneByOne) {
  auto bytes = [](const Block& b) { return serialize_block(b); };
  Block bad_root = fixture_blocks()[2];
  bad_root.header.merkle_root[0] ^= 1;
  std::vector<uint8_t> cut = bytes_of(3);
  cut.resize(60);
  const struct Case {
    const char* name;
    size_t first;  // the node holds blocks 1..first-1 already
    std::vector<std::vector<uint8_t>> payloads;
    const char* verdict;
  } cases[] = {
      {"a run that connects", 1, {bytes_of(1), bytes_of(2), bytes_of(3), bytes_of(4), bytes_of(5)}, "true"},
      {"on top of the node's tip", 3, {bytes_of(3), bytes_of(4), bytes_of(5), bytes_of(6)}, "true"},
      {"an unmined block: its refusal, nothing after it",
       1, {bytes_of(1), bytes_of(2), bytes(unmined(3)), bytes_of(4), bytes_of(5)}, "false"},
      {"an unmined first block", 1, {bytes(unmined(1)), bytes_of(2)}, "false"},
      {"refused before its proof of work", 1, {bytes_of(1), bytes(bad_root), bytes_of(3)}, "false"},
      {"an orphan, then the chain goes on", 1, {bytes_of(1), bytes_of(2), bytes_of(6), bytes_of(3)}, "true"},
      {"orphans only", 1, {bytes_of(5), bytes_of(6), bytes_of(7)}, "true"},
      {"a duplicate", 1, {bytes_of(1), bytes_of(1), bytes_of(2)}, "true"},
      {"a payload that does not parse", 1, {bytes_of(1), bytes_of(2), cut, bytes_of(3)}, "threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen one_by_one = handle(c.payloads, c.first, false);
    EXPECT_EQ(one_by_one.verdict, c.verdict);
    EXPECT_TRUE(handle(c.payloads, c.first, true) == one_by_one);
  }
}

// The batch's hashes are those accepting its blocks would make, and a few more at most: blocks that hang from nothing
// indexed are never hashed (an orphan costs no hash when it comes alone either), and hashing stops at the first
// block that breaks the chain or misses its target, the blocks hashed beside it on the other workers aside.
TEST_F(Relay, ABatchHashesOnlyWhatAcceptingItWould) {
  const std::vector<Block>& f = long_chain();
  auto from = [&](size_t first, size_t last) { return std::vector<Block>(f.begin() + first, f.begin() + last + 1); };
  auto with = [](std::vector<Block> blocks, size_t i, const Block& b) {
    blocks[i] = b;
    return blocks;
  };
  auto without = [](std::vector<Block> blocks, size_t i) {
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
    return blocks;
  };
  const struct Case {
    const char* name;
    std::vector<Block> blocks;
    size_t good;   // the first `good` blocks hang together from the tip and meet their targets
    bool spared;   // the blocks hashed in the same round as the first bad one may be hashed too
  } cases[] = {
      {"a run that connects", from(1, 24), 24, true},
      {"orphans", from(10, 20), 0, false},
      {"an unmined first block", with(from(1, 24), 0, unmined(f[1])), 0, true},
      {"an unmined block", with(from(1, 24), 8, unmined(f[9])), 8, true},
      {"a gap", without(from(1, 24), 8), 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeState fresh(params());
    const size_t round = precheck_blocks(fresh, c.blocks);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const std::optional<Hash32> id = fresh.chain.known_id(c.blocks[i].header);
      if (round < 2) {
        EXPECT_FALSE(id) << i;  // nothing to gain without a second core or lane
      } else if (i < c.good) {
        ASSERT_TRUE(id) << i;
        EXPECT_EQ(*id, block_id(c.blocks[i].header, fresh.check_scratchpad)) << i;
      } else if (i >= c.good + (c.spared ? round : 0)) {
        EXPECT_FALSE(id) << i;
      }
    }
  }
}

}  // namespace
