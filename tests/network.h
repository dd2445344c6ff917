// The network a test works on, switched by the test itself: the tests' stand-in for the network a program's main
// picks from QUORIX_NET. Mainnet until a test selects another, as for a program run with QUORIX_NET unset.
#pragma once

#include <atomic>

#include "chain/params.h"

inline std::atomic<const ChainParams*> g_test_network{nullptr};

// Selects network_for(quorix_net) (nullptr = unset).
inline void select_network(const char* quorix_net) { g_test_network.store(&network_for(quorix_net)); }

// The selected network.
inline const ChainParams& params() {
  const ChainParams* p = g_test_network.load();
  return p != nullptr ? *p : mainnet_params();
}
