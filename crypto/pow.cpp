#include "crypto/pow.h"

#include <bit>
#include <cstdlib>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"

namespace {

inline uint64_t word(const uint8_t* memory, uint64_t index) { return load_le64(memory + 8 * index); }
inline void set_word(uint8_t* memory, uint64_t index, uint64_t v) { store_le64(memory + 8 * index, v); }

// All four operations are computed and one is picked without branching: the choice depends on freshly loaded
// random data, so a branch would mispredict three times in four, right on the loop's critical path. Compilers
// turn a plain ternary here back into branches, hence the conditional moves spelled out on x86-64.
[[gnu::always_inline]] inline uint64_t mix_op(uint64_t v, uint64_t x, uint64_t partner) {
  uint64_t r0 = std::rotl(x + v, static_cast<int>((x >> 6) & 63));
  const uint64_t r1 = v ^ (x * POW_MULTIPLIER);
  uint64_t r2 = std::rotl(partner, static_cast<int>(x & 63)) ^ (v - x);
  const uint64_t r3 = v * (x | 1);
#if defined(__x86_64__)
  asm("testq $1, %[x]\n\t"
      "cmovneq %[r1], %[r0]\n\t"
      "cmovneq %[r3], %[r2]\n\t"
      "testq $2, %[x]\n\t"
      "cmovneq %[r2], %[r0]"
      : [r0] "+&r"(r0), [r2] "+&r"(r2)
      : [x] "r"(x), [r1] "r"(r1), [r3] "r"(r3)
      : "cc");
  return r0;
#else
  const uint64_t odd = 0 - (x & 1);
  const uint64_t high = 0 - ((x >> 1) & 1);
  const uint64_t even_pair = r0 ^ ((r0 ^ r1) & odd);
  const uint64_t odd_pair = r2 ^ ((r2 ^ r3) & odd);
  return even_pair ^ ((even_pair ^ odd_pair) & high);
#endif
}

[[gnu::always_inline]] inline void mix_iteration(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t& m, uint8_t* memory) {
  const uint64_t i = (a ^ b) & POW_WORD_MASK;
  const uint64_t j = (c ^ d) & POW_WORD_MASK;
  const uint64_t p = word(memory, i);
  const uint64_t q = word(memory, j);
  a = mix_op(a, p, b);
  c = mix_op(c, q, d);
  d += a;
  b += c;
  m = std::rotr(m ^ p ^ q, 41);
  a ^= q ^ m;
  c ^= p ^ m;
  // When i == j the second store must win, so the order of these two lines matters.
  set_word(memory, i, p + m + d);
  set_word(memory, j, q + m + b);
}

// The mixes of N hashes in one loop: their reads are independent, so the memory system serves them side by side.
template <size_t N>
void mix_lanes(pow_detail::MixState* st, uint8_t* const* memory) {
  uint64_t a[N], b[N], c[N], d[N], m[N];
  uint8_t* mem[N];
  for (size_t l = 0; l < N; ++l) {
    a[l] = st[l].a, b[l] = st[l].b, c[l] = st[l].c, d[l] = st[l].d, m[l] = st[l].m;
    mem[l] = memory[l];
  }
  for (uint32_t n = 0; n < POW_MIX_ITERATIONS; ++n) {
    for (size_t l = 0; l < N; ++l) mix_iteration(a[l], b[l], c[l], d[l], m[l], mem[l]);
  }
  for (size_t l = 0; l < N; ++l) st[l] = {a[l], b[l], c[l], d[l], m[l]};
}

void finish_hash(uint8_t* out32, const pow_detail::MixState& s, const uint8_t* memory) {
  uint8_t final_block[64];
  const uint64_t words[8] = {s.a,
                             s.b,
                             s.c,
                             s.d,
                             s.m,
                             word(memory, s.a & POW_WORD_MASK),
                             word(memory, s.c & POW_WORD_MASK),
                             word(memory, s.m & POW_WORD_MASK)};
  for (int k = 0; k < 8; ++k) store_le64(final_block + 8 * k, words[k]);
  blake2b(out32, 32, final_block, sizeof final_block);
}

template <size_t N>
void hash_lanes(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, PowScratchpad* const* pads,
                pow_detail::Aes impl) {
  uint8_t* memory[N];
  uint8_t seed[N][32];
  pow_detail::MixState st[N];
  for (size_t l = 0; l < N; ++l) {
    // A scratchpad without memory is a caller's bug; hashing on would write through a null pointer.
    if (!pads[l]->usable()) std::abort();
    memory[l] = pads[l]->memory();
    blake2b(seed[l], 32, in[l], inlen[l]);
    st[l] = pow_detail::initial_state(seed[l]);
  }
  if (impl == pow_detail::Aes::Auto) {
    impl = aes_hardware_available() ? pow_detail::Aes::Hardware : pow_detail::Aes::Software;
  }
  if (impl == pow_detail::Aes::Hardware) {
    aes_fill_hardware_lanes(memory, POW_FILL_ENTRIES, seed, N);
  } else {
    for (size_t l = 0; l < N; ++l) aes_fill_software(memory[l], POW_FILL_ENTRIES, seed[l]);
  }
  mix_lanes<N>(st, memory);
  for (size_t l = 0; l < N; ++l) finish_hash(out[l], st[l], memory[l]);
}

}  // namespace

namespace pow_detail {

void fill(uint8_t* memory, const uint8_t* seed32, Aes impl) {
  if (impl == Aes::Auto) impl = aes_hardware_available() ? Aes::Hardware : Aes::Software;
  if (impl == Aes::Hardware)
    aes_fill_hardware(memory, POW_FILL_ENTRIES, seed32);
  else
    aes_fill_software(memory, POW_FILL_ENTRIES, seed32);
}

MixState initial_state(const uint8_t* seed32) {
  MixState s;
  s.a = load_le64(seed32);
  s.b = load_le64(seed32 + 8);
  s.c = load_le64(seed32 + 16);
  s.d = load_le64(seed32 + 24);
  s.m = s.d ^ std::rotr(s.b, 33) ^ std::rotr(s.c, 17) ^ std::rotr(s.a, 47);
  return s;
}

uint64_t op(uint64_t v, uint64_t x, uint64_t partner) { return mix_op(v, x, partner); }

void mix_step(MixState& s, uint8_t* memory) { mix_iteration(s.a, s.b, s.c, s.d, s.m, memory); }

void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad, Aes impl) {
  // A scratchpad without memory is a caller's bug; hashing on would write through a null pointer.
  if (!pad.usable()) std::abort();
  uint8_t* memory = pad.memory();
  uint8_t seed[32];
  blake2b(seed, 32, in, inlen);
  fill(memory, seed, impl);

  const MixState start = initial_state(seed);
  // Plain locals, so the whole state lives in registers for the loop.
  uint64_t a = start.a, b = start.b, c = start.c, d = start.d, m = start.m;
  for (uint32_t n = 0; n < POW_MIX_ITERATIONS; ++n) mix_iteration(a, b, c, d, m, memory);
  finish_hash(out32, MixState{a, b, c, d, m}, memory);
}

void pow_hash_lanes(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, PowScratchpad* const* pads,
                    size_t count, Aes impl) {
  switch (count) {
    case 1:
      pow_hash(out[0], in[0], inlen[0], *pads[0], impl);
      return;
    case 2:
      hash_lanes<2>(out, in, inlen, pads, impl);
      return;
    case 3:
      hash_lanes<3>(out, in, inlen, pads, impl);
      return;
    case 4:
      hash_lanes<4>(out, in, inlen, pads, impl);
      return;
    default:
      std::abort();  // a caller's bug: more lanes than the code has
  }
}

size_t lanes_from_text(const char* text) {
  if (text == nullptr || text[0] < '1' || text[0] > '0' + static_cast<int>(POW_MAX_LANES) || text[1] != '\0') {
    return POW_DEFAULT_LANES;
  }
  return static_cast<size_t>(text[0] - '0');
}

}  // namespace pow_detail

void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad) {
  pow_detail::pow_hash(out32, in, inlen, pad, pow_detail::Aes::Auto);
}

size_t pow_lanes() {
  static const size_t lanes = pow_detail::lanes_from_text(std::getenv("QUORIX_POW_LANES"));
  return lanes;
}

namespace {

size_t clamp_lanes(size_t lanes) { return lanes < 1 ? 1 : lanes > POW_MAX_LANES ? POW_MAX_LANES : lanes; }

}  // namespace

PowLanes::PowLanes(size_t lanes) { obtain(lanes, true); }

PowLanes::PowLanes(size_t lanes, PowScratchpad::HeapOnly) { obtain(lanes, false); }

void PowLanes::obtain(size_t lanes, bool allow_large_pages) {
  for (size_t k = 0; k < clamp_lanes(lanes); ++k) {
    auto pad = allow_large_pages ? std::make_unique<PowScratchpad>() : std::make_unique<PowScratchpad>(PowScratchpad::Heap);
    if (!pad->usable()) break;
    pads_[count_++] = std::move(pad);
  }
}

void PowLanes::hash(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, size_t count) {
  if (count == 0 || count > count_) std::abort();  // a caller's bug
  PowScratchpad* pads[POW_MAX_LANES];
  for (size_t k = 0; k < count; ++k) pads[k] = pads_[k].get();
  pow_detail::pow_hash_lanes(out, in, inlen, pads, count, pow_detail::Aes::Auto);
}
