/*
 * Numbers each distinct lock by the order first met: the map owns the bytes and yields the id,
 * while the vector leads from an id back to the map's key, so the two must grow and be cleared
 * together.
 */
#include "node/address_names.h"

#include <utility>

namespace {

// The view borrows lock's bytes, so it must not outlive lock.
std::string_view lock_view(const std::vector<uint8_t>& lock) {
  return {reinterpret_cast<const char*>(lock.data()), lock.size()};
}

}  // namespace

uint32_t AddressNames::intern(const std::vector<uint8_t>& lock) {
  auto it = ids_.find(lock_view(lock));
  if (it != ids_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(names_.size());
  it = ids_.emplace(std::string(lock_view(lock)), id).first;
  names_.push_back(&it->first);
  return id;
}

std::optional<uint32_t> AddressNames::find(const std::vector<uint8_t>& lock) const {
  auto it = ids_.find(lock_view(lock));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool AddressNames::add(std::string name) {
  if (ids_.count(name) != 0) return false;
  const uint32_t id = static_cast<uint32_t>(names_.size());
  auto it = ids_.emplace(std::move(name), id).first;
  names_.push_back(&it->first);
  return true;
}

void AddressNames::clear() {
  ids_.clear();
  names_.clear();
}
