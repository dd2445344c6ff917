#include "crypto/pow.h"

#include <sys/mman.h>
#include <wmmintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"

namespace {

constexpr uint64_t LARGE_PAGE_BYTES = 2 * 1024 * 1024;

// ---- Obtaining the scratchpad ----

std::atomic<bool> allocation_failure_simulated{false};

// What each allocation call asks for; far beyond any address space while failure is simulated.
uint64_t request_bytes(uint64_t bytes) {
  return allocation_failure_simulated.load(std::memory_order_relaxed) ? (uint64_t{1} << 62) : bytes;
}

std::once_flag large_page_policy_once;
bool transparent_large_pages = false;

// Decided once per process: whether the kernel will back an madvise'd region with transparent large pages.
// With the policy "never" the advice is accepted but ignored, and such memory must not be reported as kind 1.
void decide_large_page_policy() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string policy((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  transparent_large_pages = !policy.empty() && policy.find("[never]") == std::string::npos;
}

// ---- AES round in software ----

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // The multiplicative inverse is x^254 in GF(2^8); 0 maps to 0.
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    for (int e = 254; e != 0; e >>= 1) {
      if (e & 1) inv = gf_mul(inv, base);
      base = gf_mul(base, base);
    }
    if (x == 0) inv = 0;
    uint8_t y = inv;
    for (int k = 1; k <= 4; ++k) y ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
    s[x] = static_cast<uint8_t>(y ^ 0x63);
  }
  return s;
}

// Column contribution of one state byte from row 0 after SubBytes and MixColumns, packed with row r in bits 8r;
// rows 1 to 3 use the same table rotated, since MixColumns' matrix is circulant.
constexpr std::array<uint32_t, 256> make_column_table() {
  constexpr auto sbox = make_sbox();
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = sbox[x];
    t[x] = static_cast<uint32_t>(gf_mul(s, 2)) | static_cast<uint32_t>(s) << 8 | static_cast<uint32_t>(s) << 16 |
           static_cast<uint32_t>(gf_mul(s, 3)) << 24;
  }
  return t;
}

constexpr std::array<uint32_t, 256> COLUMN_TABLE = make_column_table();

inline void software_round(uint8_t* state, const uint8_t* key) {
  uint32_t cols[4];
  for (int c = 0; c < 4; ++c) {
    // ShiftRows moves row r left by r, so output column c takes row r from input column c + r.
    uint32_t t = COLUMN_TABLE[state[4 * c]] ^ std::rotl(COLUMN_TABLE[state[4 * ((c + 1) & 3) + 1]], 8) ^
                 std::rotl(COLUMN_TABLE[state[4 * ((c + 2) & 3) + 2]], 16) ^
                 std::rotl(COLUMN_TABLE[state[4 * ((c + 3) & 3) + 3]], 24);
    cols[c] = t ^ load_le32(key + 4 * c);
  }
  for (int c = 0; c < 4; ++c) store_le32(state + 4 * c, cols[c]);
}

void fill_software(uint8_t* memory, const uint8_t* seed) {
  const uint8_t* k1 = seed;
  const uint8_t* k2 = seed + 16;
  uint8_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = k1[i] ^ k2[i];
  for (uint32_t e = 0; e < POW_FILL_ENTRIES; ++e) {
    software_round(x, k1);
    software_round(x, k2);
    std::memcpy(memory + 16 * static_cast<size_t>(e), x, 16);
  }
}

// ---- AES round on the processor's instruction ----

// Only this function is compiled for AES-NI, so the rest of the program runs on processors without it.
__attribute__((target("aes,sse4.1"))) void fill_hardware(uint8_t* memory, const uint8_t* seed) {
  const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed));
  const __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed + 16));
  __m128i x = _mm_xor_si128(k1, k2);
  __m128i* out = reinterpret_cast<__m128i*>(memory);
  for (uint32_t e = 0; e < POW_FILL_ENTRIES; ++e) {
    x = _mm_aesenc_si128(x, k1);
    x = _mm_aesenc_si128(x, k2);
    _mm_storeu_si128(out + e, x);
  }
}

// Several fills at once: each lane's rounds depend on each other, so one lane waits out the instruction's latency
// that the others' rounds fill.
template <size_t N>
__attribute__((target("aes,sse4.1"))) void fill_hardware_lanes(uint8_t* const* memory, const uint8_t (*seed)[32]) {
  __m128i k1[N], k2[N], x[N];
  __m128i* out[N];
  for (size_t l = 0; l < N; ++l) {
    k1[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed[l]));
    k2[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed[l] + 16));
    x[l] = _mm_xor_si128(k1[l], k2[l]);
    out[l] = reinterpret_cast<__m128i*>(memory[l]);
  }
  for (uint32_t e = 0; e < POW_FILL_ENTRIES; ++e) {
    for (size_t l = 0; l < N; ++l) x[l] = _mm_aesenc_si128(x[l], k1[l]);
    for (size_t l = 0; l < N; ++l) x[l] = _mm_aesenc_si128(x[l], k2[l]);
    for (size_t l = 0; l < N; ++l) _mm_storeu_si128(out[l] + e, x[l]);
  }
}

// ---- Mixing ----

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
    impl = pow_detail::hardware_aes_available() ? pow_detail::Aes::Hardware : pow_detail::Aes::Software;
  }
  if (impl == pow_detail::Aes::Hardware) {
    fill_hardware_lanes<N>(memory, seed);
  } else {
    for (size_t l = 0; l < N; ++l) fill_software(memory[l], seed[l]);
  }
  mix_lanes<N>(st, memory);
  for (size_t l = 0; l < N; ++l) finish_hash(out[l], st[l], memory[l]);
}

}  // namespace

PowScratchpad::PowScratchpad() { obtain(true); }

PowScratchpad::PowScratchpad(HeapOnly) { obtain(false); }

void PowScratchpad::obtain(bool allow_large_pages) {
  if (allow_large_pages) {
    std::call_once(large_page_policy_once, decide_large_page_policy);
    // Explicit large pages come from the kernel's reserved pool, which is usually empty; the attempt fails fast.
    void* p = mmap(nullptr, request_bytes(POW_SCRATCHPAD_BYTES), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED) {
      memory_ = static_cast<uint8_t*>(p);
      kind_ = 1;
      size_ = POW_SCRATCHPAD_BYTES;
      mapped_bytes_ = POW_SCRATCHPAD_BYTES;
      source_ = Source::HugeTlb;
      return;
    }
    if (transparent_large_pages) {
      // Transparent large pages need 2 MiB alignment: over-map by one page and give back both ends.
      const uint64_t span = POW_SCRATCHPAD_BYTES + LARGE_PAGE_BYTES;
      void* raw = mmap(nullptr, request_bytes(span), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw != MAP_FAILED) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + LARGE_PAGE_BYTES - 1) & ~(LARGE_PAGE_BYTES - 1);
        const uintptr_t head = aligned - start;
        const uintptr_t tail = span - head - POW_SCRATCHPAD_BYTES;
        if (head != 0) munmap(raw, head);
        if (tail != 0) munmap(reinterpret_cast<void*>(aligned + POW_SCRATCHPAD_BYTES), tail);
        memory_ = reinterpret_cast<uint8_t*>(aligned);
        size_ = POW_SCRATCHPAD_BYTES;
        mapped_bytes_ = POW_SCRATCHPAD_BYTES;
        source_ = Source::AlignedMap;
        kind_ = madvise(memory_, POW_SCRATCHPAD_BYTES, MADV_HUGEPAGE) == 0 ? 1 : 0;
        return;
      }
    }
  }
  void* p = std::aligned_alloc(64, request_bytes(POW_SCRATCHPAD_BYTES));
  if (p == nullptr) return;  // stays unusable: memory_ == nullptr, size 0
  memory_ = static_cast<uint8_t*>(p);
  kind_ = 0;
  size_ = POW_SCRATCHPAD_BYTES;
  source_ = Source::Heap;
}

PowScratchpad::~PowScratchpad() {
  switch (source_) {
    case Source::HugeTlb:
    case Source::AlignedMap:
      munmap(memory_, mapped_bytes_);
      break;
    case Source::Heap:
      std::free(memory_);
      break;
    case Source::None:
      break;
  }
}

namespace pow_detail {

bool hardware_aes_available() {
  static const bool available = __builtin_cpu_supports("aes");
  return available;
}

void aes_round_software(uint8_t state[16], const uint8_t key[16]) { software_round(state, key); }

void fill(uint8_t* memory, const uint8_t* seed32, Aes impl) {
  if (impl == Aes::Auto) impl = hardware_aes_available() ? Aes::Hardware : Aes::Software;
  if (impl == Aes::Hardware)
    fill_hardware(memory, seed32);
  else
    fill_software(memory, seed32);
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

void simulate_allocation_failure(bool on) { allocation_failure_simulated.store(on, std::memory_order_relaxed); }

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
