// The frame that carries every peer message and every RPC request and reply: a 32-bit little-endian length that
// counts the type byte, one type byte, then the payload. A reader refuses a bad length before it reads or
// allocates anything for the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Largest payload a receiver accepts (the length field may then be 0x200000).
constexpr uint32_t MAX_PAYLOAD = 2097151;
constexpr size_t FRAME_HEADER_BYTES = 5;

// Peer message types. Any other value is read and ignored by the peer loop.
constexpr uint8_t MSG_VERSION = 1;
constexpr uint8_t MSG_GETBLOCKS = 2;
constexpr uint8_t MSG_BLOCK = 3;
constexpr uint8_t MSG_TX = 4;
constexpr uint8_t MSG_GETADDR = 5;
constexpr uint8_t MSG_ADDR = 6;
// Pool announcements: a list of txids a node holds in its pool (MSG_INV_TX), and a request for some of them
// (MSG_GETTX), answered with one MSG_TX each. Nodes that predate them ignore both as unknown types.
constexpr uint8_t MSG_INV_TX = 7;
constexpr uint8_t MSG_GETTX = 8;

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// True when a received length field announces a payload the receiver takes: 1 to max_payload + 1.
[[nodiscard]] inline bool frame_length_ok(uint32_t length, uint32_t max_payload = MAX_PAYLOAD) {
  return length >= 1 && length - 1 <= max_payload;
}

// The five header bytes for a payload of payload_len bytes. Requires: payload_len < 0xFFFFFFFF.
std::array<uint8_t, FRAME_HEADER_BYTES> encode_frame_header(uint8_t type, size_t payload_len);

// Header and payload in one buffer (for tests and for callers that write to memory).
std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t payload_len);
inline std::vector<uint8_t> encode_frame(uint8_t type, const std::vector<uint8_t>& payload) {
  return encode_frame(type, payload.data(), payload.size());
}

// Fills exactly n bytes or reports failure (end of stream, error).
using ReadExact = std::function<bool(uint8_t* out, size_t n)>;

// Reads one whole frame through read_exact: 4 length bytes, the check, 1 type byte, then the payload. Returns
// false on any short read or on a length outside 1..max_payload + 1; in the latter case nothing past the length
// field has been read and no payload buffer has been allocated. Peers always get MAX_PAYLOAD; a client of its
// own node may allow more (net/rpc_client.h). A payload above MAX_PAYLOAD is read in pieces into a buffer that
// grows with what arrives, so a length field that lies costs no more memory than the bytes really sent.
[[nodiscard]] bool read_frame(const ReadExact& read_exact, Frame* out, uint32_t max_payload = MAX_PAYLOAD);
