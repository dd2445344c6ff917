#include "wallet_app/search_progress.h"

#include <gtest/gtest.h>

namespace {

using Clock = SearchProgress::Clock;
using std::chrono::milliseconds;

// One search, its clock driven by hand: a line only once a full second has passed since the start and since the
// last line, each line written over the one before.
TEST(SearchProgress, AtMostOneLineASecondWrittenInPlace) {
  const Clock::time_point start{};
  SearchProgress progress(7, start);
  EXPECT_EQ(progress.erase(), "");
  const struct {
    int at_ms;
    uint64_t hashes;
    const char* text;
  } steps[] = {
      {0, 0, ""},
      {999, 120, ""},
      {1000, 123'456, "\r  searching block 7: 123456 hashes, 123456.0 H/s"},
      {1999, 130'000, ""},
      {2500, 250'000, "\r  searching block 7: 250000 hashes, 100000.0 H/s"},
      {3000, 260'000, ""},  // a second after the last line, not after the start
      {3500, 7, "\r  searching block 7: 7 hashes, 2.0 H/s          "},  // blanks cover the longer line
      {4500, 9, "\r  searching block 7: 9 hashes, 2.0 H/s          "},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(progress.update(s.hashes, start + milliseconds(s.at_ms)), s.text) << "at " << s.at_ms << " ms";
  }
  EXPECT_EQ(progress.erase(), "\r" + std::string(48, ' ') + "\r");
}

}  // namespace
