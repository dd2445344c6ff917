#include "wallet/wallet_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "crypto/chacha20.h"
#include "crypto/ed25519.h"
#include "crypto/hmac_sha512.h"
#include "crypto/pbkdf2.h"
#include "crypto/random.h"
#include "util/files.h"

namespace {

// Enough to tell a 32-byte file from a longer one and to hold the whole encrypted form; later bytes are never
// examined, so a huge or endless file costs nothing.
constexpr size_t WALLET_READ_LIMIT = ENCRYPTED_WALLET_SIZE + 1;

// Reads at most WALLET_READ_LIMIT bytes into buf; *len is how many the file had up to that limit.
bool read_wallet_bytes(const std::string& path, uint8_t* buf, size_t* len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  size_t got = 0;
  bool ok = true;
  while (got < WALLET_READ_LIMIT) {
    ssize_t n = ::read(fd, buf + got, WALLET_READ_LIMIT - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  *len = got;
  return ok;
}

struct KeyMaterial {
  uint8_t derived[64];
  uint8_t* cipher_key() { return derived; }
  uint8_t* tag_key() { return derived + 32; }
  ~KeyMaterial() { secure_wipe(derived, sizeof derived); }
};

void derive_keys(const std::string& passphrase, const uint8_t* salt, KeyMaterial* km) {
  pbkdf2_hmac_sha512(km->derived, reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(), salt, 16,
                     WALLET_PBKDF2_ITERATIONS);
}

// First 32 bytes of HMAC-SHA-512(tag key, nonce || ciphertext).
void compute_tag(KeyMaterial* km, const uint8_t* nonce, const uint8_t* ciphertext, uint8_t* tag32) {
  uint8_t msg[12 + 32];
  std::memcpy(msg, nonce, 12);
  std::memcpy(msg + 12, ciphertext, 32);
  uint8_t mac[64];
  hmac_sha512(mac, km->tag_key(), 32, msg, sizeof msg);
  std::memcpy(tag32, mac, 32);
  secure_wipe(mac, sizeof mac);
}

// seed XOR keystream, in both directions.
void apply_keystream(KeyMaterial* km, const uint8_t* nonce, const uint8_t* in32, uint8_t* out32) {
  uint8_t ks[32];
  chacha20_block(ks, 32, km->cipher_key(), nonce);
  for (size_t i = 0; i < 32; ++i) out32[i] = in32[i] ^ ks[i];
  secure_wipe(ks, sizeof ks);
}

// The seed held by the wallet-file bytes buf[0, len): the bare seed of a plain file (passphrase unused), or the
// decrypted seed of an encrypted one whose tag verifies under passphrase. On failure *seed is untouched.
bool unlock_image(const uint8_t* buf, size_t len, const std::string& passphrase, Seed* seed) {
  if (len == PLAIN_WALLET_SIZE) {
    std::memcpy(seed->data(), buf, 32);
    return true;
  }
  if (len < ENCRYPTED_WALLET_SIZE || std::memcmp(buf, WALLET_MAGIC, 4) != 0) return false;
  KeyMaterial km;
  derive_keys(passphrase, buf + WALLET_OFF_SALT, &km);
  uint8_t tag[32];
  compute_tag(&km, buf + WALLET_OFF_NONCE, buf + WALLET_OFF_CIPHERTEXT, tag);
  const bool ok = ct_equal(tag, buf + WALLET_OFF_TAG, 32);
  if (ok) apply_keystream(&km, buf + WALLET_OFF_NONCE, buf + WALLET_OFF_CIPHERTEXT, seed->data());
  return ok;
}

}  // namespace

Wallet::Wallet(const Seed& s) : seed(s) { ed25519_public_key(public_key.data(), seed.data()); }

Wallet::~Wallet() { secure_wipe(seed.data(), seed.size()); }

std::array<uint8_t, 32> Wallet::address() const {
  std::array<uint8_t, 32> addr;
  address_from_public_key(addr.data(), public_key.data());
  return addr;
}

void wipe_string(std::string& s) {
  // Bytes past the end (a longer value the string held before) are in the same buffer; resize brings them inside
  // without moving it.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

void append_secret(std::string& s, std::string_view more) {
  if (s.size() + more.size() > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * s.capacity(), s.size() + more.size()));
    grown.append(s);
    wipe_string(s);
    s.swap(grown);
  }
  s.append(more);
}

std::string wallet_file_name(const std::string& name) { return name + ".wallet"; }

bool file_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool new_seed(Seed* seed) {
  Seed fresh;
  if (!random_bytes(fresh.data(), fresh.size())) return false;
  *seed = fresh;
  secure_wipe(fresh.data(), fresh.size());
  return true;
}

bool peek_wallet(const std::string& path, WalletHeader* header) {
  uint8_t buf[WALLET_READ_LIMIT];
  size_t len = 0;
  bool ok = read_wallet_bytes(path, buf, &len);
  if (ok && len == PLAIN_WALLET_SIZE) {
    header->encrypted = false;
    ed25519_public_key(header->public_key.data(), buf);
  } else if (ok && len >= WALLET_OFF_SALT && std::memcmp(buf, WALLET_MAGIC, 4) == 0) {
    header->encrypted = true;
    std::memcpy(header->public_key.data(), buf + WALLET_OFF_PUBKEY, 32);
  } else {
    ok = false;
  }
  secure_wipe(buf, sizeof buf);
  return ok;
}

bool unlock_wallet(const std::string& path, const std::string& passphrase, Seed* seed) {
  uint8_t buf[WALLET_READ_LIMIT];
  size_t len = 0;
  bool ok = read_wallet_bytes(path, buf, &len) && unlock_image(buf, len, passphrase, seed);
  secure_wipe(buf, sizeof buf);
  return ok;
}

WalletOpen open_wallet_file(const std::string& path, const std::string& passphrase, Wallet* wallet) {
  uint8_t buf[WALLET_READ_LIMIT];
  size_t len = 0;
  Seed seed;
  WalletOpen result = WalletOpen::Refused;
  if (read_wallet_bytes(path, buf, &len) && unlock_image(buf, len, passphrase, &seed)) {
    *wallet = Wallet(seed);
    const bool stored_key_is_seeds =
        len == PLAIN_WALLET_SIZE || std::memcmp(wallet->public_key.data(), buf + WALLET_OFF_PUBKEY, 32) == 0;
    result = stored_key_is_seeds ? WalletOpen::Opened : WalletOpen::Damaged;
  }
  secure_wipe(seed.data(), seed.size());
  secure_wipe(buf, sizeof buf);
  return result;
}

bool write_wallet(const std::string& path, const Seed& seed, const std::string& passphrase) {
  uint8_t image[ENCRYPTED_WALLET_SIZE];
  size_t size = PLAIN_WALLET_SIZE;
  bool ok = true;
  if (passphrase.empty()) {
    std::memcpy(image, seed.data(), 32);
  } else {
    size = ENCRYPTED_WALLET_SIZE;
    std::memcpy(image, WALLET_MAGIC, 4);
    image[WALLET_OFF_VERSION] = WALLET_VERSION;
    ed25519_public_key(image + WALLET_OFF_PUBKEY, seed.data());
    ok = random_bytes(image + WALLET_OFF_SALT, 16) && random_bytes(image + WALLET_OFF_NONCE, 12);
    if (ok) {
      KeyMaterial km;
      derive_keys(passphrase, image + WALLET_OFF_SALT, &km);
      apply_keystream(&km, image + WALLET_OFF_NONCE, seed.data(), image + WALLET_OFF_CIPHERTEXT);
      compute_tag(&km, image + WALLET_OFF_NONCE, image + WALLET_OFF_CIPHERTEXT, image + WALLET_OFF_TAG);
    }
  }

  // mkstemp creates the temporary exclusively with mode 0600, so the secret is never readable by others, not
  // even for a moment.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ok ? ::mkostemp(tmp.data(), O_CLOEXEC) : -1;
  if (fd >= 0) {
    ok = write_all(fd, image, size) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // link(2), unlike rename, refuses an existing name: a wallet that appeared since the caller's check (and may
    // hold coins) is never replaced.
    ok = ok && ::link(tmp.c_str(), path.c_str()) == 0;
    ::unlink(tmp.c_str());
    if (ok) sync_parent_dir(path);
  } else {
    ok = false;
  }
  secure_wipe(image, sizeof image);
  return ok;
}
