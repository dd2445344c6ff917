#include "wallet_app/recipient.h"

#include <algorithm>

#include "chain/serialize.h"
#include "crypto/ed25519.h"
#include "wallet/wallet_file.h"

bool resolve_recipient(const std::string& text, std::array<uint8_t, 32>* address) {
  if (text.size() == 64) {
    if (auto bytes = hex_decode(text)) {
      std::copy(bytes->begin(), bytes->end(), address->begin());
      return true;
    }
  }
  WalletHeader header;
  if (!peek_wallet(wallet_file_name(text), &header)) return false;
  address_from_public_key(address->data(), header.public_key.data());
  return true;
}
