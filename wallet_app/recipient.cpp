#include "wallet_app/recipient.h"

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "chain/serialize.h"
#include "crypto/ed25519.h"
#include "wallet/wallet_file.h"

namespace {

constexpr std::string_view WALLET_SUFFIX = ".wallet";

bool typed_as_address(const std::string& text) { return text.size() == 64 && hex_decode(text).has_value(); }

bool block_pays_to(const std::vector<uint8_t>& bytes, const std::array<uint8_t, 32>& address) {
  // An output's lock is stored as its bytes in a row, so a block without the 32 bytes anywhere cannot pay to it;
  // the few that hold them (in an output, or by chance elsewhere) are decoded to be sure.
  if (::memmem(bytes.data(), bytes.size(), address.data(), address.size()) == nullptr) return false;
  Reader r(bytes);
  const Block block = deserialize_block(r);
  for (const Transaction& tx : block.txs) {
    for (const TxOut& out : tx.outputs) {
      if (out.lock.size() == address.size() && std::equal(address.begin(), address.end(), out.lock.begin())) {
        return true;
      }
    }
  }
  return false;
}

// Whether a wallet file in the working directory has this address. Files that cannot be read are passed over.
bool local_wallet_has(const std::array<uint8_t, 32>& address) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it(".", error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= WALLET_SUFFIX.size() || !name.ends_with(WALLET_SUFFIX)) continue;
    WalletHeader header;
    if (!peek_wallet(name, &header)) continue;
    std::array<uint8_t, 32> own;
    address_from_public_key(own.data(), header.public_key.data());
    if (own == address) return true;
  }
  return false;
}

}  // namespace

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

bool chain_pays_to(const ChainState& chain, const std::array<uint8_t, 32>& address) {
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    if (block_pays_to(chain.block_bytes_at(h), address)) return true;
  }
  return false;
}

bool payee_unknown_here(const std::string& text, const std::array<uint8_t, 32>& address) {
  return typed_as_address(text) && !local_wallet_has(address);
}

bool payee_never_seen(const std::string& text, const std::array<uint8_t, 32>& address, const ChainState* chain) {
  return payee_unknown_here(text, address) && (chain == nullptr || !chain_pays_to(*chain, address));
}

std::string never_seen_note(const std::array<uint8_t, 32>& address) {
  return "note: " + hex_encode(address.data(), address.size()) +
         " is new here (no wallet in this folder, never paid in the chain): compare every digit with the address "
         "you were given\n";
}
