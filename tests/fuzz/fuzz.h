// What every fuzz target shares: the failure macro, an independent reading of the binary grammar that the decoders
// are checked against, the round-trip checks of a transaction and a block, and a private scratch folder.
// A failed check prints where and why, then aborts (the driver or libFuzzer keeps the input that did it).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/primitives.h"
#include "chain/serialize.h"

// Set by our own driver to save the input at hand; libFuzzer saves it by itself, so there it stays empty.
inline void (*fuzz_failure_hook)() = nullptr;

[[noreturn]] inline void fuzz_fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  if (fuzz_failure_hook != nullptr) fuzz_failure_hook();
  std::abort();
}

#define FUZZ_CHECK(cond, what)                             \
  do {                                                     \
    if (!(cond)) fuzz_fail(__FILE__, __LINE__, (what));    \
  } while (0)

// A second, deliberately naive reading of the binary forms: it never builds objects, only walks the bytes, so it
// can say whether a record is complete, where it ends and whether every count took its shortest form, without
// sharing a line with the decoders it judges.
class Grammar {
 public:
  Grammar(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t pos() const { return pos_; }
  // False once any count used a longer form than its value needs (the writers never do).
  bool minimal() const { return minimal_; }

  bool skip(size_t k) {
    if (k > n_ - pos_) return false;
    pos_ += k;
    return true;
  }

  bool count(uint64_t* v) {
    if (pos_ >= n_) return false;
    const uint8_t marker = p_[pos_];
    size_t width = marker == 255 ? 8 : marker == 254 ? 4 : marker == 253 ? 2 : 0;
    if (1 + width > n_ - pos_) return false;
    uint64_t value = marker;
    if (width > 0) {
      value = 0;
      for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p_[pos_ + 1 + i]) << (8 * i);
      const uint64_t smallest = width == 2 ? 253 : width == 4 ? 0x10000 : 0x100000000ull;
      if (value < smallest) minimal_ = false;
    }
    pos_ += 1 + width;
    *v = value;
    return true;
  }

  bool var_bytes() {
    uint64_t len;
    return count(&len) && len <= n_ - pos_ && skip(static_cast<size_t>(len));
  }

  // Each element takes at least one byte before it can fail, so a forged count ends at the input's end.
  bool tx() {
    uint64_t n;
    if (!skip(4) || !count(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (!skip(36) || !var_bytes() || !skip(4)) return false;
    }
    if (!count(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (!skip(8) || !var_bytes()) return false;
    }
    return skip(8);
  }

  bool block() {
    uint64_t n;
    if (!skip(HEADER_SIZE) || !count(&n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (!tx()) return false;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool minimal_ = true;
};

inline bool same_bytes(const std::vector<uint8_t>& a, const uint8_t* p, size_t n) {
  return a.size() == n && (n == 0 || std::equal(a.begin(), a.end(), p));
}

// Decodes one transaction at the start of the bytes and holds it to the grammar: both agree on success and on the
// consumed length; the encoding of what decoded is exactly the consumed bytes when every count was minimal, and
// otherwise a strictly shorter form that decodes to the same transaction. Returns the consumed length, 0 when the
// bytes hold no transaction (one never takes fewer than 14 bytes).
inline size_t check_tx_bytes(const uint8_t* p, size_t n, Transaction* decoded = nullptr) {
  Transaction tx;
  Reader r(p, n);
  bool ok = true;
  try {
    tx = deserialize_tx(r);
  } catch (const ReaderError&) {
    ok = false;
  }
  Grammar g(p, n);
  FUZZ_CHECK(ok == g.tx(), "deserialize_tx and the grammar disagree on whether a transaction is there");
  if (!ok) return 0;
  FUZZ_CHECK(r.pos() == g.pos(), "deserialize_tx consumed a different length than the grammar");
  const std::vector<uint8_t> out = serialize_tx(tx);
  FUZZ_CHECK(out.size() == tx_size(tx), "tx_size differs from the length of serialize_tx");
  if (g.minimal()) {
    FUZZ_CHECK(same_bytes(out, p, r.pos()), "serialize_tx does not give back the bytes it was decoded from");
  } else {
    FUZZ_CHECK(out.size() < r.pos(), "a long-form count did not shrink on re-encoding");
    Reader again(out);
    FUZZ_CHECK(deserialize_tx(again) == tx && again.pos() == out.size(), "re-encoded transaction decodes otherwise");
  }
  // The signing digest is a second encoder of the same record; it must agree with the first on everything but the
  // unlocks, or signatures would cover bytes other than the ones relayed.
  Transaction blank = tx;
  for (TxIn& in : blank.inputs) in.unlock.clear();
  FUZZ_CHECK(signing_digest(tx) == txid(blank), "signing_digest differs from the txid of the unlock-free copy");
  if (decoded != nullptr) *decoded = std::move(tx);
  return r.pos();
}

// The same for a block; no proof-of-work hash is taken (each costs about a millisecond).
inline size_t check_block_bytes(const uint8_t* p, size_t n) {
  Block b;
  Reader r(p, n);
  bool ok = true;
  try {
    b = deserialize_block(r);
  } catch (const ReaderError&) {
    ok = false;
  }
  Grammar g(p, n);
  FUZZ_CHECK(ok == g.block(), "deserialize_block and the grammar disagree on whether a block is there");
  if (!ok) return 0;
  FUZZ_CHECK(r.pos() == g.pos(), "deserialize_block consumed a different length than the grammar");
  const std::vector<uint8_t> out = serialize_block(b);
  FUZZ_CHECK(out.size() == block_size(b), "block_size differs from the length of serialize_block");
  FUZZ_CHECK(same_bytes(serialize_header(b.header), p, HEADER_SIZE), "header does not re-encode to its 88 bytes");
  if (g.minimal()) {
    FUZZ_CHECK(same_bytes(out, p, r.pos()), "serialize_block does not give back the bytes it was decoded from");
  } else {
    FUZZ_CHECK(out.size() < r.pos(), "a long-form count did not shrink on re-encoding");
    Reader again(out);
    FUZZ_CHECK(deserialize_block(again) == b && again.pos() == out.size(), "re-encoded block decodes otherwise");
  }
  return r.pos();
}

// A folder of this process's own, removed at exit, for the loaders that only take a path. Never destroyed, so the
// exit handler that removes the folder can still read its name.
inline const std::string& fuzz_temp_dir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalto-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fuzz_fail(__FILE__, __LINE__, "cannot create a scratch folder");
    auto* name = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_temp_dir(), ec);
    });
    return name;
  }();
  return *dir;
}

inline void write_scratch_file(const std::string& path, const uint8_t* p, size_t n) {
  // Removed rather than truncated: some file systems flush a file to disk when it is truncated and rewritten,
  // which would make every input wait for the disk.
  std::remove(path.c_str());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create a scratch file");
  const bool ok = n == 0 || std::fwrite(p, 1, n, f) == n;
  FUZZ_CHECK(std::fclose(f) == 0 && ok, "cannot write a scratch file");
}
