#include "util/text.h"

#include <cstdlib>

long parse_atol(const char* text) { return std::strtol(text, nullptr, 10); }
