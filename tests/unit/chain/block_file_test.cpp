// A chain whose blocks stay in chain.dat (the node's way) against the same chain held in memory: the same blocks
// and files through loads, appended saves and a reorganisation, and a file changed under it caught, not served.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "chain/block_file.h"
#include "chain/files.h"
#include "chain_test_util.h"

namespace {

using namespace chaintest;

class ChainOnDiskTest : public ScratchFolderTest {};

// The files the state's index entries read their bytes from; nullptr stands for memory.
std::set<const BlockFile*> files_of(const ChainState& c) {
  std::set<const BlockFile*> files;
  for (const auto& [id, e] : c.index()) files.insert(e.stored.file());
  return files;
}

// Everything a reader of either state can see is the same.
void expect_same(const ChainState& disk, const ChainState& mem, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(active_ids(disk), active_ids(mem));
  for (uint64_t h = 0; h <= mem.tip_height(); ++h) {
    EXPECT_EQ(disk.block_bytes_at(h), mem.block_bytes_at(h)) << h;
  }
  ASSERT_EQ(disk.index().size(), mem.index().size());
  for (const auto& [id, e] : mem.index()) EXPECT_EQ(disk.find(id)->bytes(), e.bytes());
  EXPECT_EQ(disk.utxo, mem.utxo);
  EXPECT_EQ(encode_chain_file(disk), encode_chain_file(mem));
}

TEST_F(ChainOnDiskTest, BlocksReadBackFromTheFileMatchTheChainInMemoryThroughSavesAndAReorganisation) {
  ChainState c(params());
  for (int i = 0; i < 4; ++i) grow(c);
  const std::string file = path("chain.dat");
  ASSERT_TRUE(save_chain(file, c));

  ChainState disk(params()), mem(params());
  ASSERT_TRUE(load_chain(file, &disk, ChainStorage::Disk));
  ASSERT_TRUE(load_chain(file, &mem));
  expect_same(disk, mem, "loaded");
  EXPECT_EQ(files_of(mem), std::set<const BlockFile*>{nullptr});
  ASSERT_EQ(files_of(disk).size(), 1u);
  EXPECT_TRUE((*files_of(disk).begin())->is(file));

  ChainFileSaver saver(file);
  // Each step changes both states alike, then saves disk's chain and keeps its blocks in the file.
  struct Step {
    const char* name;
    std::function<void(ChainState&)> change;
    bool side_block_in_memory;  // the old tip is left on a side branch, its bytes read back from the replaced file
  };
  Block fork_a, fork_b;
  const Step steps[] = {
      {"first save replaces the file", [](ChainState& s) { extend(s); }, false},
      {"appended", [](ChainState& s) { extend(s); extend(s); }, false},
      {"reorganisation onto a heavier branch from below the tip",
       [&](ChainState& s) {
         const Hash32 base = s.id_at(s.tip_height() - 1);
         if (fork_a.txs.empty()) {
           fork_a = block_on(s, base, time_at(s.tip_height()) + 1);
           mine(fork_a);
         }
         std::string reason;
         ASSERT_TRUE(s.accept_block(fork_a, pad(), kNow, &reason)) << reason;
         if (fork_b.txs.empty()) {
           fork_b = block_on(s, id_of(fork_a), time_at(s.tip_height() + 1) + 1);
           mine(fork_b);
         }
         ASSERT_TRUE(s.accept_block(fork_b, pad(), kNow, &reason)) << reason;
       },
       true},
      {"appended after the reorganisation", [](ChainState& s) { extend(s); }, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Hash32 old_tip = disk.tip_id();
    s.change(mem);
    s.change(disk);
    ASSERT_TRUE(saver.save(disk));
    ASSERT_TRUE(store_chain_on_disk(file, &disk));
    expect_same(disk, mem, s.name);
    EXPECT_EQ(read(file), encode_chain_file(mem));
    // Every active block is read from the file now named chain.dat and nothing points at a replaced one: the
    // blocks left on a side branch were read back into memory before their file was let go.
    for (const auto& [id, e] : disk.index()) {
      const bool active = e.height <= disk.tip_height() && disk.id_at(e.height) == id;
      if (active) {
        ASSERT_NE(e.stored.file(), nullptr) << e.height;
        EXPECT_TRUE(e.stored.file()->is(file)) << e.height;
      } else {
        EXPECT_EQ(e.stored.file(), nullptr) << e.height;
      }
    }
    EXPECT_EQ(files_of(disk).size(), disk.index().size() > disk.tip_height() + 1 ? 2u : 1u);
    EXPECT_EQ(disk.find(old_tip) == nullptr || disk.find(old_tip)->stored.file() == nullptr, s.side_block_in_memory);
  }
}

// The node's way through reorganisations: after every change chain.dat is saved in place (appended to, or cut back
// to the fork and appended to) and the active blocks are kept in it. Blocks a reorganisation takes off move to the
// side-block file before the cut, so every block of the state reads back the same as in a chain held in memory,
// branches that win again included, and across restarts whose first save appends to the file the load adopted.
TEST_F(ChainOnDiskTest, ReorganisationsCutTheFileInPlaceAndEveryBlockStillReadsBack) {
  const std::string file = path("chain.dat");
  ChainState mem(params());
  for (int i = 0; i < 4; ++i) grow(mem);
  ASSERT_TRUE(save_chain(file, mem));
  ChainState disk(params());
  std::unique_ptr<ChainFileSaver> saver;
  auto restart = [&] {
    ASSERT_TRUE(load_chain(file, &disk, ChainStorage::Disk));
    ASSERT_TRUE(disk.keep_side_blocks_in(dir));
    saver = std::make_unique<ChainFileSaver>(file);
    saver->adopt(disk);
    ASSERT_TRUE(load_chain(file, &mem));
  };
  restart();

  // A block on parent (an index entry of both states) accepted by both; tag sets it apart from its siblings.
  auto add = [&](const Hash32& parent, uint8_t tag) {
    const uint64_t height = mem.find(parent)->height + 1;
    Block b = block_on(mem, parent, time_at(height) + tag, {}, 0, std::vector<uint8_t>(32, tag));
    mine(b);
    std::string reason;
    EXPECT_TRUE(mem.accept_block(b, pad(), kNow, &reason)) << reason;
    EXPECT_TRUE(disk.accept_block(b, pad(), kNow, &reason)) << reason;
    return id_of(b);
  };
  auto below_tip = [&](uint64_t depth) { return mem.id_at(mem.tip_height() - depth); };
  Hash32 side{};  // the tip of the branch that wins, loses and wins again
  const struct Step {
    const char* name;
    std::function<void()> change;
    bool same_file;  // chain.dat is still the file the load or the last whole write made
  } steps[] = {
      {"first save after the load appends", [&] { add(mem.tip_id(), 1); }, true},
      {"a sibling of the tip waits on a side branch", [&] { side = add(below_tip(1), 2); }, true},
      {"its child wins: one block off, two on", [&] { side = add(side, 3); }, true},
      {"two blocks deep, by a branch of three", [&] { add(add(add(below_tip(2), 4), 5), 6); }, true},
      {"the branch taken off wins again", [&] { add(add(side, 7), 8); }, true},
      {"chain.dat replaced under the node: written whole",
       [&] {
         ASSERT_TRUE(write_file_atomic(file, read(file)));
         add(mem.tip_id(), 9);
       },
       false},
      {"restart, then a block", [&] { restart(); add(mem.tip_id(), 10); }, true},
      {"restart, then a reorganisation", [&] { restart(); add(add(below_tip(1), 11), 12); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    FileStamp before;
    ASSERT_TRUE(system_file_writer().stamp(file, &before));
    s.change();
    ASSERT_TRUE(saver->save(disk));
    ASSERT_TRUE(store_chain_on_disk(file, &disk));
    expect_same(disk, mem, s.name);
    EXPECT_EQ(read(file), encode_chain_file(mem));
    FileStamp after;
    ASSERT_TRUE(system_file_writer().stamp(file, &after));
    EXPECT_EQ(after.inode == before.inode, s.same_file);
    for (const auto& [id, e] : disk.index()) {
      const bool active = e.height <= disk.tip_height() && disk.id_at(e.height) == id;
      ASSERT_NE(e.stored.file(), nullptr) << e.height;
      EXPECT_EQ(e.stored.file()->is(file), active) << e.height;
    }
  }
}

TEST_F(ChainOnDiskTest, OnlyBlocksTheFileHoldsUnchangedMoveToIt) {
  ChainState c(params());
  for (int i = 0; i < 3; ++i) grow(c);
  ChainState other(params());
  for (int i = 0; i < 3; ++i) grow(other, std::vector<uint8_t>(32, 0x55));
  const std::string file = path("chain.dat");

  EXPECT_FALSE(store_chain_on_disk(path("missing.dat"), &c));
  EXPECT_EQ(files_of(c), std::set<const BlockFile*>{nullptr});

  // Another chain of the same length: genesis sits at the same place with the same bytes, the rest differ.
  ASSERT_TRUE(save_chain(file, other));
  ASSERT_TRUE(store_chain_on_disk(file, &c));
  EXPECT_NE(c.find(c.id_at(0))->stored.file(), nullptr);
  for (uint64_t h = 1; h <= c.tip_height(); ++h) {
    EXPECT_EQ(c.find(c.id_at(h))->stored.file(), nullptr) << h;
  }

  ASSERT_TRUE(save_chain(file, c));
  const std::vector<uint8_t> before = encode_chain_file(c);
  ASSERT_TRUE(store_chain_on_disk(file, &c));
  EXPECT_EQ(files_of(c).size(), 1u);
  EXPECT_EQ(encode_chain_file(c), before);
}

TEST_F(ChainOnDiskTest, AFileOverwrittenUnderTheChainStopsTheProcessInsteadOfServingOtherBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChainState c(params());
  for (int i = 0; i < 3; ++i) grow(c);
  const std::string file = path("chain.dat");
  ASSERT_TRUE(save_chain(file, c));
  ChainState disk(params());
  ASSERT_TRUE(load_chain(file, &disk, ChainStorage::Disk));
  const uint64_t at = disk.find(disk.id_at(2))->stored.offset();
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 100));
    f.put('\x5A');
  }
  EXPECT_EQ(disk.block_bytes_at(1), c.block_bytes_at(1));
  EXPECT_DEATH(disk.block_at(2), "chain.dat was changed by another program under the running one");
}

}  // namespace
