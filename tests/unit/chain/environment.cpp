#include <gtest/gtest.h>

#include "chain/params.h"
#include "tests/network.h"

namespace {

// Every chain test runs on regtest unless it installs mainnet for itself.
class RegtestEnvironment : public testing::Environment {
 public:
  void SetUp() override { select_network("regtest"); }
};

const testing::Environment* const kRegtest = testing::AddGlobalTestEnvironment(new RegtestEnvironment);

}  // namespace
