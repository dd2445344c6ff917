// Terminal escape sequences (colours, attributes, cursor movement), the one way the wallet writes them.
// When the environment variable NO_COLOR is set, to any value including an empty one, every sequence becomes ""
// and only the text is left.
#pragma once

#include <string>

// False while NO_COLOR is set; looked up afresh on every call.
[[nodiscard]] bool escapes_enabled();

// sequence unchanged, or "" under NO_COLOR. Requires: sequence is one whole escape sequence.
const char* ansi(const char* sequence);

// "\033[<lines>A" (cursor up), or "" under NO_COLOR.
std::string ansi_cursor_up(int lines);
