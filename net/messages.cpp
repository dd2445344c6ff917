/*
 * Turns the peer messages' fields into payload bytes and back. Nothing in the bytes names a field,
 * so each encoder and its decoder must keep the same order and widths. The list decoders cap the
 * announced count before they loop.
 */
#include "net/messages.h"

#include <algorithm>

// The widths add up to VERSION_PAYLOAD_BYTES: 4 + 4 + 2 + 8 + 8 + 32 = 58.
std::vector<uint8_t> encode_version(const VersionMessage& v) {
  Writer w;
  w.write_u32(v.magic);
  w.write_u32(v.protocol);
  w.write_u16(v.listen_port);
  w.write_u64(v.nonce);
  w.write_u64(v.height);
  w.write_hash(v.genesis);
  return w.take();
}

VersionMessage decode_version(const std::vector<uint8_t>& payload) {
  if (payload.size() < VERSION_PAYLOAD_BYTES) throw ReaderError();
  Reader r(payload);
  VersionMessage v;
  v.magic = r.read_u32();
  v.protocol = r.read_u32();
  v.listen_port = r.read_u16();
  v.nonce = r.read_u64();
  v.height = r.read_u64();
  v.genesis = r.read_hash();
  return v;
}

std::vector<uint8_t> encode_getblocks(uint64_t start_height) {
  Writer w;
  w.write_u64(start_height);
  return w.take();
}

uint64_t decode_getblocks(const std::vector<uint8_t>& payload) {
  Reader r(payload);
  return r.read_u64();
}

std::vector<uint8_t> encode_addr(const std::vector<AddrEntry>& entries) {
  Writer w;
  w.write_var_count(entries.size());
  for (const AddrEntry& e : entries) {
    w.write_var_bytes(std::vector<uint8_t>(e.host.begin(), e.host.end()));
    w.write_u16(e.port);
  }
  return w.take();
}

void decode_addr(const std::vector<uint8_t>& payload, const std::function<void(const AddrEntry&)>& visit) {
  Reader r(payload);
  // An announced count of 10,000 reads 500 entries; a count of 3 reads 3.
  uint64_t n = std::min<uint64_t>(r.read_var_count(), MAX_ADDR_READ);
  for (uint64_t i = 0; i < n; ++i) {
    AddrEntry e;
    std::vector<uint8_t> host = r.read_var_bytes();
    e.host.assign(host.begin(), host.end());
    e.port = r.read_u16();
    // e lives only for this pass, so visit must copy whatever it keeps.
    visit(e);
  }
}

std::vector<uint8_t> encode_txids(const std::vector<Hash32>& ids) {
  Writer w;
  w.write_var_count(ids.size());
  for (const Hash32& id : ids) w.write_hash(id);
  return w.take();
}

std::vector<Hash32> decode_txids(const std::vector<uint8_t>& payload) {
  Reader r(payload);
  // The cap holds the result to 200 ids, or 6,400 bytes of hashes, whatever count is announced.
  const uint64_t n = std::min<uint64_t>(r.read_var_count(), MAX_TXIDS_PER_MESSAGE);
  std::vector<Hash32> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back(r.read_hash());
  return ids;
}
