#include "wallet/wallet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/scratch_folder.h"
#include "tests/unit/wallet/wallet_test_util.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class WalletFileTest : public ScratchFolderTest {
 protected:
  static void SetUpTestSuite() {
    // One encrypted image shared by the table below: every write and unlock pays 200,000 PBKDF2 rounds.
    const ScratchFolder suite("kalto-wf-suite");
    ASSERT_TRUE(write_wallet(suite.file("enc.wallet"), test_seed(7), "hunter2"));
    encrypted_ = new Bytes(read_file(suite.file("enc.wallet")));
  }
  static void TearDownTestSuite() { delete encrypted_; }

  void SetUp() override { ::unsetenv("QUORIX_PASS"); }
  void TearDown() override { ::unsetenv("QUORIX_PASS"); }

  static Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string put(const std::string& name, const Bytes& bytes) {
    const std::string file = path(name);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

  static Bytes* encrypted_;
};

Bytes* WalletFileTest::encrypted_ = nullptr;

TEST_F(WalletFileTest, EncryptedImageLayout) {
  const Bytes& e = *encrypted_;
  ASSERT_EQ(e.size(), ENCRYPTED_WALLET_SIZE);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 4), (Bytes{'Q', 'X', 'W', 'E'}));
  EXPECT_EQ(e[4], 1);
  const auto pk = public_key_of(test_seed(7));
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), e.begin() + 5));
  const Seed seed = test_seed(7);
  EXPECT_FALSE(std::equal(seed.begin(), seed.end(), e.begin() + 65));  // the seed is not stored in the clear
}

TEST_F(WalletFileTest, FileFormsTable) {
  const Seed seed = test_seed(7);
  Bytes plain(seed.begin(), seed.end());
  Bytes e = *encrypted_;
  Bytes wrong_magic = e;
  wrong_magic[0] = 'R';
  Bytes version7 = e;
  version7[4] = 7;
  Bytes longer = e;
  longer.resize(200, 0xAB);

  const struct {
    const char* what;
    Bytes bytes;
    bool peeks;
    bool encrypted;
    bool unlocks;
  } cases[] = {
      {"plain 32", plain, true, false, true},
      {"33 bytes", Bytes(33, 1), false, false, false},
      {"36 bytes with magic", Bytes(e.begin(), e.begin() + 36), false, false, false},
      {"37 bytes with magic", Bytes(e.begin(), e.begin() + 37), true, true, false},
      {"128 bytes with magic", Bytes(e.begin(), e.begin() + 128), true, true, false},
      {"129 encrypted", e, true, true, true},
      {"129 wrong first byte", wrong_magic, false, false, false},
      {"version byte 7", version7, true, true, true},
      {"200 bytes, valid first 129", longer, true, true, true},
      {"empty", Bytes{}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = put("w.wallet", c.bytes);
    WalletHeader h;
    ASSERT_EQ(peek_wallet(p, &h), c.peeks);
    if (c.peeks) {
      EXPECT_EQ(h.encrypted, c.encrypted);
      EXPECT_EQ(h.public_key, public_key_of(seed));
    }
    Seed out{};
    ASSERT_EQ(unlock_wallet(p, "hunter2", &out), c.unlocks);
    if (c.unlocks) {
      EXPECT_EQ(out, seed);
    }
  }
  WalletHeader h;
  Seed out;
  EXPECT_FALSE(peek_wallet(path("missing.wallet"), &h));
  EXPECT_FALSE(unlock_wallet(path("missing.wallet"), "", &out));
}

TEST_F(WalletFileTest, EveryRegionAfterThePublicKeyIsAuthenticated) {
  // Salt, nonce, ciphertext and tag: first and last byte of each, and the wrong or empty passphrase.
  for (size_t offset : {37, 52, 53, 64, 65, 96, 97, 128}) {
    Bytes e = *encrypted_;
    e[offset] ^= 0x10;
    Seed out{};
    EXPECT_FALSE(unlock_wallet(put("w.wallet", e), "hunter2", &out)) << offset;
  }
  const std::string p = put("w.wallet", *encrypted_);
  Seed out{};
  EXPECT_FALSE(unlock_wallet(p, "hunter3", &out));
  EXPECT_FALSE(unlock_wallet(p, "", &out));
  EXPECT_FALSE(unlock_wallet(p, "hunter2 ", &out));  // taken byte for byte, no trimming
}

TEST_F(WalletFileTest, AlteredPublicKeyStillOpensButPeekShowsIt) {
  Bytes e = *encrypted_;
  e[5] ^= 0x01;
  e[36] ^= 0x80;
  const std::string p = put("w.wallet", e);
  WalletHeader h;
  ASSERT_TRUE(peek_wallet(p, &h));
  EXPECT_NE(h.public_key, public_key_of(test_seed(7)));
  Seed out{};
  ASSERT_TRUE(unlock_wallet(p, "hunter2", &out));
  EXPECT_EQ(out, test_seed(7));
}

TEST_F(WalletFileTest, OpeningChecksTheStoredKeyAgainstTheSeed) {
  // The stored key is what the address, the balance and payments to the wallet by name use; unlock_wallet never
  // looks at it, so only this check stands between a changed key and coins sent to a key nobody holds.
  const Seed seed = test_seed(7);
  const Seed plain_seed = test_seed(40);
  Bytes first_key_byte = *encrypted_;
  first_key_byte[WALLET_OFF_PUBKEY] ^= 0x01;
  Bytes last_key_byte = *encrypted_;
  last_key_byte[WALLET_OFF_SALT - 1] ^= 0x80;
  Bytes sealed_byte = *encrypted_;
  sealed_byte[WALLET_OFF_CIPHERTEXT] ^= 0x01;

  const struct {
    const char* what;
    Bytes bytes;
    const char* passphrase;
    WalletOpen result;
    Seed opened;
  } cases[] = {
      {"plain", Bytes(plain_seed.begin(), plain_seed.end()), "anything", WalletOpen::Opened, plain_seed},
      {"encrypted", *encrypted_, "hunter2", WalletOpen::Opened, seed},
      {"first key byte changed", first_key_byte, "hunter2", WalletOpen::Damaged, seed},
      {"last key byte changed", last_key_byte, "hunter2", WalletOpen::Damaged, seed},
      {"changed key, wrong passphrase", first_key_byte, "hunter3", WalletOpen::Refused, {}},
      {"ciphertext changed", sealed_byte, "hunter2", WalletOpen::Refused, {}},
      {"too short", Bytes(encrypted_->begin(), encrypted_->begin() + 100), "hunter2", WalletOpen::Refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wallet w;
    w.seed.fill(0xA5);
    const Seed before = w.seed;
    ASSERT_EQ(open_wallet_file(put("w.wallet", c.bytes), c.passphrase, &w), c.result);
    if (c.result == WalletOpen::Refused) {
      EXPECT_EQ(w.seed, before);
    } else {
      // Even a damaged file hands over its authentic seed, with the key recomputed from it: the phrase shown from
      // it is the one that repairs the file.
      EXPECT_EQ(w.seed, c.opened);
      EXPECT_EQ(w.public_key, public_key_of(c.opened));
    }
  }
  Wallet w;
  EXPECT_EQ(open_wallet_file(path("missing.wallet"), "", &w), WalletOpen::Refused);
}

TEST(SecretStrings, AppendingAcrossGrowthKeepsEveryByteAndWipeEmpties) {
  std::string secret;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    append_secret(secret, piece);
    expected += piece;
    ASSERT_EQ(secret, expected) << i;
  }
  append_secret(secret, std::string(5000, 'z'));  // one append far past twice the capacity
  expected += std::string(5000, 'z');
  EXPECT_EQ(secret, expected);
  wipe_string(secret);
  EXPECT_TRUE(secret.empty());
}

TEST_F(WalletFileTest, RewritingGivesFreshSaltAndNonce) {
  ASSERT_TRUE(write_wallet(path("again.wallet"), test_seed(7), "hunter2"));
  const Bytes again = read_file(path("again.wallet"));
  const Bytes& first = *encrypted_;
  ASSERT_EQ(again.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 37, again.begin()));
  // Salt and nonce are fresh, so every later byte differs as a block (a coincidence in all 92 is impossible).
  EXPECT_FALSE(std::equal(first.begin() + 37, first.begin() + 53, again.begin() + 37));
  EXPECT_FALSE(std::equal(first.begin() + 53, first.begin() + 65, again.begin() + 53));
  EXPECT_FALSE(std::equal(first.begin() + 65, first.end(), again.begin() + 65));
}

TEST_F(WalletFileTest, PlainFileIsTheBareSeed) {
  const Seed seed = test_seed(40);
  ASSERT_TRUE(write_wallet(path("p.wallet"), seed, ""));
  EXPECT_EQ(read_file(path("p.wallet")), Bytes(seed.begin(), seed.end()));
}

TEST_F(WalletFileTest, NewFileIsPrivateAndNeverReplacesAnExistingOne) {
  const std::string p = path("mine.wallet");
  const Seed first = test_seed(1);
  ASSERT_TRUE(write_wallet(p, first, ""));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wallet that appeared after the caller's existence check (it may hold coins) must survive.
  EXPECT_FALSE(write_wallet(p, test_seed(2), ""));
  EXPECT_EQ(read_file(p), Bytes(first.begin(), first.end()));
  EXPECT_EQ(entries(), 1u);  // no temporary left behind, after success or refusal

  EXPECT_FALSE(write_wallet(path("no/such/dir/x.wallet"), test_seed(3), ""));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(WalletFileTest, FileNameAndExistence) {
  EXPECT_EQ(wallet_file_name("alice"), "alice.wallet");
  EXPECT_EQ(wallet_file_name("a b/../c"), "a b/../c.wallet");  // used exactly as typed
  EXPECT_FALSE(file_exists(path("x.wallet")));
  put("x.wallet", Bytes{});
  EXPECT_TRUE(file_exists(path("x.wallet")));
}

TEST_F(WalletFileTest, NewSeedsDiffer) {
  Seed a{}, b{};
  ASSERT_TRUE(new_seed(&a));
  ASSERT_TRUE(new_seed(&b));
  EXPECT_NE(a, b);
}

}  // namespace
