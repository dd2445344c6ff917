// The node's only output: one line per message, "[HH:MM:SS] text", local time, flushed at once.
// There is no log file and no level; every node message of every layer goes through log_line.
#pragma once

#include <string>

// Takes no lock: each line is a single formatted write, which the C library keeps whole.
void log_line(const std::string& text);
