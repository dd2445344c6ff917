// Payloads of the peer messages: the 58-byte handshake record, the block request, the address list and the txid
// lists of pool announcements.
// Decoders parse outside data and throw ReaderError ("Reader: out of bounds") when a payload is too short; bytes
// after what a message needs are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/serialize.h"

constexpr size_t VERSION_PAYLOAD_BYTES = 58;
constexpr uint32_t PROTOCOL_VERSION = 1;
// A sender lists at most this many addresses; a receiver reads at most MAX_ADDR_READ and ignores the rest.
constexpr size_t MAX_ADDR_SEND = 50;
constexpr size_t MAX_ADDR_READ = 500;
// A txid list (MSG_INV_TX, MSG_GETTX) holds at most this many; a receiver reads no more and ignores the rest.
constexpr size_t MAX_TXIDS_PER_MESSAGE = 200;

struct VersionMessage {
  uint32_t magic = 0;
  uint32_t protocol = PROTOCOL_VERSION;
  uint16_t listen_port = 0;
  uint64_t nonce = 0;
  uint64_t height = 0;
  Hash32 genesis{};
};

std::vector<uint8_t> encode_version(const VersionMessage& v);
// Requires at least 58 bytes; the protocol version is returned but means nothing to a receiver.
[[nodiscard]] VersionMessage decode_version(const std::vector<uint8_t>& payload);

std::vector<uint8_t> encode_getblocks(uint64_t start_height);
[[nodiscard]] uint64_t decode_getblocks(const std::vector<uint8_t>& payload);

struct AddrEntry {
  std::string host;
  uint16_t port = 0;
};

// The count, then each entry's host as var-bytes and its port. The caller limits the list to MAX_ADDR_SEND.
std::vector<uint8_t> encode_addr(const std::vector<AddrEntry>& entries);

// Hands the first min(count, MAX_ADDR_READ) entries to visit, one at a time and in order, as they are read, so a
// payload that ends inside an entry has already delivered the entries before it when ReaderError is thrown.
// Entries are read one by one: a forged count cannot make the decoder allocate more than the payload holds.
void decode_addr(const std::vector<uint8_t>& payload, const std::function<void(const AddrEntry&)>& visit);

// The count, then 32 bytes per txid. The caller limits the list to MAX_TXIDS_PER_MESSAGE.
std::vector<uint8_t> encode_txids(const std::vector<Hash32>& ids);
// The first min(count, MAX_TXIDS_PER_MESSAGE) txids; throws ReaderError when the payload ends before them.
[[nodiscard]] std::vector<Hash32> decode_txids(const std::vector<uint8_t>& payload);
