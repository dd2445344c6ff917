// newwallet, backup, restore and address: the commands that make, show and read wallet files.
#include <cstdio>
#include <string>
#include <string_view>

#include "chain/serialize.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "wallet/seed_phrase.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"
#include "wallet_app/console.h"

namespace {

// Gives 64 digits for the 32 bytes, the same form resolve_recipient takes as an address.
std::string address_hex(const std::array<uint8_t, 32>& address) { return hex_encode(address.data(), address.size()); }

}  // namespace

int cmd_newwallet(const Args& args) {
  const std::string& name = args[0];
  // Checked before a seed is made, so that a name already in use ends the command with its wallet
  // file untouched.
  if (file_exists(wallet_file_name(name))) {
    std::printf("wallet '%s' already exists\n", name.c_str());
    return 1;
  }
  Seed seed;
  // Without randomness there is no safe seed; nothing is written and the user is told the wallet was not made.
  if (!new_seed(&seed)) {
    std::fputs("failed to write wallet\n", stdout);
    return 1;
  }
  bool encrypted = false;
  bool written = create_wallet_file(name, seed, &encrypted);
  // The wallet is built while the seed still exists, because its address is needed for the message
  // below. The wipe then comes before the result is looked at, so the failure path clears the seed
  // as well.
  const Wallet wallet(seed);
  secure_wipe(seed.data(), seed.size());
  if (!written) {
    std::fputs("failed to write wallet\n", stdout);
    return 1;
  }
  std::printf("Wallet '%s' created%s.\n  address: %s\n", name.c_str(),
              encrypted ? " (encrypted)" : " (UNENCRYPTED - anyone with the file can spend it)",
              address_hex(wallet.address()).c_str());
  return 0;
}

int cmd_backup(const Args& args) {
  const std::string& name = args[0];
  Wallet wallet;
  if (!open_wallet(name, &wallet, true)) return 1;
  std::string phrase = seed_to_phrase(wallet.seed);

  std::printf("\nSeed phrase for '%s' (24 words) - WRITE THESE DOWN, KEEP THEM SECRET:\n\n", name.c_str());
  std::string_view rest = phrase;
  // Cuts the phrase at single spaces without copying a word. At the last word find gives npos, so
  // substr takes all that remains and rest becomes empty.
  for (int n = 1; n <= 24; ++n) {
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    // The precision is required: word points into phrase and has no terminator of its own, so a
    // plain %s would print on to the end of the phrase. The width of 10 keeps the columns aligned.
    std::printf("%2d. %-10.*s", n, static_cast<int>(word.size()), word.data());
    // Four words to a row, so 24 words fill six rows.
    if (n % 4 == 0) std::fputs("\n", stdout);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::fputs("\nAnyone with these 24 words can spend your coins. Store them offline, never online.\n", stdout);
  std::printf("Recover later with:  kalto-wallet restore %s\n", name.c_str());
  std::fflush(stdout);
  wipe_string(phrase);
  return 0;
}

int cmd_restore(const Args& args) {
  const std::string& name = args[0];
  if (file_exists(wallet_file_name(name))) {
    std::printf(
        "wallet '%s' already exists - refusing to overwrite. Delete '%s.wallet' first if you really mean to.\n",
        name.c_str(), name.c_str());
    return 1;
  }
  std::string phrase;
  // Room is taken up front so that the string need not grow and leave pieces of the phrase behind
  // in freed memory. Even 24 words of 9 letters with 23 spaces take only 239 bytes.
  phrase.reserve(256);
  // Words given on the command line are joined with single spaces, so 24 separate arguments and
  // one quoted phrase produce the same text.
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) append_secret(phrase, " ");
    append_secret(phrase, args[i]);
  }
  // Only the name was given, so the phrase is asked for instead.
  if (args.size() == 1) {
    std::printf("Enter the 24-word seed phrase for '%s':\n> ", name.c_str());
    std::fflush(stdout);
    (void)read_input_line(&phrase);  // at end of input the phrase stays empty and the check below refuses it
  }
  Seed seed;
  // The result is kept in a variable so that the phrase can be wiped before either outcome is
  // handled.
  bool decoded = phrase_to_seed(phrase, &seed);
  wipe_string(phrase);
  if (!decoded) {
    std::fputs("Invalid seed phrase (wrong words, wrong count, or checksum/typo). Nothing written.\n", stdout);
    return 1;
  }
  bool encrypted = false;
  // From here the steps match cmd_newwallet: write the file, derive the wallet for its address,
  // wipe the seed, and only then act on the result.
  bool written = create_wallet_file(name, seed, &encrypted);
  const Wallet wallet(seed);
  secure_wipe(seed.data(), seed.size());
  if (!written) {
    std::fputs("failed to write wallet\n", stdout);
    return 1;
  }
  std::printf("Wallet '%s' restored%s.\n  address: %s\n", name.c_str(), encrypted ? " (encrypted)" : " (UNENCRYPTED)",
              address_hex(wallet.address()).c_str());
  return 0;
}

int cmd_address(const Args& args) {
  const std::string& name = args[0];
  WalletHeader header;
  // The header alone is enough: the address is computed from the public key in it, so no
  // passphrase is asked for.
  if (!peek_wallet(wallet_file_name(name), &header)) {
    std::printf("no wallet '%s'\n", name.c_str());
    return 1;
  }
  std::array<uint8_t, 32> address;
  address_from_public_key(address.data(), header.public_key.data());
  std::printf("%s\n", address_hex(address).c_str());
  return 0;
}
