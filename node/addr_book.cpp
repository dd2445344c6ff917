#include "node/addr_book.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "crypto/random.h"
#include "node/file_saves.h"
#include "util/files.h"
#include "util/text.h"

std::pair<std::string, uint16_t> split_address(const std::string& a) {
  size_t colon = a.find(':');
  std::string host = a.substr(0, colon);
  std::string port_text = colon == std::string::npos ? std::string() : a.substr(colon + 1);
  return {host, static_cast<uint16_t>(parse_atol(port_text.c_str()))};
}

bool gossip_host_ok(const std::string& host) {
  if (host.empty() || host.size() > MAX_HOST_BYTES) return false;
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == ':') return false;
  }
  return true;
}

uint64_t random_below(uint64_t n) {
  if (n <= 1) return 0;
  // Values at or above the largest multiple of n are drawn again, so every remainder is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    uint64_t v = 0;
    if (!random_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v)) {
      thread_local std::mt19937_64 fallback(
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      v = fallback();
    }
    if (v < limit) return v % n;
  }
}

std::string source_of(const Peer& peer) { return peer.ip; }

namespace {

// Records a as taught by source. Requires: addr_lock held, a newly in the book.
void remember_source(NodeState& state, const std::string& a, const std::string& source) {
  state.addr_source[a] = source;
  state.source_addrs[source].insert(a);
}

// Sources held to MAX_ADDRS_PER_SOURCE: peers, not the start-up list or peers.dat.
bool limited_source(const std::string& source) { return source != START_UP_SOURCE && !source.empty(); }

// An address the book may give up for a newcomer.
bool evictable(const NodeState& state, const std::string& a) {
  return state.addr_worked.count(a) == 0 && state.connected_addrs.count(a) == 0;
}

// Whether an address from source may enter the book, evicting one when the book is full (see the header).
// Requires: addr_lock held.
bool make_room_locked(NodeState& state, const std::string& source, const RandomBelow& random) {
  if (limited_source(source)) {
    auto own = state.source_addrs.find(source);
    if (own != state.source_addrs.end() && own->second.size() >= MAX_ADDRS_PER_SOURCE) return false;
  }
  if (state.addr_book.size() < MAX_ADDR_BOOK) return true;
  // The largest source that has an evictable address gives one up, chosen at random among those.
  std::vector<const std::set<std::string>*> by_size;
  for (const auto& [name, addrs] : state.source_addrs) {
    if (name != START_UP_SOURCE) by_size.push_back(&addrs);
  }
  std::stable_sort(by_size.begin(), by_size.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  for (const std::set<std::string>* addrs : by_size) {
    std::vector<const std::string*> candidates;
    for (const std::string& a : *addrs) {
      if (evictable(state, a)) candidates.push_back(&a);
    }
    if (candidates.empty()) continue;
    const std::string victim = *candidates[random(candidates.size())];
    forget_address_locked(state, victim);
    return true;
  }
  return false;
}

}  // namespace

void forget_address_locked(NodeState& state, const std::string& a) {
  state.addr_book.erase(a);
  state.addr_worked.erase(a);
  auto source = state.addr_source.find(a);
  if (source == state.addr_source.end()) return;
  auto addrs = state.source_addrs.find(source->second);
  if (addrs != state.source_addrs.end()) {
    addrs->second.erase(a);
    if (addrs->second.empty()) state.source_addrs.erase(addrs);
  }
  state.addr_source.erase(source);
}

void note_address_worked(NodeState& state, const std::string& a) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  if (state.addr_book.count(a) != 0) state.addr_worked.insert(a);
}

bool add_address(NodeState& state, const std::string& a, const std::string& source, const RandomBelow& random) {
  if (a.empty() || a.find(':') == std::string::npos) return false;
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  if (state.self_addrs.count(a) != 0 || state.addr_book.count(a) != 0) return false;
  if (!make_room_locked(state, source, random)) return false;
  state.addr_book.insert(a);
  remember_source(state, a, source);
  return true;
}

std::vector<AddrEntry> addresses_to_share(NodeState& state, const RandomBelow& random) {
  std::vector<std::string> sample;
  {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    sample.assign(state.addr_book.begin(), state.addr_book.end());
  }
  // The first places of a partial shuffle: a uniform sample without repeats.
  const size_t n = std::min(sample.size(), MAX_ADDR_SEND);
  for (size_t i = 0; i < n; ++i) std::swap(sample[i], sample[i + random(sample.size() - i)]);
  sample.resize(n);
  std::vector<AddrEntry> entries;
  for (const std::string& a : sample) {
    auto [host, port] = split_address(a);
    entries.push_back({host, port});
  }
  return entries;
}

size_t learn_address(NodeState& state, const AddrEntry& entry, const std::string& source,
                     const RandomBelow& random) {
  if (entry.port == 0 || !gossip_host_ok(entry.host)) return 0;
  std::string a = entry.host + ":" + std::to_string(entry.port);
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  if (state.addr_book.count(a) != 0 || !make_room_locked(state, source, random)) return 0;
  state.addr_book.insert(a);
  remember_source(state, a, source);
  return 1;
}

std::vector<std::string> parse_peers_text(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find(':') != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string format_peers_text(const std::set<std::string>& book) {
  std::string text;
  for (const std::string& a : book) {
    text += a;
    text += '\n';
  }
  return text;
}

void load_peers_file(NodeState& state, const std::string& path) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  // Read as plain bytes: a stream reading a folder named peers.dat throws, which would end the node at start-up.
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes)) return;
  for (const std::string& a : parse_peers_text(std::string(bytes.begin(), bytes.end()))) {
    if (state.addr_book.insert(a).second) remember_source(state, a, std::string());
  }
}

namespace {

// Requires: addr_lock held.
void write_peers_locked(NodeState& state, const std::string& path) {
  std::string text = format_peers_text(state.addr_book);
  // Replaced as a whole: a crash in the middle of the write must not leave a truncated address book.
  note_save(state.saves, path, write_file_atomic(path, std::vector<uint8_t>(text.begin(), text.end())));
}

// Writes when a change waits and the gap since the last write has passed. Requires: addr_lock held.
void flush_locked(NodeState& state, int64_t now_ns, const std::string& path) {
  if (!state.peers_dirty) return;
  if (state.peers_written_ns != 0 && now_ns - state.peers_written_ns < PEERS_WRITE_GAP_NS) return;
  write_peers_locked(state, path);
  state.peers_dirty = false;
  state.peers_written_ns = now_ns;
}

}  // namespace

void write_peers_file(NodeState& state, const std::string& path) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  write_peers_locked(state, path);
}

void note_book_changed(NodeState& state, int64_t now_ns, const std::string& path) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  state.peers_dirty = true;
  flush_locked(state, now_ns, path);
}

void flush_peers_file(NodeState& state, int64_t now_ns, const std::string& path) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  flush_locked(state, now_ns, path);
}

void finish_peers_file(NodeState& state, const std::string& path) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  if (!state.peers_dirty) return;
  write_peers_locked(state, path);
  state.peers_dirty = false;
}
