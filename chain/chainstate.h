// The consensus state: the active chain from genesis to tip, its UTXO set and an index of every accepted block.
// accept_block is the only way in; a rejected block returns false with one fixed reason and changes nothing.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/block_file.h"
#include "chain/header_ids.h"
#include "chain/params.h"
#include "chain/primitives.h"
#include "chain/utxo.h"

// One accepted block. The block is kept once, as its canonical encoding (the bytes chain.dat stores and peers are
// sent), in memory or in the chain file (see StoredBlock), with its header decoded beside it for the difficulty and
// time rules.
struct BlockIndexEntry {
  BlockHeader header;
  StoredBlock stored;  // serialize_block of the block
  uint64_t height = 0;
  double chain_work = 0.0;  // sum of difficulty(bits) from height 1 to this block; 0 for genesis
  // The index's entry for header.prev, kept by ChainState so the difficulty and time rules walk back without a
  // lookup per step; null for genesis and in an index built by hand, where the walks look the parent up by id.
  const BlockIndexEntry* parent = nullptr;

  const Hash32& prev() const { return header.prev; }
  // serialize_block of the block.
  std::vector<uint8_t> bytes() const { return stored.bytes(); }
  // The block, decoded from its bytes.
  Block block() const;
};

// Every accepted block, active or on a side branch, keyed by id as a 256-bit LE number.
using BlockIndex = std::map<Hash32, BlockIndexEntry, HashLess>;

// bits required of a child of parent; pow_limit's bits when parent is not in the index.
uint32_t next_bits(const ChainParams& p, const BlockIndex& index, const Hash32& parent);
// Median of the times of parent and up to median_time_span - 1 of its ancestors (stops at genesis).
// Requires: parent is in the index.
int64_t median_time_past(const ChainParams& p, const BlockIndex& index, const Hash32& parent);

// Told of every change of the active chain after it happened, in order: a reorganisation reports each block it takes
// off, tip first, then each block it adds, lowest first. undo lists the coins the block spent (see BlockUndo).
// Called under whatever lock guards the state; a listener must not call back into the state it listens to.
class ChainListener {
 public:
  virtual ~ChainListener() = default;
  virtual void connected(const Block& b, uint64_t height, const BlockUndo& undo) = 0;
  virtual void disconnected(const Block& b, uint64_t height, const BlockUndo& undo) = 0;
};

// The active chain is a list of index entries, so each block is stored once whether or not it is active. utxo is
// public so the node, the wallet program and the explorer can read it; change it only through accept_block,
// append_trusted and load_chain (tests and benchmarks may lay out coins by hand).
class ChainState {
 public:
  UtxoSet utxo;  // after every block of the active chain

  // Genesis only, of the network p; p must outlive the state (mainnet_params() and regtest_params() always do).
  explicit ChainState(const ChainParams& p);
  // The active chain points into the index, so a copy re-points it into its own.
  ChainState(const ChainState& other);
  ChainState& operator=(const ChainState& other);
  ChainState(ChainState&&) noexcept = default;
  ChainState& operator=(ChainState&&) noexcept = default;

  // Runs the checks in their fixed order and stores b as the new tip, after a reorganisation, or on a side branch.
  // now = the local calendar clock in seconds since 1970 UTC; only the future-drift check reads it.
  // A block on the tip connects in place; a heavier branch takes the active chain back to the fork with the undo
  // records and connects the branch from there. If a block of the branch fails, the old chain is put back exactly,
  // and the block that failed leaves the index with every block above it (b among them), so none of them is tried
  // again and an honest block under one of their ids can still be taken. Whatever the path, the UTXO set is the one
  // of connecting the active chain block by block from genesis.
  // When the active chain loses blocks (a reorganisation), they are appended to *disconnected (if not null) in their
  // old chain order, so the caller can offer their transactions back to its pool.
  [[nodiscard]] bool accept_block(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason,
                                  std::vector<Block>* disconnected = nullptr);

  const Hash32& tip_id() const { return active_.back()->first; }
  uint64_t tip_height() const { return active_.size() - 1; }
  // The height a block built on the tip gets.
  uint64_t next_height() const { return active_.size(); }

  // The active chain by height. Require: h <= tip_height().
  const Hash32& id_at(uint64_t h) const { return active_[h]->first; }
  const BlockHeader& header_at(uint64_t h) const { return active_[h]->second.header; }
  // Decoded from the stored encoding on every call.
  Block block_at(uint64_t h) const { return active_[h]->second.block(); }
  // The block's canonical encoding, exactly as chain.dat stores it.
  std::vector<uint8_t> block_bytes_at(uint64_t h) const { return active_[h]->second.bytes(); }
  // The coins the block at h spent (see spent_coins for inputs that found none). Require: 1 <= h <= tip_height().
  BlockUndo undo_at(uint64_t h) const;

  // Adds b with the given id on top of the active chain without any check (the trusted path of the chain file and
  // of fixtures). Require: b.header.prev == tip_id(). The listener is not told.
  void append_trusted(const Block& b, const Hash32& id);
  // The same with b's bytes kept as given, for a loader; bytes must hold b's canonical encoding.
  void append_trusted(const Block& b, StoredBlock bytes, const Hash32& id);
  // The trusted path of a loader reading a whole active chain from a file: the state then holds b alone, as block 0
  // under id with its bytes kept as given (no coin, no undo record, no other block), and file, which may be null,
  // as the file the active chain is stored in (see chain_file). The caller checks that b is the genesis block it
  // wants; append_trusted then adds the rest.
  void restart_trusted(const Block& b, StoredBlock bytes, const Hash32& id, std::shared_ptr<const BlockFile> file);

  // Keeps the bytes of blocks off the active chain (side branches, blocks a reorganisation took off) in an unnamed
  // file in the folder dir instead of memory, so branches that cannot win cost disk, not memory. The file has no
  // name, so it needs no cleaning up and goes with the process. False with errno set when it cannot be made; such
  // blocks then stay in memory. A copy of the state shares the file.
  [[nodiscard]] bool keep_side_blocks_in(const std::string& dir);

  // At most one listener; nullptr removes it. It must outlive its registration.
  void set_listener(ChainListener* listener) { listener_ = listener; }
  // Where accept_block verifies the signatures of the blocks it connects (see connect_block); nullptr, the default,
  // verifies them on the calling thread. The pool must outlive its registration. A copy or move of the state keeps
  // the same pool.
  void set_check_pool(CheckPool* pool) { check_pool_ = pool; }
  // bits a block built on the tip must carry.
  uint32_t next_bits_for_tip() const { return next_bits(*params_, index_, tip_id()); }
  // The network this chain follows.
  const ChainParams& params() const { return *params_; }
  // nullptr when unknown.
  [[nodiscard]] const BlockIndexEntry* find(const Hash32& id) const;
  // Every accepted block, read-only.
  const BlockIndex& index() const { return index_; }
  // The id of header when the state has it in its memo of hashed headers (see HeaderIds); nullopt otherwise.
  [[nodiscard]] std::optional<Hash32> known_id(const BlockHeader& header) const;
  // Puts id in that memo as header's id, for a caller that hashed headers ahead of accept_block (on other threads,
  // outside the lock that guards the state): accept_block then takes the id from there instead of hashing.
  // Requires: id == block_id(header).
  void remember_id(const BlockHeader& header, const Hash32& id);
  // Bytes of memory the undo records of the active chain take (those kept in an undo file count only their place).
  size_t undo_bytes() const { return undo_mem_.size() + undo_places_.size() * sizeof(UndoPlace); }

  // For the state files (chain/state_files.h), which keep the undo records on disk beside the chain file.
  // Where the bytes of the undo record of a block on the active chain are: in memory, or in the undo file at
  // offset, with block_checksum sum (checked when they are read back: a file changed under the program ends the
  // process, as StoredBlock's do).
  struct UndoPlace {
    uint64_t offset = 0;
    uint64_t sum = 0;
    uint32_t size = 0;
  };
  // The undo record of the active block at h, as connect_block wrote it. Require: h <= tip_height().
  std::vector<uint8_t> undo_record(uint64_t h) const;
  // How many of the lowest heights have their undo records in the undo file; the records above are in memory.
  uint64_t undo_filed() const { return undo_filed_; }
  // Where the undo record of h is. Require: h <= tip_height().
  const UndoPlace& undo_place(uint64_t h) const { return undo_places_[h]; }
  // The records of heights from to from + places.size() - 1 now sit in file at places, their bytes equal to what
  // undo_record gave; the records below from are in file too, and those held in memory are let go.
  // Require: from <= undo_filed() <= from + places.size() <= next_height().
  void undo_placed(std::shared_ptr<const BlockFile> file, uint64_t from, const std::vector<UndoPlace>& places);
  // Reads the records of heights from to undo_filed() - 1 back into memory, so only those below from stay in the
  // undo file. Require: from <= undo_filed().
  void undo_to_memory(uint64_t from);
  // The file the active chain's blocks were last stored in (by loading or store_chain_on_disk in chain/files); null
  // when none.
  const BlockFile* chain_file() const { return file_.get(); }
  // The same file, shared, for a caller that records places in it.
  const std::shared_ptr<const BlockFile>& chain_file_shared() const { return file_; }
  // Where the active block at h is kept. Require: h <= tip_height().
  const StoredBlock& stored_at(uint64_t h) const { return active_[h]->second.stored; }
  // For chain/files, which alone knows where in a chain file each block lies: the active block at height
  // places[i].first is now read from file at places[i].second, whose bytes the caller found equal to its own. When
  // file is not the chain file, the blocks off the active chain that live in a file are first moved out of it (to
  // the side file, else memory), so a replaced chain file is closed as soon as no active block needs it. file
  // becomes the chain file when places is not empty. Require: every place is in file.
  void stored_in(std::shared_ptr<const BlockFile> file, std::vector<std::pair<uint64_t, StoredBlock>> places);

 private:
  using Node = BlockIndex::value_type;
  // What accept_block's checks learn of a block on their way, for the steps after them.
  struct Candidate;
  friend class StateLoader;

  // The steps of accept_block, in its order. Each check fails with *reason set to the first rule b breaks and
  // changes nothing but the memo of hashed headers.
  // The checks before the body: size, parent, id (hashed here, with the body's pre-work beside it on a pool),
  // duplicate, checkpoint, difficulty bits and time. Fills *c.
  [[nodiscard]] bool check_header(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason, Candidate* c);
  // The checks of the transactions' layout: coinbase, coinbase height, repeated txids and the merkle root.
  [[nodiscard]] bool check_body(const Block& b, std::string* reason, Candidate* c) const;
  // Connects b, whose entry node is a child of the tip, on top of the active chain and tells the listener. False
  // with *reason when a transaction fails; node then leaves the index and the state is as it was.
  [[nodiscard]] bool connect_at_tip(const Block& b, const Node* node, const BlockPrework* known_work,
                                    std::string* reason);
  // Makes the branch ending at node, which outweighs the active chain, the active chain (see accept_block). False
  // with *reason when a block of the branch fails: the old chain is back exactly and the failed block left the index
  // with every block above it.
  [[nodiscard]] bool reorganise(const Block& b, const Node* node, const BlockPrework* known_work, std::string* reason,
                                std::vector<Block>* disconnected);
  // The block the branch ending at node shares with the active chain, with the branch above it, lowest first, in
  // *branch; null only in a broken index (a chain file repeating genesis's id).
  const Node* fork_of(const Node* node, std::vector<const Node*>* branch) const;
  // Whether n is the active chain's entry at its height.
  bool is_active(const Node& n) const;

  // Leaves nothing: no block, no coin, no undo record (a loader fills the state afresh from here).
  void clear_active();

  // Adds a block to the active chain as stored (the trusted path); bytes must hold its canonical encoding.
  void push_stored(const Block& b, StoredBlock bytes, const Hash32& id);
  // Adds the index entry of a block on top of the active chain, nothing else (push_stored without the coins).
  void push_entry(const BlockHeader& header, StoredBlock bytes, const Hash32& id);
  // Points e.parent at the index's entry for e's parent (null when there is none, as for genesis).
  void link_parent(BlockIndexEntry& e) const;
  const Node* parent_of(const Node* n) const;
  // Records the undo record connect_block or apply_block has just appended to undo_mem_ as the next height's.
  void push_undo(size_t mem_before);
  // Takes the tip off the active chain with its undo record; returns the block.
  Block disconnect_tip();
  // Moves the bytes of a block off the active chain into the side file (when there is one), else into memory when
  // they are in a chain file.
  void keep_aside(StoredBlock& stored);
  // Removes top, which is off the active chain, and every entry above it from the index.
  void erase_branch(const Node* top);

  const ChainParams* params_;
  ChainListener* listener_ = nullptr;
  CheckPool* check_pool_ = nullptr;
  BlockIndex index_;
  // active_[h] is the entry of the active block at height h; map nodes never move.
  std::vector<const Node*> active_;
  // Undo records of the active chain, one place per height: below undo_filed_ in undo_file_, above in memory,
  // back to back in undo_mem_ (a place's offset is then where it starts there).
  std::vector<UndoPlace> undo_places_;
  std::vector<uint8_t> undo_mem_;
  uint64_t undo_filed_ = 0;
  std::shared_ptr<const BlockFile> undo_file_;
  // Entries a trusted append replaced in the index under the same id while they stayed in the active chain
  // (a chain file repeating an id); the active chain keeps pointing at them.
  std::list<Node> shadowed_;
  // The file the active chain's blocks were last stored in (by loading or stored_in); null when none.
  std::shared_ptr<const BlockFile> file_;
  // Where blocks off the active chain are kept (see keep_side_blocks_in); null: in memory.
  std::shared_ptr<BlockFile> side_file_;
  // Ids of the headers accept_block has hashed, so a block sent again costs no proof-of-work hash.
  HeaderIds header_ids_;
};
