#include "wallet/seed_phrase.h"

#include <algorithm>

#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "wallet/wordlist.h"

namespace {

// The longest word of the list has eight letters.
constexpr size_t MAX_WORD_LETTERS = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Bit i of the 264-bit string, most significant bit of byte 0 first.
unsigned bit_at(const uint8_t* bits, size_t i) { return (bits[i / 8] >> (7 - i % 8)) & 1u; }

}  // namespace

std::optional<uint16_t> word_index(std::string_view word) {
  auto it = std::lower_bound(WORDLIST.begin(), WORDLIST.end(), word);
  if (it == WORDLIST.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - WORDLIST.begin());
}

std::string seed_to_phrase(const std::array<uint8_t, 32>& seed) {
  uint8_t bits[33];
  std::copy(seed.begin(), seed.end(), bits);
  std::array<uint8_t, 32> digest = sha256(seed.data(), seed.size());
  bits[32] = digest[0];

  std::string phrase;
  phrase.reserve(PHRASE_WORDS * 9);  // no reallocation, so no stray copy of the phrase is left in freed memory
  for (size_t w = 0; w < PHRASE_WORDS; ++w) {
    unsigned index = 0;
    for (size_t b = 0; b < 11; ++b) index = index << 1 | bit_at(bits, 11 * w + b);
    if (w > 0) phrase += ' ';
    phrase += WORDLIST[index];
  }
  secure_wipe(bits, sizeof bits);
  secure_wipe(digest.data(), digest.size());
  return phrase;
}

bool phrase_to_seed(std::string_view text, std::array<uint8_t, 32>* seed) {
  // Fixed buffers on the stack instead of growing strings and vectors: a reallocation would leave a copy of the
  // words typed so far in freed memory, beyond the reach of the wipe below. Anything longer than the longest list
  // word, or past the 24th word, already fails, so it need not be kept.
  std::array<uint16_t, PHRASE_WORDS> indices{};
  char word[MAX_WORD_LETTERS];
  size_t words = 0;
  bool ok = true;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    size_t len = 0;
    bool too_long = false;
    while (i < text.size() && !is_space(text[i])) {
      char c = text[i++];
      if (len == sizeof word) {
        too_long = true;
        continue;
      }
      word[len++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::optional<uint16_t> index = too_long ? std::nullopt : word_index(std::string_view(word, len));
    if (!index) ok = false;
    if (words < PHRASE_WORDS) indices[words] = index.value_or(0);
    ++words;
  }
  secure_wipe(word, sizeof word);
  bool usable = ok && words == PHRASE_WORDS;

  bool result = false;
  if (usable) {
    uint8_t bits[33] = {};
    for (size_t w = 0; w < PHRASE_WORDS; ++w)
      for (size_t b = 0; b < 11; ++b)
        if ((static_cast<unsigned>(indices[w]) >> (10 - b)) & 1u) bits[(11 * w + b) / 8] |= 0x80 >> ((11 * w + b) % 8);
    std::array<uint8_t, 32> digest = sha256(bits, 32);
    if (digest[0] == bits[32]) {
      std::copy(bits, bits + 32, seed->begin());
      result = true;
    }
    secure_wipe(bits, sizeof bits);
    secure_wipe(digest.data(), digest.size());
  }
  secure_wipe(indices.data(), sizeof indices);
  return result;
}
