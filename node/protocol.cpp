// The per-connection message loop and the handler of every peer message.
#include "node/protocol.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "chain/serialize.h"
#include "crypto/bytes.h"
#include "net/frame.h"
#include "net/messages.h"
#include "net/socket.h"
#include "node/addr_book.h"
#include "node/connections.h"
#include "node/flood.h"
#include "node/log.h"
#include "node/misbehaviour.h"
#include "node/relay.h"

uint64_t parse_sync_batch(const char* value) {
  if (value == nullptr) return DEFAULT_SYNC_BATCH;
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // strtoull would accept a sign and wrap "-5" to a huge number; a negative size means nothing here.
  if (*p == '-') return DEFAULT_SYNC_BATCH;
  char* end = nullptr;
  unsigned long long n = std::strtoull(p, &end, 10);
  if (end == p || n == 0 || n > MAX_SYNC_BATCH) return DEFAULT_SYNC_BATCH;
  return n;
}

uint64_t sync_batch() {
  static const uint64_t batch = parse_sync_batch(std::getenv("QUORIX_SYNC_BATCH"));
  return batch;
}

uint64_t claimed_height(const Block& b) {
  if (b.txs.empty() || b.txs[0].inputs.empty() || b.txs[0].inputs[0].unlock.size() != 8) return 0;
  return load_le64(b.txs[0].inputs[0].unlock.data());
}

uint64_t plan_orphan_request(Peer& peer, uint64_t tip_height, uint64_t claimed, int64_t now_ns) {
  const uint64_t last_start = peer.orphan_request_height;
  // Only the answer's first block claims the start height; the rest of an earlier answer, still arriving, claims
  // heights above it and waits for the gap like any other orphan.
  const bool answer_is_orphan = last_start > 1 && claimed == last_start;
  if (answer_is_orphan) {
    peer.last_orphan_request = now_ns;
  } else if (!orphan_request_due(&peer.last_orphan_request, now_ns)) {
    return 0;
  }
  uint64_t start = orphan_request_start(tip_height, next_orphan_rewind(peer.orphan_rewind));
  if (answer_is_orphan && start >= last_start) start = last_start - 1;  // our tip grew meanwhile
  if (claimed >= 2 && start > claimed - 1) start = claimed - 1;
  peer.orphan_rewind = std::max(next_orphan_rewind(peer.orphan_rewind), tip_height > start ? tip_height - start : 0);
  peer.orphan_request_height = start;
  return start;
}

void orphan_requests_connected(Peer& peer) {
  peer.orphan_rewind = 0;
  peer.orphan_request_height = 0;
}

namespace {

VersionMessage own_version(NodeState& state) {
  VersionMessage v;
  v.magic = state.params.magic;
  v.listen_port = state.listen_port;
  v.nonce = state.local_nonce;
  std::lock_guard<GlobalMutex> lock(state.chain_lock);
  v.height = state.chain.tip_height();
  v.genesis = state.chain.id_at(0);
  return v;
}

void start_sync(Peer& peer, uint64_t own_tip_height) {
  send_message(peer, MSG_GETBLOCKS, encode_getblocks(own_tip_height + 1));
  peer.sync_target = own_tip_height + sync_batch();
}

}  // namespace

namespace {

// The txids of the pool, in pool order. Requires: chain_lock held.
std::vector<Hash32> pool_ids(const Mempool& pool) {
  if (pool.entries.size() != pool.txs.size()) {
    std::vector<Hash32> ids;
    for (const Transaction& tx : pool.txs) ids.push_back(txid(tx));
    return ids;
  }
  std::vector<Hash32> ids;
  for (const PoolEntry& e : pool.entries) ids.push_back(e.id);
  return ids;
}

}  // namespace

bool handle_version(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  VersionMessage v = decode_version(payload);
  if (v.magic != state.params.magic) {
    ban_ip(state, peer.ip, "wrong network magic");
    return false;
  }
  if (v.nonce == state.local_nonce) {
    if (!peer.dialled.empty()) {
      {
        std::lock_guard<GlobalMutex> lock(state.addr_lock);
        state.self_addrs.insert(peer.dialled);
        forget_address_locked(state, peer.dialled);
        state.retry_after.erase(peer.dialled);
      }
      note_book_changed(state);
    }
    log_line("self-connection -> drop");
    return false;
  }
  uint64_t own_height;
  Hash32 own_genesis;
  std::vector<Hash32> pooled;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    own_height = state.chain.tip_height();
    own_genesis = state.chain.id_at(0);
    if (v.genesis == own_genesis) pooled = pool_ids(state.mempool);
  }
  if (v.genesis != own_genesis) {
    log_line("genesis mismatch -> drop");
    return false;
  }
  if (!peer.dialled.empty()) note_address_worked(state, peer.dialled);
  if (v.listen_port != 0 && !peer.ip.empty()) {
    peer.advertised = peer.ip + ":" + std::to_string(v.listen_port);
    const bool learned = add_address(state, peer.advertised, source_of(peer));
    if (!peer.dialled.empty()) {
      // Only our own dials make an address "connected": a peer that connected to us does not keep us from
      // dialling it, since what we dial must not depend on who dials us.
      std::lock_guard<GlobalMutex> lock(state.addr_lock);
      state.connected_addrs.insert(peer.advertised);
    }
    if (learned) note_book_changed(state);
  }
  log_line("peer " + (peer.advertised.empty() ? peer.ip : peer.advertised) + " at height " +
           std::to_string(v.height));
  if (auto old = peer.replaces.lock()) {
    // A rotation's replacement is greeted: only now does the peer it replaces go.
    log_line("replaced outbound peer " + old->dialled + " by " + peer.dialled);
    shutdown_socket(old->socket);
    peer.replaces.reset();
  }
  {
    // A peer that was elsewhere while payments were made (or returned to pools by a reorganisation) hears of them
    // here; the connection manager sends the list a batch at a time.
    std::lock_guard<std::mutex> lock(peer.announce_lock);
    peer.to_announce = std::move(pooled);
  }
  peer.stats.getaddr_sent_ns = monotonic_ns();
  send_message(peer, MSG_GETADDR, {});
  peer.height = v.height;
  peer.stats.announced_height.store(v.height, std::memory_order_relaxed);
  peer.stats.listen_port.store(v.listen_port, std::memory_order_relaxed);
  peer.stats.greeted.store(true, std::memory_order_relaxed);
  state.sync.peer_announced(peer.stats.id, v.height, own_height, monotonic_ns());
  if (v.height > own_height) start_sync(peer, own_height);
  return true;
}

bool handle_getaddr(NodeState& state, Peer& peer, const std::vector<uint8_t>& /*payload*/) {
  send_message(peer, MSG_ADDR, encode_addr(addresses_to_share(state)));
  return true;
}

bool handle_addr(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  if (peer.stats.getaddr_sent_ns != 0) {
    peer.stats.rtt_ns.store(monotonic_ns() - peer.stats.getaddr_sent_ns, std::memory_order_relaxed);
    peer.stats.getaddr_sent_ns = 0;
  }
  size_t learned = 0;
  // A payload that ends inside an entry throws out of here after the earlier entries were learned; the file and
  // the log line are then skipped, as for any malformed message.
  const std::string source = source_of(peer);
  decode_addr(payload, [&](const AddrEntry& e) { learned += learn_address(state, e, source); });
  if (learned > 0) {
    note_book_changed(state);
    log_line("learned " + std::to_string(learned) + " new peer address(es)");
  }
  return true;
}

bool handle_inv_tx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  const std::vector<Hash32> ids = decode_txids(payload);
  std::vector<Hash32> wanted;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    const std::vector<Hash32> own = pool_ids(state.mempool);
    const std::set<Hash32, HashLess> pooled(own.begin(), own.end());
    const ChainIndex& index = current_index(state);
    for (const Hash32& id : ids) {
      if (pooled.count(id) == 0 && !index.find_tx(id)) wanted.push_back(id);
    }
  }
  if (!wanted.empty()) send_message(peer, MSG_GETTX, encode_txids(wanted));
  return true;
}

bool handle_gettx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  const std::vector<Hash32> ids = decode_txids(payload);
  std::vector<std::vector<uint8_t>> found;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    const std::vector<Hash32> own = pool_ids(state.mempool);
    std::map<Hash32, size_t, HashLess> position;
    for (size_t i = 0; i < own.size(); ++i) position.emplace(own[i], i);
    for (const Hash32& id : ids) {
      auto it = position.find(id);
      if (it != position.end()) found.push_back(serialize_tx(state.mempool.txs[it->second]));
    }
  }
  for (const auto& tx : found) {
    // Each transaction served costs the asker from its own allowance: one request must not buy a flood.
    if (!flood_take(&peer.tokens, &peer.last_refill, monotonic_ns())) {
      add_misbehaviour(state, peer.ip, POINTS_FLOOD, "message flood");
      return false;
    }
    send_message(peer, MSG_TX, tx);
  }
  return true;
}

bool handle_getblocks(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  const uint64_t start = decode_getblocks(payload);
  std::vector<std::vector<uint8_t>> blocks;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    const uint64_t tip = state.chain.tip_height();
    if (start <= tip) {
      const uint64_t last = std::min<uint64_t>(tip, start + sync_batch() - 1);
      for (uint64_t h = start; h <= last; ++h) blocks.push_back(state.chain.block_bytes_at(h));
    }
  }
  for (const auto& b : blocks) send_message(peer, MSG_BLOCK, b);
  return true;
}

namespace {

// The files are written once for a batch of blocks, on every way out of its handling, rather than after each block:
// a save syncs chain.dat and undo.dat to the disk, and a sync per block kept every core waiting on the disk for a
// good part of a sync. The bytes written are the same. A crash before the batch's save costs at most the batch,
// which the peer sends again.
class BatchSave {
 public:
  explicit BatchSave(NodeState& state) : state_(state) {}
  ~BatchSave() {
    if (!due_) return;
    std::lock_guard<GlobalMutex> lock(state_.chain_lock);
    save_block_files(state_);
  }
  BatchSave(const BatchSave&) = delete;
  BatchSave& operator=(const BatchSave&) = delete;
  void taken() { due_ = true; }

 private:
  NodeState& state_;
  bool due_ = false;  // a block was accepted and not saved yet
};

// `batch` null: the block's files are saved as it is accepted.
bool handle_parsed_block(NodeState& state, Peer& peer, const Block& block, BatchSave* batch = nullptr) {
  BlockResult res = process_block(state, block, Origin::Peer, &peer, batch ? Save::Later : Save::Now);
  const uint64_t tip = res.tip_height;
  if (res.accepted && batch) batch->taken();
  if (res.accepted) {
    orphan_requests_connected(peer);
    if (peer.sync_target != 0 && tip >= peer.sync_target && tip < peer.height) {
      send_message(peer, MSG_GETBLOCKS, encode_getblocks(tip + 1));
      peer.sync_target = tip + sync_batch();
    }
    return true;
  }
  if (res.orphan()) {
    const uint64_t start = plan_orphan_request(peer, tip, claimed_height(block), monotonic_ns());
    if (start != 0) send_message(peer, MSG_GETBLOCKS, encode_getblocks(start));
    return true;
  }
  if (res.reason == "duplicate block") {
    if (peer.orphan_request_height != 0 && claimed_height(block) == peer.orphan_request_height) {
      orphan_requests_connected(peer);
    }
    return true;
  }
  add_misbehaviour(state, peer.ip, POINTS_INVALID_BLOCK, "invalid block: " + res.reason);
  return false;
}

}  // namespace

bool handle_block(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  Reader r(payload);
  return handle_parsed_block(state, peer, deserialize_block(r));
}

bool handle_blocks(NodeState& state, Peer& peer, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<Block> blocks;
  blocks.reserve(payloads.size());
  try {
    for (const std::vector<uint8_t>& payload : payloads) {
      Reader r(payload);
      blocks.push_back(deserialize_block(r));
    }
  } catch (const ReaderError&) {
    // Thrown again below, once the blocks before it had their turn.
  }
  precheck_blocks(state, blocks);
  BatchSave batch(state);
  for (const Block& block : blocks) {
    // A stopping node leaves the rest as if never read: the peer sends them again after the next start.
    if (!state.running) return false;
    if (!handle_parsed_block(state, peer, block, &batch)) return false;
  }
  if (blocks.size() < payloads.size()) return handle_block(state, peer, payloads[blocks.size()]);
  return true;
}

bool tx_refusal_is_innocent(const std::string& reason) {
  // What an honest peer sends us all the time: a payment we already hold (or one spending the same coins, from
  // the other side of a reorganisation), one whose inputs we have not seen yet or saw spent in a block, one a block
  // ahead of us, and anything while our pool is full.
  static const char* const INNOCENT[] = {"input not found or already spent", "input already spent by a pooled tx",
                                         "immature coinbase spend", "mempool full"};
  for (const char* text : INNOCENT) {
    if (reason == text) return true;
  }
  return false;
}

bool handle_tx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  Reader r(payload);
  Transaction tx = deserialize_tx(r);
  TxResult res = process_tx(state, tx, Origin::Peer, &peer);
  if (res.accepted || tx_refusal_is_innocent(res.reason)) return true;
  add_misbehaviour(state, peer.ip, POINTS_INVALID_TX, "invalid transaction: " + res.reason);
  return false;
}

namespace {

using Handler = bool (*)(NodeState&, Peer&, const std::vector<uint8_t>&);
struct Command {
  uint8_t type;
  Handler handler;
  // Blocks are exempt from the flood limit: one answer to MSG_GETBLOCKS alone may carry up to MAX_SYNC_BATCH
  // blocks, far beyond FLOOD_ALLOWANCE. Transactions are not: each may cost a signature check.
  bool flood_limited;
};

constexpr Command COMMANDS[] = {
    {MSG_VERSION, handle_version, true},  {MSG_GETBLOCKS, handle_getblocks, true}, {MSG_BLOCK, handle_block, false},
    {MSG_TX, handle_tx, true},            {MSG_GETADDR, handle_getaddr, true},     {MSG_ADDR, handle_addr, true},
    {MSG_INV_TX, handle_inv_tx, true},    {MSG_GETTX, handle_gettx, true},
};

// Null for a type we do not know; such a message counts against the flood limit and is otherwise ignored.
const Command* find_command(uint8_t type) {
  for (const Command& c : COMMANDS) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

}  // namespace

void message_loop(NodeState& state, const std::shared_ptr<Peer>& handle) {
  Peer& peer = *handle;
  const size_t batch_limit = block_batch_limit(state);
  auto count_received = [&peer](const Frame& f) {
    peer.stats.bytes_received.fetch_add(FRAME_HEADER_BYTES + f.payload.size(), std::memory_order_relaxed);
    peer.stats.messages_received.fetch_add(1, std::memory_order_relaxed);
  };
  send_message(peer, MSG_VERSION, encode_version(own_version(state)));
  try {
    while (state.running) {
      Frame f;
      if (!recv_frame(peer.socket, &f)) break;
      count_received(f);
      if (f.type == MSG_BLOCK) {
        // Blocks already waiting whole behind this one (a sync batch) are taken with it, so their proof of work
        // is checked on every core; none is waited for.
        std::vector<std::vector<uint8_t>> payloads;
        size_t bytes = f.payload.size();
        payloads.push_back(std::move(f.payload));
        bool received = true;
        while (payloads.size() < batch_limit && bytes < BLOCK_BATCH_BYTES && frame_waiting(peer.socket, MSG_BLOCK)) {
          Frame next;
          received = recv_frame(peer.socket, &next);
          if (!received) break;
          count_received(next);
          bytes += next.payload.size();
          payloads.push_back(std::move(next.payload));
        }
        if (!handle_blocks(state, peer, payloads) || !received) break;
        continue;
      }
      const Command* command = find_command(f.type);
      const bool flood_limited = command == nullptr || command->flood_limited;
      if (flood_limited && !flood_take(&peer.tokens, &peer.last_refill, monotonic_ns())) {
        add_misbehaviour(state, peer.ip, POINTS_FLOOD, "message flood");
        break;
      }
      if (command != nullptr && !command->handler(state, peer, f.payload)) break;
    }
  } catch (const std::exception&) {
    add_misbehaviour(state, peer.ip, POINTS_MALFORMED, "malformed message");
  }
  // Shut down now so the other side sees the end at once; the descriptor itself is closed with the last handle.
  shutdown_socket(peer.socket);
  remove_peer(state, peer);
  // The stop says it once for every connection.
  if (state.running) log_line("peer disconnected");
}
