// Address ids are handed out in the order first met, survive a move with their names in place, and a snapshot's
// repeated name is refused.
#include "node/address_names.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressNames, NumbersInOrderFirstMetAndRefusesARepeatedName) {
  AddressNames names;
  const std::vector<uint8_t> a = {1, 2, 3}, b = {}, c(40, 0x00);
  EXPECT_EQ(names.intern(a), 0u);
  EXPECT_EQ(names.intern(b), 1u);
  EXPECT_EQ(names.intern(a), 0u);
  EXPECT_EQ(names.intern(c), 2u);
  EXPECT_FALSE(names.find(std::vector<uint8_t>{1, 2}).has_value());
  EXPECT_EQ(names.find(c), 2u);

  const std::string* where = &names.name(2);
  AddressNames moved = std::move(names);
  EXPECT_EQ(&moved.name(2), where);
  EXPECT_EQ(moved.name(2), std::string(40, '\0'));
  EXPECT_EQ(moved.find(b), 1u);

  EXPECT_FALSE(moved.add(std::string("\x01\x02\x03")));
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(moved.add(std::string("\x01\x02")));
  EXPECT_EQ(moved.find(std::vector<uint8_t>{1, 2}), 3u);
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.intern(c), 0u);
}

}  // namespace
