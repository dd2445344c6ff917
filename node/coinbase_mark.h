// A height or a position below 2^31 with a coinbase mark, packed in 32 bits for the chain index's entries and its
// snapshots: the number in the low 31 bits, the mark in the top bit. This is the one place that layout is stated.
// Nothing here fails; a number of 2^31 or more is not representable (the index's heights and positions stay
// below it), and its top bit would read back as the mark.
#pragma once

#include <cstdint>

class CoinbaseMark {
 public:
  constexpr CoinbaseMark() = default;
  constexpr CoinbaseMark(uint32_t value, bool coinbase) : bits_(value | (coinbase ? kBit : 0)) {}
  // The packed form as a snapshot holds it.
  static constexpr CoinbaseMark from_bits(uint32_t bits) {
    CoinbaseMark m;
    m.bits_ = bits;
    return m;
  }

  constexpr uint32_t value() const { return bits_ & ~kBit; }
  constexpr bool coinbase() const { return (bits_ & kBit) != 0; }
  constexpr uint32_t bits() const { return bits_; }

 private:
  static constexpr uint32_t kBit = 0x80000000u;
  uint32_t bits_ = 0;
};
