// Memory-hard proof-of-work hash: a 4 MiB scratchpad filled with AES rounds keyed by a BLAKE2b seed of the input,
// walked by data-dependent read-modify-writes, then hashed down to 32 bytes. It never fails on a usable scratchpad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Most inputs one thread hashes at once.
constexpr size_t POW_MAX_LANES = 4;

// The lanes a mining thread hashes at once, decided on first call for the whole process: the environment variable
// QUORIX_POW_LANES when it is a plain decimal from 1 to POW_MAX_LANES, else POW_DEFAULT_LANES. One hash's mix is
// bound by the latency of its dependent scratchpad reads; the reads of independent hashes overlap, so a thread
// hashing three nonces at once found 1.5 to 2 times as many per second as one at a time on the machine this was
// tuned on (crypto_bench's BM_PowLanes_VsSingleHash shows it for any count).
constexpr size_t POW_DEFAULT_LANES = 3;
size_t pow_lanes();

// Several inputs hashed together by one thread, each in a scratchpad of its own (large pages or heap, each as
// PowScratchpad gets it): every result is byte for byte pow_hash of its input. Made once per mining thread, like a
// scratchpad; it holds lanes() x 4 MiB.
class PowLanes {
 public:
  // Asks for `lanes` scratchpads (kept within 1 to POW_MAX_LANES) and keeps those that could be had: lanes() may
  // come out below the request, and 0 (unusable) when not even one could.
  explicit PowLanes(size_t lanes = pow_lanes());
  explicit PowLanes(size_t lanes, PowScratchpad::HeapOnly);
  PowLanes(const PowLanes&) = delete;
  PowLanes& operator=(const PowLanes&) = delete;

  size_t lanes() const { return count_; }
  bool usable() const { return count_ != 0; }
  // Requires: k < lanes().
  PowScratchpad& pad(size_t k) { return *pads_[k]; }

  // out[k] = pow_hash of in[k][0..inlen[k]) for k < count. Allocates nothing.
  // Requires: 1 <= count <= lanes(), and no other thread using this object.
  void hash(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, size_t count);

 private:
  void obtain(size_t lanes, bool allow_large_pages);

  std::unique_ptr<PowScratchpad> pads_[POW_MAX_LANES];
  size_t count_ = 0;
};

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

// pow_hash of count inputs interleaved in one thread, with pads[k] for in[k][0..inlen[k]). Requires: 1 <= count
// <= POW_MAX_LANES, every pad usable and distinct.
void pow_hash_lanes(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, PowScratchpad* const* pads,
                    size_t count, Aes impl);

// The lane count a QUORIX_POW_LANES value asks for (null: unset); the default for anything but a plain decimal
// from 1 to POW_MAX_LANES.
size_t lanes_from_text(const char* text);

// Test hook: while on, scratchpads created afterwards ask the kernel and the heap for an impossible amount of
// memory, so every real allocation path fails the way it would when memory runs out.
void simulate_allocation_failure(bool on);

}  // namespace pow_detail
