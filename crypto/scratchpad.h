// The working memory of one proof-of-work hashing thread: POW_SCRATCHPAD_BYTES obtained once and reused for every
// hash that thread computes. Large pages are tried first (they spare the mixing loop most of its TLB misses); the
// heap is the fallback. Running out of memory is no exception: the scratchpad comes out unusable (usable() false,
// no memory, size 0), and the caller decides what to do without it.
#pragma once

#include <bit>
#include <cstdint>

// The one statement of the scratchpad's size; the fill's entry count and the mix's word mask are derived from it
// in crypto/pow.h. Word indexes are taken with a mask, so the size must be a power of two.
constexpr uint64_t POW_SCRATCHPAD_BYTES = 4194304;
static_assert(std::has_single_bit(POW_SCRATCHPAD_BYTES), "the mix masks word indexes into the scratchpad");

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
  [[nodiscard]] bool usable() const { return memory_ != nullptr; }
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

namespace pow_detail {

// Test hook: while on, scratchpads created afterwards ask the kernel and the heap for an impossible amount of
// memory, so every real allocation path fails the way it would when memory runs out.
void simulate_allocation_failure(bool on);

}  // namespace pow_detail
