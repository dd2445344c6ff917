#include "chain/chainstate.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "chain/check_pool.h"
#include "chain/serialize.h"
#include "chain/undo.h"
#include "crypto/bytes.h"
#include "crypto/pow.h"
#include "util/failure.h"

namespace {

// The txids of b's transactions in order, hashed on pool when it has workers to spare.
std::vector<Hash32> txids_of(const Block& b, CheckPool* pool) {
  std::vector<Hash32> ids(b.txs.size());
  if (pool == nullptr || pool->workers() < 2) {
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = txid(b.txs[i]);
    return ids;
  }
  constexpr size_t kPerJob = 64;
  pool->run((ids.size() + kPerJob - 1) / kPerJob, [&](size_t job) {
    const size_t end = std::min(ids.size(), (job + 1) * kPerJob);
    for (size_t i = job * kPerJob; i < end; ++i) ids[i] = txid(b.txs[i]);
  });
  return ids;
}

// A block's merkle root, and whether its tree has two equal real siblings (see merkle_root).
struct MerkleResult {
  Hash32 root{};
  bool mutated = false;
};

// b's id, from memo when its header was seen. A new header is hashed and, on a pool with workers to spare, the
// work on b's own content that its checks need next runs on the other workers meanwhile: *bytes (b's encoding, kept
// in the index if b gets that far), *work (transaction ids, signing digests, input addresses; no signature is
// verified before the proof of work is checked) and *merkle, b's merkle root, computed by whichever worker finishes
// the last slice. Slices left when the proof-of-work hash is done are shared by every worker, so neither stands idle
// for long.
Hash32 block_id_of(const Block& b, HeaderIds& memo, PowScratchpad& pad, CheckPool* pool,
                   std::optional<MerkleResult>* merkle, BlockPrework* work, std::vector<uint8_t>* bytes) {
  if (pool == nullptr || pool->workers() < 2) return memo.id(b.header, pad);
  const std::vector<uint8_t> header = serialize_header(b.header);
  if (std::optional<Hash32> known = memo.find(header.data())) return *known;
  const size_t slices = start_prework(b.txs.data(), b.txs.size(), work);
  std::atomic<size_t> left{slices};
  Hash32 id;
  MerkleResult tree;
  pool->run(2 + slices, [&](size_t job) {
    if (job == 0) {
      pow_hash(id.data(), header.data(), header.size(), pad);
      return;
    }
    if (job == 1) {
      *bytes = serialize_block(b);
      return;
    }
    fill_prework(b.txs.data(), job - 2, work);
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) tree.root = merkle_root(work->ids, &tree.mutated);
  });
  if (slices == 0) tree.root = merkle_root(work->ids, &tree.mutated);
  memo.remember(header.data(), id);
  *merkle = tree;
  return id;
}

// Whether the coinbase's unlocking field starts with height as 8 bytes little-endian, as every coinbase we make
// does. It gives each coinbase a txid of its own, so no block can repeat an older coinbase and re-create its coins.
bool coinbase_holds_height(const Transaction& coinbase, uint64_t height) {
  const std::vector<uint8_t>& unlock = coinbase.inputs[0].unlock;
  return unlock.size() >= 8 && load_le64(unlock.data()) == height;
}

// Whether two of the ids are equal.
bool repeats_id(const std::vector<Hash32>& ids) {
  if (ids.size() < 2) return false;
  std::vector<Hash32> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

Block BlockIndexEntry::block() const {
  const std::vector<uint8_t> data = bytes();
  Reader r(data);
  return deserialize_block(r);
}

namespace {

// The one lookup of a block by id: its node in index, null when it is not there.
const BlockIndex::value_type* node_of(const BlockIndex& index, const Hash32& id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &*it;
}

const BlockIndexEntry* entry_of(const BlockIndex& index, const Hash32& id) {
  const BlockIndex::value_type* n = node_of(index, id);
  return n == nullptr ? nullptr : &n->second;
}

// The entry of e's parent: through the kept link, else by id; null when it is not in the index.
const BlockIndexEntry* parent_entry(const BlockIndex& index, const BlockIndexEntry& e) {
  return e.parent != nullptr ? e.parent : entry_of(index, e.prev());
}

}  // namespace

uint32_t next_bits(const ChainParams& p, const BlockIndex& index, const Hash32& parent) {
  const BlockIndexEntry* e = entry_of(index, parent);
  if (e == nullptr) return target_to_compact(p.pow_limit);
  const uint64_t n = static_cast<uint64_t>(p.retarget_window);
  if (e->height < n) return e->header.bits;

  std::vector<TimeBits> window;
  window.reserve(n + 1);
  while (window.size() < n + 1) {
    // Every entry's ancestors are in the index, so this walk cannot run off the chain; the check only keeps a
    // broken index from turning into undefined behaviour.
    if (e == nullptr) return target_to_compact(p.pow_limit);
    window.push_back(TimeBits{e->header.time, e->header.bits});
    e = parent_entry(index, *e);
  }
  return retarget(p, window);
}

int64_t median_time_past(const ChainParams& p, const BlockIndex& index, const Hash32& parent) {
  const size_t span = static_cast<size_t>(p.median_time_span);
  std::vector<int64_t> times;
  for (const BlockIndexEntry* e = entry_of(index, parent); e != nullptr && times.size() < span;
       e = e->height == 0 ? nullptr : parent_entry(index, *e)) {
    times.push_back(static_cast<int64_t>(e->header.time));
  }
  if (times.empty()) return 0;
  return median_of_times(std::move(times));
}

ChainState::ChainState(const ChainParams& p) : params_(&p) {
  const Block& genesis = genesis_block(p);
  push_stored(genesis, serialize_block(genesis), genesis_id(p));
}

ChainState::ChainState(const ChainState& other)
    : utxo(other.utxo),
      params_(other.params_),
      listener_(other.listener_),
      check_pool_(other.check_pool_),
      index_(other.index_),
      undo_places_(other.undo_places_),
      undo_mem_(other.undo_mem_),
      undo_filed_(other.undo_filed_),
      undo_file_(other.undo_file_),
      shadowed_(other.shadowed_),
      file_(other.file_),
      side_file_(other.side_file_),
      header_ids_(other.header_ids_) {
  // The copied links still point into other's index.
  for (auto& [id, e] : index_) link_parent(e);
  for (Node& n : shadowed_) link_parent(n.second);
  std::unordered_map<const Node*, const Node*> moved;
  auto to = shadowed_.cbegin();
  for (auto from = other.shadowed_.cbegin(); from != other.shadowed_.cend(); ++from, ++to) {
    moved.emplace(&*from, &*to);
  }
  active_.reserve(other.active_.size());
  for (const Node* n : other.active_) {
    auto shadow = moved.find(n);
    active_.push_back(shadow != moved.end() ? shadow->second : node_of(index_, n->first));
  }
}

ChainState& ChainState::operator=(const ChainState& other) {
  if (this != &other) *this = ChainState(other);
  return *this;
}

const BlockIndexEntry* ChainState::find(const Hash32& id) const { return entry_of(index_, id); }

std::optional<Hash32> ChainState::known_id(const BlockHeader& header) const {
  return header_ids_.find(serialize_header(header).data());
}

void ChainState::remember_id(const BlockHeader& header, const Hash32& id) {
  header_ids_.remember(serialize_header(header).data(), id);
}

void ChainState::link_parent(BlockIndexEntry& e) const {
  e.parent = e.height == 0 ? nullptr : entry_of(index_, e.prev());
}

const ChainState::Node* ChainState::parent_of(const Node* n) const {
  return n->second.height == 0 ? nullptr : node_of(index_, n->second.prev());
}

bool ChainState::is_active(const Node& n) const {
  // The active entry at height h always carries height h, so one look at that height settles it.
  const uint64_t h = n.second.height;
  return h < active_.size() && active_[h] == &n;
}

void ChainState::clear_active() {
  active_.clear();
  index_.clear();
  shadowed_.clear();
  undo_places_.clear();
  undo_mem_.clear();
  undo_filed_ = 0;
  undo_file_.reset();
  utxo.clear();
  file_.reset();
}

void ChainState::push_undo(size_t mem_before) {
  undo_places_.push_back(UndoPlace{mem_before, 0, static_cast<uint32_t>(undo_mem_.size() - mem_before)});
}

std::vector<uint8_t> ChainState::undo_record(uint64_t h) const {
  const UndoPlace& at = undo_places_[h];
  if (h >= undo_filed_) {
    const auto begin = undo_mem_.begin() + static_cast<std::ptrdiff_t>(at.offset);
    return std::vector<uint8_t>(begin, begin + at.size);
  }
  std::vector<uint8_t> out(at.size);
  if (!undo_file_->read(at.offset, at.size, out.data()) || block_checksum(out.data(), out.size()) != at.sum) {
    // The record is what puts the coins back when the block is taken off; nothing can stand in for it.
    std::fprintf(stderr, "%s was changed by another program under the running one (undo record at offset %llu); "
                 "stopping\n", undo_file_->name().c_str(), static_cast<unsigned long long>(at.offset));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return out;
}

void ChainState::undo_placed(std::shared_ptr<const BlockFile> file, uint64_t from,
                             const std::vector<UndoPlace>& places) {
  const uint64_t filed = from + places.size();
  // The records still in memory move down to where the first one now filed began.
  const size_t gone = filed < undo_places_.size() ? undo_places_[filed].offset : undo_mem_.size();
  for (size_t i = 0; i < places.size(); ++i) undo_places_[from + i] = places[i];
  undo_filed_ = filed;
  undo_file_ = std::move(file);
  undo_mem_.erase(undo_mem_.begin(), undo_mem_.begin() + static_cast<std::ptrdiff_t>(gone));
  for (size_t h = undo_filed_; h < undo_places_.size(); ++h) undo_places_[h].offset -= gone;
  if (undo_mem_.capacity() > 2 * undo_mem_.size() + 4096) undo_mem_.shrink_to_fit();
}

void ChainState::undo_to_memory(uint64_t from) {
  if (from >= undo_filed_) return;
  std::vector<uint8_t> mem;
  std::vector<UndoPlace> places;
  for (uint64_t h = from; h < undo_places_.size(); ++h) {
    const std::vector<uint8_t> record = undo_record(h);
    places.push_back(UndoPlace{mem.size(), 0, static_cast<uint32_t>(record.size())});
    mem.insert(mem.end(), record.begin(), record.end());
  }
  std::copy(places.begin(), places.end(), undo_places_.begin() + static_cast<std::ptrdiff_t>(from));
  undo_mem_ = std::move(mem);
  undo_filed_ = from;
  if (from == 0) undo_file_.reset();
}

BlockUndo ChainState::undo_at(uint64_t h) const {
  const std::vector<uint8_t> record = undo_record(h);
  return spent_coins(record.data(), record.size());
}

void ChainState::push_stored(const Block& b, StoredBlock bytes, const Hash32& id) {
  const size_t mem_before = undo_mem_.size();
  apply_block(utxo, b, active_.size(), &undo_mem_);
  push_undo(mem_before);
  push_entry(b.header, std::move(bytes), id);
}

void ChainState::push_entry(const BlockHeader& header, StoredBlock bytes, const Hash32& id) {
  const uint64_t height = active_.size();
  const double work = height == 0 ? 0.0 : active_.back()->second.chain_work + difficulty(*params_, header.bits);
  // bytes is moved from only when the id is new.
  auto it = index_.lower_bound(id);
  const bool added = it == index_.end() || index_.key_comp()(id, it->first);
  if (added) it = index_.emplace_hint(it, id, BlockIndexEntry{header, std::move(bytes), height, work});
  if (!added) {
    BlockIndexEntry entry{header, std::move(bytes), height, work};
    // The id is taken: the new entry answers for it in the index, while the active chain keeps the old one.
    if (is_active(*it)) {
      shadowed_.push_back(*it);
      std::replace(active_.begin(), active_.end(), static_cast<const Node*>(&*it),
                   static_cast<const Node*>(&shadowed_.back()));
    }
    it->second = std::move(entry);
  }
  // The tip is nearly always the parent, and (with no entry shadowed) the index's entry for its id: no search.
  BlockIndexEntry& e = it->second;
  if (height > 0 && shadowed_.empty() && active_.back()->first == header.prev) {
    e.parent = &active_.back()->second;
  } else {
    link_parent(e);
  }
  active_.push_back(&*it);
}

void ChainState::append_trusted(const Block& b, const Hash32& id) { push_stored(b, serialize_block(b), id); }

void ChainState::append_trusted(const Block& b, StoredBlock bytes, const Hash32& id) {
  push_stored(b, std::move(bytes), id);
}

void ChainState::restart_trusted(const Block& b, StoredBlock bytes, const Hash32& id,
                                 std::shared_ptr<const BlockFile> file) {
  clear_active();
  push_stored(b, std::move(bytes), id);
  file_ = std::move(file);
}

void ChainState::stored_in(std::shared_ptr<const BlockFile> file,
                           std::vector<std::pair<uint64_t, StoredBlock>> places) {
  if (file != file_) {
    // Blocks off the active chain live only where they were stored; keep them once their file may be let go.
    for (Node& node : index_) {
      if (!is_active(node)) keep_aside(node.second.stored);
    }
    for (Node& node : shadowed_) {
      if (!is_active(node)) keep_aside(node.second.stored);
    }
  }
  // Entries are only ever reached through const pointers; where their bytes live is ours to change.
  for (auto& [h, place] : places) const_cast<Node*>(active_[h])->second.stored = std::move(place);
  if (!places.empty()) file_ = std::move(file);
}

Block ChainState::disconnect_tip() {
  const uint64_t h = tip_height();
  Block b = active_.back()->second.block();
  const std::vector<uint8_t> record = undo_record(h);
  disconnect_block(utxo, b, record.data(), record.size());
  if (h >= undo_filed_) {
    undo_mem_.resize(undo_places_.back().offset);
  } else {
    undo_filed_ = h;  // the file's record of h no longer belongs to the active chain
  }
  undo_places_.pop_back();
  active_.pop_back();
  return b;
}

void ChainState::keep_aside(StoredBlock& stored) {
  const bool aside = stored.file() != nullptr && stored.file() == side_file_.get();
  if (aside || (!side_file_ && stored.file() == nullptr)) return;
  std::vector<uint8_t> bytes = stored.bytes();
  uint64_t offset = 0;
  if (side_file_ && side_file_->append(bytes.data(), bytes.size(), &offset)) {
    stored = StoredBlock(side_file_, offset, bytes.size(), block_checksum(bytes.data(), bytes.size()));
  } else if (stored.file() != nullptr) {
    stored = StoredBlock(std::move(bytes));
  }
}

bool ChainState::keep_side_blocks_in(const std::string& dir) {
  std::shared_ptr<BlockFile> file = BlockFile::create_scratch(dir);
  if (!file) return false;
  side_file_ = std::move(file);
  // A chain just loaded has no block off its active chain: nothing to look through.
  if (index_.size() == active_.size() && shadowed_.empty()) return true;
  for (Node& node : index_) {
    if (!is_active(node)) keep_aside(node.second.stored);
  }
  return true;
}

void ChainState::erase_branch(const Node* top) {
  // Entries off the active chain by height, so each parent is judged before its children.
  std::vector<Node*> above;
  for (Node& node : index_) {
    const BlockIndexEntry& e = node.second;
    if (e.height > top->second.height && !is_active(node)) {
      above.push_back(&node);
    }
  }
  std::sort(above.begin(), above.end(), [](const Node* a, const Node* b) { return a->second.height < b->second.height; });
  std::unordered_set<const BlockIndexEntry*> gone{&top->second};
  std::vector<Hash32> ids{top->first};
  for (const Node* n : above) {
    if (gone.count(parent_entry(index_, n->second)) != 0) {
      gone.insert(&n->second);
      ids.push_back(n->first);
    }
  }
  for (const Hash32& id : ids) index_.erase(id);
}

struct ChainState::Candidate {
  Hash32 id{};
  const Node* parent = nullptr;
  uint64_t height = 0;
  double work = 0.0;
  std::optional<MerkleResult> merkle;  // b's merkle root, when computed beside the id
  BlockPrework prework;                // filled with it
  bool prework_filled = false;         // prework was filled from b alone, beside the id
  std::vector<uint8_t> bytes;          // b's encoding, when made beside the id

  const BlockPrework* known_work() const { return prework_filled ? &prework : nullptr; }
};

bool ChainState::accept_block(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason,
                              std::vector<Block>* disconnected) {
  // The order of the checks is fixed: a block failing several of them always reports the first.
  Candidate c;
  if (!check_header(b, pad, now, reason, &c) || !check_body(b, reason, &c)) return false;
  if (!check_pow(c.id, b.header.bits)) return fail(reason, "PoW target not met");

  if (c.bytes.empty()) c.bytes = serialize_block(b);
  Node* node =
      &*index_.emplace(c.id, BlockIndexEntry{b.header, std::move(c.bytes), c.height, c.work, &c.parent->second}).first;

  // Equal work never displaces the tip: the first branch to reach a given work keeps it. Side-branch blocks are
  // stored unchecked; their transactions are checked when their branch would win.
  if (c.work <= active_.back()->second.chain_work) {
    keep_aside(node->second.stored);
    return true;
  }
  if (b.header.prev == tip_id()) return connect_at_tip(b, node, c.known_work(), reason);
  return reorganise(b, node, c.known_work(), reason, disconnected);
}

bool ChainState::check_header(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason, Candidate* c) {
  const ChainParams& p = *params_;
  const BlockHeader& h = b.header;
  if (block_size(b) > MAX_BLOCK_SIZE) return fail(reason, "block too large");
  c->parent = node_of(index_, h.prev);
  // Every indexed block but genesis has its parent indexed, so a block with an unknown parent can only be a
  // duplicate if it is the genesis header itself: any other orphan is told so without a proof-of-work hash, which a
  // peer could otherwise make us pay for with every made-up block it sends.
  if (c->parent == nullptr && serialize_header(h) != serialize_header(genesis_block(p).header)) {
    return fail(reason, "unknown prev (orphan)");
  }
  c->id = block_id_of(b, header_ids_, pad, check_pool_, &c->merkle, &c->prework, &c->bytes);
  c->prework_filled = c->merkle.has_value();
  if (node_of(index_, c->id) != nullptr) return fail(reason, "duplicate block");
  if (c->parent == nullptr) return fail(reason, "unknown prev (orphan)");
  c->height = c->parent->second.height + 1;
  c->work = c->parent->second.chain_work + difficulty(p, h.bits);

  auto checkpoint = p.checkpoints.find(c->height);
  if (checkpoint != p.checkpoints.end() && hash_hex(c->id) != checkpoint->second) {
    return fail(reason, "rejected: checkpoint mismatch at height " + std::to_string(c->height));
  }
  if (h.bits != next_bits(p, index_, h.prev)) return fail(reason, "incorrect difficulty bits");
  if (static_cast<int64_t>(h.time) <= median_time_past(p, index_, h.prev)) {
    return fail(reason, "timestamp <= median-time-past");
  }
  if (h.time > static_cast<uint64_t>(std::max<int64_t>(now, 0)) + p.max_future_drift) {
    return fail(reason, "timestamp too far in future");
  }
  return true;
}

bool ChainState::check_body(const Block& b, std::string* reason, Candidate* c) const {
  if (b.txs.empty() || !is_coinbase(b.txs[0])) return fail(reason, "missing coinbase");
  for (size_t i = 1; i < b.txs.size(); ++i) {
    if (is_coinbase(b.txs[i])) return fail(reason, "multiple coinbase txs");
  }
  if (!coinbase_holds_height(b.txs[0], c->height)) return fail(reason, "coinbase height mismatch");
  // A copy of a block with transactions repeated can share its header, and so its id, with the original (see
  // merkle_root). It is turned away before it is stored, and nothing is remembered of it, so the original is
  // still taken when it comes.
  std::vector<Hash32> own_ids;
  if (!c->prework_filled) own_ids = txids_of(b, check_pool_);
  const std::vector<Hash32>& ids = c->prework_filled ? c->prework.ids : own_ids;
  if (repeats_id(ids)) return fail(reason, "duplicate transaction in block");
  if (!c->merkle) {
    c->merkle.emplace();
    c->merkle->root = merkle_root(ids, &c->merkle->mutated);
  }
  if (c->merkle->root != b.header.merkle_root) return fail(reason, "merkle root mismatch");
  if (c->merkle->mutated) return fail(reason, "merkle tree has identical siblings");
  return true;
}

bool ChainState::connect_at_tip(const Block& b, const Node* node, const BlockPrework* known_work,
                                std::string* reason) {
  const ChainParams& p = *params_;
  const uint64_t height = node->second.height;
  const size_t mem_before = undo_mem_.size();
  if (!connect_block({.params = p, .block = b, .height = height, .pool = check_pool_, .prework = known_work}, utxo,
                     &undo_mem_, reason)) {
    const Hash32 id = node->first;  // a copy: the key goes with the entry
    index_.erase(id);
    return false;
  }
  push_undo(mem_before);
  active_.push_back(node);
  if (listener_ != nullptr) listener_->connected(b, height, undo_at(height));
  return true;
}

const ChainState::Node* ChainState::fork_of(const Node* node, std::vector<const Node*>* branch) const {
  // Found by height: an active entry is the one at its height, compared by id as a chain file may shadow it.
  const Node* fork = node;
  while (fork != nullptr &&
         (fork->second.height > tip_height() || active_[fork->second.height]->first != fork->first)) {
    branch->push_back(fork);
    fork = parent_of(fork);
  }
  std::reverse(branch->begin(), branch->end());
  return fork;
}

bool ChainState::reorganise(const Block& b, const Node* node, const BlockPrework* known_work, std::string* reason,
                            std::vector<Block>* disconnected) {
  const ChainParams& p = *params_;
  std::vector<const Node*> branch;
  const Node* fork = fork_of(node, &branch);
  // Only a broken index lacks a common block; keep the state as it is.
  if (fork == nullptr) {
    const Hash32 id = node->first;
    index_.erase(id);
    return fail(reason, "unknown prev (orphan)");
  }
  const uint64_t first = fork->second.height + 1;

  // Take the active chain back to the fork, tip first, keeping what the listener is told afterwards and what puts
  // the old chain back if the new branch fails.
  const uint64_t old_tip = tip_height();
  std::vector<const Node*> old_nodes(active_.begin() + static_cast<std::ptrdiff_t>(first), active_.end());
  std::vector<Block> old_blocks;  // tip first
  std::vector<BlockUndo> old_undo;
  while (tip_height() >= first) {
    if (listener_ != nullptr) old_undo.push_back(undo_at(tip_height()));
    old_blocks.push_back(disconnect_tip());
  }

  std::vector<Block> new_blocks;
  for (const Node* n : branch) {
    new_blocks.push_back(n == node ? b : n->second.block());
    const BlockPrework* known = n == node ? known_work : nullptr;
    const size_t mem_before = undo_mem_.size();
    if (connect_block({.params = p, .block = new_blocks.back(), .height = n->second.height, .pool = check_pool_,
                       .prework = known},
                      utxo, &undo_mem_, reason)) {
      push_undo(mem_before);
      active_.push_back(n);
      continue;
    }
    // Put the old chain back exactly: the new blocks off, then the old ones on as they went on before.
    while (tip_height() >= first) disconnect_tip();
    for (size_t i = 0; i < old_nodes.size(); ++i) {
      const size_t before = undo_mem_.size();
      apply_block(utxo, old_blocks[old_blocks.size() - 1 - i], first + i, &undo_mem_);
      push_undo(before);
      active_.push_back(old_nodes[i]);
    }
    // The block that failed can never connect, and neither can anything built on it: they all leave the index, so
    // none is tried again and an honest block under one of their ids can still be taken.
    erase_branch(n);
    return false;
  }

  // The blocks taken off stay in the index, but their bytes must leave the chain file: a save cuts it back to the
  // fork before it appends the branch.
  for (const Node* n : old_nodes) keep_aside(const_cast<Node*>(n)->second.stored);
  if (listener_ != nullptr) {
    for (size_t i = 0; i < old_blocks.size(); ++i) listener_->disconnected(old_blocks[i], old_tip - i, old_undo[i]);
  }
  if (disconnected != nullptr) {
    for (size_t i = old_blocks.size(); i-- > 0;) disconnected->push_back(std::move(old_blocks[i]));
  }
  if (listener_ != nullptr) {
    for (uint64_t hh = first; hh <= tip_height(); ++hh) listener_->connected(new_blocks[hh - first], hh, undo_at(hh));
  }
  return true;
}
