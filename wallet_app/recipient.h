// Turns what the user typed as a payee into a 32-byte address: 64 hex digits are the address itself, anything else
// names a local wallet whose address is read without its passphrase. Fails (false) when neither works.
#pragma once

#include <array>
#include <cstdint>
#include <string>

bool resolve_recipient(const std::string& text, std::array<uint8_t, 32>* address);
