/*
 * Checks three text helpers of the wallet's menu against fixed examples: the choice a typed line
 * selects, the words that confirm a transfer, and the replacement of blanks.
 */
#include "wallet_app/menu.h"

#include <gtest/gtest.h>

namespace {

TEST(MenuChoice, WholeLineMustMatchExactly) {
  const struct {
    const char* line;
    MenuChoice choice;
  } cases[] = {
      {"1", MenuChoice::Dashboard}, {"2", MenuChoice::Transfer}, {"3", MenuChoice::Backup},
      {"q", MenuChoice::Quit},      {"Q", MenuChoice::Quit},     {"1 ", MenuChoice::Invalid},
      {" 1", MenuChoice::Invalid},  {"11", MenuChoice::Invalid}, {"", MenuChoice::Invalid},
      {"4", MenuChoice::Invalid},   {"quit", MenuChoice::Invalid}, {"q\r", MenuChoice::Invalid},
  };
  // Nothing is trimmed before matching, so "1 " and "q\r" are Invalid although "1" and "q" are
  // choices.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line '") + c.line + "'");
    EXPECT_EQ(menu_choice(c.line), c.choice);
  }
}

TEST(ConfirmTransfer, OnlyTheFourLowerCaseWords) {
  for (const char* yes : {"yes", "y", "da", "d"}) EXPECT_TRUE(confirms_transfer(yes)) << yes;
  for (const char* no : {"", "Yes", "YES", "Y", "D", "Da", "no", "n", "yes ", " y", "yess"}) {
    EXPECT_FALSE(confirms_transfer(no)) << "'" << no << "'";
  }
}

TEST(BlanksToUnderscores, EveryBlankAndOnlyBlanks) {
  EXPECT_EQ(blanks_to_underscores("my miner"), "my_miner");
  // Runs are not collapsed and ends not trimmed: six characters in, six out.
  EXPECT_EQ(blanks_to_underscores(" a  b "), "_a__b_");
  // A tab is not a blank here and stays.
  EXPECT_EQ(blanks_to_underscores("tab\there"), "tab\there");
  EXPECT_EQ(blanks_to_underscores(""), "");
}

}  // namespace
