// Remembers signatures that verified, so a transaction checked at admission is not verified again for a template,
// for the block that confirms it or after a reorganisation. The verdict for any input is always exactly that of
// ed25519_verify: only successes are remembered, and a failure is verified again every time it is asked about.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "crypto/ed25519_batch.h"

// 2^17 entries of 32 bytes: 4 MiB, enough for a full pool and many blocks' worth of inputs.
constexpr unsigned SIG_CACHE_LOG2_ENTRIES = 17;

// A fixed table of digests of (signature, public key, message) under a salt drawn once per cache from the kernel's
// random source, so nobody outside can choose inputs that land on the slots of someone else's entries. Entries
// live in buckets of four; a full bucket overwrites one of its four, picked by the new digest. Thread-safe: one
// internal mutex, held only to look up or store a digest, never while verifying. When no salt can be drawn the
// cache stores nothing and every call verifies.
class SigCache {
 public:
  // Requires: 2 <= log2_entries <= 30.
  explicit SigCache(unsigned log2_entries = SIG_CACHE_LOG2_ENTRIES);
  SigCache(const SigCache&) = delete;
  SigCache& operator=(const SigCache&) = delete;

  // ed25519_verify(sig64, pub32, msg, len), answered from the table when this triple verified before.
  [[nodiscard]] bool verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len);
  // ok[i] = verify(checks[i]) for i < count; the ones not in the table are verified together
  // (ed25519_verify_batch), eight at a time where the processor can.
  void verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok);

  size_t capacity() const { return slots_.size(); }
  // Entries held now; never above capacity().
  size_t size() const;
  // Forgets every entry, so the next call for any triple verifies again (for benchmarks that must time verifies).
  void clear();
  // Calls that ran the full verification (for tests and benchmarks).
  uint64_t verifications() const { return verifications_.load(std::memory_order_relaxed); }

 private:
  // An all-zero digest marks an empty slot (a real one is all zero with probability 2^-256; it would just not be
  // remembered).
  struct Slot {
    uint8_t digest[32];
  };
  void digest_of(uint8_t* out32, const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) const;
  // Whether the table can hold d (a salt was drawn and d is not the empty-slot mark).
  [[nodiscard]] bool cacheable(const uint8_t* d) const;
  // Under mutex_.
  [[nodiscard]] bool holds_locked(const uint8_t* d) const;
  void store_locked(const uint8_t* d);

  uint8_t salt_[32] = {};
  bool salted_ = false;
  size_t bucket_mask_ = 0;
  mutable std::mutex mutex_;  // a leaf: nothing else is locked while it is held
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::atomic<uint64_t> verifications_{0};
};

// The process's one cache, made on first use.
SigCache& sig_cache();

// sig_cache().verify(...): the verification every transaction check uses.
[[nodiscard]] bool cached_ed25519_verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len);
// sig_cache().verify_batch(...): the same for many signatures at once.
void cached_ed25519_verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok);
