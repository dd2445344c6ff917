/*
 * Names a header by its proof-of-work hash, running that hash only when the salted key of its
 * bytes is not in the table. The id method tries the map first, then hashes and inserts; find and
 * remember reach the same map from raw header bytes. The map and the ring of keys change together
 * in insert, so both hold the same keys.
 */
#include "chain/header_ids.h"

#include <chrono>
#include <cstring>

#include "crypto/blake2b.h"
#include "crypto/pow.h"
#include "crypto/random.h"

namespace {

HeaderIds::Salt fresh_salt(const void* self) {
  HeaderIds::Salt salt{};
  if (random_bytes(salt.data(), salt.size())) return salt;
  const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self));
  uint8_t seed[16];
  std::memcpy(seed, &t, 8);
  std::memcpy(seed + 8, &a, 8);
  blake2b(salt.data(), salt.size(), seed, sizeof seed);
  return salt;
}

}  // namespace

HeaderIds::HeaderIds(size_t capacity) : HeaderIds(capacity, fresh_salt(this)) {}

// A capacity of 0 becomes 1, because insert takes next_ modulo the ring size.
HeaderIds::HeaderIds(size_t capacity, const Salt& salt) : salt_(salt), order_(capacity == 0 ? 1 : capacity) {
  ids_.reserve(order_.size());
}

size_t HeaderIds::KeyHash::operator()(const Key& k) const {
  uint64_t v;
  std::memcpy(&v, k.data(), sizeof v);
  return static_cast<size_t>(v);
}

HeaderIds::Key HeaderIds::key_of(const uint8_t* header_bytes) const {
  uint8_t in[32 + HEADER_SIZE];
  std::memcpy(in, salt_.data(), salt_.size());
  std::memcpy(in + salt_.size(), header_bytes, HEADER_SIZE);
  Key k;
  blake2b(k.data(), k.size(), in, sizeof in);
  return k;
}

std::optional<Hash32> HeaderIds::find(const uint8_t* header_bytes) const {
  auto it = ids_.find(key_of(header_bytes));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void HeaderIds::remember(const uint8_t* header_bytes, const Hash32& id) { insert(key_of(header_bytes), id); }

void HeaderIds::insert(const Key& k, const Hash32& id) {
  if (ids_.count(k) != 0) return;  // same bytes, same id
  // The slot's old key must be erased before the slot is overwritten, since the ring is its only
  // record of age. With capacity 3, the fourth new key erases the key in slot 0, takes that slot
  // and moves next_ to 1.
  if (ids_.size() == order_.size()) ids_.erase(order_[next_]);
  order_[next_] = k;
  ids_.emplace(k, id);
  next_ = (next_ + 1) % order_.size();
}

Hash32 HeaderIds::id(const BlockHeader& h, PowScratchpad& pad) {
  const std::vector<uint8_t> bytes = serialize_header(h);
  const Key k = key_of(bytes.data());
  auto known = ids_.find(k);
  if (known != ids_.end()) return known->second;
  Hash32 out;
  pow_hash(out.data(), bytes.data(), bytes.size(), pad);
  insert(k, out);
  return out;
}
