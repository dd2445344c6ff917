// chain.dat (version, the active chain with stored ids) and mempool.dat (the pooled transactions), both replaced
// atomically through a ".tmp" file. Every operation reports failure only by its boolean; a failed write also
// leaves errno set to its cause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"

// The chain.dat image of the active chain, and its inverse. The decoder trusts the content (no proof of work,
// signatures or ids are checked) but refuses a chain of 0 blocks or one whose block 0 is not this network's
// genesis block; on failure *state is left exactly as it was.
std::vector<uint8_t> encode_chain_file(const ChainState& state);
bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state);

// The name of the network ("mainnet" or "regtest") whose genesis block starts the chain file, when the whole file
// reads as a chain; "" when it cannot be read, does not parse, or starts with no network's genesis block. Tells a
// user why a chain of the other network does not load.
std::string chain_file_network(const std::string& name);

// Both saves go through write_file_atomic (util/files.h): false with errno set when the file could not be replaced.
bool save_chain(const std::string& name, const ChainState& state);
bool load_chain(const std::string& name, ChainState* state);

// The mempool.dat image, and save/load. Loading appends each stored transaction that accept_to_mempool still
// takes against utxo at height (the next block's height); the rest are dropped silently. A decoding failure returns
// false, keeping what was accepted before it.
std::vector<uint8_t> encode_mempool_file(const Mempool& pool);
bool save_mempool(const std::string& name, const Mempool& pool);
bool load_mempool(const ChainParams& p, const std::string& name, Mempool* pool, const UtxoSet& utxo, uint64_t height);
