// What the node does with blocks and transactions, wherever they come from (a peer, an RPC client, its own
// miners): accept under chain_lock, keep the pool and both chain files in step, then log and relay outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/primitives.h"
#include "node/node_state.h"

enum class Origin { Peer, Rpc };

struct BlockResult {
  bool accepted = false;
  std::string reason;       // block acceptance's rejection reason, e.g. "duplicate block"
  uint64_t tip_height = 0;  // after the call, accepted or not
  Hash32 tip_id{};
  // The parent is unknown: the sender should be asked for the blocks below our tip.
  [[nodiscard]] bool orphan() const { return !accepted && reason.find("orphan") != std::string::npos; }
};

struct TxResult {
  bool accepted = false;
  std::string reason;  // the mempool's refusal, e.g. "input already spent by a pooled tx"
  Hash32 txid{};
};

// When the files follow an accepted block: at once, or once for a run of blocks, by the caller that took them
// (save_block_files after the last). Either way the files end up with the same bytes.
enum class Save { Now, Later };

// A block arrived from a peer or an RPC client. Under chain_lock: accept_block with check_scratchpad; when the
// active chain moved, drop from the pool its transactions and every pooled one the new chain makes unminable, offer
// the transactions of blocks a reorganisation disconnected back to the pool; save chain.dat and mempool.dat (unless
// `save` is Later). Then, without any lock: log ("accepted block, tip now ..." for a peer, "RPC submit accepted, tip
// now ..." for RPC), relay the block as MSG_BLOCK to every peer except `from`, and relay the re-pooled
// transactions. Nothing is logged or relayed for a rejected block.
// Requires: no global lock held.
BlockResult process_block(NodeState& state, const Block& block, Origin origin, const Peer* from,
                          Save save = Save::Now);

// Writes what the accepted blocks changed: chain.dat with its state files, and mempool.dat. A file that cannot be
// written is reported through state.saves and written again with the next save; nothing in memory is undone.
// Requires: the caller holds chain_lock.
void save_block_files(NodeState& state);

// At most this many of the check pool's workers hash a batch, however many cores it has: each holds
// pow_lanes() scratchpads of 4 MiB for it (state.batch_lanes).
constexpr size_t MAX_BATCH_HASHERS = 16;

// How many blocks from one peer are taken together at most: two rounds of precheck_blocks.
size_t block_batch_limit(NodeState& state);

// Blocks that arrived together from one peer and are about to go through process_block one by one, in this order:
// hashes their headers first, on state.check_pool (several side by side in each worker's lanes, outside
// chain_lock), and puts the ids in the chain's memo, so that each process_block finds its block's id known instead
// of hashing it under chain_lock, one block after another. Decisions, reasons and their order are untouched:
// process_block still runs every check of every block. Only what process_block would hash is hashed: a block is
// skipped when it is too large or known already, and the batch stops at the first block that hangs from nothing
// indexed or from a batch block whose proof of work fails (an orphan costs no hash there either). Blocks hashed in
// one round are taken on trust to extend each other until their ids are known, so a batch that breaks that costs
// at most one round of hashes that process_block would not have made. Returns the hashes a round runs at once
// (0 when nothing is hashed ahead: a single block, or scratchpads that cannot be had).
// Requires: no global lock held.
size_t precheck_blocks(NodeState& state, const std::vector<Block>& blocks);

// A transaction arrived from a peer or an RPC client. Under chain_lock: accept_to_mempool against the tip's UTXO set
// for the next block's height, and save mempool.dat when accepted. Then, without any lock: log "relayed tx ..." (peer
// origin only) and relay it as MSG_TX to every peer except `from`.
// Requires: no global lock held.
TxResult process_tx(NodeState& state, const Transaction& tx, Origin origin, const Peer* from);

// The chain part of process_block, for callers that must decide under the same hold of chain_lock whether to
// submit at all (the miner's stale-tip check). Accepts with `pad`, updates the pool, re-pools the transactions of
// disconnected blocks (appended to *repooled) and saves both files unless `save` is Later. A save that fails is
// logged through state.saves and does not undo the block (the same holds for the saves of process_block and
// process_tx).
// Requires: the caller holds chain_lock.
[[nodiscard]] bool accept_block_locked(NodeState& state, const Block& block, PowScratchpad& pad, std::string* reason,
                                       std::vector<Transaction>* repooled, Save save = Save::Now);
