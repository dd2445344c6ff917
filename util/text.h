// Lenient number reading for texts that were never checked strictly (peer addresses from files and gossip, RPC
// arguments). Nothing here fails: text without a number reads as 0.
#pragma once

// Like atol: leading blanks, an optional sign, then decimal digits up to the first other character; no digits
// give 0. A value beyond the range of long is cut to the nearest end of the range instead of being undefined.
long parse_atol(const char* text);
