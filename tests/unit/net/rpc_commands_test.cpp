/*
 * Checks the command table against its lookup: names are unique, argument limits are consistent,
 * and near misses in case, spacing or length find nothing.
 */
#include "net/rpc_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RpcCommands, EachNameFindsItsOwnRowAndNothingElseFindsOne) {
  std::set<std::string_view> names;
  for (const RpcCommand& c : rpc_commands()) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    // Compares addresses, so the lookup must return the table's own row, not a copy.
    EXPECT_EQ(find_rpc_command(c.name), &c) << c.name;
    EXPECT_LE(c.min_args, c.max_args) << c.name;
    EXPECT_LE(c.max_args, 1u) << c.name;  // a request carries one argument at the most
    EXPECT_FALSE(c.help.empty()) << c.name;
  }
  for (const char* other : {"", "INFO", "Info", "info ", " info", "info\n", "getblocks", "chaininfox", "get"}) {
    EXPECT_EQ(find_rpc_command(other), nullptr) << '"' << other << '"';
  }
}

}  // namespace
