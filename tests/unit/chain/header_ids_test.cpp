#include "chain/header_ids.h"

#include <gtest/gtest.h>

#include "chain_test_util.h"
#include "crypto/blake2b.h"
#include "tests/unit/no_memory.h"

namespace {

using chaintest::pad;

BlockHeader header_with_nonce(uint64_t nonce) {
  BlockHeader h;
  h.prev[3] = 7;
  h.time = 1'735'689'660;
  h.bits = 0x200F0000;
  h.nonce = nonce;
  return h;
}

HeaderIds::Salt salt_of(uint8_t b) {
  HeaderIds::Salt s;
  s.fill(b);
  return s;
}

// A header seen once is named again without a proof-of-work hash: a scratchpad that cannot hash would stop the
// process if the memo fell through to hashing.
TEST(HeaderIds, SecondLookupNeedsNoHashAndGivesTheBlockId) {
  HeaderIds ids(4, salt_of(1));
  std::vector<BlockHeader> headers = {header_with_nonce(1), header_with_nonce(2), header_with_nonce(3)};
  for (const BlockHeader& h : headers) {
    EXPECT_FALSE(ids.find(serialize_header(h).data()).has_value());
    EXPECT_EQ(ids.id(h, pad()), block_id(h, pad()));
  }
  PowScratchpad no_memory = without_memory<PowScratchpad>();
  ASSERT_FALSE(no_memory.usable());
  for (const BlockHeader& h : headers) EXPECT_EQ(ids.id(h, no_memory), block_id(h, pad()));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.find(serialize_header(header_with_nonce(4)).data()).has_value());
}

// A flood of made-up headers: the memo never grows past its capacity, keeps the newest entries, and every answer it
// still gives is the id stored for exactly those bytes.
TEST(HeaderIds, BoundedUnderAFloodAndEvictionNeverMisnames) {
  const size_t capacity = 8;
  HeaderIds ids(capacity, salt_of(2));
  auto fake_id = [](uint64_t n) {
    Hash32 id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
    id[31] = 0xEE;
    return id;
  };
  const uint64_t flood = 1000;
  for (uint64_t n = 0; n < flood; ++n) {
    ids.remember(serialize_header(header_with_nonce(n)).data(), fake_id(n));
    if (n % 3 == 0) ids.remember(serialize_header(header_with_nonce(n)).data(), fake_id(n));  // a repeat
    ASSERT_LE(ids.size(), capacity);
  }
  size_t found = 0;
  for (uint64_t n = 0; n < flood; ++n) {
    auto id = ids.find(serialize_header(header_with_nonce(n)).data());
    if (!id) continue;
    ++found;
    EXPECT_EQ(*id, fake_id(n)) << n;
    EXPECT_GE(n, flood - capacity) << "an old entry outlived newer ones";
  }
  EXPECT_EQ(found, capacity);
}

// The key depends on the salt, so two processes (and an outsider) do not share a table layout; the same salt and
// bytes always give the same key, and it is not the plain hash of the header.
TEST(HeaderIds, KeysAreSalted) {
  const std::vector<uint8_t> bytes = serialize_header(header_with_nonce(9));
  HeaderIds a(4, salt_of(1)), a_again(4, salt_of(1)), b(4, salt_of(2));
  HeaderIds random_a, random_b;
  EXPECT_EQ(a.key_of(bytes.data()), a_again.key_of(bytes.data()));
  EXPECT_NE(a.key_of(bytes.data()), b.key_of(bytes.data()));
  EXPECT_NE(random_a.key_of(bytes.data()), random_b.key_of(bytes.data()));
  Hash32 plain;
  blake2b(plain.data(), plain.size(), bytes.data(), bytes.size());
  EXPECT_NE(a.key_of(bytes.data()), plain);
}

}  // namespace
