/*
 * Computes SHA-512 by folding 128-byte blocks into a state of eight 64-bit words. Stream::update
 * hands full blocks to compress and holds back a remainder, which finish pads and compresses
 * before it writes the state out big-endian; sha512 runs that sequence once. compress turns bytes
 * into words for compress_words, where the 80 rounds are. Working copies of message data are wiped
 * by the function that made them, so a new copy needs its own wipe.
 */
#include "crypto/sha512.h"

#include <bit>
#include <cstring>

#include "crypto/bytes.h"

namespace {

constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// Shifting the earlier bytes up before adding the next puts p[0] in the top bits whatever the
// machine's byte order: 00 00 00 00 00 00 01 02 gives 258.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

inline void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

namespace sha512_detail {

// The extern declaration in the header gives this external linkage; a const at namespace scope
// would otherwise be private to this file.
const uint64_t INITIAL_STATE[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Updates state in place. The rounds overwrite the schedule, so they run on a copy and the
// caller's w_in stays as it was.
void compress_words(uint64_t state[8], const uint64_t w_in[16]) {
  uint64_t w[16];
  std::memcpy(w, w_in, sizeof w);
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; ++t) {
    // The schedule lives in a 16-word ring: word t+16 replaces word t once round t has used it.
    uint64_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // Indexes wrap modulo 16. In round 16, w15 is w[1], w2 is w[14] and the middle term is w[9];
      // the sum is added onto w[0], which still holds the word from 16 rounds earlier.
      const uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const uint64_t s0 = std::rotr(w15, 1) ^ std::rotr(w15, 8) ^ (w15 >> 7);
      const uint64_t s1 = std::rotr(w2, 19) ^ std::rotr(w2, 61) ^ (w2 >> 6);
      wt = w[t & 15] += s0 + w[(t - 7) & 15] + s1;
    }
    const uint64_t t1 = h + (std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41)) + ((e & f) ^ (~e & g)) + K[t] + wt;
    const uint64_t t2 = (std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables move down one place, starting from h so that each is read before it is
    // overwritten; e needs the old d, and a is set last.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the previous state, modulo 2^64, chains this block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The schedule starts as the message itself (a seed, a padded key) and would stay behind on the stack.
  secure_wipe(w, sizeof w);
}

void compress(uint64_t state[8], const uint8_t* block) {
  uint64_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be64(block + 8 * i);
  compress_words(state, w);
  secure_wipe(w, sizeof w);
}

Stream::Stream() { std::memcpy(state_, INITIAL_STATE, sizeof state_); }

// total_ starts at bytes_done so that the length in the padding covers the earlier blocks too:
// resuming after one 128-byte pad and adding 64 bytes encodes 192 bytes, or 1536 bits. buffered_
// starts at 0, hence the need for whole blocks.
Stream::Stream(const uint64_t state[8], uint64_t bytes_done) : total_(bytes_done) {
  std::memcpy(state_, state, sizeof state_);
}

Stream::~Stream() {
  // The chaining state after hashing a seed is the secret scalar itself; the buffer may hold key bytes.
  secure_wipe(state_, sizeof state_);
  secure_wipe(buffer_, sizeof buffer_);
}

void Stream::update(const uint8_t* in, size_t inlen) {
  if (inlen == 0) return;  // callers may pass a null pointer with an empty message
  total_ += inlen;
  // Between calls buffered_ stays below 128. With 100 bytes held and 50 arriving, 28 complete the
  // block and the other 22 end up at the start of the buffer.
  if (buffered_ > 0) {
    const size_t take = inlen < BLOCK_BYTES - buffered_ ? inlen : BLOCK_BYTES - buffered_;
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    inlen -= take;
    if (buffered_ < BLOCK_BYTES) return;
    compress(state_, buffer_);
    buffered_ = 0;
  }
  // Full blocks are compressed straight from the caller's memory. The buffer is empty by now, so
  // the remainder can go to its start.
  for (; inlen >= BLOCK_BYTES; in += BLOCK_BYTES, inlen -= BLOCK_BYTES) compress(state_, in);
  if (inlen > 0) std::memcpy(buffer_, in, inlen);
  buffered_ = inlen;
}

void Stream::finish(uint8_t* out64) {
  // Padding: 0x80, zeros, then the message length in bits as a 128-bit big-endian number.
  uint8_t tail[2 * BLOCK_BYTES] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // The marker byte and the 16-byte length need 17 bytes: 111 buffered bytes still fit one block,
  // 112 take a second.
  const size_t tail_len = buffered_ + 17 <= BLOCK_BYTES ? BLOCK_BYTES : 2 * BLOCK_BYTES;
  // The bit count is total_ * 8; the three bits that the left shift drops from the low word go
  // into the high one.
  store_be64(tail + tail_len - 16, total_ >> 61);
  store_be64(tail + tail_len - 8, total_ << 3);
  // This folds the padding into state_ itself, so the object cannot go on to hash more of the
  // message afterwards.
  for (size_t off = 0; off < tail_len; off += BLOCK_BYTES) compress(state_, tail + off);
  secure_wipe(tail, sizeof tail);
  for (int i = 0; i < 8; ++i) store_be64(out64 + 8 * i, state_[i]);
}

}  // namespace sha512_detail

void sha512(uint8_t* out64, const uint8_t* in, size_t inlen) {
  sha512_detail::Stream s;
  s.update(in, inlen);
  s.finish(out64);
}
