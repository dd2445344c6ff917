// Turns what the user typed as a payee into a 32-byte address: 64 hex digits are the address itself, anything else
// names a local wallet whose address is read without its passphrase. Fails (false) when neither works.
// Addresses carry no checksum, so a mistyped digit still makes an address; the never-seen check below is what
// catches one before coins go to a key nobody holds. Nothing here prints.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chain/chainstate.h"

[[nodiscard]] bool resolve_recipient(const std::string& text, std::array<uint8_t, 32>* address);

// Whether any output of chain's active chain, spent or not, is locked to address. Every block's bytes are searched
// for the 32 address bytes and only a block that holds them is decoded, so an address never paid costs one pass
// over the chain's bytes.
[[nodiscard]] bool chain_pays_to(const ChainState& chain, const std::array<uint8_t, 32>& address);

// The part of the never-seen check that needs no chain: text, which resolved to address, is 64 hex digits (a
// wallet name is never a typo of this kind) and no wallet file in the working directory has this address.
[[nodiscard]] bool payee_unknown_here(const std::string& text, const std::array<uint8_t, 32>& address);

// Whether a payment to address, resolved from text, deserves the never-seen note: payee_unknown_here, and no output
// of chain pays to it. chain is null when no chain file could be read: nothing is known to have been paid then.
[[nodiscard]] bool payee_never_seen(const std::string& text, const std::array<uint8_t, 32>& address,
                                    const ChainState* chain);

// The one-line note for such a payee, with the full address and its line end.
std::string never_seen_note(const std::array<uint8_t, 32>& address);
