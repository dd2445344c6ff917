// chain.dat (version, the active chain with stored ids) and mempool.dat (the pooled transactions), both replaced
// atomically through a ".tmp" file. Every operation reports failure only by its boolean; a failed write also
// leaves errno set to its cause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"

// Writes name + ".tmp", forces it to disk, renames it over name and syncs the folder. On any failure the ".tmp"
// is removed, the old file is left as it was and errno holds the cause of the first step that failed.
bool write_file_atomic(const std::string& name, const std::vector<uint8_t>& bytes);
// The whole file; false when it cannot be opened or read in full.
bool read_whole_file(const std::string& name, std::vector<uint8_t>* out);

// Writes all n bytes to fd, retrying short writes and EINTR; false on any error, with errno set (EIO for a write
// that made no progress without saying why).
bool write_all(int fd, const uint8_t* p, size_t n);
// Forces the folder entry of path (its parent folder) to disk, so a rename or link into it survives a crash.
void sync_parent_dir(const std::string& path);

// The chain.dat image of the active chain, and its inverse. The decoder trusts the content (no proof of work,
// signatures or ids are checked) but refuses a chain of 0 blocks or one whose block 0 is not this network's
// genesis block; on failure *state is left exactly as it was.
std::vector<uint8_t> encode_chain_file(const ChainState& state);
bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state);

// The name of the network ("mainnet" or "regtest") whose genesis block starts the chain file, when the whole file
// reads as a chain; "" when it cannot be read, does not parse, or starts with no network's genesis block. Tells a
// user why a chain of the other network does not load.
std::string chain_file_network(const std::string& name);

// Both saves go through write_file_atomic: false with errno set when the file could not be replaced.
bool save_chain(const std::string& name, const ChainState& state);
bool load_chain(const std::string& name, ChainState* state);

// The mempool.dat image, and save/load. Loading appends each stored transaction that accept_to_mempool still
// takes against utxo at height (the next block's height); the rest are dropped silently. A decoding failure returns
// false, keeping what was accepted before it.
std::vector<uint8_t> encode_mempool_file(const Mempool& pool);
bool save_mempool(const std::string& name, const Mempool& pool);
bool load_mempool(const std::string& name, Mempool* pool, const UtxoSet& utxo, uint64_t height);
