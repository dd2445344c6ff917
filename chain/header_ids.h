// A bounded memo of block ids: the proof-of-work hash of an 88-byte header, found again by a salted BLAKE2b of the
// same bytes, so a header seen before (a block sent twice, a fork re-sent from below its tip) is named without a
// proof-of-work hash. Nothing here fails; a header not in the memo is simply hashed.
//
// A block's id depends on its header bytes alone, so an id taken from here is always the one block_id would give:
// remembering ids of rejected blocks too never changes a decision. The key is the full 32-byte BLAKE2b of a random
// salt and the header, so a wrong id would need a BLAKE2b collision, and nobody outside the process can aim headers
// at one slot of the table. At most `capacity` entries are kept; when full, the oldest entry is forgotten first, so
// a flood of made-up headers costs a bounded amount of memory and only evicts (never alters) earlier entries.
//
// Not synchronised: one HeaderIds belongs to one chain state and is used under that state's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "chain/primitives.h"

class HeaderIds {
 public:
  using Salt = std::array<uint8_t, 32>;
  static constexpr size_t DEFAULT_CAPACITY = 16384;  // about 1.5 MB; a day of blocks on a busy fork many times over

  // A salt from the kernel's random source (when it refuses, from the clock and the object's address: the salt
  // only keeps the table layout unpredictable, it guards no secret). Requires: capacity >= 1.
  explicit HeaderIds(size_t capacity = DEFAULT_CAPACITY);
  HeaderIds(size_t capacity, const Salt& salt);

  // block_id(h, pad) from the memo when h's bytes were seen, otherwise hashed with pad and remembered.
  Hash32 id(const BlockHeader& h, PowScratchpad& pad);

  // The remembered id of the 88 header bytes, if any.
  [[nodiscard]] std::optional<Hash32> find(const uint8_t* header_bytes) const;
  // Remembers id as the id of the 88 header bytes. Requires: id == the proof-of-work hash of those bytes.
  void remember(const uint8_t* header_bytes, const Hash32& id);

  size_t size() const { return ids_.size(); }
  size_t capacity() const { return order_.size(); }

  using Key = Hash32;
  // The table key of the 88 header bytes: BLAKE2b-256 of the salt followed by the bytes.
  Key key_of(const uint8_t* header_bytes) const;

 private:
  struct KeyHash {
    // The key is already a salted BLAKE2b: any eight of its bytes are as good as a hash.
    size_t operator()(const Key& k) const;
  };
  void insert(const Key& k, const Hash32& id);

  Salt salt_;
  std::unordered_map<Key, Hash32, KeyHash> ids_;
  std::vector<Key> order_;  // ring of keys in insertion order
  size_t next_ = 0;         // slot of the next insertion (holds the oldest key once the ring is full)
};
