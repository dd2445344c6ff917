#include "crypto/pbkdf2.h"

#include "crypto/bytes.h"
#include "crypto/hmac_sha512.h"

void pbkdf2_hmac_sha512(uint8_t* out64, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                        uint32_t iterations) {
  // The passphrase's pad blocks are compressed once here instead of twice per iteration, which halves the
  // work of the 200,000 iterations a wallet open costs.
  const hmac_sha512_detail::KeyedStates keyed(pass, passlen);
  static const uint8_t block_index[4] = {0, 0, 0, 1};
  uint8_t first[64];
  hmac_sha512_detail::mac(first, keyed, salt, saltlen, block_index, sizeof block_index);

  uint64_t u[8], t[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = v << 8 | first[8 * i + b];
    u[i] = t[i] = v;
  }
  for (uint32_t n = 1; n < iterations; ++n) {
    hmac_sha512_detail::mac_of_digest(u, keyed, u);
    for (int i = 0; i < 8; ++i) t[i] ^= u[i];
  }
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 8; ++b) out64[8 * i + b] = static_cast<uint8_t>(t[i] >> (56 - 8 * b));
  secure_wipe(first, sizeof first);
  secure_wipe(u, sizeof u);
  secure_wipe(t, sizeof t);
}
