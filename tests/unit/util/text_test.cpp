#include "util/text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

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
