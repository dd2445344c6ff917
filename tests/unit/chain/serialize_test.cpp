/*
 * Checks the byte encoding and text forms of chain data against fixed expected values. Values go
 * through a Writer and come back through a Reader over its bytes, so both directions are tested
 * together, while hand-written byte vectors cover input that a Writer would not produce. Reads
 * past the end must throw ReaderError, and several cases also require the position to stay where
 * it was. The later tests cover hex text, hash order and amount formatting.
 */
#include "chain/serialize.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Expects the call to throw ReaderError with the one fixed text.
template <typename F>
void expect_out_of_bounds(F f) {
  try {
    f();
    // A non-fatal failure, so the caller's remaining checks still run; an exception of another
    // type is not caught here and fails the test.
    ADD_FAILURE() << "no exception";
  } catch (const ReaderError& e) {
    EXPECT_STREQ(e.what(), "Reader: out of bounds");
  }
}

TEST(VarCount, ShortestFormAtEveryBoundaryAndRoundTrip) {
  // The values sit on both sides of each change of width: 252 fits in the single byte, while 253
  // needs the marker 253 and two more bytes, three in all.
  struct Case {
    uint64_t n;
    size_t size;
    uint8_t first;
  } cases[] = {{0, 1, 0},          {252, 1, 252},         {253, 3, 253},         {65535, 3, 253},
               {65536, 5, 254},    {4294967295ull, 5, 254}, {4294967296ull, 9, 255}, {UINT64_MAX, 9, 255}};
  for (const Case& c : cases) {
    Writer w;
    w.write_var_count(c.n);
    ASSERT_EQ(w.size(), c.size) << c.n;
    EXPECT_EQ(VarCount::encoded_size(c.n), c.size);
    EXPECT_EQ(w.data()[0], c.first);
    Reader r(w.data());
    EXPECT_EQ(r.read_var_count(), c.n);
    EXPECT_EQ(r.pos(), c.size);
    // Every truncated prefix fails and leaves the position untouched.
    for (size_t len = 0; len < c.size; ++len) {
      // The Reader gets a shorter length over the full buffer, so it must stop at the length it
      // was given; for 65536 the lengths 0 to 4 must all fail.
      Reader t(w.data().data(), len);
      expect_out_of_bounds([&] { t.read_var_count(); });
      EXPECT_EQ(t.pos(), 0u);
    }
  }
}

TEST(Reader, FixedWidthLittleEndianAndBounds) {
  Writer w;
  w.write_u8(0x01);
  w.write_u16(0x0302);
  w.write_u32(0x07060504);
  w.write_u64(0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(w.data(), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  Reader r(w.data());
  EXPECT_EQ(r.read_u8(), 0x01);
  EXPECT_EQ(r.read_u16(), 0x0302);
  EXPECT_EQ(r.read_u32(), 0x07060504u);
  EXPECT_EQ(r.read_u64(), 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(r.remaining(), 0u);
  expect_out_of_bounds([&] { r.read_u8(); });

  auto three = bytes({1, 2, 3});
  Reader short_reader(three);
  expect_out_of_bounds([&] { short_reader.read_u32(); });
  EXPECT_EQ(short_reader.pos(), 0u);
  auto four = bytes({1, 2, 3, 4});
  Reader ok(four);
  EXPECT_EQ(ok.read_u32(), 0x04030201u);
  EXPECT_EQ(ok.pos(), 4u);
}

TEST(Reader, VarCountAcceptsNonMinimalForms) {
  auto lone_marker = bytes({253});
  Reader r1(lone_marker);
  expect_out_of_bounds([&] { r1.read_var_count(); });
  // The marker 253 is followed by 5 and 0, low byte first, giving 5, which a Writer would put in
  // one byte. Reading and writing again therefore need not reproduce the same bytes.
  auto padded = bytes({253, 5, 0});
  Reader r2(padded);
  EXPECT_EQ(r2.read_var_count(), 5u);
  auto padded64 = bytes({255, 7, 0, 0, 0, 0, 0, 0, 0});
  Reader r3(padded64);
  EXPECT_EQ(r3.read_var_count(), 7u);
}

TEST(Reader, VarBytesNeverPromisesMoreThanRemains) {
  auto promised3 = bytes({3, 0x41, 0x42});
  Reader r(promised3);
  expect_out_of_bounds([&] { r.read_var_bytes(); });
  // The length byte 3 was readable but only two bytes follow, so the failed read must also give
  // back the length byte.
  EXPECT_EQ(r.pos(), 0u);

  // A length of 2^60 fails at once instead of allocating.
  Writer huge;
  huge.write_var_count(1ull << 60);
  huge.write_bytes(std::vector<uint8_t>(100, 0));
  Reader rh(huge.data());
  expect_out_of_bounds([&] { rh.read_var_bytes(); });

  Writer w;
  w.write_var_bytes({});
  w.write_var_bytes(bytes({0xAA, 0xBB}));
  w.write_hash(Hash32{1});
  Reader ok(w.data());
  EXPECT_TRUE(ok.read_var_bytes().empty());
  EXPECT_EQ(ok.read_var_bytes(), bytes({0xAA, 0xBB}));
  EXPECT_EQ(ok.read_hash(), Hash32{1});
  EXPECT_EQ(ok.remaining(), 0u);
  expect_out_of_bounds([&] { ok.seek(ok.size() + 1); });
}

TEST(Hex, DecodeAcceptsEitherCaseAndRejectsAnythingElse) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"0aFf", bytes({0x0A, 0xFF})}, {"", bytes({})},     {"0aF", std::nullopt}, {"0g", std::nullopt},
      {"g0", std::nullopt},          {" 0", std::nullopt}, {"0A:", std::nullopt}, {"DEADbeef", bytes({0xDE, 0xAD, 0xBE, 0xEF})},
  };
  // ':' follows '9' and 'g' follows 'f' in ASCII, so these cases catch a digit range that is one
  // too wide.
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
  EXPECT_EQ(hex_encode(bytes({0x00, 0x0A, 0xFF})), "000aff");
  EXPECT_EQ(hex_encode(bytes({})), "");
}

TEST(Hex, HashHexShowsByte31First) {
  Hash32 h{};
  h[31] = 0x00;
  h[30] = 0x0c;
  h[0] = 0xab;
  std::string s = hash_hex(h);
  ASSERT_EQ(s.size(), 64u);
  EXPECT_EQ(s.substr(0, 4), "000c");
  EXPECT_EQ(s.substr(62), "ab");
  EXPECT_EQ(hash_from_hex(s), h);
  EXPECT_EQ(hash_from_hex(s.substr(1)), std::nullopt);
  // Still 64 characters, so the refusal must come from the digits and not from the length.
  EXPECT_EQ(hash_from_hex(s.substr(2) + "zz"), std::nullopt);
}

TEST(Hash, OrderedAsLittleEndianNumbers) {
  Hash32 low{}, high{};
  low[0] = 0xFF;   // 255
  high[31] = 0x01;  // 2^248
  // Comparing from byte 0 upwards would give the opposite answer, since 0xFF there exceeds 0x00.
  EXPECT_TRUE(hash_less(low, high));
  EXPECT_FALSE(hash_less(high, low));
  EXPECT_FALSE(hash_less(low, low));
}

TEST(FormatAmount, CoinsPointEightDigits) {
  struct Case {
    Amount a;
    const char* text;
  } cases[] = {{5'000'000'000, "50.00000000"},
               {1, "0.00000001"},
               {0, "0.00000000"},
               {12'345'678'901, "123.45678901"},
               {MAX_MONEY, "21000000.00000000"},
               {UINT64_MAX, "184467440737.09551615"}};
  // 12345678901 splits into 123 whole coins and 45678901 smaller units. UINT64_MAX shows that
  // amounts above MAX_MONEY are still formatted exactly, keeping the leading zero in 09551615.
  for (const Case& c : cases) EXPECT_EQ(format_amount(c.a), c.text);
}

}  // namespace
