/*
 * Fixed values and exhaustive single-bit changes check the byte helpers: little-endian loads and
 * stores, comparison and wiping.
 */
#include "crypto/bytes.h"

#include <gtest/gtest.h>

#include <array>

TEST(Bytes, LittleEndianRoundTripsAndByteOrder) {
  const uint8_t raw[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(load_le32(raw), 0x67452301u);
  EXPECT_EQ(load_le64(raw), 0xEFCDAB8967452301ull);
  uint8_t out[8] = {};
  store_le64(out, 0xEFCDAB8967452301ull);
  EXPECT_EQ(0, memcmp(out, raw, 8));
  // The buffer still holds the eight bytes stored before, which is how a write past the fourth
  // would show.
  store_le32(out, 0xA1B2C3D4u);
  EXPECT_EQ(out[0], 0xD4);
  EXPECT_EQ(out[3], 0xA1);
  EXPECT_EQ(out[4], 0x89);  // untouched beyond four bytes
}

TEST(Bytes, CtEqualFindsADifferenceAtEveryPosition) {
  std::array<uint8_t, 33> a{}, b{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(ct_equal(a.data(), b.data(), a.size()));
  EXPECT_TRUE(ct_equal(a.data(), b.data(), 0));
  for (size_t i = 0; i < a.size(); ++i) {
    // Shifting 0x80 left gives 0 in a uint8_t, which ends the loop after eight bits.
    for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
      b[i] ^= bit;
      EXPECT_FALSE(ct_equal(a.data(), b.data(), a.size())) << "byte " << i;
      // Flipping the same bit again makes the arrays equal for the next round.
      b[i] ^= bit;
    }
  }
}

TEST(Bytes, SecureWipeZeroesExactlyTheRange) {
  std::array<uint8_t, 16> buf;
  buf.fill(0xAA);
  secure_wipe(buf.data() + 4, 8);
  for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0 : 0xAA) << "byte " << i;
}
