#include "chain/sig_cache.h"

#include <array>
#include <cstring>

#include "crypto/blake2b.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace {

constexpr size_t WAYS = 4;
constexpr uint8_t EMPTY[32] = {};

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SigCache::SigCache(unsigned log2_entries) : slots_(size_t{1} << log2_entries, Slot{}) {
  salted_ = random_bytes(salt_, sizeof salt_);
  bucket_mask_ = (slots_.size() / WAYS) - 1;
}

void SigCache::digest_of(uint8_t* out32, const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg,
                         size_t len) const {
  // Signature and key have fixed sizes, so the message is whatever follows them: no two triples share an image.
  // Transaction checks sign a 32-byte digest, which fits the buffer on the stack.
  uint8_t small[128 + 64];
  std::vector<uint8_t> large;
  uint8_t* buf = small;
  if (len > sizeof small - 128) {
    large.resize(128 + len);
    buf = large.data();
  }
  std::memcpy(buf, salt_, 32);
  std::memcpy(buf + 32, sig64, 64);
  std::memcpy(buf + 96, pub32, 32);
  if (len > 0) std::memcpy(buf + 128, msg, len);
  blake2b(out32, 32, buf, 128 + len);
}

bool SigCache::cacheable(const uint8_t* d) const {
  // The all-zero digest would match every empty slot, so it is never looked up.
  return salted_ && std::memcmp(d, EMPTY, 32) != 0;
}

bool SigCache::holds_locked(const uint8_t* d) const {
  const Slot* bucket = &slots_[(load64(d) & bucket_mask_) * WAYS];
  for (size_t w = 0; w < WAYS; ++w) {
    if (std::memcmp(bucket[w].digest, d, 32) == 0) return true;
  }
  return false;
}

void SigCache::store_locked(const uint8_t* d) {
  Slot* bucket = &slots_[(load64(d) & bucket_mask_) * WAYS];
  Slot* victim = nullptr;
  for (size_t w = 0; w < WAYS; ++w) {
    if (std::memcmp(bucket[w].digest, d, 32) == 0) return;  // another thread stored it meanwhile
    if (victim == nullptr && std::memcmp(bucket[w].digest, EMPTY, 32) == 0) victim = &bucket[w];
  }
  // A full bucket gives up an entry chosen by digest bits the bucket index did not use: as unpredictable as the
  // salt, so a flood of entries cannot keep a chosen one in or out.
  if (victim == nullptr) {
    victim = &bucket[d[31] % WAYS];
  } else {
    ++used_;
  }
  std::memcpy(victim->digest, d, 32);
}

bool SigCache::verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  uint8_t d[32] = {};
  if (salted_) digest_of(d, sig64, pub32, msg, len);
  if (!cacheable(d)) {
    verifications_.fetch_add(1, std::memory_order_relaxed);
    return ed25519_verify(sig64, pub32, msg, len);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holds_locked(d)) return true;
  }
  verifications_.fetch_add(1, std::memory_order_relaxed);
  if (!ed25519_verify(sig64, pub32, msg, len)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  store_locked(d);
  return true;
}

void SigCache::verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok) {
  std::vector<std::array<uint8_t, 32>> digests(count);
  std::vector<size_t> misses;
  misses.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    digests[i].fill(0);
    if (salted_) digest_of(digests[i].data(), checks[i].sig64, checks[i].pub32, checks[i].msg, checks[i].len);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      ok[i] = cacheable(digests[i].data()) && holds_locked(digests[i].data()) ? 1 : 0;
      if (!ok[i]) misses.push_back(i);
    }
  }
  if (misses.empty()) return;
  verifications_.fetch_add(misses.size(), std::memory_order_relaxed);
  std::vector<Ed25519Check> work(misses.size());
  std::vector<uint8_t> verdicts(misses.size());
  for (size_t m = 0; m < misses.size(); ++m) work[m] = checks[misses[m]];
  ed25519_verify_batch(work.data(), work.size(), verdicts.data());
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t m = 0; m < misses.size(); ++m) {
    ok[misses[m]] = verdicts[m];
    if (verdicts[m] && cacheable(digests[misses[m]].data())) store_locked(digests[misses[m]].data());
  }
}

size_t SigCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

void SigCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& s : slots_) std::memset(s.digest, 0, sizeof s.digest);
  used_ = 0;
}

SigCache& sig_cache() {
  static SigCache cache;
  return cache;
}

bool cached_ed25519_verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  return sig_cache().verify(sig64, pub32, msg, len);
}

void cached_ed25519_verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok) {
  sig_cache().verify_batch(checks, count, ok);
}
