// The 24-word form of a wallet seed: the 256 seed bits plus the first byte of their SHA-256 as a checksum, in 11-bit
// word indices. Encoding cannot fail; decoding fails (false) on a wrong word count, an unknown word or a bad checksum.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr size_t PHRASE_WORDS = 24;

// The 24 lowercase words joined by single blanks. The result is as secret as the seed; wipe it after use.
std::string seed_to_phrase(const std::array<uint8_t, 32>& seed);

// Accepts words separated by any run of ASCII white space, in any letter case; no prefix matching, no correction.
// On success writes the seed to *seed and returns true; on failure *seed is untouched.
[[nodiscard]] bool phrase_to_seed(std::string_view text, std::array<uint8_t, 32>* seed);

// The index of an exact, lowercase word in the word list; nullopt for any other text.
[[nodiscard]] std::optional<uint16_t> word_index(std::string_view word);
