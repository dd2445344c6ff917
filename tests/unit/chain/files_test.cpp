/*
 * Checks that chain and mempool files survive a round trip, and that damaged, foreign or
 * unwritable ones are handled without losing what was there. Chains are grown in memory, encoded
 * to bytes or saved in the scratch folder, then decoded into a second ChainState and compared with
 * the first or with a replayed copy. The two loaders differ on damage: a chain that fails to
 * decode leaves the target state as it was, while a mempool keeps the transactions read before the
 * damage. Saving goes through a neighbouring ".tmp" file and a rename, so several tests also check
 * that no such file stays behind.
 */
#include "chain/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chain_test_util.h"
#include "util/files.h"
#include "tests/network.h"

namespace {

using namespace chaintest;
namespace fs = std::filesystem;

class FilesTest : public ScratchFolderTest {};

// Equal index sizes plus every id of a being found in b mean that both hold the same set of ids. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void expect_same_chain(const ChainState& a, const ChainState& b) {
  EXPECT_EQ(active_blocks(a), active_blocks(b));
  EXPECT_EQ(active_ids(a), active_ids(b));
  EXPECT_EQ(a.utxo, b.utxo);
  // A failed EXPECT above does not stop the helper, so the loop is bounded by both tips to stay
  // inside the shorter chain.
  for (uint64_t h = 1; h <= a.tip_height() && h <= b.tip_height(); ++h) EXPECT_EQ(a.undo_at(h), b.undo_at(h)) << h;
  ASSERT_EQ(a.index().size(), b.index().size());
  for (const auto& [id, e] : a.index()) {
    ASSERT_EQ(b.index().count(id), 1u);
    EXPECT_EQ(b.index().at(id).height, e.height);
    EXPECT_EQ(b.index().at(id).chain_work, e.chain_work);
  }
}

// Pins the byte layout itself, which a round trip cannot do, since an encoder and decoder changed
// together would still agree.
TEST_F(FilesTest, GenesisOnlyChainAndEmptyPoolLayouts) {
  ChainState c(params());
  ASSERT_TRUE(save_chain(path("chain.dat"), c));
  std::vector<uint8_t> bytes = read(path("chain.dat"));
  // Version, block count, 193 bytes of genesis block and its id: 4 + 1 + 193 + 32 = 230 bytes.
  ASSERT_EQ(bytes.size(), 4u + 1 + (88 + 1 + 104) + 32);
  // The version is a little-endian 32-bit 1, followed by the block count 1 in a single byte.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), (std::vector<uint8_t>{1, 0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.end() - 32), serialize_block(genesis_block(params())));
  EXPECT_TRUE(std::equal(bytes.end() - 32, bytes.end(), genesis_id(params()).begin()));
  EXPECT_FALSE(fs::exists(path("chain.dat.tmp")));

  ASSERT_TRUE(save_mempool(path("mempool.dat"), Mempool{}));
  // An empty pool is just its count; unlike the chain file, there is no version in front.
  EXPECT_EQ(read(path("mempool.dat")), std::vector<uint8_t>{0});
}

// The file is trusted, so a block without transactions loads; what saving it produces must load again too
// (otherwise the next start would find its own chain.dat unreadable).
TEST_F(FilesTest, ChainWithAnEmptyLastBlockSavesToAFileThatLoads) {
  ChainState c(params());
  Block empty = c.block_at(0);
  empty.txs.clear();
  // The id is made up and does not match the block's hash. It still comes back unchanged, because
  // loading takes the stored id.
  c.append_trusted(empty, Hash32{0x42});
  const std::vector<uint8_t> image = encode_chain_file(c);
  ChainState loaded(params());
  ASSERT_TRUE(decode_chain_file(image.data(), image.size(), &loaded));
  EXPECT_EQ(active_blocks(loaded), active_blocks(c));
  EXPECT_EQ(active_ids(loaded), active_ids(c));
}

TEST_F(FilesTest, ChainRoundTripKeepsTheActiveChainOnly) {
  ChainState c(params());
  for (int i = 0; i < 4; ++i) grow(c, make_key(1).addr);
  // A rival to block 3, built on block 2. The active chain already reaches height 4, so this block
  // enters the index without becoming active.
  Block side = block_on(c, c.id_at(2), time_at(3) + 7);
  std::string reason;
  ASSERT_TRUE(c.accept_block(mine(side), pad(), kNow, &reason)) << reason;
  // Genesis, four grown blocks and the side block.
  ASSERT_EQ(c.index().size(), 6u);
  ASSERT_TRUE(save_chain(path("chain.dat"), c));

  ChainState loaded(params());
  ASSERT_TRUE(load_chain(path("chain.dat"), &loaded));
  // The reference replays only the active blocks, so its index never held the side block.
  // Comparing with it also covers the unspent set, undo data and chain work that loading has to
  // rebuild.
  ChainState active(params());
  for (uint64_t h = 1; h <= c.tip_height(); ++h) active.append_trusted(c.block_at(h), c.id_at(h));
  expect_same_chain(loaded, active);
  EXPECT_EQ(loaded.find(id_of(side)), nullptr);
  // The loaded state goes on accepting blocks.
  extend(loaded);
  EXPECT_EQ(loaded.tip_height(), 5u);
}

TEST_F(FilesTest, DecodingRefusesDamagedOrForeignChainsAndKeepsTheState) {
  ChainState c(params());
  for (int i = 0; i < 3; ++i) grow(c, make_key(1).addr);
  const std::vector<uint8_t> good = encode_chain_file(c);
  std::vector<uint8_t> foreign;
  {
    NetworkScope net("mainnet");
    foreign = encode_chain_file(ChainState(params()));
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads;
  };
  // Each edit works on its own copy of the good image, so the cases cannot affect one another.
  auto edit = [&](auto f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  Writer zero;
  zero.write_u32(1);
  zero.write_var_count(0);
  Writer huge;
  huge.write_u32(1);
  // Claims 2^60 blocks with only 4096 bytes behind the count. The decoder has to refuse this
  // without first reserving room for the claimed number.
  huge.write_var_count(1ull << 60);
  huge.write_bytes(std::vector<uint8_t>(4096, 0));
  // Offset 4 + 1 + 193 = 198 is the first byte of block 0's stored id. The two edited images that
  // load show that the version number is not checked and that bytes after the last id are ignored.
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"three bytes", {1, 0, 0}, false},
      {"version only", {1, 0, 0, 0}, false},
      {"zero blocks", zero.data(), false},
      {"forged block count", huge.data(), false},
      {"other network", foreign, false},
      {"wrong genesis id", edit([](auto& b) { b[4 + 1 + 193] ^= 1; }), false},
      {"version 7", edit([](auto& b) { b[0] = 7; }), true},
      {"trailing bytes", edit([](auto& b) { b.push_back(0xEE); }), true},
      {"last id cut in half", std::vector<uint8_t>(good.begin(), good.end() - 16), false},
  };
  for (const Case& k : cases) {
    ChainState state(params());
    // The state gets a block paid to another key than the file's blocks, so a refused decode that
    // cleared or partly replaced it would show up.
    grow(state, make_key(2).addr, 90);
    const ChainState before = state;
    EXPECT_EQ(decode_chain_file(k.bytes.data(), k.bytes.size(), &state), k.loads) << k.name;
    if (k.loads) {
      EXPECT_EQ(active_ids(state), active_ids(c)) << k.name;
    } else {
      expect_same_chain(state, before);
    }
  }
  // Every shorter prefix fails as well.
  ChainState state(params());
  // One state is reused for all lengths, so the height check after the loop covers every failed
  // attempt, and the full image must still load into it.
  for (size_t len = 0; len < good.size(); ++len) EXPECT_FALSE(decode_chain_file(good.data(), len, &state)) << len;
  EXPECT_EQ(state.tip_height(), 0u);
  EXPECT_TRUE(decode_chain_file(good.data(), good.size(), &state));
  EXPECT_EQ(active_ids(state), active_ids(c));
}

// The answer depends on the file alone, never on the network this program runs on.
TEST_F(FilesTest, ChainFileNetworkNamesTheGenesisOfAWellFormedFile) {
  ChainState regtest(params());
  for (int i = 0; i < 3; ++i) grow(regtest, make_key(1).addr);
  std::vector<uint8_t> mainnet;
  {
    NetworkScope net("mainnet");
    mainnet = encode_chain_file(ChainState(params()));
  }
  std::vector<uint8_t> stranger = encode_chain_file(regtest);
  stranger[4 + 1 + 193] ^= 1;  // well-formed, but block 0's stored id is no network's genesis
  const std::vector<uint8_t> regtest_bytes = encode_chain_file(regtest);
  // An empty network name is expected both for malformed files and for an unknown genesis. The cut
  // file lacks just the last byte of its only id, which is enough to make it malformed.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* network;
  } cases[] = {
      {"regtest.dat", regtest_bytes, "regtest"},
      {"mainnet.dat", mainnet, "mainnet"},
      {"stranger.dat", stranger, ""},
      {"garbage.dat", std::vector<uint8_t>(300, 0xA5), ""},
      {"empty.dat", {}, ""},
      {"cut.dat", std::vector<uint8_t>(mainnet.begin(), mainnet.end() - 1), ""},
  };
  for (const char* selected : {"regtest", "mainnet"}) {
    NetworkScope net(selected);
    for (const auto& c : cases) {
      ASSERT_TRUE(write_file_atomic(path(c.name), c.bytes));
      EXPECT_EQ(chain_file_network(path(c.name)), c.network) << c.name << " on " << selected;
    }
    EXPECT_EQ(chain_file_network(path("missing.dat")), "") << selected;
    // In the second round the folder already exists; create_directory then returns false and does
    // not throw.
    fs::create_directory(path("folder.dat"));
    EXPECT_EQ(chain_file_network(path("folder.dat")), "") << selected;
  }
}

TEST_F(FilesTest, LoadChainFailsOnMissingOrUnreadableFiles) {
  ChainState state(params());
  EXPECT_FALSE(load_chain(path("missing.dat"), &state));
  fs::create_directory(path("folder.dat"));
  // A folder can be opened for reading on Linux and fail only at the read, so this takes another
  // path than the missing file.
  EXPECT_FALSE(load_chain(path("folder.dat"), &state));
  std::vector<uint8_t> out;
  EXPECT_FALSE(read_whole_file(path("folder.dat"), &out));
  EXPECT_EQ(state.tip_height(), 0u);
}

TEST_F(FilesTest, MempoolLoadShedsInvalidTransactionsAndStopsAtDamage) {
  Key a = make_key(1);
  UtxoSet utxo;
  Mempool saved;
  for (uint8_t i = 0; i < 3; ++i) {
    Hash32 id{};
    id.fill(static_cast<uint8_t>(0x70 + i));
    utxo[OutPoint{id, 0}] = Coin{COIN, a.addr, 1, false};
    // Each payment spends its own coin and leaves a fee of 50,000. None depends on another, so
    // dropping one must not affect the rest.
    saved.txs.push_back(payment({OutPoint{id, 0}}, {TxOut{COIN - 50'000, a.addr}}, a));
  }
  ASSERT_TRUE(save_mempool(path("mempool.dat"), saved));
  const std::vector<uint8_t> bytes = read(path("mempool.dat"));
  EXPECT_EQ(bytes, encode_mempool_file(saved));

  UtxoSet without_second = utxo;
  without_second.erase(saved.txs[1].inputs[0].prevout);
  Mempool pool;
  // A well-formed transaction whose coin is gone is dropped silently; the load still counts as a
  // success.
  EXPECT_TRUE(load_mempool(params(), path("mempool.dat"), &pool, without_second, 5));
  EXPECT_EQ(pool.txs, (std::vector<Transaction>{saved.txs[0], saved.txs[2]}));

  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 10);  // inside the third transaction
  ASSERT_TRUE(write_file_atomic(path("mempool.dat"), cut));
  Mempool partial;
  // Damage makes the result false, yet the two transactions decoded before it stay in the pool.
  EXPECT_FALSE(load_mempool(params(), path("mempool.dat"), &partial, utxo, 5));
  EXPECT_EQ(partial.txs, (std::vector<Transaction>{saved.txs[0], saved.txs[1]}));

  // A file of no bytes lacks even the count, so it fails, whereas a saved empty pool holds one
  // zero byte.
  ASSERT_TRUE(write_file_atomic(path("mempool.dat"), {}));
  EXPECT_FALSE(load_mempool(params(), path("mempool.dat"), &partial, utxo, 5));
  EXPECT_FALSE(load_mempool(params(), path("none.dat"), &partial, utxo, 5));
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesAndCleansUpAfterFailures) {
  const std::string name = path("chain.dat");
  ASSERT_TRUE(write_file_atomic(name, {1, 2, 3}));
  // The temporary stream is closed at the end of this statement, so the leftover is on disk before
  // the next write. It is longer than the new content, so a write that did not truncate it would
  // leave a tail.
  std::ofstream(name + ".tmp") << "stale leftover of a crash";
  ASSERT_TRUE(write_file_atomic(name, {4, 5}));
  EXPECT_EQ(read(name), (std::vector<uint8_t>{4, 5}));
  EXPECT_FALSE(fs::exists(name + ".tmp"));

  // A write that runs out of room (a file size limit stops root as well as anyone) keeps the old file.
  {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard
    // limit again.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = write_file_atomic(name, std::vector<uint8_t>(1000, 7));
    // The limit is restored before any check reports, since it applies to every file the process
    // writes, including test output.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(read(name), (std::vector<uint8_t>{4, 5}));
  EXPECT_FALSE(fs::exists(name + ".tmp"));

  // A target the rename cannot replace (a folder), and a folder that does not exist.
  fs::create_directory(path("taken"));
  // The temporary file can be written here, but a file cannot be renamed over a folder, so the
  // failure comes at the last step and the cleanup must still run.
  EXPECT_FALSE(save_chain(path("taken"), ChainState(params())));
  EXPECT_TRUE(fs::is_directory(path("taken")));
  EXPECT_FALSE(fs::exists(path("taken.tmp")));
  EXPECT_FALSE(save_mempool(path("no/such/folder/mempool.dat"), Mempool{}));
}

}  // namespace
