// The explorer's and getutxos's answers as the node computed them before it had an index: a scan of the whole
// active chain (or UTXO set) per request. Kept as the reference the indexed answers are checked against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/chainstate.h"
#include "node/chain_index.h"

std::string scan_gettx_json(const ChainState& chain, const Hash32& txid);
std::string scan_getaddrtxs_json(const ChainState& chain, const std::vector<uint8_t>& address, std::string_view typed);
// The coins of the UTXO set locked to address, in the set's order.
std::vector<ChainIndex::AddrCoin> scan_coins(const ChainState& chain, const std::vector<uint8_t>& address);
// chaininfo's supply as it was computed before the set kept a running total: every coin of the set summed.
Amount scan_supply(const ChainState& chain);
