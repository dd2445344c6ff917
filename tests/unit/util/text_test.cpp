#include "util/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>

namespace {

// Every strict number of the programs' command lines and of the explorer's requests goes through this reader: the
// node's port and thread count, the miner's port and threads, quorix-cli's -rpcport, the explorer's -port, -rpcport,
// page number and Content-Length.
TEST(ReadDecimal, PlainDigitsWithinTheBoundsOnly) {
  struct Case {
    const char* text;
    uint64_t min, max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"1", 1, 65535, 1},
      {"65535", 1, 65535, 65535},
      {"0009334", 1, 65535, 9334},
      {"000080", 1, 65535, 80},
      {"0", 1, 65535, {}},
      {"00000", 1, 65535, {}},
      {"65536", 1, 65535, {}},
      {"65534", 1, 65534, 65534},
      {"65535", 1, 65534, {}},
      {"", 1, 65535, {}},
      {"  42", 1, 65535, {}},
      {"42 ", 1, 65535, {}},
      {"\t42", 1, 65535, {}},
      {"+7", 1, 65535, {}},
      {"-3", 1, 65535, {}},
      {"-0", 0, 65535, {}},
      {"12abc", 1, 65535, {}},
      {"1 2", 1, 65535, {}},
      {"1.0", 1, 65535, {}},
      {"0x10", 1, 65535, {}},
      {"\xd9\xa1", 0, 65535, {}},  // a digit of another script
      {"9", 0, 5, {}},
      {"0", 0, 5, 0},
      {"1024", 1, 1024, 1024},
      {"1025", 1, 1024, {}},
      {"999999999", 1, 999999999, 999999999},
      {"1000000000", 1, 999999999, {}},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, {}},
      {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, {}},
      {"99999999999999999999", 0, UINT64_MAX, {}},
      {"99999999999999999999999999", 1, 65535, {}},
      {"000000000000000000000000000000000000000012", 0, UINT64_MAX, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_decimal(c.text, c.min, c.max), c.value) << '"' << c.text << "\" " << c.min << ".." << c.max;
  }
}

TEST(ParseAtol, ReadsTheLeadingNumberAndNothingElse) {
  const struct {
    const char* text;
    long value;
  } cases[] = {
      {"9333", 9333},
      {"  \t42", 42},
      {"+7", 7},
      {"-12", -12},
      {"80abc", 80},
      {"12 34", 12},
      {"0x1F", 0},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {" - 5", 0},
      {"000123", 123},
      // Beyond the range of long: the nearest end of it, where atol itself would be undefined.
      {"99999999999999999999999", LONG_MAX},
      {"-99999999999999999999999", LONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_atol(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
