/*
 * Answers the operator's queries in two steps: the readers copy figures out of the shared state
 * into plain structs, and the writers turn those structs into one-line JSON. Readers that need
 * several global locks take them one after another, so a reply can mix moments that lie slightly
 * apart. Chain figures are computed from a ChainState whose lock the caller already holds, while
 * the miner's come from atomics. Strings pass through one escaping function, and optional figures
 * that are empty become null.
 */
#include "node/operator_info.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "chain/params.h"
#include "net/socket.h"
#include "node/explorer.h"

namespace {

constexpr double NS_PER_MS = 1e6;

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string json_string(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a byte such as 0xe9 would be negative, which would break the range
    // test and the table index below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::vector<PeerRow> read_peers(NodeState& state, int64_t now_ns) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    // Copying the shared pointers keeps each Peer alive after the lock is released, so the rows
    // can be built without holding up the peer table, even if a connection leaves it meanwhile.
    peers = state.peers;
  }
  std::vector<PeerRow> rows;
  rows.reserve(peers.size());
  for (const auto& p : peers) {
    // The counters are read one by one with relaxed order, so each value is whole but a row is not
    // a snapshot of a single instant.
    const PeerStats& s = p->stats;
    PeerRow r;
    r.id = s.id;
    r.outbound = !p->dialled.empty();
    if (r.outbound) {
      r.address = p->dialled;
    } else {
      r.address = remote_endpoint(p->socket);
      // The socket may no longer give a remote end; the row then shows the bare IP without a port.
      if (r.address.empty()) r.address = p->ip;
    }
    const uint16_t port = s.listen_port.load(std::memory_order_relaxed);
    if (port != 0) r.advertised = p->ip + ":" + std::to_string(port);
    r.handshake = s.greeted.load(std::memory_order_relaxed);
    r.height = s.announced_height.load(std::memory_order_relaxed);
    r.connected_at = s.connected_at;
    // A peer may have connected after the caller read now_ns; without the clamp the negative
    // difference would turn into a huge unsigned number. Part seconds are dropped: 1,999,999,999
    // ns gives 1.
    r.connected_seconds = static_cast<uint64_t>(std::max<int64_t>(0, now_ns - s.connected_ns) / 1'000'000'000);
    r.bytes_sent = s.bytes_sent.load(std::memory_order_relaxed);
    r.bytes_received = s.bytes_received.load(std::memory_order_relaxed);
    r.messages_sent = s.messages_sent.load(std::memory_order_relaxed);
    r.messages_received = s.messages_received.load(std::memory_order_relaxed);
    r.last_block_height = s.last_block_height.load(std::memory_order_relaxed);
    r.last_block_at = s.last_block_at.load(std::memory_order_relaxed);
    const int64_t rtt = s.rtt_ns.load(std::memory_order_relaxed);
    // A negative rtt_ns leaves the optional empty, which peerinfo_json writes as null.
    if (rtt >= 0) r.rtt_ms = static_cast<double>(rtt) / NS_PER_MS;
    rows.push_back(std::move(r));
  }
  // Taken only now that peers_lock is free, as two global locks may not be held together. Each
  // peer pushed exactly one row, so rows[i] and peers[i] belong together; connections from one IP
  // show the same score, and an IP without an entry keeps 0.
  std::lock_guard<GlobalMutex> lock(state.ban_lock);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = state.scores.find(peers[i]->ip);
    if (it != state.scores.end()) rows[i].misbehaviour = it->second;
  }
  return rows;
}

std::string peerinfo_json(const std::vector<PeerRow>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const PeerRow& r = rows[i];
    if (i) out += ",";
    appendf(out, "{\"id\":%llu,\"addr\":", static_cast<unsigned long long>(r.id));
    out += json_string(r.address);
    appendf(out, ",\"direction\":\"%s\",\"advertised\":", r.outbound ? "outbound" : "inbound");
    out += json_string(r.advertised);
    // The casts match %llu and %lld exactly, since the 64-bit integer types may be plain long on
    // some platforms.
    appendf(out,
            ",\"handshake\":%s,\"height\":%llu,\"conntime\":%lld,\"connected_secs\":%llu,\"bytes_sent\":%llu,"
            "\"bytes_recv\":%llu,\"msgs_sent\":%llu,\"msgs_recv\":%llu,\"misbehaviour\":%d,\"last_block\":%llu,"
            "\"last_block_time\":%lld,\"rtt_ms\":",
            json_bool(r.handshake), static_cast<unsigned long long>(r.height), static_cast<long long>(r.connected_at),
            static_cast<unsigned long long>(r.connected_seconds), static_cast<unsigned long long>(r.bytes_sent),
            static_cast<unsigned long long>(r.bytes_received), static_cast<unsigned long long>(r.messages_sent),
            static_cast<unsigned long long>(r.messages_received), r.misbehaviour,
            static_cast<unsigned long long>(r.last_block_height), static_cast<long long>(r.last_block_at));
    if (r.rtt_ms) {
      appendf(out, "%.3f}", *r.rtt_ms);
    } else {
      out += "null}";
    }
  }
  return out + "]";
}

NetworkInfo read_network(NodeState& state, int64_t now) {
  NetworkInfo info;
  info.net = state.params.name;
  info.port = state.listen_port;
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    // The conditional picks one of the two counters itself, not a copy, so the increment lands in
    // info.
    for (const auto& p : state.peers) ++(p->dialled.empty() ? info.inbound : info.outbound);
  }
  {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    info.addresses = state.addr_book.size();
  }
  std::lock_guard<GlobalMutex> lock(state.ban_lock);
  // Expired bans stay in the map, so its size would count too many; each end is compared with now
  // as is_banned does.
  for (const auto& [ip, until] : state.ban_until) info.banned += now < until ? 1 : 0;
  return info;
}

std::string networkinfo_json(const NetworkInfo& info) {
  std::string out = "{\"version\":1,\"software\":" + json_string("quorixd " KALTO_VERSION) + ",\"net\":";
  out += json_string(info.net);
  appendf(out,
          ",\"port\":%u,\"connections\":%zu,\"inbound\":%zu,\"outbound\":%zu,\"addresses\":%zu,\"banned\":%zu,"
          "\"time_offset\":null}",
          static_cast<unsigned>(info.port), info.inbound + info.outbound, info.inbound, info.outbound, info.addresses,
          info.banned);
  return out;
}

std::string syncinfo_json(const SyncFigures& f) {
  // Tenths of a percent kept as an integer, so the split below cannot round up: 987 is written as
  // 98.7.
  const uint64_t per_mille = sync_per_mille(f.height, f.best);
  std::string out;
  appendf(out,
          "{\"height\":%llu,\"best\":%llu,\"syncing\":%s,\"progress\":%llu.%llu,\"blocks_per_sec\":%.2f,"
          "\"eta_secs\":",
          static_cast<unsigned long long>(f.height), static_cast<unsigned long long>(f.best), json_bool(f.syncing),
          static_cast<unsigned long long>(per_mille / 10), static_cast<unsigned long long>(per_mille % 10),
          f.blocks_per_second);
  if (f.eta_seconds) {
    appendf(out, "%llu}", static_cast<unsigned long long>(*f.eta_seconds));
  } else {
    out += "null}";
  }
  return out;
}

double net_hashrate(const ChainState& chain, uint64_t blocks) {
  const uint64_t tip = chain.tip_height();
  if (tip >= 2 && blocks > 0) {
    // With tip 200 and 120 blocks, first is 81 and the span runs from block 80 to 200, which is
    // 120 intervals for 120 blocks of work. With tip 5 the count is cut to 4, so first is 2 and
    // its parent is block 1, never genesis. The tip >= 2 test keeps tip - 1 at 1 or more.
    const uint64_t first = tip - std::min(blocks, tip - 1) + 1;
    const int64_t span = static_cast<int64_t>(chain.header_at(tip).time) -
                         static_cast<int64_t>(chain.header_at(first - 1).time);
    // Header times may stand still or go backwards over the span; dividing by that would give an
    // infinite or negative rate, so the estimate below is used instead.
    if (span > 0) {
      double work = 0;
      for (uint64_t h = first; h <= tip; ++h) work += expected_hashes(chain.header_at(h).bits);
      return work / static_cast<double>(span);
    }
  }
  return expected_hashes(chain.next_bits_for_tip()) / static_cast<double>(chain.params().target_spacing);
}

MiningInfo read_mining_chain(const ChainState& chain) {
  MiningInfo info;
  info.difficulty = difficulty(chain.params(), chain.next_bits_for_tip());
  info.net_hashrate = net_hashrate(chain);
  return info;
}

// Fills only the miner's fields, so call it on the result of read_mining_chain; assigning that
// result afterwards would wipe them.
void read_miner(const MiningStats& mining, int64_t now_ns, MiningInfo* info) {
  info->threads = mining.threads.load();
  info->blocks_found = mining.blocks_found.load();
  const int64_t since = mining.since_ns.load();
  // A start time of 0 means no thread has begun hashing, so there is no period to take a rate
  // over.
  info->hashrate = since == 0 ? 0 : mining.hashes.rate(now_ns, since);
}

std::string mininginfo_json(const MiningInfo& info) {
  std::string out;
  appendf(out,
          "{\"mining\":%s,\"threads\":%u,\"hashrate\":%.2f,\"blocks_found\":%llu,\"net_hashrate\":%.2f,"
          "\"difficulty\":%.3f}",
          json_bool(info.threads > 0), info.threads, info.hashrate,
          static_cast<unsigned long long>(info.blocks_found), info.net_hashrate, info.difficulty);
  return out;
}
