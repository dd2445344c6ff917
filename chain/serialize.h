// Binary and text encodings shared by every record of the system: little-endian integers, VarCount prefixes, hex.
// Writers cannot fail; a Reader that would pass its end throws ReaderError ("Reader: out of bounds"), hex parsing
// returns an empty optional.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// 32 raw bytes; as a number a 256-bit little-endian integer (byte 31 most significant).
using Hash32 = std::array<uint8_t, 32>;
// Unsigned count of base units.
using Amount = uint64_t;

constexpr Amount COIN = 100'000'000;
constexpr Amount MAX_MONEY = 2'100'000'000'000'000;

// Orders hashes as 256-bit little-endian numbers: the order of every map keyed by hashes.
[[nodiscard]] bool hash_less(const Hash32& a, const Hash32& b);
struct HashLess {
  bool operator()(const Hash32& a, const Hash32& b) const { return hash_less(a, b); }
};

// The only exception of the chain engine. Parsers of outside data catch it and drop the whole object.
class ReaderError : public std::runtime_error {
 public:
  ReaderError() : std::runtime_error("Reader: out of bounds") {}
};

// Growable byte buffer that only appends.
class Writer {
 public:
  void write_u8(uint8_t v) { buf_.push_back(v); }
  void write_u16(uint16_t v);
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  // Always the shortest of the 1-, 3-, 5- or 9-byte forms.
  void write_var_count(uint64_t n);
  void write_bytes(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  void write_bytes(const std::vector<uint8_t>& b) { write_bytes(b.data(), b.size()); }
  void write_hash(const Hash32& h) { write_bytes(h.data(), h.size()); }
  void write_var_bytes(const std::vector<uint8_t>& b);

  // Makes room for n more bytes at once, so a writer whose total size is known grows its buffer once.
  void reserve(size_t n) { buf_.reserve(buf_.size() + n); }
  size_t size() const { return buf_.size(); }
  const std::vector<uint8_t>& data() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// Bounds-checked view of bytes it does not own. Every read either takes all of its bytes or throws ReaderError
// before taking any, so pos() never exceeds size().
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Reader(const std::vector<uint8_t>& v) : data_(v.data()), size_(v.size()) {}
  // A Reader only borrows its bytes; a temporary vector would be gone before the first read.
  explicit Reader(std::vector<uint8_t>&&) = delete;

  uint8_t read_u8();
  uint16_t read_u16();
  uint32_t read_u32();
  uint64_t read_u64();
  // Accepts non-minimal forms (253, 5, 0 reads as 5).
  uint64_t read_var_count();
  Hash32 read_hash();
  void read_bytes(uint8_t* out, size_t n);
  // A length larger than what remains throws before anything is allocated.
  std::vector<uint8_t> read_var_bytes();

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  // Throws ReaderError when pos is beyond the end.
  void seek(size_t pos);

 private:
  void need(size_t n) const;

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The VarCount length prefix: 0..252 in one byte, then markers 253/254/255 followed by 2, 4 or 8 bytes.
struct VarCount {
  static size_t encoded_size(uint64_t n);
};

// Two lowercase digits per byte, bytes in stored order.
std::string hex_encode(const uint8_t* p, size_t n);
std::string hex_encode(const std::vector<uint8_t>& b);
// Either case; odd length or any non-hex character gives nullopt; empty text gives an empty vector.
[[nodiscard]] std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// A hash as 64 lowercase digits, byte 31 first: the text form of block ids, txids and targets.
std::string hash_hex(const Hash32& h);
// Inverse of hash_hex: exactly 64 hex digits, byte 31 first; anything else gives nullopt.
[[nodiscard]] std::optional<Hash32> hash_from_hex(std::string_view text);
// "%llu.%08llu" of whole coins and base units, e.g. 5,000,000,000 -> "50.00000000".
std::string format_amount(Amount a);
