#include "net/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A byte source over a buffer that records every read request, so a test can see what the decoder asked for.
struct Source {
  explicit Source(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  std::vector<size_t> requests;

  ReadExact reader() {
    return [this](uint8_t* out, size_t n) {
      requests.push_back(n);
      if (bytes.size() - pos < n) return false;
      std::memcpy(out, bytes.data() + pos, n);
      pos += n;
      return true;
    };
  }
};

std::vector<uint8_t> header(uint32_t length, uint8_t type) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24), type};
}

TEST(Frame, EncodesLengthCountingTheTypeByte) {
  std::vector<uint8_t> payload = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(encode_frame(MSG_TX, payload), (std::vector<uint8_t>{4, 0, 0, 0, MSG_TX, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(encode_frame(MSG_GETADDR, {}), (std::vector<uint8_t>{1, 0, 0, 0, MSG_GETADDR}));
}

TEST(Frame, RoundTripsEmptyAndLargestPayloads) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{MAX_PAYLOAD}}) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Source s{encode_frame(9, payload)};
    Frame f;
    ASSERT_TRUE(read_frame(s.reader(), &f)) << n;
    EXPECT_EQ(f.type, 9);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(s.pos, s.bytes.size());
  }
}

// A bad length must end the read after the 4 length bytes: nothing further is requested, so no payload buffer
// sized from the attacker's number exists.
TEST(Frame, RefusesBadLengthsBeforeReadingFurther) {
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {0x200000, true}, {0x200001, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(frame_length_ok(c.length), c.ok) << c.length;
    Source s{header(c.length, MSG_BLOCK)};
    Frame f;
    // Only a length of 1 is a whole frame here; the others announce a payload that never comes.
    EXPECT_EQ(read_frame(s.reader(), &f), c.length == 1) << c.length;
    if (c.ok) {
      EXPECT_GE(s.requests.size(), 2u) << c.length;
    } else {
      EXPECT_EQ(s.requests, std::vector<size_t>{4}) << c.length;
      EXPECT_TRUE(f.payload.empty());
      EXPECT_EQ(f.payload.capacity(), 0u);
    }
  }
}

TEST(Frame, EveryTruncationFails) {
  std::vector<uint8_t> whole = encode_frame(MSG_ADDR, std::vector<uint8_t>{1, 2, 3, 4});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Source s{std::vector<uint8_t>(whole.begin(), whole.begin() + cut)};
    Frame f;
    EXPECT_FALSE(read_frame(s.reader(), &f)) << cut;
  }
}

TEST(Frame, ReadsConsecutiveFramesInOrder) {
  std::vector<uint8_t> stream = encode_frame(MSG_VERSION, std::vector<uint8_t>{7});
  std::vector<uint8_t> second = encode_frame(MSG_GETADDR, {});
  stream.insert(stream.end(), second.begin(), second.end());
  Source s{stream};
  Frame a, b;
  ASSERT_TRUE(read_frame(s.reader(), &a));
  ASSERT_TRUE(read_frame(s.reader(), &b));
  EXPECT_EQ(a.type, MSG_VERSION);
  EXPECT_EQ(a.payload, std::vector<uint8_t>{7});
  EXPECT_EQ(b.type, MSG_GETADDR);
  EXPECT_TRUE(b.payload.empty());
}

}  // namespace

// A client of its own node takes replies past the peer limit; such a payload is read in pieces into a buffer that
// never runs more than one piece ahead of the bytes that came, so a length field that lies costs little.
TEST(Frame, LargerLimitForLocalRepliesGrowsWithTheBytes) {
  const uint32_t limit = 5 * MAX_PAYLOAD;
  std::vector<uint8_t> payload(3 * size_t{MAX_PAYLOAD} + 5);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  Source whole{encode_frame(1, payload)};
  Frame f;
  EXPECT_FALSE(read_frame(whole.reader(), &f)) << "the peer limit still holds by default";
  whole.pos = 0;
  ASSERT_TRUE(read_frame(whole.reader(), &f, limit));
  EXPECT_EQ(f.payload, payload);
  for (size_t n : whole.requests) EXPECT_LE(n, size_t{MAX_PAYLOAD} + 1);

  Source lying{header(limit + 1, 1)};  // announces the most the limit allows, then sends nothing
  lying.bytes.resize(lying.bytes.size() + 100);
  Frame fresh;
  EXPECT_FALSE(read_frame(lying.reader(), &fresh, limit));
  EXPECT_LE(fresh.payload.capacity(), size_t{MAX_PAYLOAD} + 1);
  EXPECT_FALSE(frame_length_ok(limit + 2, limit));
  EXPECT_TRUE(frame_length_ok(limit + 1, limit));
}
