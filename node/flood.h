// The per-connection flood limit: an allowance of FLOOD_ALLOWANCE messages refilled at FLOOD_REFILL_PER_SECOND,
// applied to every message except blocks and transactions. Pure arithmetic on the peer's two fields, so tests can
// drive the clock.
#pragma once

#include <cstdint>

constexpr double FLOOD_ALLOWANCE = 512.0;
constexpr double FLOOD_REFILL_PER_SECOND = 128.0;

// Refills *tokens for the time since *last_refill_ns (starting a full allowance when *tokens < 0), then takes one
// message. False when less than one message was left: the sender is flooding.
[[nodiscard]] inline bool flood_take(double* tokens, int64_t* last_refill_ns, int64_t now_ns) {
  if (*tokens < 0) {
    *last_refill_ns = now_ns;
    *tokens = FLOOD_ALLOWANCE;
  }
  *tokens += static_cast<double>(now_ns - *last_refill_ns) / 1e9 * FLOOD_REFILL_PER_SECOND;
  *last_refill_ns = now_ns;
  if (*tokens > FLOOD_ALLOWANCE) *tokens = FLOOD_ALLOWANCE;
  if (*tokens < 1.0) return false;
  *tokens -= 1.0;
  return true;
}
