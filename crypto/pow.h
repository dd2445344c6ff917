// Memory-hard proof-of-work hash: a 4 MiB scratchpad filled with AES rounds keyed by a BLAKE2b seed of the input,
// walked by data-dependent read-modify-writes, then hashed down to 32 bytes. It never fails on a usable scratchpad.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t POW_SCRATCHPAD_BYTES = 4194304;
constexpr uint32_t POW_FILL_ENTRIES = 262144;  // 16-byte entries
constexpr uint64_t POW_WORD_MASK = 0x7FFFF;    // 524,288 eight-byte words
constexpr uint32_t POW_MIX_ITERATIONS = 262144;
constexpr uint64_t POW_MULTIPLIER = 0x9E3779B97F4A7C15;

// The working memory of one hashing thread, obtained once and reused for every hash that thread computes.
// Large pages are tried first (they spare the mixing loop most of its TLB misses); the heap is the fallback.
class PowScratchpad {
 public:
  enum HeapOnly { Heap };

  PowScratchpad();
  // Skips large pages; lets tests and benchmarks compare the two kinds.
  explicit PowScratchpad(HeapOnly);
  ~PowScratchpad();
  PowScratchpad(const PowScratchpad&) = delete;
  PowScratchpad& operator=(const PowScratchpad&) = delete;

  // False when no memory could be obtained at all; such a scratchpad must never be hashed with.
  bool usable() const { return memory_ != nullptr; }
  // 1 = large pages from the kernel, 0 = ordinary heap memory.
  int kind() const { return kind_; }
  // Bytes reserved (the large-page-rounded size for kind 1).
  uint64_t size() const { return size_; }
  uint8_t* memory() { return memory_; }

 private:
  enum class Source { None, HugeTlb, AlignedMap, Heap };
  void obtain(bool allow_large_pages);

  uint8_t* memory_ = nullptr;
  int kind_ = 0;
  uint64_t size_ = 0;
  Source source_ = Source::None;
  uint64_t mapped_bytes_ = 0;
};

// Writes the 32-byte proof-of-work hash of in[0..inlen) to out32, using pad's memory (contents on entry do not
// matter; garbage on return). Allocates nothing. Requires: pad.usable(), and no other thread using pad.
void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad);

// The steps of the hash, exposed so tests can check each against the worked example and against each other.
namespace pow_detail {

enum class Aes { Auto, Hardware, Software };

bool hardware_aes_available();

// One AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey) in portable code.
void aes_round_software(uint8_t state[16], const uint8_t key[16]);

// Fills the 262,144 entries from the 32-byte seed. Requires: impl is not Hardware unless hardware_aes_available().
void fill(uint8_t* memory, const uint8_t* seed32, Aes impl);

struct MixState {
  uint64_t a, b, c, d, m;
};

MixState initial_state(const uint8_t* seed32);

// The read-modify-write operation chosen by the two low bits of x.
uint64_t op(uint64_t v, uint64_t x, uint64_t partner);

// One iteration of the mixing loop over the scratchpad words.
void mix_step(MixState& s, uint8_t* memory);

void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad, Aes impl);

// Test hook: while on, scratchpads created afterwards ask the kernel and the heap for an impossible amount of
// memory, so every real allocation path fails the way it would when memory runs out.
void simulate_allocation_failure(bool on);

}  // namespace pow_detail
