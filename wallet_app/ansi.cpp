/*
 * Both sequence builders share one NO_COLOR check, so colour and cursor movement vanish together.
 */
#include "wallet_app/ansi.h"

#include <cstdlib>

bool escapes_enabled() { return std::getenv("NO_COLOR") == nullptr; }

const char* ansi(const char* sequence) { return escapes_enabled() ? sequence : ""; }

// Callers pass at least 1: xterm-style terminals treat 0 as 1.
std::string ansi_cursor_up(int lines) {
  return escapes_enabled() ? "\033[" + std::to_string(lines) + "A" : std::string();
}
