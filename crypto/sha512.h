// SHA-512 (FIPS 180-4), one-shot: the hash under Ed25519, HMAC and PBKDF2.
// Cannot fail. Requires: out64 has room for 64 bytes. Every message it hashes may be a secret (a seed, a padded
// key), so nothing of one is left behind: the message schedule is wiped after each compression and a Stream wipes
// its state and buffer when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>

void sha512(uint8_t* out64, const uint8_t* in, size_t inlen);

// Building blocks for callers inside crypto/ that hash a message given in pieces (Ed25519 hashes R, key and
// message together) or that reuse a chaining state across many blocks (PBKDF2's precomputed pads).
namespace sha512_detail {

constexpr size_t BLOCK_BYTES = 128;

extern const uint64_t INITIAL_STATE[8];

// One compression of a block given as sixteen big-endian words already loaded.
void compress_words(uint64_t state[8], const uint64_t w[16]);
void compress(uint64_t state[8], const uint8_t* block);

// Incremental hashing; finish() may be called once. Wipes its state and buffer on destruction since callers feed
// it keys and seeds.
class Stream {
 public:
  Stream();
  // Resumes from a chaining state reached after bytes_done bytes (a multiple of the block size), such as a
  // precomputed HMAC pad.
  Stream(const uint64_t state[8], uint64_t bytes_done);
  ~Stream();
  void update(const uint8_t* in, size_t inlen);
  void finish(uint8_t* out64);

 private:
  uint64_t state_[8];
  uint8_t buffer_[BLOCK_BYTES];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace sha512_detail
