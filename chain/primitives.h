// Transactions and blocks, their binary forms and the ids derived from them (txid, signing digest, merkle root,
// block id). Nothing here fails except deserialisation, which throws ReaderError on short input.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chain/serialize.h"

class PowScratchpad;
class PowLanes;

// Reference to one output of an earlier transaction. Ordered by txid as a 256-bit LE number, then index.
struct OutPoint {
  Hash32 txid{};
  uint32_t index = 0;

  // The coinbase input's prevout: zero txid, index 0xFFFFFFFF.
  static OutPoint null_outpoint() { return OutPoint{Hash32{}, 0xFFFFFFFFu}; }
  [[nodiscard]] bool is_null() const;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};
bool operator<(const OutPoint& a, const OutPoint& b);

struct TxIn {
  OutPoint prevout;
  // Normal input: 64-byte signature then 32-byte public key. Coinbase: the height as 8 bytes LE.
  std::vector<uint8_t> unlock;
  uint32_t sequence = 0xFFFFFFFFu;
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  Amount amount = 0;
  // The 32-byte address allowed to spend it; other lengths decode but can never be spent.
  std::vector<uint8_t> lock;
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Transaction {
  uint32_t version = 1;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  uint64_t lock_time = 0;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct BlockHeader {
  uint32_t version = 1;
  Hash32 prev{};
  Hash32 merkle_root{};
  uint64_t time = 0;
  uint32_t bits = 0;
  uint64_t nonce = 0;
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// The first transaction is the coinbase.
struct Block {
  BlockHeader header;
  std::vector<Transaction> txs;
  friend bool operator==(const Block&, const Block&) = default;
};

constexpr size_t HEADER_SIZE = 88;
// The nonce is the last field of the serialized header, 8 bytes LE from here.
constexpr size_t HEADER_NONCE_OFFSET = 80;

void serialize_tx(Writer& w, const Transaction& tx);
std::vector<uint8_t> serialize_tx(const Transaction& tx);
// Length of serialize_tx(tx) without building it.
size_t tx_size(const Transaction& tx);
void serialize_header(Writer& w, const BlockHeader& h);
std::vector<uint8_t> serialize_header(const BlockHeader& h);
void serialize_block(Writer& w, const Block& b);
std::vector<uint8_t> serialize_block(const Block& b);
// Length of serialize_block(b) without building it.
size_t block_size(const Block& b);

// Read exactly the fields of the binary form; throw ReaderError when the input runs out. Counts are trusted only
// one element at a time, so a forged count costs at most the input's own length. Trailing bytes are left unread.
[[nodiscard]] Transaction deserialize_tx(Reader& r);
[[nodiscard]] BlockHeader deserialize_header(Reader& r);
[[nodiscard]] Block deserialize_block(Reader& r);

// BLAKE2b-256 of the bytes.
Hash32 hash256(const uint8_t* p, size_t n);
// BLAKE2b-256 of serialize_tx.
Hash32 txid(const Transaction& tx);
// BLAKE2b-256 of the transaction with every unlock emptied: the one message every input signs.
Hash32 signing_digest(const Transaction& tx);
// Pairwise BLAKE2b-256 tree, odd levels duplicate their last hash; empty list gives zeros.
// *mutated (when given) tells whether two real siblings of some level are equal. The padding of an odd level makes
// the list [a, b, c] and the list [a, b, c, c] share a root, so a block copied with its last transactions repeated
// would pass for the original; such a tree always has an equal pair of real siblings, which the original never has.
Hash32 merkle_root(const std::vector<Hash32>& hashes, bool* mutated = nullptr);
Hash32 block_merkle_root(const Block& b);
// pow_hash of the 88 header bytes: both the proof-of-work value and the block's name.
Hash32 block_id(const BlockHeader& h, PowScratchpad& pad);
// A header serialized once and hashed with any nonce in its place: the inner step of every nonce search, which
// then costs one hash and no encoding.
class HeaderHasher {
 public:
  explicit HeaderHasher(const BlockHeader& header);
  // block_id of the header with its nonce replaced by nonce.
  Hash32 id(uint64_t nonce, PowScratchpad& pad);
  // out[k] = id(first + k * step) for k < count, hashed together on lanes.
  // Requires: 1 <= count <= lanes.lanes().
  void ids(uint64_t first, uint64_t step, size_t count, PowLanes& lanes, Hash32* out) const;

 private:
  std::array<uint8_t, HEADER_SIZE> bytes_{};
};
// Exactly one input whose prevout is the null OutPoint.
[[nodiscard]] bool is_coinbase(const Transaction& tx);
// Version 1, null prevout with the height as 8 LE bytes, one output of value to address, lock time 0.
Transaction make_coinbase(uint64_t height, Amount value, const std::vector<uint8_t>& address);
