// Shared fixture pieces for the node's unit tests: regtest parameters, and a scratch folder that becomes the
// working directory (ScratchWorkingFolder; the node writes chain.dat, mempool.dat and peers.dat there).
#pragma once

#include "chain/params.h"
#include "tests/network.h"
#include "tests/unit/scratch_folder.h"

inline void use_regtest() { select_network("regtest"); }
