#include "crypto/scratchpad.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

constexpr uint64_t LARGE_PAGE_BYTES = 2 * 1024 * 1024;

// An explicit large-page mapping is given back with munmap of exactly POW_SCRATCHPAD_BYTES, which must therefore be
// whole large pages; aligned_alloc wants a multiple of its alignment.
static_assert(POW_SCRATCHPAD_BYTES % LARGE_PAGE_BYTES == 0, "the scratchpad must be whole large pages");
static_assert(POW_SCRATCHPAD_BYTES % 64 == 0, "aligned_alloc needs a multiple of the alignment");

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

void simulate_allocation_failure(bool on) { allocation_failure_simulated.store(on, std::memory_order_relaxed); }

}  // namespace pow_detail
