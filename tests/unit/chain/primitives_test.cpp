/*
 * Pins the byte encoding, the hashes and the ordering of transactions, blocks and outpoints, so
 * that a change in any of them shows up as a failed comparison. sample_payment is built into
 * sample_block, and many tests start from one of the two. They encode or hash it, then compare
 * with a value reached by another route: hex written out by hand, a decoded copy, a direct hash
 * call or a copy with one field changed. Malformed bytes must end in ReaderError. The samples are
 * well formed but never validated, so their signature bytes, spent coin and proof of work need not
 * be real.
 */
#include "chain/primitives.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_test_util.h"

namespace {

using chaintest::pad;

// One input and two outputs with distinct amounts and locks, so swapped or dropped outputs change
// the bytes. The input's index is 3 and its txid is nonzero, which keeps it from looking like a
// coinbase.
Transaction sample_payment() {
  Transaction tx;
  Hash32 prev{};
  prev[0] = 0x11;
  tx.inputs.push_back(TxIn{OutPoint{prev, 3}, std::vector<uint8_t>(96, 0x5A), 0xFFFFFFFFu});
  tx.outputs.push_back(TxOut{1000, std::vector<uint8_t>(32, 0x01)});
  tx.outputs.push_back(TxOut{2000, std::vector<uint8_t>(32, 0x02)});
  return tx;
}

Block sample_block() {
  Block b;
  b.header.prev[5] = 9;
  b.header.time = 1'735'689'660;
  b.header.bits = 0x200F0000;
  b.header.nonce = 42;
  b.txs.push_back(make_coinbase(1, 5'000'000'000, std::vector<uint8_t>(32, 0)));
  b.txs.push_back(sample_payment());
  // Must come after both transactions are in place, because the root is computed from their txids.
  b.header.merkle_root = block_merkle_root(b);
  return b;
}

TEST(Transaction, CoinbaseOfHeightZeroIsTheDocumented104Bytes) {
  Transaction cb = make_coinbase(0, 5'000'000'000, std::vector<uint8_t>(32, 0));
  // Field by field: version 4, input count 1, null outpoint 32 + 4, unlock length 1 and height 8,
  // sequence 4, output count 1, amount 8, lock length 1 and lock 32, lock time 8, which makes 104.
  // Integers are little-endian: 5'000'000'000 is 0x12A05F200, hence 00f2052a01000000.
  std::string want = "01000000" "01" + std::string(64, '0') + "ffffffff" "08" + std::string(16, '0') +
                     "ffffffff" "01" "00f2052a01000000" "20" + std::string(64, '0') + std::string(16, '0');
  std::vector<uint8_t> bytes = serialize_tx(cb);
  EXPECT_EQ(bytes.size(), 104u);
  EXPECT_EQ(hex_encode(bytes), want);
  EXPECT_TRUE(is_coinbase(cb));
  // The height sits in the unlock field, so coinbases of different heights differ.
  EXPECT_NE(txid(make_coinbase(1, 5'000'000'000, {})), txid(make_coinbase(2, 5'000'000'000, {})));
}

TEST(Transaction, PaymentSizeAndRoundTrip) {
  Transaction tx = sample_payment();
  std::vector<uint8_t> bytes = serialize_tx(tx);
  // Version 4, input count 1, input 32 + 4 + 1 + 96 + 4 = 137, output count 1, two outputs of 8 +
  // 1 + 32 = 41 each, lock time 8: 233 in total.
  EXPECT_EQ(bytes.size(), 233u);
  EXPECT_EQ(tx_size(tx), 233u);
  Reader r(bytes);
  EXPECT_EQ(deserialize_tx(r), tx);
  EXPECT_EQ(r.pos(), bytes.size());
  // A length of 300 does not fit in one byte, so this catches a tx_size that assumes one-byte
  // length prefixes.
  EXPECT_EQ(tx_size(make_coinbase(7, 1, std::vector<uint8_t>(300, 1))), serialize_tx(make_coinbase(7, 1, std::vector<uint8_t>(300, 1))).size());

  Transaction empty;
  std::vector<uint8_t> eb = serialize_tx(empty);
  Reader er(eb);
  EXPECT_EQ(deserialize_tx(er), empty);  // empty lists decode; the checks reject them later
}

TEST(Block, RoundTripAndEveryTruncationFails) {
  Block b = sample_block();
  std::vector<uint8_t> bytes = serialize_block(b);
  EXPECT_EQ(bytes.size(), block_size(b));
  EXPECT_EQ(serialize_header(b.header).size(), HEADER_SIZE);
  Reader r(bytes);
  Block back = deserialize_block(r);
  EXPECT_EQ(back, b);
  EXPECT_EQ(serialize_block(back), bytes);
  // Stops one byte short of the full encoding, so cuts inside the header, at a count and in the
  // last field are all tried, as is empty input.
  for (size_t len = 0; len < bytes.size(); ++len) {
    Reader t(bytes.data(), len);
    EXPECT_THROW(deserialize_block(t), ReaderError) << len;
  }
}

TEST(Block, ForgedHugeCountsFailWithoutAllocating) {
  // A 2 MiB message whose counts claim 2^60 elements: every count must fail at once.
  const size_t message = 2 * 1024 * 1024;
  // Puts the huge count right after prefix and fills up with zeros, so the prefix chooses which
  // count the decoder meets first. Reserving room for 2^60 elements would throw something other
  // than ReaderError and fail the test.
  auto with_count_at = [&](std::vector<uint8_t> prefix) {
    Writer w;
    w.write_bytes(prefix);
    w.write_var_count(1ull << 60);
    std::vector<uint8_t> out = w.take();
    out.resize(message, 0);
    return out;
  };
  std::vector<uint8_t> header = serialize_header(sample_block().header);
  std::vector<uint8_t> version = {1, 0, 0, 0};
  // Version followed by an input count of zero, which takes the decoder straight to the output
  // count.
  std::vector<uint8_t> no_inputs = {1, 0, 0, 0, 0};

  std::vector<uint8_t> block_txs = with_count_at(header);
  Reader r1(block_txs);
  EXPECT_THROW(deserialize_block(r1), ReaderError);
  std::vector<uint8_t> tx_inputs = with_count_at(version);
  Reader r2(tx_inputs);
  EXPECT_THROW(deserialize_tx(r2), ReaderError);
  std::vector<uint8_t> tx_outputs = with_count_at(no_inputs);
  Reader r3(tx_outputs);
  EXPECT_THROW(deserialize_tx(r3), ReaderError);
}

TEST(Transaction, IsCoinbaseLooksOnlyAtTheSingleNullInput) {
  Transaction none;
  Transaction index0;
  // A zero txid alone does not make an outpoint null; the index has to match too.
  index0.inputs.push_back(TxIn{OutPoint{Hash32{}, 0}, {}, 0});
  Transaction two;
  two.inputs.push_back(TxIn{OutPoint::null_outpoint(), {}, 0});
  two.inputs.push_back(TxIn{OutPoint::null_outpoint(), {}, 0});
  Transaction bare;
  bare.inputs.push_back(TxIn{OutPoint::null_outpoint(), {}, 0});
  EXPECT_FALSE(is_coinbase(none));
  EXPECT_FALSE(is_coinbase(index0));
  EXPECT_FALSE(is_coinbase(two));
  EXPECT_TRUE(is_coinbase(bare));  // no outputs, no height: still a coinbase by shape
}

TEST(Transaction, SigningDigestCoversEverythingButUnlock) {
  const Transaction base = sample_payment();
  const Hash32 d = signing_digest(base);
  {
    Transaction t = base;
    t.inputs[0].unlock = {1, 2, 3};
    EXPECT_EQ(signing_digest(t), d);
    EXPECT_NE(txid(t), txid(base));
  }
  // Not equal to the digest of the bytes with unlock left in place.
  EXPECT_NE(d, txid(base));
  std::vector<std::function<void(Transaction&)>> mutations = {
      [](Transaction& t) { t.outputs[1].amount += 1; },
      [](Transaction& t) { t.outputs[0].lock[31] ^= 1; },
      [](Transaction& t) { t.inputs[0].sequence = 0; },
      [](Transaction& t) { t.inputs[0].prevout.index = 4; },
      [](Transaction& t) { t.inputs[0].prevout.txid[31] = 1; },
      [](Transaction& t) { t.version = 2; },
      [](Transaction& t) { t.lock_time = 1; },
  };
  for (size_t i = 0; i < mutations.size(); ++i) {
    // Starts again from base each time, so one mutation cannot hide behind another.
    Transaction t = base;
    mutations[i](t);
    EXPECT_NE(signing_digest(t), d) << "mutation " << i;
  }
}

TEST(Merkle, EmptyOneAndOddLevels) {
  auto h = [](uint8_t v) {
    Hash32 x{};
    x.fill(v);
    return x;
  };
  auto pair = [](const Hash32& l, const Hash32& r) {
    uint8_t buf[64];
    std::copy(l.begin(), l.end(), buf);
    std::copy(r.begin(), r.end(), buf + 32);
    return hash256(buf, 64);
  };
  EXPECT_EQ(merkle_root({}), Hash32{});
  EXPECT_EQ(merkle_root({h(1)}), h(1));
  EXPECT_EQ(merkle_root({h(1), h(2)}), pair(h(1), h(2)));
  // An odd node is hashed with itself: the third leaf becomes pair(h(3), h(3)) before the top
  // hash. A lone leaf, by contrast, is returned unhashed.
  EXPECT_EQ(merkle_root({h(1), h(2), h(3)}), pair(pair(h(1), h(2)), pair(h(3), h(3))));
  Block b = sample_block();
  EXPECT_EQ(block_merkle_root(b), merkle_root({txid(b.txs[0]), txid(b.txs[1])}));
}

// Repeating the tail of a list can keep its root (the padding of odd levels does the same); every such list has an
// equal pair of real siblings at some level, which the list it copies does not.
TEST(Merkle, RepeatedTailsKeepTheRootAndAreToldApart) {
  auto h = [](uint8_t v) {
    Hash32 x{};
    x.fill(v);
    return x;
  };
  struct Case {
    std::vector<Hash32> original, copy;
  } cases[] = {
      {{h(1), h(2), h(3)}, {h(1), h(2), h(3), h(3)}},                                          // leaves
      {{h(1), h(2), h(3), h(4), h(5), h(6)}, {h(1), h(2), h(3), h(4), h(5), h(6), h(5), h(6)}},  // level 1
      {{h(1), h(2), h(3), h(4), h(5)},
       {h(1), h(2), h(3), h(4), h(5), h(5), h(5), h(5)}},                                      // leaves and level 1
      {{h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8), h(9), h(10)},
       {h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8), h(9), h(10), h(9), h(10)}},           // level 1 below odd level 2
  };
  for (const Case& c : cases) {
    // Each flag starts at the opposite of what is expected, so merkle_root has to write it in both
    // cases. The padding of an odd level must not count as a repeated pair.
    bool original_mutated = true, copy_mutated = false;
    EXPECT_EQ(merkle_root(c.original, &original_mutated), merkle_root(c.copy, &copy_mutated)) << c.copy.size();
    EXPECT_FALSE(original_mutated) << c.original.size();
    EXPECT_TRUE(copy_mutated) << c.copy.size();
  }
  bool mutated = false;
  merkle_root({h(7), h(7)}, &mutated);
  EXPECT_TRUE(mutated);
  // The flag is still true from the call above, so an empty list has to clear it.
  merkle_root({}, &mutated);
  EXPECT_FALSE(mutated);
}

TEST(BlockId, IsThePowHashOfTheHeaderAndDependsOnTheNonce) {
  BlockHeader h = sample_block().header;
  Hash32 a = block_id(h, pad());
  std::vector<uint8_t> bytes = serialize_header(h);
  Hash32 direct;
  pow_hash(direct.data(), bytes.data(), bytes.size(), pad());
  EXPECT_EQ(a, direct);
  h.nonce += 1;
  EXPECT_NE(block_id(h, pad()), a);
}

// The hasher's nonce lands where the encoding puts it: every nonce, whatever the header held, hashes like block_id,
// and one hasher serves many nonces in any order.
TEST(HeaderHasher, HashesLikeBlockIdForEveryNonce) {
  BlockHeader h = sample_block().header;
  // A nonzero byte in all eight positions, so any byte the hasher fails to overwrite would change
  // the hash for nonce 0.
  h.nonce = 0x1122334455667788;
  std::vector<uint8_t> bytes = serialize_header(h);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + HEADER_NONCE_OFFSET, bytes.end()),
            (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  HeaderHasher hasher(h);
  // 0x100 sets only the second byte, and 1 comes back after UINT64_MAX to show that no bytes
  // linger from the previous nonce.
  for (uint64_t nonce : {uint64_t{0}, uint64_t{1}, uint64_t{0x1122334455667788}, uint64_t{0x100}, UINT64_MAX,
                         uint64_t{1}}) {
    BlockHeader with = h;
    with.nonce = nonce;
    EXPECT_EQ(hasher.id(nonce, pad()), block_id(with, pad())) << nonce;
  }
}

TEST(OutPoint, OrderedByTxidNumberThenIndex) {
  OutPoint a{Hash32{}, 5};
  OutPoint b{Hash32{}, 6};
  Hash32 big{};
  // Byte 31 is the most significant, so big is 2^248 and small is 255. Comparing bytes from the
  // front would order them the other way round. Index 9 against 0 shows that the txid decides
  // first.
  big[31] = 1;
  Hash32 small{};
  small[0] = 0xFF;
  EXPECT_TRUE(a < b);
  EXPECT_TRUE((OutPoint{small, 9} < OutPoint{big, 0}));
  EXPECT_FALSE((OutPoint{big, 0} < OutPoint{small, 9}));
  EXPECT_TRUE(OutPoint::null_outpoint().is_null());
  EXPECT_FALSE((OutPoint{Hash32{}, 0}.is_null()));
}

}  // namespace
