// Wallet files of any content: the first input byte (mod 32) is the length of a passphrase taken from the bytes
// after it, the rest is the file. peek_wallet and unlock_wallet never crash, accept exactly the two documented forms
// (32 bare seed bytes; "QXWE" with at least the public key for peek, at least 129 bytes for unlock), report what the
// bytes hold, and leave the seed untouched when they fail; open_wallet_file opens what unlock_wallet unlocks and calls
// it damaged exactly when the stored key is not the seed's. The encrypted form costs a 200,000-round key derivation,
// so only the first few inputs that reach it are unlocked; every other input stops short of it.
#include <algorithm>
#include <cstring>

#include "crypto/ed25519.h"
#include "tests/fuzz/fuzz.h"
#include "wallet/wallet_file.h"

namespace {

// Each unlock of the encrypted form takes a noticeable fraction of a second, several under the sanitizers.
int g_encrypted_unlocks_left = 3;

const std::string& wallet_path() {
  static const std::string* path = new std::string(fuzz_temp_dir() + "/fuzz.wallet");
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool missing_checked = [] {
    WalletHeader h;
    Seed s{};
    FUZZ_CHECK(!peek_wallet(wallet_path() + ".missing", &h), "peek_wallet took a missing file");
    FUZZ_CHECK(!unlock_wallet(wallet_path() + ".missing", "", &s), "unlock_wallet took a missing file");
    return true;
  }();
  (void)missing_checked;

  size_t pass_len = size > 0 ? std::min<size_t>(data[0] % 32, size - 1) : 0;
  const std::string passphrase(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), pass_len);
  const uint8_t* file = data + (size > 0 ? 1 + pass_len : 0);
  const size_t n = size > 0 ? size - 1 - pass_len : 0;
  write_scratch_file(wallet_path(), file, n);

  const bool magic = n >= 4 && std::memcmp(file, WALLET_MAGIC, 4) == 0;
  const bool plain = n == PLAIN_WALLET_SIZE;
  const bool encrypted_header = !plain && magic && n >= WALLET_OFF_SALT;
  const bool encrypted_whole = !plain && magic && n >= ENCRYPTED_WALLET_SIZE;

  WalletHeader header;
  header.encrypted = true;
  header.public_key.fill(0xEE);
  const WalletHeader untouched = header;
  const bool peeked = peek_wallet(wallet_path(), &header);
  FUZZ_CHECK(peeked == (plain || encrypted_header), "peek_wallet took or refused the wrong files");
  if (plain) {
    uint8_t expected[32];
    ed25519_public_key(expected, file);
    FUZZ_CHECK(!header.encrypted && std::memcmp(header.public_key.data(), expected, 32) == 0,
               "a bare seed's header is not its public key");
  } else if (encrypted_header) {
    FUZZ_CHECK(header.encrypted && std::memcmp(header.public_key.data(), file + WALLET_OFF_PUBKEY, 32) == 0,
               "an encrypted file's header is not its stored key");
  } else {
    FUZZ_CHECK(header.encrypted == untouched.encrypted && header.public_key == untouched.public_key,
               "a refused file changed the header");
  }

  if (encrypted_whole) {
    if (g_encrypted_unlocks_left == 0) return 0;
    --g_encrypted_unlocks_left;
  }
  Seed seed;
  seed.fill(0xEE);
  const Seed before = seed;
  const bool unlocked = unlock_wallet(wallet_path(), passphrase, &seed);
  if (plain) {
    FUZZ_CHECK(unlocked && std::memcmp(seed.data(), file, 32) == 0, "a bare seed does not unlock to itself");
  } else {
    FUZZ_CHECK(encrypted_whole || !unlocked, "unlock_wallet took a file that is neither form");
    if (!unlocked) FUZZ_CHECK(seed == before, "a failed unlock changed the seed");
  }
  if (encrypted_whole && !unlocked) return 0;  // one more key derivation would tell nothing new

  // Opening is unlocking plus the stored-key check: Damaged exactly when an encrypted file's stored key is not
  // its seed's, and the seed handed over in both cases.
  Wallet wallet;
  const WalletOpen opened = open_wallet_file(wallet_path(), passphrase, &wallet);
  FUZZ_CHECK((opened != WalletOpen::Refused) == unlocked, "open_wallet_file and unlock_wallet disagree");
  if (unlocked) {
    const bool key_stored = plain || std::memcmp(wallet.public_key.data(), file + WALLET_OFF_PUBKEY, 32) == 0;
    FUZZ_CHECK(wallet.seed == seed, "open_wallet_file handed over another seed");
    FUZZ_CHECK((opened == WalletOpen::Opened) == key_stored, "a stored key that differs from the seed's went unseen");
  }
  return 0;
}
