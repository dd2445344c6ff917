#include "node/rpc_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "chain/mempool.h"
#include "chain/template.h"
#include "net/getutxos.h"
#include "net/rpc_commands.h"
#include "net/socket.h"
#include "node/connections.h"
#include "node/explorer.h"
#include "node/log.h"
#include "node/operator_info.h"
#include "node/relay.h"

namespace {

constexpr uint8_t RPC_REPLY_TYPE = 1;

// Thrown out of a handler whose connection was evicted while it waited for chain_lock.
struct Evicted {};

// The connection this thread serves (set by connection_thread), so ChainHold can ask whether it was evicted.
struct Serving {
  NodeState* state = nullptr;
  uint64_t id = 0;
};
thread_local Serving serving;

bool evicted(const Serving& s) {
  std::lock_guard<std::mutex> lock(s.state->rpc_lock);
  auto it = s.state->rpc_connections.find(s.id);
  return it == s.state->rpc_connections.end() || it->second.evicted;
}

// chain_lock for a handler of this file. A long query or block acceptance can hold the lock for a while; a
// connection waiting here when the listener evicts it gives up within EVICTED_POLL_MS (throwing Evicted), so its
// descriptor and thread are released at once and no work is done for a reply nobody will read. Outside a
// connection thread (tests) it simply waits.
class ChainHold {
 public:
  explicit ChainHold(NodeState& state) : mutex_(state.chain_lock) {
    if (serving.state == nullptr) {
      mutex_.lock();
      return;
    }
    while (!mutex_.try_lock_for(std::chrono::milliseconds(EVICTED_POLL_MS))) {
      if (evicted(serving)) throw Evicted{};
    }
  }
  ~ChainHold() { mutex_.unlock(); }
  ChainHold(const ChainHold&) = delete;
  ChainHold& operator=(const ChainHold&) = delete;

 private:
  GlobalMutex& mutex_;
};

// 32 address bytes from exactly 64 hex digits of either case.
bool decode_address(std::string_view text, std::vector<uint8_t>* out) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return false;
  *out = std::move(*bytes);
  return true;
}

std::string rpc_getwork(NodeState& state, std::string_view arg) {
  std::vector<uint8_t> address;
  if (!decode_address(arg, &address)) return "ERR bad address";
  const int64_t now = calendar_now();
  TemplateBase base;
  {
    ChainHold lock(state);
    base = read_template(state.chain, state.mempool);
  }
  // The coinbase, the Merkle root and the encoding need nothing shared, so they stay off chain_lock.
  const Block b = build_block(std::move(base), address, now);
  return "OK " + hash_hex(compact_to_target(b.header.bits)) + " " + hex_encode(serialize_block(b));
}

std::string rpc_submit(NodeState& state, std::string_view arg) {
  auto bytes = hex_decode(arg);
  if (!bytes) return "ERR bad hex";
  Block block;
  try {
    Reader r(*bytes);
    block = deserialize_block(r);
  } catch (const ReaderError&) {
    return "ERR parse";
  }
  BlockResult result = process_block(state, block, Origin::Rpc, nullptr);
  if (!result.accepted) return "ERR " + result.reason;
  return "OK " + std::to_string(result.tip_height);
}

std::string rpc_sendtx(NodeState& state, std::string_view arg) {
  auto bytes = hex_decode(arg);
  if (!bytes) return "ERR bad hex";
  Transaction tx;
  try {
    Reader r(*bytes);
    tx = deserialize_tx(r);
  } catch (const ReaderError&) {
    return "ERR parse";
  }
  TxResult result = process_tx(state, tx, Origin::Rpc, nullptr);
  if (!result.accepted) return "ERR " + result.reason;
  return "OK " + hash_hex(result.txid);
}

std::string rpc_getutxos(NodeState& state, std::string_view arg) {
  std::vector<uint8_t> address;
  if (!decode_address(arg, &address)) return "ERR bad address";
  std::vector<ChainIndex::AddrCoin> coins;
  uint64_t height = 0;
  {
    ChainHold lock(state);
    height = state.chain.tip_height();
    coins = current_index(state).coins(address);
  }
  return encode_getutxos(height, coins);
}

std::string rpc_info(NodeState& state, std::string_view) {
  unsigned long long height;
  double diff;
  {
    ChainHold lock(state);
    height = state.chain.tip_height();
    diff = difficulty(state.params, state.chain.next_bits_for_tip());
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "OK %llu %.3f", height, diff);
  return buf;
}

std::string rpc_chaininfo(NodeState& state, std::string_view) {
  ChainInfo info;
  {
    ChainHold lock(state);
    info = read_chain_info(state.chain, state.mempool, state.params);
  }
  int peers;
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    peers = static_cast<int>(state.peers.size());
  }
  uint64_t uptime = state.start_time == 0 ? 0 : static_cast<uint64_t>(calendar_now() - state.start_time);
  return chaininfo_json(info, peers, uptime);
}

std::string rpc_recentblocks(NodeState& state, std::string_view arg) {
  int count = recent_block_count(std::string(arg));
  ChainHold lock(state);
  return recentblocks_json(state.chain, count);
}

std::string rpc_getblock(NodeState& state, std::string_view arg) {
  BlockQuery query = parse_block_query(std::string(arg));
  if (query.kind == BlockQuery::Kind::Bad) return JSON_BAD_BLOCK_ID;
  ChainHold lock(state);
  return getblock_json(state.chain, query);
}

// A query by txid: find (under chain_lock, with the index following the chain) copies what format needs, which
// then runs without the lock.
template <class Found>
std::string txid_query(NodeState& state, std::string_view arg,
                       Found (*find)(const ChainState&, const ChainIndex&, const Hash32&),
                       std::string (*format)(const Found&)) {
  auto id = hash_from_hex(arg);
  if (!id) return JSON_BAD_TXID;
  Found found;
  {
    ChainHold lock(state);
    found = find(state.chain, current_index(state), *id);
  }
  return format(found);
}

std::string rpc_gettx(NodeState& state, std::string_view arg) { return txid_query(state, arg, find_tx, gettx_json); }

std::string rpc_getspent(NodeState& state, std::string_view arg) {
  return txid_query(state, arg, find_spent, getspent_json);
}

std::string rpc_getaddrtxs(NodeState& state, std::string_view arg) {
  std::vector<uint8_t> address;
  if (!decode_address(arg, &address)) return JSON_BAD_ADDRESS;
  AddrTxsFound found;
  {
    ChainHold lock(state);
    found = find_addr_txs(state.chain, current_index(state), address);
  }
  return getaddrtxs_json(found, arg);
}

std::string rpc_getmempool(NodeState& state, std::string_view) {
  ChainHold lock(state);
  return getmempool_json(state.chain, state.mempool);
}

std::string rpc_getpeerinfo(NodeState& state, std::string_view) {
  return peerinfo_json(read_peers(state, monotonic_ns()));
}

std::string rpc_getnetworkinfo(NodeState& state, std::string_view) {
  return networkinfo_json(read_network(state, calendar_now()));
}

std::string rpc_getsyncinfo(NodeState& state, std::string_view) {
  uint64_t height;
  {
    ChainHold lock(state);
    height = state.chain.tip_height();
  }
  return syncinfo_json(state.sync.figures(height, monotonic_ns()));
}

std::string rpc_getmininginfo(NodeState& state, std::string_view) {
  MiningInfo info;
  {
    ChainHold lock(state);
    info = read_mining_chain(state.chain);
  }
  read_miner(state.mining, monotonic_ns(), &info);
  return mininginfo_json(info);
}

// The handler of each command of the table; a command without one does not compile (-Wswitch).
std::string dispatch(NodeState& state, RpcCommandId id, std::string_view arg) {
  switch (id) {
    case RpcCommandId::GetWork: return rpc_getwork(state, arg);
    case RpcCommandId::Submit: return rpc_submit(state, arg);
    case RpcCommandId::SendTx: return rpc_sendtx(state, arg);
    case RpcCommandId::GetUtxos: return rpc_getutxos(state, arg);
    case RpcCommandId::ChainInfo: return rpc_chaininfo(state, arg);
    case RpcCommandId::RecentBlocks: return rpc_recentblocks(state, arg);
    case RpcCommandId::GetBlock: return rpc_getblock(state, arg);
    case RpcCommandId::GetTx: return rpc_gettx(state, arg);
    case RpcCommandId::GetSpent: return rpc_getspent(state, arg);
    case RpcCommandId::GetAddrTxs: return rpc_getaddrtxs(state, arg);
    case RpcCommandId::GetMempool: return rpc_getmempool(state, arg);
    case RpcCommandId::Info: return rpc_info(state, arg);
    case RpcCommandId::GetPeerInfo: return rpc_getpeerinfo(state, arg);
    case RpcCommandId::GetNetworkInfo: return rpc_getnetworkinfo(state, arg);
    case RpcCommandId::GetSyncInfo: return rpc_getsyncinfo(state, arg);
    case RpcCommandId::GetMiningInfo: return rpc_getmininginfo(state, arg);
  }
  return "ERR unknown command";
}

// Marks connection id as serving a request (mid_request) or idle between requests, from now on.
void mark_rpc_connection(NodeState& state, uint64_t id, bool mid_request) {
  const int64_t now = monotonic_ns();
  std::lock_guard<std::mutex> lock(state.rpc_lock);
  auto it = state.rpc_connections.find(id);
  if (it == state.rpc_connections.end()) return;
  it->second.mid_request = mid_request;
  it->second.since_ns = now;
}

// The next request frame of connection id. Waiting for its first byte is bounded only by the socket's idle limit;
// from that byte on the whole frame must arrive within RPC_FRAME_SECONDS. False when the connection ends, fails,
// breaks the length rule or runs out of time.
bool recv_request(NodeState& state, int fd, uint64_t id, Frame* frame) {
  uint8_t first = 0;
  if (!recv_exact(fd, &first, 1)) return false;
  mark_rpc_connection(state, id, true);
  const SocketClock::time_point deadline = SocketClock::now() + std::chrono::seconds(RPC_FRAME_SECONDS);
  bool first_pending = true;
  return read_frame(
      [&](uint8_t* p, size_t n) {
        if (first_pending && n > 0) {
          *p++ = first;
          --n;
          first_pending = false;
        }
        return recv_exact_within(fd, p, n, deadline);
      },
      frame);
}

void connection_thread(NodeState& state, int fd, uint64_t id) {
  serving = Serving{&state, id};
  Frame frame;
  while (state.running.load()) {
    if (!recv_request(state, fd, id, &frame)) break;
    std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    std::string reply;
    try {
      reply = handle_rpc_request(state, text);
    } catch (const Evicted&) {
      break;
    }
    if (!send_frame(fd, RPC_REPLY_TYPE, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) break;
    mark_rpc_connection(state, id, false);
  }
  {
    // Out of the table before the descriptor is released: the listener never shuts down a reused number.
    std::lock_guard<std::mutex> lock(state.rpc_lock);
    state.rpc_connections.erase(id);
  }
  close_socket(fd);
}

// Lists fd as a new idle connection and returns its number; when every slot is taken, first shuts down the
// connection choose_victim names (its own thread then closes it). nullopt, listing nothing, while
// MAX_RPC_TABLE connections (evicted ones included) still hold their descriptors.
std::optional<uint64_t> admit_rpc_connection(NodeState& state, int fd) {
  const int64_t now = monotonic_ns();
  std::lock_guard<std::mutex> lock(state.rpc_lock);
  RpcTable& table = state.rpc_connections;
  if (table.size() >= MAX_RPC_TABLE) return std::nullopt;
  int live = 0;
  for (const auto& [id, slot] : table) live += slot.evicted ? 0 : 1;
  if (live >= MAX_RPC_CONNECTIONS) {
    if (auto victim = choose_victim(table)) {
      RpcSlot& slot = table[*victim];
      shutdown_socket(slot.fd);
      slot.evicted = true;
    }
  }
  const uint64_t id = state.next_rpc_connection++;
  table[id] = RpcSlot{fd, false, now, false};
  return id;
}

void listener_thread_body(NodeState& state, uint16_t port) {
  int listen_fd = tcp_listen("127.0.0.1", port, RPC_BACKLOG);
  if (listen_fd < 0) {
    log_line("RPC: cannot bind 127.0.0.1:" + std::to_string(port));
    return;
  }
  log_line("RPC on 127.0.0.1:" + std::to_string(port) + " (getwork/submit/info)");
  while (state.running.load()) {
    int fd = accept_next(state, listen_fd, nullptr, "RPC listener");
    if (fd < 0) break;
    // Without the timeouts a client that goes quiet would hold its thread for good.
    if (!set_idle_timeout(fd, RPC_IDLE_SECONDS)) {
      close_socket(fd);
      continue;
    }
    const std::optional<uint64_t> id = admit_rpc_connection(state, fd);
    if (!id) {
      close_socket(fd);
      continue;
    }
    try {
      state.threads.start([&state, fd, id = *id] { connection_thread(state, fd, id); });
    } catch (const std::system_error&) {
      // Out of threads: refuse this client, keep serving the others.
      {
        std::lock_guard<std::mutex> lock(state.rpc_lock);
        state.rpc_connections.erase(*id);
      }
      close_socket(fd);
    }
  }
  close_socket(listen_fd);
}

}  // namespace

std::optional<uint64_t> choose_victim(const RpcTable& table) {
  std::optional<uint64_t> best;
  const RpcSlot* best_slot = nullptr;
  for (const auto& [id, slot] : table) {
    if (slot.evicted) continue;
    // Any idle connection goes before any busy one; within each kind, the oldest time goes first.
    if (best_slot == nullptr || (slot.mid_request != best_slot->mid_request ? !slot.mid_request
                                                                              : slot.since_ns < best_slot->since_ns)) {
      best = id;
      best_slot = &slot;
    }
  }
  return best;
}

RpcRequest split_request(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, space), text.substr(space + 1)};
}

std::string handle_rpc_request(NodeState& state, std::string_view text) {
  const RpcRequest req = split_request(text);
  const RpcCommand* command = find_rpc_command(req.command);
  if (command == nullptr) return "ERR unknown command";
  return dispatch(state, command->id, req.argument);
}

void start_rpc_server(NodeState& state, uint16_t port) {
  state.threads.start([&state, port] { listener_thread_body(state, port); });
}
