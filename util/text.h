// Reading numbers out of text. read_decimal is the one strict reader for what a user or a program typed (ports,
// counts, lengths): it fails as nullopt on anything but plain digits within the bounds, and never overflows.
// parse_atol is the lenient one for texts that were never checked strictly (peer addresses from files and gossip,
// RPC arguments): nothing there fails, text without a number reads as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Plain decimal digits only (no sign, blank, point or any other character; leading zeros are fine) with a value from
// min to max; nullopt otherwise, however many digits the text has. Requires: min <= max.
[[nodiscard]] std::optional<uint64_t> read_decimal(std::string_view text, uint64_t min, uint64_t max);

// Like atol: leading blanks, an optional sign, then decimal digits up to the first other character; no digits
// give 0. A value beyond the range of long is cut to the nearest end of the range instead of being undefined.
long parse_atol(const char* text);
