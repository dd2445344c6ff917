#include "wallet_app/recipient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "crypto/ed25519.h"
#include "wallet/wallet_file.h"

namespace {

namespace fs = std::filesystem;

// resolve_recipient reads wallet files from the working directory, so each test runs in a folder of its own.
class ResolveRecipientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/kalto-rcpt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  std::array<uint8_t, 32> make_wallet(const std::string& name, uint8_t tag) {
    Seed s{};
    s[0] = tag;
    EXPECT_TRUE(write_wallet(wallet_file_name(name), s, ""));
    return Wallet(s).address();
  }

  fs::path old_;
  std::string dir_;
};

TEST_F(ResolveRecipientTest, HexAddressesAndWalletNames) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_hex = lower;
  not_hex[63] = 'g';
  const auto alice = make_wallet("alice", 1);
  const auto odd = make_wallet(not_hex, 2);  // 64 characters, one not hex: a wallet name after all

  std::array<uint8_t, 32> expected{};
  for (size_t i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>((i % 16) * 0x11);

  const struct {
    std::string text;
    bool ok;
    std::array<uint8_t, 32> address;
  } cases[] = {
      {lower, true, expected},
      {upper, true, expected},
      {"alice", true, alice},
      {not_hex, true, odd},
      {lower.substr(0, 63), false, {}},
      {lower + "0", false, {}},
      {"bob", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> got{};
    ASSERT_EQ(resolve_recipient(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.address) << c.text;
    }
  }

  fs::remove(wallet_file_name(not_hex));
  std::array<uint8_t, 32> got{};
  EXPECT_FALSE(resolve_recipient(not_hex, &got));
}

TEST_F(ResolveRecipientTest, EncryptedWalletResolvesWithoutPassphrase) {
  Seed s{};
  s[5] = 9;
  ::unsetenv("QUORIX_PASS");
  ASSERT_TRUE(write_wallet(wallet_file_name("locked"), s, "secret"));
  std::array<uint8_t, 32> got{};
  ASSERT_TRUE(resolve_recipient("locked", &got));  // would block on a prompt if it asked
  EXPECT_EQ(got, Wallet(s).address());
}

}  // namespace
