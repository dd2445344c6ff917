#include "chain/sig_cache.h"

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

bool SigCache::verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  uint8_t d[32];
  if (salted_) digest_of(d, sig64, pub32, msg, len);
  // The all-zero digest would match every empty slot, so it is never looked up.
  if (!salted_ || std::memcmp(d, EMPTY, 32) == 0) {
    verifications_.fetch_add(1, std::memory_order_relaxed);
    return ed25519_verify(sig64, pub32, msg, len);
  }
  Slot* bucket = &slots_[(load64(d) & bucket_mask_) * WAYS];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t w = 0; w < WAYS; ++w) {
      if (std::memcmp(bucket[w].digest, d, 32) == 0) return true;
    }
  }
  verifications_.fetch_add(1, std::memory_order_relaxed);
  if (!ed25519_verify(sig64, pub32, msg, len)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* victim = nullptr;
  for (size_t w = 0; w < WAYS; ++w) {
    if (std::memcmp(bucket[w].digest, d, 32) == 0) return true;  // another thread stored it meanwhile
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
  return true;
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
