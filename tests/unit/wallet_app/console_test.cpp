/*
 * Checks how the console obtains passphrases and opens wallets by name. QUORIX_PASS stands in for
 * typing, so each test sets it as needed and the fixture clears it around every test. Captured
 * standard output shows which calls must stay silent and which must print. The last test swaps
 * standard input for a pipe to cover reading without a terminal.
 */
#include "wallet_app/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/scratch_folder.h"
#include "tests/unit/wallet/wallet_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fresh folder per test and no passphrase in the environment before or after.
class ConsoleTest : public ScratchFolderTest {
 protected:
  void SetUp() override { ::unsetenv("QUORIX_PASS"); }
  void TearDown() override { ::unsetenv("QUORIX_PASS"); }

  static Bytes read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // A wallet's name as the console takes it: the file without ".wallet".
  std::string base(const std::string& name) const { return path(name); }
};

// A variable that is set but empty is still an answer and differs from an unset one. Spaces are
// kept at both ends and inside.
TEST_F(ConsoleTest, PassphraseFromEnvironmentEvenWhenEmpty) {
  ::setenv("QUORIX_PASS", "", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_passphrase("Prompt: ", true), "");
  ::setenv("QUORIX_PASS", " sp ace ", 1);
  EXPECT_EQ(read_passphrase("Prompt: ", true), " sp ace ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no prompt, no confirmation
}

TEST_F(ConsoleTest, OpenWalletPlainIgnoresPassphraseEncryptedNeedsIt) {
  const std::string bob = base("bob");
  ASSERT_TRUE(write_wallet(bob + ".wallet", test_seed(9), ""));
  const std::string carol = base("carol");
  ASSERT_TRUE(write_wallet(carol + ".wallet", test_seed(7), "hunter2"));
  const Bytes encrypted = read_file(carol + ".wallet");

  ::setenv("QUORIX_PASS", "anything", 1);
  Wallet w;
  // The capture spans three calls, and the exact comparison below allows one message in total:
  // opening the plain wallet and naming a missing one must print nothing.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open_wallet(bob, &w));
  EXPECT_EQ(w.seed, test_seed(9));
  EXPECT_EQ(w.public_key, public_key_of(test_seed(9)));

  ::setenv("QUORIX_PASS", "", 1);
  EXPECT_FALSE(open_wallet(carol, &w));
  EXPECT_FALSE(open_wallet(base("nobody"), &w));  // silent
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrong passphrase or corrupt wallet\n");

  ::setenv("QUORIX_PASS", "hunter2", 1);
  ASSERT_TRUE(open_wallet(carol, &w));
  EXPECT_EQ(w.seed, test_seed(7));
  // The public key sits in bytes 5 to 36 of the encrypted file, so the opened key must match the
  // stored one.
  EXPECT_TRUE(std::equal(w.public_key.begin(), w.public_key.end(), encrypted.begin() + 5));
}

TEST_F(ConsoleTest, HiddenLineFromNonTerminalReadsPlainly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 10 letters, a line end and 6 letters make 17 bytes. The write end is closed next, so the third
  // read meets end of file instead of waiting.
  ASSERT_EQ(::write(fds[1], "first line\nsecond", 17), 17);
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // An end-of-file flag left on stdin could make the reads stop before they reach the pipe; it is
  // cleared again after the original descriptor is back.
  std::clearerr(stdin);
  // Declarators are initialized from left to right, so a, b and c take the lines in order.
  const std::string a = read_hidden_line(), b = read_hidden_line(), c = read_hidden_line();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::clearerr(stdin);
  EXPECT_EQ(a, "first line");
  EXPECT_EQ(b, "second");  // the last line may lack its line end
  EXPECT_EQ(c, "");
}

}  // namespace
