// The addresses (output lock bytes) the chain index has met, numbered 0, 1, 2, ... in the order first met, so the
// index's entries hold a 4-byte id in place of the lock. An id never changes or goes away until clear. Nothing here
// fails except add, which refuses a name already present (only a damaged snapshot holds one twice). Not
// thread-safe; the index's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class AddressNames {
 public:
  AddressNames() = default;
  // Moving keeps the names where they are (the map's nodes move whole), so their pointers stay good; a copy would
  // point into the original.
  AddressNames(AddressNames&&) = default;
  AddressNames& operator=(AddressNames&&) = default;
  AddressNames(const AddressNames&) = delete;
  AddressNames& operator=(const AddressNames&) = delete;

  // lock's id, numbering it size() when it is new.
  uint32_t intern(const std::vector<uint8_t>& lock);
  // lock's id; nullopt when it was never met.
  [[nodiscard]] std::optional<uint32_t> find(const std::vector<uint8_t>& lock) const;
  // Numbers name (lock bytes as a snapshot holds them) size(). False, changing nothing, when it has an id already.
  [[nodiscard]] bool add(std::string name);
  // Requires: id < size().
  const std::string& name(uint32_t id) const { return *names_[id]; }
  size_t size() const { return names_.size(); }
  void clear();

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> ids_;
  std::vector<const std::string*> names_;  // by id, pointing into ids_ (nodes never move)
};
