// An address's coin list against an ordered map through thousands of random changes (chunks split and merge), its
// adoption of a snapshot's chunks, and the coinbase mark's bit layout, which snapshots on disk depend on.
#include "node/coin_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <type_traits>

namespace {

// The UTXO set's order, said independently of the list: txid as a 256-bit little-endian number, then index.
struct SetOrder {
  bool operator()(const std::pair<Hash32, uint32_t>& a, const std::pair<Hash32, uint32_t>& b) const {
    for (size_t i = a.first.size(); i-- > 0;) {
      if (a.first[i] != b.first[i]) return a.first[i] < b.first[i];
    }
    return a.second < b.second;
  }
};
using Reference = std::map<std::pair<Hash32, uint32_t>, CoinEntry, SetOrder>;

void expect_same(const CoinList& list, const Reference& ref) {
  auto it = ref.begin();
  for (const auto& chunk : list.chunks()) {
    ASSERT_FALSE(chunk.empty());
    ASSERT_LE(chunk.size(), 128u);
    for (const CoinEntry& e : chunk) {
      ASSERT_NE(it, ref.end());
      EXPECT_EQ(e.txid, it->second.txid);
      EXPECT_EQ(e.out, it->second.out);
      EXPECT_EQ(e.height.bits(), it->second.height.bits());
      EXPECT_EQ(e.amount, it->second.amount);
      ++it;
    }
  }
  EXPECT_EQ(it, ref.end());
  EXPECT_EQ(list.empty(), ref.empty());
}

TEST(CoinList, KeepsTheSetsOrderThroughRandomChanges) {
  std::mt19937_64 rng(28);
  std::vector<Hash32> txids(400);
  for (Hash32& h : txids) {
    for (uint8_t& byte : h) byte = static_cast<uint8_t>(rng());
    h[31] = static_cast<uint8_t>(rng() % 3);  // many share the most significant byte
  }
  CoinList list;
  Reference ref;
  for (int step = 0; step < 20000; ++step) {
    const Hash32& id = txids[rng() % txids.size()];
    const uint32_t out = static_cast<uint32_t>(rng() % 4);
    // Grows for the first half, then shrinks, so chunks both split and merge.
    const bool add = rng() % 100 < (step < 10000 ? 75u : 25u);
    if (add) {
      const CoinEntry e{id, out, CoinbaseMark(static_cast<uint32_t>(step), step % 2 == 0), rng()};
      CoinEntry old{};
      auto it = ref.find({id, out});
      EXPECT_EQ(list.put(e, &old), it != ref.end());
      if (it != ref.end()) {
        EXPECT_EQ(old.amount, it->second.amount);
      }
      ref.insert_or_assign({id, out}, e);
    } else {
      EXPECT_EQ(list.remove(id, out), ref.erase({id, out}) == 1);
    }
    const CoinEntry* found = list.find(id, out);
    EXPECT_EQ(found != nullptr, ref.count({id, out}) == 1);
    if (step % 1000 == 0) expect_same(list, ref);
  }
  expect_same(list, ref);
}

TEST(CoinList, AdoptsASnapshotsChunksAndRefusesAnEmptyOne) {
  CoinList source;
  for (uint32_t i = 0; i < 300; ++i) {
    CoinEntry old{};
    Hash32 id{};
    id[0] = static_cast<uint8_t>(i);
    id[31] = static_cast<uint8_t>(i / 7);
    ASSERT_FALSE(source.put(CoinEntry{id, i, CoinbaseMark(i, false), i}, &old));
  }
  ASSERT_GT(source.chunks().size(), 1u);

  CoinList copy;
  ASSERT_TRUE(copy.adopt(source.chunks()));
  EXPECT_EQ(copy.chunks().size(), source.chunks().size());
  const CoinEntry& last = source.chunks().back().back();
  ASSERT_NE(copy.find(last.txid, last.out), nullptr);
  EXPECT_TRUE(copy.remove(last.txid, last.out));

  auto with_empty = source.chunks();
  with_empty.insert(with_empty.begin() + 1, std::vector<CoinEntry>{});
  EXPECT_FALSE(copy.adopt(with_empty));
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find(last.txid, last.out), nullptr);
}

// The layout snapshots hold: the number in the low 31 bits, the mark in the top one.
TEST(CoinbaseMark, PacksTheMarkInTheTopBit) {
  struct Case {
    uint32_t value;
    bool coinbase;
    uint32_t bits;
  } cases[] = {
      {0, false, 0}, {0, true, 0x80000000u}, {7, true, 0x80000007u}, {0x7FFFFFFFu, false, 0x7FFFFFFFu},
      {0x7FFFFFFFu, true, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    const CoinbaseMark m(c.value, c.coinbase);
    EXPECT_EQ(m.bits(), c.bits);
    const CoinbaseMark read = CoinbaseMark::from_bits(c.bits);
    EXPECT_EQ(read.value(), c.value);
    EXPECT_EQ(read.coinbase(), c.coinbase);
  }
  static_assert(sizeof(CoinEntry) == 48 && std::has_unique_object_representations_v<CoinEntry>);
}

}  // namespace
