/*
 * Builds frames in memory and reads them back through a function the caller supplies, with both
 * directions storing the payload size plus one as the length.
 */
#include "net/frame.h"

#include <algorithm>
#include <cstring>

#include "crypto/bytes.h"

std::array<uint8_t, FRAME_HEADER_BYTES> encode_frame_header(uint8_t type, size_t payload_len) {
  std::array<uint8_t, FRAME_HEADER_BYTES> h{};
  // An empty payload gives length 1; 300 bytes give 301, stored as 2D 01 00 00.
  store_le32(h.data(), static_cast<uint32_t>(payload_len + 1));
  h[4] = type;
  return h;
}

std::vector<uint8_t> encode_frame(uint8_t type, const uint8_t* payload, size_t payload_len) {
  auto h = encode_frame_header(type, payload_len);
  std::vector<uint8_t> out(FRAME_HEADER_BYTES + payload_len);
  std::memcpy(out.data(), h.data(), FRAME_HEADER_BYTES);
  if (payload_len > 0) std::memcpy(out.data() + FRAME_HEADER_BYTES, payload, payload_len);
  return out;
}

bool read_frame(const ReadExact& read_exact, Frame* out, uint32_t max_payload) {
  uint8_t len_bytes[4];
  if (!read_exact(len_bytes, 4)) return false;
  uint32_t length = load_le32(len_bytes);
  // Checked before anything else is read: the length comes from the other side, and the buffer below is sized
  // from it.
  if (!frame_length_ok(length, max_payload)) return false;
  uint8_t type;
  if (!read_exact(&type, 1)) return false;
  out->type = type;
  // Cannot wrap, since a length of 0 was refused above.
  const size_t size = length - 1;
  if (size <= MAX_PAYLOAD) {
    out->payload.assign(size, 0);
    return size == 0 || read_exact(out->payload.data(), size);
  }
  out->payload.clear();
  for (size_t done = 0; done < size;) {
    // 5,000,000 bytes arrive as 2,097,152 twice and then 805,696. If a later read fails, out keeps
    // the type and a partly filled payload.
    const size_t piece = std::min<size_t>(size - done, MAX_PAYLOAD + 1);
    out->payload.resize(done + piece);
    if (!read_exact(out->payload.data() + done, piece)) return false;
    done += piece;
  }
  return true;
}
