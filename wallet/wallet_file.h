// A wallet file holds one Ed25519 seed, either bare (32 bytes) or encrypted under a passphrase (129 bytes: "QXWE",
// version 1, public key in the clear, salt, nonce, ciphertext, tag). Failures come back as false; nothing here
// prints or reads the terminal: the passphrase is always a parameter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Seed = std::array<uint8_t, 32>;

constexpr size_t PLAIN_WALLET_SIZE = 32;
constexpr size_t ENCRYPTED_WALLET_SIZE = 129;
constexpr uint8_t WALLET_MAGIC[4] = {'Q', 'X', 'W', 'E'};
constexpr uint8_t WALLET_VERSION = 1;
constexpr uint32_t WALLET_PBKDF2_ITERATIONS = 200'000;

// Offsets of the encrypted form.
constexpr size_t WALLET_OFF_VERSION = 4;
constexpr size_t WALLET_OFF_PUBKEY = 5;
constexpr size_t WALLET_OFF_SALT = 37;
constexpr size_t WALLET_OFF_NONCE = 53;
constexpr size_t WALLET_OFF_CIPHERTEXT = 65;
constexpr size_t WALLET_OFF_TAG = 97;

// An unlocked wallet for the length of one command (or the node's life): the seed, then the public key always
// recomputed from it. Every copy wipes its seed when it goes away.
struct Wallet {
  Seed seed{};
  std::array<uint8_t, 32> public_key{};

  Wallet() = default;
  explicit Wallet(const Seed& s);
  Wallet(const Wallet&) = default;
  Wallet& operator=(const Wallet&) = default;
  ~Wallet();

  // address_from_public_key(public_key): the 32-byte lock of the wallet's coins.
  std::array<uint8_t, 32> address() const;
};

// What a wallet file tells without its passphrase. For the encrypted form the stored key is taken as it is.
struct WalletHeader {
  bool encrypted = false;
  std::array<uint8_t, 32> public_key{};
};

// name + ".wallet", relative to the working directory; the name is used exactly as typed.
std::string wallet_file_name(const std::string& name);

// True when path can be opened for reading.
[[nodiscard]] bool file_exists(const std::string& path);

// 32 bytes from the kernel's random source. False (and *seed untouched) only when the source refuses.
[[nodiscard]] bool new_seed(Seed* seed);

[[nodiscard]] bool peek_wallet(const std::string& path, WalletHeader* header);

// The seed of a plain file (passphrase unused), or of an encrypted file whose tag verifies under passphrase.
// The ciphertext is only decrypted after the tag matched. On failure *seed is untouched.
[[nodiscard]] bool unlock_wallet(const std::string& path, const std::string& passphrase, Seed* seed);

// How open_wallet_file ended.
enum class WalletOpen {
  Opened,   // *wallet holds the seed and its public key
  Refused,  // unlock_wallet fails: missing or unreadable file, neither form, wrong passphrase or altered sealed bytes
  Damaged,  // the seed is authentic, but the public key stored beside it in the clear is not the seed's
};

// unlock_wallet, then, for the encrypted form, the check that the public key stored in the clear is the one the
// seed gives. That key is what every command reads without the passphrase (the address, the balance, payments to
// the wallet by name), and the tag does not cover it: a changed key would have coins sent to a key nobody here
// holds. Damaged still fills *wallet, since the seed passed the tag and its phrase is what repairs the file;
// Refused leaves *wallet untouched.
WalletOpen open_wallet_file(const std::string& path, const std::string& passphrase, Wallet* wallet);

// Writes a new wallet file: plain when passphrase is empty, encrypted (fresh salt and nonce) otherwise.
// Never replaces an existing file: the complete file is written to a private temporary (mode 0600) in the same
// folder, synced, then linked into place, so path appears whole or not at all. False when path already exists or
// anything fails; nothing is left behind then.
[[nodiscard]] bool write_wallet(const std::string& path, const Seed& seed, const std::string& passphrase);

// Overwrites a string holding a secret (passphrase, phrase) to its whole capacity and empties it.
void wipe_string(std::string& s);

// s += more for a string holding a secret: when s must grow, its old buffer is wiped before it is let go, so no copy
// of the secret stays behind in freed memory.
void append_secret(std::string& s, std::string_view more);
