// The txid table against a scan of its own txid list, with txids that share their home slot and repeat, through
// growth and shrinking; and the snapshot restore, which must refuse arrays a lookup would run off.
#include "node/txid_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// A txid whose first eight bytes (the table's home) are home_word, the rest made distinct by tag.
Hash32 txid_at(uint64_t home_word, uint32_t tag) {
  Hash32 h{};
  std::memcpy(h.data(), &home_word, sizeof home_word);
  std::memcpy(h.data() + 8, &tag, sizeof tag);
  return h;
}

void expect_like_scan(const TxidTable& t, const std::vector<Hash32>& probes) {
  ASSERT_TRUE(t.intact());
  std::vector<uint32_t> found;
  for (const Hash32& id : probes) {
    std::vector<uint32_t> want;
    for (uint32_t n = 0; n < t.size(); ++n) {
      if (t[n] == id) want.push_back(n);
    }
    t.occurrences(id, &found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, want);
    const std::optional<uint32_t> lowest = t.lowest(id);
    EXPECT_EQ(lowest.has_value(), !want.empty());
    if (lowest && !want.empty()) {
      EXPECT_EQ(*lowest, want.front());
    }
  }
}

// Thousands of txids crowding a few home slots, some repeated, pushed past two doublings and popped back to nothing.
TEST(TxidTable, AnswersLikeAScanWhileGrowingAndShrinking) {
  std::mt19937_64 rng(28);
  std::vector<Hash32> pool;
  for (uint32_t i = 0; i < 600; ++i) {
    // Crowded homes: slot 5; 1023, the last slot of the least table, whose run wraps there and comes out of the
    // first growth in another order; and the last slot of every size.
    const uint64_t homes[] = {rng(), 5, 1023, ~uint64_t{0}};
    pool.push_back(txid_at(homes[i % 4], i));
  }
  TxidTable t;
  std::vector<Hash32> probes = pool;
  probes.push_back(txid_at(5, 99999));  // never added, homed in a crowded run
  for (uint32_t n = 0; n < 3000; ++n) {
    t.push_back(pool[rng() % pool.size()]);
    if (n % 500 == 0) expect_like_scan(t, probes);
  }
  expect_like_scan(t, probes);
  while (t.size() > 0) {
    t.pop_back();
    if (t.size() % 400 == 0) expect_like_scan(t, probes);
  }
  expect_like_scan(t, probes);
}

// restore takes back what a table held, and refuses arrays that do not fit together, leaving an empty table that
// still works.
TEST(TxidTable, RestoreTakesItsOwnArraysAndRefusesOthers) {
  TxidTable source;
  for (uint32_t i = 0; i < 900; ++i) source.push_back(txid_at(i * 7919u, i % 800));
  const std::vector<Hash32>& ids = source.txids();
  const std::vector<uint32_t>& slots = source.slots();
  ASSERT_EQ(slots.size(), 2048u);  // grown once

  std::vector<uint32_t> naming_none = slots;
  *std::find(naming_none.begin(), naming_none.end(), 0u) = static_cast<uint32_t>(ids.size() + 1);
  std::vector<uint32_t> one_lost = slots;
  *std::find_if(one_lost.begin(), one_lost.end(), [](uint32_t v) { return v != 0; }) = 0;
  // Each transaction in its home slot, so every lookup finds it, but no slot is left empty to end a probe.
  std::vector<Hash32> every_slot;
  std::vector<uint32_t> full(1024);
  for (uint32_t i = 0; i < 1024; ++i) {
    every_slot.push_back(txid_at(i, i));
    full[i] = i + 1;
  }
  // A run of transactions homed at the last slot, wrapping round to the first ones.
  TxidTable wrapping;
  for (uint32_t i = 0; i < 6; ++i) wrapping.push_back(txid_at(1023, i));
  // A transaction homed at slot 5 sitting at slot 100, where no lookup of it reaches.
  std::vector<uint32_t> misplaced(1024);
  misplaced[100] = 1;
  struct Case {
    const char* what;
    std::vector<Hash32> txids;
    std::vector<uint32_t> slots;
    size_t used;
    bool ok;
  } cases[] = {
      {"its own arrays", ids, slots, source.slots_used(), true},
      {"smaller than the least table", ids, std::vector<uint32_t>(slots.begin(), slots.begin() + 512),
       source.slots_used(), false},
      {"not a power of two", ids, std::vector<uint32_t>(slots.begin(), slots.end() - 1), source.slots_used(), false},
      {"a slot naming no transaction", ids, naming_none, source.slots_used(), false},
      {"a transaction with no slot", ids, one_lost, source.slots_used(), false},
      {"used slots miscounted", ids, slots, source.slots_used() + 1, false},
      {"a transaction more than the slots", [&] { auto v = ids; v.push_back(Hash32{}); return v; }(), slots,
       source.slots_used(), false},
      {"every slot used", every_slot, full, 1024, false},
      {"a run round the end", wrapping.txids(), wrapping.slots(), wrapping.slots_used(), true},
      {"a transaction out of its lookup's reach", {txid_at(5, 0)}, misplaced, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TxidTable t;
    t.push_back(txid_at(1, 1));
    ASSERT_EQ(t.restore(c.txids, c.slots, c.used), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.txids(), c.txids);
      EXPECT_EQ(t.slots(), c.slots);
      expect_like_scan(t, c.txids);
    } else {
      EXPECT_EQ(t.size(), 0u);
      EXPECT_FALSE(t.lowest(ids[3]).has_value());
      t.push_back(ids[3]);
      expect_like_scan(t, {ids[3], ids[4]});
    }
  }
}

}  // namespace
