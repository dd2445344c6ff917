#include "wallet_app/ansi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// NO_COLOR counts as set whatever its value, the empty one included; only its absence lets escapes through.
TEST(Ansi, NoColorSetToAnythingRemovesEverySequence) {
  const struct {
    const char* value;  // nullptr: unset
    bool escapes;
  } cases[] = {{nullptr, true}, {"", false}, {"1", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("NO_COLOR='") + c.value + "'" : std::string("NO_COLOR unset"));
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(escapes_enabled(), c.escapes);
    EXPECT_EQ(std::string(ansi("\033[32m")), c.escapes ? "\033[32m" : "");
    EXPECT_EQ(ansi_cursor_up(6), c.escapes ? "\033[6A" : "");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
