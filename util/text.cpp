#include "util/text.h"

#include <cstdlib>

std::optional<uint64_t> read_decimal(std::string_view text, uint64_t min, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Stopped as soon as the value passes max, so no run of digits can wrap it around to something in range.
    if (value > max / 10 || digit > max - value * 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < min) return std::nullopt;
  return value;
}

long parse_atol(const char* text) { return std::strtol(text, nullptr, 10); }
