#include "util/failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every failure path of the library ends in fail(): a caller that does not want the reason passes null, and one that
// does must see the text of this failure, not what an earlier one left there.
TEST(Fail, ReturnsFalseAndWritesTheReasonOnlyWhereThereIsOne) {
  EXPECT_FALSE(fail(nullptr, "mempool full"));
  std::string reason = "an earlier failure";
  EXPECT_FALSE(fail(&reason, "mempool full"));
  EXPECT_EQ(reason, "mempool full");
}

}  // namespace
