#include "wallet/process_secrets.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the test's environment through an array of its own, so entries can be repeated and inspected afterwards.
class EnvironmentSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = environ; }
  void TearDown() override { environ = saved_; }

  static bool all_zero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  }

  char** saved_ = nullptr;
};

TEST_F(EnvironmentSecretTest, TakesTheFirstValueAndWipesEveryEntryWhereTheKernelShowsIt) {
  char first[] = "KALTO_TEST_SECRET=hunter2";
  char other[] = "KALTO_TEST_SECRETS=keep";  // a longer name that starts the same is another variable
  char again[] = "KALTO_TEST_SECRET=second";
  char plain[] = "HOME=/nowhere";
  char* env[] = {first, other, again, plain, nullptr};
  environ = env;

  std::string value = "previous";
  ASSERT_TRUE(take_environment_secret("KALTO_TEST_SECRET", &value));
  EXPECT_EQ(value, "hunter2");
  EXPECT_EQ(std::getenv("KALTO_TEST_SECRET"), nullptr);
  EXPECT_TRUE(all_zero(first, sizeof first - 1));
  EXPECT_TRUE(all_zero(again, sizeof again - 1));
  EXPECT_STREQ(std::getenv("KALTO_TEST_SECRETS"), "keep");
  EXPECT_STREQ(std::getenv("HOME"), "/nowhere");
  EXPECT_STREQ(other, "KALTO_TEST_SECRETS=keep");

  // Gone now: nothing to take, and the value kept is left as it is.
  EXPECT_FALSE(take_environment_secret("KALTO_TEST_SECRET", &value));
  EXPECT_EQ(value, "hunter2");
}

TEST_F(EnvironmentSecretTest, AnEmptyValueIsStillSet) {
  char empty[] = "KALTO_TEST_SECRET=";
  char* env[] = {empty, nullptr};
  environ = env;
  std::string value = "previous";
  ASSERT_TRUE(take_environment_secret("KALTO_TEST_SECRET", &value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(all_zero(empty, sizeof empty - 1));
}

TEST(ForbidCoreDumps, LimitZeroAndNotDumpable) {
  // In a child, so the test process itself stays as it was.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    forbid_core_dumps();
    struct rlimit core {};
    const bool limited = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    const bool hidden = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit(limited && hidden ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
