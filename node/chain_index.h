// Indexes over the active chain for the explorer and the wallet-facing queries: where each transaction is, which
// transactions pay to or spend from each address, and each address's unspent coins. Kept current as the chain's
// listener (one block at a time, costing the block's size, not the chain's), or rebuilt from a chain in one pass.
// Every call, listener calls included, must be made under the lock that guards the chain (chain_lock in the node);
// the answers are copies, so the caller may format them after releasing it.
//
// The answers are those of a scan of the whole chain: an input counts as spending the output it names whenever a
// transaction with that txid is on the active chain (a chain file is trusted and may hold inputs naming outputs
// that were already spent, that only a later transaction creates, or that never existed), and a repeated txid
// overwrites its earlier unspent outputs until its block is taken off again.
//
// Memory: per transaction its txid and a hash-table slot (about 40 bytes), per address a transaction touches one
// 24-byte entry, per unspent coin a 48-byte entry, per address seen its name and two list headers. Heights must
// stay below 2^31, transaction counts below 2^32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/primitives.h"
#include "chain/utxo.h"
#include "node/address_names.h"
#include "node/coin_list.h"
#include "node/coinbase_mark.h"
#include "node/txid_table.h"
#include "util/files.h"

class ChainIndex final : public ChainListener {
 public:
  // Indexes nothing (every query finds nothing) until rebuild.
  ChainIndex();
  // Indexes chain and registers as its listener; unregisters on destruction, so chain must outlive the index
  // unless the chain has dropped the registration itself (a chain replaced by assignment does).
  explicit ChainIndex(ChainState& chain);
  ~ChainIndex() override;
  ChainIndex(const ChainIndex&) = delete;
  ChainIndex& operator=(const ChainIndex&) = delete;

  // Forgets everything and indexes chain from genesis to tip, reading each block once with block_at.
  void rebuild(const ChainState& chain);
  // True when the index describes a chain with chain's tip (same height and id): a chain replaced or extended
  // behind the index's back fails this and needs rebuild.
  [[nodiscard]] bool follows(const ChainState& chain) const;

  // ChainListener. undo as the chain reports it: the coin each input of b.txs[1..] spent, in order.
  void connected(const Block& b, uint64_t height, const BlockUndo& undo) override;
  void disconnected(const Block& b, uint64_t height, const BlockUndo& undo) override;

  struct TxPlace {
    uint64_t height = 0;
    uint32_t position = 0;  // in the block's transaction list
  };
  // The first transaction with this txid on the active chain, searching from the tip down: the highest block
  // holding it, the first position within that block. nullopt when none does.
  [[nodiscard]] std::optional<TxPlace> find_tx(const Hash32& txid) const;

  // One transaction that pays to an address or spends from it. received sums the outputs locked to the address,
  // sent the outputs locked to it that the inputs name (never for a coinbase); sums wrap like the amounts' type.
  // A transaction with both sums zero is not listed.
  struct AddrTx {
    Hash32 txid{};
    uint64_t height = 0;
    Amount received = 0;
    Amount sent = 0;
    bool coinbase = false;
  };
  // The newest (by chain position) at most limit transactions of lock (an output's lock bytes), newest first;
  // *total gets the number of all of them.
  std::vector<AddrTx> address_txs(const std::vector<uint8_t>& lock, size_t limit, size_t* total) const;

  struct AddrCoin {
    OutPoint out;
    Amount amount = 0;
    uint64_t height = 0;
    bool coinbase = false;
  };
  // The entries of the chain's UTXO set whose lock equals lock, in the set's order (by OutPoint).
  std::vector<AddrCoin> coins(const std::vector<uint8_t>& lock) const;

  // Everything the index holds as text that does not depend on how it got there (updates or a rebuild), for tests
  // comparing the two. Also checks the txid table against the transaction list.
  std::string contents() const;

  // Snapshots, so a start need not rebuild the index from every block (the node's "chainindex.dat"): the index as it
  // stands, naming the tip of chain, which it must follow, written whole through io as a framed file (see
  // chain/state_files.h). False with errno set when the write fails; the old file stays then.
  [[nodiscard]] bool save(FileWriter& io, const std::string& name, const ChainState& chain) const;
  // Takes the index from a snapshot that names a block of chain's active chain, then connects the blocks above that
  // one (*applied, when given, counts them), so it follows chain. False, with the index unchanged, when the file is
  // missing, damaged, or names a block chain's active chain does not hold.
  [[nodiscard]] bool load(const std::string& name, const ChainState& chain, uint64_t* applied = nullptr);

 private:
  // One transaction touching an address; position is its place in the block, marked for a coinbase.
  struct HistEntry {
    uint32_t height;
    CoinbaseMark position;
    Amount received;
    Amount sent;
  };
  struct Address {
    std::vector<HistEntry> txs;  // in chain order
    CoinList coins;
  };
  // A coin a repeated txid overwrote at height, put back when that block goes.
  struct Shadow {
    uint32_t height;
    uint32_t addr;
    CoinEntry old;
  };
  // An input whose output no transaction before it created (only a trusted chain holds one): it counts as sent once
  // a transaction with that txid is on the chain.
  struct Loose {
    uint32_t height;
    uint32_t position;
    OutPoint prevout;
    bool resolved;
    uint32_t addr;
    Amount amount;
  };
  // What one input spends, for the sent sums and the coin set.
  struct Spend {
    enum Kind { Coin, Earlier, Never, Unknown } kind;  // in the set / on the chain / index too high / not yet seen
    uint32_t addr;
    Amount amount;
    uint32_t height;  // Coin only
    bool coinbase;    // Coin only
  };
  struct Rebuild;
  struct Codec;

  void clear();
  // Moves every part of other's index into this one; the registration stays as it is.
  void take_from(ChainIndex& other);
  // Whether a snapshot just read holds together: its parts as many as its head said (want: txids, blocks, slots,
  // slots used, addresses, shadows, loose inputs), and every position a query follows inside its arrays.
  [[nodiscard]] bool consistent(const uint64_t want[7]) const;
  void add_block(const Block& b, uint32_t height, const BlockUndo* undo, Rebuild* rb);
  Spend spend_from_rebuild(const OutPoint& prevout, Rebuild& rb);
  // The first transaction on the chain with txid, read through rb's one-block cache; nullptr when none has it.
  const Transaction* first_with_txid(const Hash32& txid, Rebuild& rb);
  // Counts l as sent from the output it names of tx (a transaction with its txid), when tx has that output.
  void resolve(Loose& l, const Transaction& tx);
  void add_coin(uint32_t addr, const CoinEntry& e, uint32_t height);
  void remove_coin(uint32_t addr, const Hash32& txid, uint32_t out, uint32_t height);
  void adjust(uint32_t addr, uint32_t height, uint32_t position, Amount received, Amount sent, bool add);
  // lock's address id, giving it its lists when it is new.
  uint32_t intern(const std::vector<uint8_t>& lock);
  uint32_t height_of(uint32_t tx) const;

  TxidTable txids_;                    // every transaction of the active chain, in chain order
  std::vector<uint32_t> block_first_;  // [h] = number of block h's first transaction
  std::vector<uint64_t> prints_;       // [h] = a fingerprint of block h's header
  AddressNames names_;
  std::vector<Address> addrs_;  // by address id
  std::vector<Shadow> shadows_;  // by height
  std::vector<Loose> loose_;     // by spender position
  ChainState* registered_ = nullptr;
};
