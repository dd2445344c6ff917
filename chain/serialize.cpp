/*
 * Turns integers, counts, byte strings and hashes into bytes and back, and bytes into hex text.
 * Writer's multi-byte methods append to one buffer; Reader's methods check the remaining length
 * through need before touching data or moving pos_. Both sides have to agree on byte order and
 * count markers, since nothing in the bytes names a field's type, so fields must be read in the
 * order they were written.
 */
#include "chain/serialize.h"

#include <cstdio>

#include "crypto/bytes.h"

// Word 3 (bytes 24..31) is compared first, and the first differing word decides. Equal hashes give
// false, the strict ordering a map needs.
bool hash_less(const Hash32& a, const Hash32& b) {
  // Eight bytes at a time from the most significant end: every map keyed by hashes compares through here.
  for (size_t w = 4; w-- > 0;) {
    const uint64_t x = load_le64(a.data() + 8 * w), y = load_le64(b.data() + 8 * w);
    if (x != y) return x < y;
  }
  return false;
}

void Writer::write_u16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v));
  buf_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::write_u32(uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  write_bytes(b, 4);
}

void Writer::write_u64(uint64_t v) {
  uint8_t b[8];
  store_le64(b, v);
  write_bytes(b, 8);
}

// 252 takes one byte; 253 becomes 253, 253, 0, because the values from 253 up are markers. The
// thresholds must stay in step with encoded_size and read_var_count.
void Writer::write_var_count(uint64_t n) {
  if (n < 253) {
    write_u8(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    write_u8(253);
    write_u16(static_cast<uint16_t>(n));
  } else if (n <= 0xFFFFFFFFull) {
    write_u8(254);
    write_u32(static_cast<uint32_t>(n));
  } else {
    write_u8(255);
    write_u64(n);
  }
}

void Writer::write_var_bytes(const std::vector<uint8_t>& b) {
  write_var_count(b.size());
  write_bytes(b);
}

void Reader::need(size_t n) const {
  // Subtracting keeps a huge n from wrapping, as pos_ + n could; pos_ <= size_ keeps the
  // difference from underflowing.
  if (n > size_ - pos_) throw ReaderError();
}

uint8_t Reader::read_u8() {
  need(1);
  return data_[pos_++];
}

uint16_t Reader::read_u16() {
  need(2);
  uint16_t v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}

uint32_t Reader::read_u32() {
  need(4);
  uint32_t v = load_le32(data_ + pos_);
  pos_ += 4;
  return v;
}

uint64_t Reader::read_u64() {
  need(8);
  uint64_t v = load_le64(data_ + pos_);
  pos_ += 8;
  return v;
}

uint64_t Reader::read_var_count() {
  // The marker byte alone is consumed only when its payload is also present, so a failed read leaves pos as it was.
  need(1);
  uint8_t b = data_[pos_];
  size_t extra = b < 253 ? 0 : b == 253 ? 2 : b == 254 ? 4 : 8;
  need(1 + extra);
  ++pos_;
  if (b < 253) return b;
  if (b == 253) return read_u16();
  if (b == 254) return read_u32();
  return read_u64();
}

Hash32 Reader::read_hash() {
  Hash32 h;
  read_bytes(h.data(), h.size());
  return h;
}

void Reader::read_bytes(uint8_t* out, size_t n) {
  need(n);
  for (size_t i = 0; i < n; ++i) out[i] = data_[pos_ + i];
  pos_ += n;
}

std::vector<uint8_t> Reader::read_var_bytes() {
  // read_var_count moves past the prefix, so the start is kept to undo that when the body is too
  // short.
  size_t start = pos_;
  uint64_t n = read_var_count();
  // Compared before allocating: a forged length can never make us reserve more than the input holds.
  if (n > size_ - pos_) {
    pos_ = start;
    throw ReaderError();
  }
  std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return out;
}

void Reader::seek(size_t pos) {
  if (pos > size_) throw ReaderError();
  pos_ = pos;
}

// The state loader finds chain.dat's first block with this: 300 blocks take a 3-byte count, so it
// starts at 4 + 3 = 7.
size_t VarCount::encoded_size(uint64_t n) {
  if (n < 253) return 1;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFull) return 5;
  return 9;
}

namespace {

const char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

std::string hex_encode(const std::vector<uint8_t>& b) { return hex_encode(b.data(), b.size()); }

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    // Checked before combining, since a -1 would otherwise merge into a plausible byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string hash_hex(const Hash32& h) {
  Hash32 reversed;
  for (size_t i = 0; i < 32; ++i) reversed[i] = h[31 - i];
  return hex_encode(reversed.data(), reversed.size());
}

std::optional<Hash32> hash_from_hex(std::string_view text) {
  // Exactly 64 digits decode to 32 bytes, which keeps the index 31 - i in range.
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = (*bytes)[31 - i];
  return h;
}

std::string format_amount(Amount a) {
  char buf[48];
  // Zero padding keeps the fraction's place value: 5 gives "0.00000005". The largest uint64_t
  // needs 21 characters, well within buf.
  std::snprintf(buf, sizeof buf, "%llu.%08llu", static_cast<unsigned long long>(a / COIN),
                static_cast<unsigned long long>(a % COIN));
  return buf;
}
