#include "net/messages.h"

#include <gtest/gtest.h>

namespace {

VersionMessage sample_version() {
  VersionMessage v;
  v.magic = 0x51585254;
  v.listen_port = 18444;
  v.nonce = 0x0102030405060708ull;
  v.height = 1200;
  for (int i = 0; i < 32; ++i) v.genesis[i] = static_cast<uint8_t>(i + 100);
  return v;
}

TEST(VersionPayload, LayoutIsFixedAt58Bytes) {
  std::vector<uint8_t> p = encode_version(sample_version());
  ASSERT_EQ(p.size(), VERSION_PAYLOAD_BYTES);
  // Magic as the bytes the other side checks ("TRXQ" on regtest), protocol 1, port, nonce, height, genesis.
  EXPECT_EQ((std::vector<uint8_t>(p.begin(), p.begin() + 10)),
            (std::vector<uint8_t>{0x54, 0x52, 0x58, 0x51, 1, 0, 0, 0, 0x0C, 0x48}));
  EXPECT_EQ(p[10], 0x08);
  EXPECT_EQ(p[17], 0x01);
  EXPECT_EQ(p[18], 0xB0);
  EXPECT_EQ(p[19], 0x04);
  EXPECT_EQ(p[26], 100);
  EXPECT_EQ(p[57], 131);
}

TEST(VersionPayload, ShortIsMalformedLongerIgnoresTail) {
  std::vector<uint8_t> p = encode_version(sample_version());
  std::vector<uint8_t> short57(p.begin(), p.end() - 1);
  EXPECT_THROW((void)decode_version(short57), ReaderError);
  EXPECT_THROW((void)decode_version({}), ReaderError);

  std::vector<uint8_t> long60 = p;
  long60.push_back(0xEE);
  long60.push_back(0xFF);
  for (const auto* bytes : {&p, &long60}) {
    VersionMessage v = decode_version(*bytes);
    EXPECT_EQ(v.magic, 0x51585254u);
    EXPECT_EQ(v.protocol, 1u);
    EXPECT_EQ(v.listen_port, 18444);
    EXPECT_EQ(v.nonce, 0x0102030405060708ull);
    EXPECT_EQ(v.height, 1200u);
    EXPECT_EQ(v.genesis, sample_version().genesis);
  }
}

TEST(GetBlocksPayload, EightBytesTailIgnored) {
  std::vector<uint8_t> p = encode_getblocks(990);
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(decode_getblocks(p), 990u);
  p.push_back(1);
  EXPECT_EQ(decode_getblocks(p), 990u);
  EXPECT_THROW((void)decode_getblocks(std::vector<uint8_t>(7)), ReaderError);
}

std::vector<AddrEntry> collect(const std::vector<uint8_t>& payload) {
  std::vector<AddrEntry> got;
  decode_addr(payload, [&](const AddrEntry& e) { got.push_back(e); });
  return got;
}

TEST(AddrPayload, RoundTripsIncludingEmptyList) {
  std::vector<AddrEntry> entries = {{"127.0.0.1", 9333}, {"seed.example", 1}, {"", 0}};
  std::vector<uint8_t> p = encode_addr(entries);
  std::vector<AddrEntry> got = collect(p);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].host, entries[i].host);
    EXPECT_EQ(got[i].port, entries[i].port);
  }
  EXPECT_EQ(encode_addr({}), std::vector<uint8_t>{0});
  EXPECT_TRUE(collect(encode_addr({})).empty());
}

TEST(AddrPayload, ReadsAtMost500OfA600EntryList) {
  std::vector<AddrEntry> entries;
  for (int i = 0; i < 600; ++i) entries.push_back({"10.0.0." + std::to_string(i), static_cast<uint16_t>(i + 1)});
  std::vector<uint8_t> p = encode_addr(entries);
  EXPECT_EQ(p[0], 253);  // 600 needs the three-byte count
  std::vector<AddrEntry> got = collect(p);
  ASSERT_EQ(got.size(), MAX_ADDR_READ);
  EXPECT_EQ(got.back().host, "10.0.0.499");
  // The rest of the payload is not even looked at: garbage after entry 500 changes nothing.
  std::vector<uint8_t> head = encode_addr(std::vector<AddrEntry>(entries.begin(), entries.begin() + 500));
  head[1] = 0x58;  // count 600 instead of 500 (both in the three-byte form)
  head[2] = 0x02;
  head.push_back(0xFF);
  EXPECT_EQ(collect(head).size(), MAX_ADDR_READ);
}

// Cutting the payload anywhere inside the list delivers exactly the complete entries before the cut, then throws.
TEST(AddrPayload, PayloadEndingInsideAnEntryDeliversEarlierEntriesThenThrows) {
  std::vector<uint8_t> p = encode_addr({{"a.b", 1}, {"cc.dd", 2}});
  const size_t first_end = 1 + 1 + 3 + 2;  // count, length, "a.b", port
  for (size_t cut = 0; cut < p.size(); ++cut) {
    std::vector<AddrEntry> got;
    std::vector<uint8_t> truncated(p.begin(), p.begin() + cut);
    EXPECT_THROW(decode_addr(truncated, [&](const AddrEntry& e) { got.push_back(e); }), ReaderError) << cut;
    EXPECT_EQ(got.size(), cut >= first_end ? 1u : 0u) << cut;
  }
}

TEST(AddrPayload, ForgedHugeCountOrHostLengthThrowsWithoutAllocating) {
  // Count 2^64-1 and a host length of 4 GiB in a payload of a few bytes.
  std::vector<uint8_t> huge_count = {255, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_THROW(collect(huge_count), ReaderError);
  std::vector<uint8_t> huge_host = {1, 254, 0xFF, 0xFF, 0xFF, 0xFF, 'x'};
  EXPECT_THROW(collect(huge_host), ReaderError);
}

}  // namespace

namespace {

// A txid list: the count then the raw ids; a receiver reads at most MAX_TXIDS_PER_MESSAGE, and a list cut short
// (or a forged count beyond the bytes) is malformed.
TEST(TxidsPayload, RoundTripReadLimitAndTruncation) {
  std::vector<Hash32> ids(MAX_TXIDS_PER_MESSAGE + 5);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i][0] = static_cast<uint8_t>(i);
    ids[i][31] = 7;
  }
  std::vector<uint8_t> payload = encode_txids(ids);
  EXPECT_EQ(payload.size(), 1 + 32 * ids.size());
  EXPECT_EQ(decode_txids(payload), std::vector<Hash32>(ids.begin(), ids.begin() + MAX_TXIDS_PER_MESSAGE));
  EXPECT_TRUE(decode_txids(encode_txids({})).empty());
  const std::vector<Hash32> two(ids.begin(), ids.begin() + 2);
  std::vector<uint8_t> cut = encode_txids(two);
  cut.pop_back();
  EXPECT_THROW(decode_txids(cut), ReaderError);
  EXPECT_THROW(decode_txids({0xfe, 0xff, 0xff, 0xff, 0xff}), ReaderError);
}

}  // namespace
