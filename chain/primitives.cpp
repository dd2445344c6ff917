/*
 * Turns transactions, headers and blocks into bytes and back, and derives hashes from those bytes.
 * The Writer overloads append to a shared buffer, so a block is its header, a count and its
 * transactions written one after another, and the vector overloads wrap them. Size functions,
 * parsers and signing_digest each repeat the same field order by hand, so a change to the layout
 * must be made in all of them together. Ids and digests hash the serialized form, and block ids go
 * through pow_hash with a scratchpad or lanes supplied by the caller.
 */
#include "chain/primitives.h"

#include <algorithm>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "crypto/pow.h"

bool OutPoint::is_null() const { return index == 0xFFFFFFFFu && txid == Hash32{}; }

bool operator<(const OutPoint& a, const OutPoint& b) {
  if (a.txid != b.txid) return hash_less(a.txid, b.txid);
  return a.index < b.index;
}

// The field order and widths here feed txid, so changing them changes every transaction id and,
// through the merkle root, block ids.
void serialize_tx(Writer& w, const Transaction& tx) {
  w.write_u32(tx.version);
  w.write_var_count(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    w.write_hash(in.prevout.txid);
    w.write_u32(in.prevout.index);
    w.write_var_bytes(in.unlock);
    w.write_u32(in.sequence);
  }
  w.write_var_count(tx.outputs.size());
  for (const TxOut& out : tx.outputs) {
    w.write_u64(out.amount);
    w.write_var_bytes(out.lock);
  }
  w.write_u64(tx.lock_time);
}

std::vector<uint8_t> serialize_tx(const Transaction& tx) {
  Writer w;
  serialize_tx(w, tx);
  return w.take();
}

// Adds up what serialize_tx writes. With one-byte counts, one input with a 96-byte unlock and one
// output with a 32-byte lock give 14 + 137 + 41 = 192 bytes.
size_t tx_size(const Transaction& tx) {
  size_t n = 4 + VarCount::encoded_size(tx.inputs.size()) + VarCount::encoded_size(tx.outputs.size()) + 8;
  for (const TxIn& in : tx.inputs) n += 32 + 4 + VarCount::encoded_size(in.unlock.size()) + in.unlock.size() + 4;
  for (const TxOut& out : tx.outputs) n += 8 + VarCount::encoded_size(out.lock.size()) + out.lock.size();
  return n;
}

// The fields take 4 + 32 + 32 + 8 + 4 + 8 = 88 bytes, which puts the nonce at byte 80, where
// HeaderHasher patches it.
void serialize_header(Writer& w, const BlockHeader& h) {
  w.write_u32(h.version);
  w.write_hash(h.prev);
  w.write_hash(h.merkle_root);
  w.write_u64(h.time);
  w.write_u32(h.bits);
  w.write_u64(h.nonce);
}

std::vector<uint8_t> serialize_header(const BlockHeader& h) {
  Writer w;
  serialize_header(w, h);
  return w.take();
}

void serialize_block(Writer& w, const Block& b) {
  serialize_header(w, b.header);
  w.write_var_count(b.txs.size());
  for (const Transaction& tx : b.txs) serialize_tx(w, tx);
}

std::vector<uint8_t> serialize_block(const Block& b) {
  Writer w;
  w.reserve(block_size(b));
  serialize_block(w, b);
  return w.take();
}

size_t block_size(const Block& b) {
  size_t n = HEADER_SIZE + VarCount::encoded_size(b.txs.size());
  for (const Transaction& tx : b.txs) n += tx_size(tx);
  return n;
}

namespace {

// Smallest encodings of one element: a count that could not fit in what remains fails at once instead of after
// parsing everything that is there (the outcome is the same ReaderError either way).
constexpr size_t kMinTxInBytes = 32 + 4 + 1 + 4;
// The 8-byte amount plus one byte for the length of an empty lock.
constexpr size_t kMinTxOutBytes = 8 + 1;
constexpr size_t kMinTxBytes = 4 + 1 + 1 + 8;

// Dividing the remaining bytes, rather than multiplying the count, keeps a huge n from overflowing
// the comparison. With 100 bytes left and 41 per input, at most 2 inputs pass and a count of 3
// throws.
uint64_t read_count(Reader& r, size_t min_element_bytes) {
  uint64_t n = r.read_var_count();
  if (n > r.remaining() / min_element_bytes) throw ReaderError();
  return n;
}

}  // namespace

// Counts below come from the input and are never used to reserve memory: elements are appended one at a time,
// so a forged count of 2^60 costs nothing beyond the input's own length.
Transaction deserialize_tx(Reader& r) {
  Transaction tx;
  tx.version = r.read_u32();
  uint64_t n_in = read_count(r, kMinTxInBytes);
  for (uint64_t i = 0; i < n_in; ++i) {
    TxIn in;
    in.prevout.txid = r.read_hash();
    in.prevout.index = r.read_u32();
    in.unlock = r.read_var_bytes();
    in.sequence = r.read_u32();
    tx.inputs.push_back(std::move(in));
  }
  uint64_t n_out = read_count(r, kMinTxOutBytes);
  for (uint64_t i = 0; i < n_out; ++i) {
    TxOut out;
    out.amount = r.read_u64();
    out.lock = r.read_var_bytes();
    tx.outputs.push_back(std::move(out));
  }
  tx.lock_time = r.read_u64();
  return tx;
}

BlockHeader deserialize_header(Reader& r) {
  BlockHeader h;
  h.version = r.read_u32();
  h.prev = r.read_hash();
  h.merkle_root = r.read_hash();
  h.time = r.read_u64();
  h.bits = r.read_u32();
  h.nonce = r.read_u64();
  return h;
}

Block deserialize_block(Reader& r) {
  Block b;
  b.header = deserialize_header(r);
  uint64_t n = read_count(r, kMinTxBytes);
  for (uint64_t i = 0; i < n; ++i) b.txs.push_back(deserialize_tx(r));
  return b;
}

Hash32 hash256(const uint8_t* p, size_t n) {
  Hash32 h;
  blake2b(h.data(), h.size(), p, n);
  return h;
}

// Covers the unlock bytes too, so changing a signature changes the id but not the signing_digest.
Hash32 txid(const Transaction& tx) {
  Writer w;
  serialize_tx(w, tx);
  return hash256(w.data().data(), w.size());
}

Hash32 signing_digest(const Transaction& tx) {
  // Same bytes as serialize_tx of a copy with every unlock emptied, without copying the transaction.
  Writer w;
  w.write_u32(tx.version);
  w.write_var_count(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    w.write_hash(in.prevout.txid);
    w.write_u32(in.prevout.index);
    // A zero count stands for the emptied unlock, which keeps the signature out of the message it
    // signs.
    w.write_var_count(0);
    w.write_u32(in.sequence);
  }
  w.write_var_count(tx.outputs.size());
  for (const TxOut& out : tx.outputs) {
    w.write_u64(out.amount);
    w.write_var_bytes(out.lock);
  }
  w.write_u64(tx.lock_time);
  return hash256(w.data().data(), w.size());
}

Hash32 merkle_root(const std::vector<Hash32>& hashes, bool* mutated) {
  if (mutated != nullptr) *mutated = false;
  if (hashes.empty()) return Hash32{};
  std::vector<Hash32> level = hashes;
  while (level.size() > 1) {
    // Taken before padding, so the duplicate added below is not mistaken for a real sibling. For
    // [a, b, c] real is 3 and the pair at i = 2 is skipped since 3 < 3 is false; for [a, b, c, c]
    // real is 4 and that pair sets *mutated.
    const size_t real = level.size();
    if (level.size() % 2 != 0) level.push_back(level.back());
    std::vector<Hash32> next;
    next.reserve(level.size() / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      if (mutated != nullptr && i + 1 < real && level[i] == level[i + 1]) *mutated = true;
      uint8_t pair[64];
      for (size_t j = 0; j < 32; ++j) {
        pair[j] = level[i][j];
        pair[32 + j] = level[i + 1][j];
      }
      next.push_back(hash256(pair, sizeof pair));
    }
    level = std::move(next);
  }
  // A single hash skips the loop and is returned as it is, so a block with one transaction has
  // that txid as its root.
  return level[0];
}

// Passes no mutated flag, so a caller that needs to detect repeated transactions has to call
// merkle_root itself.
Hash32 block_merkle_root(const Block& b) {
  std::vector<Hash32> ids;
  ids.reserve(b.txs.size());
  for (const Transaction& tx : b.txs) ids.push_back(txid(tx));
  return merkle_root(ids);
}

Hash32 block_id(const BlockHeader& h, PowScratchpad& pad) {
  Writer w;
  serialize_header(w, h);
  Hash32 id;
  pow_hash(id.data(), w.data().data(), w.size(), pad);
  return id;
}

static_assert(HEADER_NONCE_OFFSET + 8 == HEADER_SIZE, "the nonce closes the header");

// The copy fills bytes_ exactly because a serialized header is HEADER_SIZE bytes long; the
// header's own nonce stays there until id overwrites it.
HeaderHasher::HeaderHasher(const BlockHeader& header) {
  const std::vector<uint8_t> bytes = serialize_header(header);
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Writes the nonce into the shared bytes_, so concurrent calls on one hasher would race; each
// thread needs its own.
Hash32 HeaderHasher::id(uint64_t nonce, PowScratchpad& pad) {
  store_le64(bytes_.data() + HEADER_NONCE_OFFSET, nonce);
  Hash32 out;
  pow_hash(out.data(), bytes_.data(), bytes_.size(), pad);
  return out;
}

void HeaderHasher::ids(uint64_t first, uint64_t step, size_t count, PowLanes& lanes, Hash32* out) const {
  std::array<uint8_t, HEADER_SIZE> bytes[POW_MAX_LANES];
  const uint8_t* in[POW_MAX_LANES] = {};
  size_t sizes[POW_MAX_LANES] = {};
  uint8_t hashes[POW_MAX_LANES][32];
  for (size_t k = 0; k < count && k < POW_MAX_LANES; ++k) {
    // Each lane gets its own copy of the header, so bytes_ stays untouched and the method can be
    // const. With first 5, step 4 and count 3 the lanes hash nonces 5, 9 and 13.
    bytes[k] = bytes_;
    store_le64(bytes[k].data() + HEADER_NONCE_OFFSET, first + k * step);
    in[k] = bytes[k].data();
    sizes[k] = HEADER_SIZE;
  }
  lanes.hash(hashes, in, sizes, count);
  for (size_t k = 0; k < count; ++k) std::copy(hashes[k], hashes[k] + 32, out[k].begin());
}

// The size test comes first, so inputs[0] is not read when there are no inputs.
bool is_coinbase(const Transaction& tx) { return tx.inputs.size() == 1 && tx.inputs[0].prevout.is_null(); }

Transaction make_coinbase(uint64_t height, Amount value, const std::vector<uint8_t>& address) {
  Transaction tx;
  TxIn in;
  in.prevout = OutPoint::null_outpoint();
  in.unlock.resize(8);
  // Lowest byte first: height 258 gives 2, 1 and then six zeros. The height also makes coinbases
  // with equal value and address serialize differently at different heights, so their txids
  // differ.
  for (int i = 0; i < 8; ++i) in.unlock[i] = static_cast<uint8_t>(height >> (8 * i));
  tx.inputs.push_back(std::move(in));
  tx.outputs.push_back(TxOut{value, address});
  return tx;
}
