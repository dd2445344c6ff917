// chain.dat (version, the active chain with stored ids) and mempool.dat (the pooled transactions). save_chain and
// save_mempool replace a file atomically through a ".tmp" file; the savers below keep a file in step with a state
// that changes often, appending where that is safe. Every operation reports failure only by its boolean; a failed
// write also leaves errno set to its cause.
// This module alone knows chain.dat's bytes (version, count, each block followed by its id) and where each block
// lies in it: a chain state only holds the places it is handed (see store_chain_on_disk).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "util/files.h"

// The chain.dat image of the active chain, and its inverse. The decoder trusts the content (no proof of work,
// signatures or ids are checked) but refuses a chain of 0 blocks or one whose block 0 is not this network's
// genesis block; on failure *state is left exactly as it was.
std::vector<uint8_t> encode_chain_file(const ChainState& state);
[[nodiscard]] bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state);
// The same, for data read from file: each block stored in its canonical form there is kept as its place in file
// (see StoredBlock) instead of a copy in memory.
[[nodiscard]] bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state,
                                     std::shared_ptr<const BlockFile> file);

// The name of the network ("mainnet" or "regtest") whose genesis block starts the chain file, when the whole file
// reads as a chain; "" when it cannot be read, does not parse, or starts with no network's genesis block. Tells a
// user why a chain of the other network does not load.
[[nodiscard]] std::string chain_file_network(const std::string& name);

// Both saves go through write_file_atomic (util/files.h): false with errno set when the file could not be replaced.
[[nodiscard]] bool save_chain(const std::string& name, const ChainState& state);
// Where a loaded chain keeps its blocks: Memory holds a copy of each; Disk reads them back from the file on demand
// (for a node, whose chain.dat stays in place while it runs; see store_chain_on_disk).
enum class ChainStorage { Memory, Disk };
[[nodiscard]] bool load_chain(const std::string& name, ChainState* state, ChainStorage storage = ChainStorage::Memory);

// Keeps state's active blocks in the chain file name instead of memory, for a caller that has just saved the chain
// there: the file must hold encode_chain_file(*state). Each active block held in memory or in another file is
// pointed at its place in name once the bytes there are found equal to its own; before a block of another file is
// let go, the blocks off the active chain that it holds are read back into memory (or the side file), so a replaced
// file is closed as soon as nothing needs it. When name is the file the chain was last stored in, only the blocks
// added since are looked at, so the cost follows the blocks saved, not the chain. A block whose bytes differ stays
// where it was. False with errno set when the file cannot be opened or read; nothing changes then.
[[nodiscard]] bool store_chain_on_disk(const std::string& name, ChainState* state);

// The mempool.dat image, and save/load. Loading appends each stored transaction that accept_to_mempool still
// takes against utxo at height (the next block's height); the rest are dropped silently. A decoding failure returns
// false, keeping what was accepted before it.
std::vector<uint8_t> encode_mempool_file(const Mempool& pool);
[[nodiscard]] bool save_mempool(const std::string& name, const Mempool& pool);
[[nodiscard]] bool load_mempool(const ChainParams& p, const std::string& name, Mempool* pool, const UtxoSet& utxo, uint64_t height);

// Keeps one chain file equal to encode_chain_file of the state last saved, writing only what changed, in an order
// that leaves a file loading to a chain the node held whatever moment a crash hits (bytes after the last counted
// block are ignored on load; the count, at most 9 bytes at offset 4, is taken to reach the disk whole, one write
// inside the first sector):
// - The chain grew on top of the file's last block: the new blocks and their ids go after it and are synced, then
//   the count is rewritten and synced. A crash loads the chain before or after the save, and a reader that sees
//   the new count finds the blocks it counts already in place.
// - The chain left the file's last block (a reorganisation, a shorter chain): the count is rewritten to the blocks
//   both share (the fork) and synced, the file is cut after the fork's id, the branch appended and synced, and the
//   count rewritten and synced. A crash loads the old chain, the fork or the new chain. The cut is made under the
//   file's exclusive lock (FileWriter::lock), so a reader that takes the shared one (read_whole_file) never sees
//   it half done; while a reader holds the file, the file is replaced whole instead.
// The file's ids below its last block are read back from it to find the fork, so a reorganisation costs the
// blocks it changes, not the chain.
// The whole file is replaced atomically instead (write_file_atomic) when the count's encoded width would change
// (at the fork or at the new tip), when the chains share not even block 0, and whenever the file may not hold what
// this object last wrote or adopted: before its first successful save (unless it adopted the file a load found),
// after any failed call, and when the file's stamp (folder entry, size, modification time) differs from the one
// taken after the last write.
// Not thread-safe: the caller serialises saves (the node under chain_lock).
class ChainFileSaver {
 public:
  explicit ChainFileSaver(std::string name, FileWriter& io = system_file_writer());

  // Takes this object's file as known when it is the file state's active chain was loaded from (or last stored in,
  // see store_chain_on_disk), every active block at its place there, and holds exactly encode_chain_file(state): version 1, the count in its shortest
  // form, the blocks one after another, nothing after the last id. The first save after start-up then appends like
  // every other instead of replacing the file; it still compares the file's stamp, so a file changed since is
  // replaced whole. Otherwise nothing changes (the next save replaces the file).
  void adopt(const ChainState& state);

  // Makes the file hold state's active chain. False with errno set when a write failed; the file then still
  // loads to the chain of the last successful save, the fork of the failed one or its chain (or is as it was),
  // and the next save replaces it whole.
  [[nodiscard]] bool save(const ChainState& state);

 private:
  [[nodiscard]] bool rewrite(const ChainState& state);
  // How many of the file's first blocks state's chain shares with it (0 also when the file cannot be read).
  uint64_t shared_blocks(const ChainState& state) const;

  std::string name_;
  FileWriter* io_;
  bool known_ = false;          // the fields below describe the file exactly
  std::vector<uint64_t> ends_;  // per block in the file, lowest first: the offset just past its id
  Hash32 last_id_{};            // stored id of its last block
  FileStamp stamp_;             // taken after the last write (or the adopted load)
};

// The same for a mempool file: transactions added at the end of the pool are appended (bytes, sync, count, sync);
// any other change of the pool, a change of the count's width, a failed call or a changed stamp replaces the file
// whole. Not thread-safe, like ChainFileSaver.
class MempoolFileSaver {
 public:
  explicit MempoolFileSaver(std::string name, FileWriter& io = system_file_writer());

  // Makes the file hold pool.txs, with the same results as ChainFileSaver::save. Whether the pool only grew at
  // its end is judged by its length and the txid at the file's last position, so a caller whose pool lost
  // transactions must call forget() first.
  [[nodiscard]] bool save(const Mempool& pool);
  // The pool lost transactions (or changed otherwise than by additions at its end): the next save replaces the
  // file whole.
  void forget() { known_ = false; }
  // Takes the file as known when it holds exactly encode_mempool_file(pool) (a pool just loaded from it that shed
  // nothing), so the first save after start-up appends too. Otherwise the next save replaces the file.
  void adopt(const Mempool& pool);

 private:
  [[nodiscard]] bool rewrite(const Mempool& pool);

  std::string name_;
  FileWriter* io_;
  bool known_ = false;
  uint64_t count_ = 0;   // transactions in the file
  Hash32 last_txid_{};   // txid of its last transaction
  uint64_t end_ = 0;     // byte length of the file
  FileStamp stamp_;
};
