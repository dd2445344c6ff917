/*
 * Encodes what a block removed and overwrote as compact bytes and decodes it again.
 * append_undo_record and read_undo_record walk the same layout in the same order, so a change to
 * one needs the same change in the other. spent_coins builds on the reader and stops before the
 * replaced coins.
 */
#include "chain/undo.h"

#include "chain/serialize.h"

namespace {

// Record kinds of one logged coin.
constexpr uint8_t kNoCoin = 0;
constexpr uint8_t kCoin = 1;
constexpr uint8_t kCoinbaseCoin = 2;

void write_coin(Writer& w, const Coin& c) {
  w.write_u8(c.coinbase ? kCoinbaseCoin : kCoin);
  w.write_var_count(c.amount);
  w.write_var_count(c.height);
  w.write_var_bytes(c.lock);
}

// After the kind byte, which the caller has read.
Coin read_coin(Reader& r, uint8_t kind) {
  Coin c;
  c.coinbase = kind == kCoinbaseCoin;
  c.amount = r.read_var_count();
  c.height = r.read_var_count();
  c.lock = r.read_var_bytes();
  return c;
}

}  // namespace

void append_undo_record(const UndoLog& log, std::vector<uint8_t>* undo) {
  if (log.inputs.empty() && log.replaced.empty()) return;
  Writer w;
  w.write_var_count(log.inputs.size());
  // Empty entries are written too, because a coin is matched to its input by position alone.
  for (const std::optional<Coin>& c : log.inputs) {
    if (c) {
      write_coin(w, *c);
    } else {
      w.write_u8(kNoCoin);
    }
  }
  w.write_var_count(log.replaced.size());
  for (const auto& [ordinal, c] : log.replaced) {
    w.write_var_count(ordinal);
    write_coin(w, c);
  }
  undo->insert(undo->end(), w.data().begin(), w.data().end());
}

UndoLog read_undo_record(const uint8_t* undo, size_t size, bool with_replaced) {
  UndoLog log;
  if (size == 0) return log;
  Reader r(undo, size);
  const uint64_t n = r.read_var_count();
  log.inputs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t kind = r.read_u8();
    if (kind == kNoCoin) {
      log.inputs.emplace_back(std::nullopt);
    } else {
      log.inputs.emplace_back(read_coin(r, kind));
    }
  }
  // The replaced list comes last, so a caller that wants only the inputs can leave the rest
  // undecoded.
  if (!with_replaced) return log;
  const uint64_t m = r.read_var_count();
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t ordinal = r.read_var_count();
    // The kind byte is read while the arguments are evaluated, so before read_coin goes on to the
    // amount.
    log.replaced.emplace_back(ordinal, read_coin(r, r.read_u8()));
  }
  return log;
}

BlockUndo spent_coins(const uint8_t* undo, size_t size) {
  UndoLog log = read_undo_record(undo, size, false);
  BlockUndo out;
  out.spent.reserve(log.inputs.size());
  for (std::optional<Coin>& c : log.inputs) out.spent.push_back(c ? std::move(*c) : Coin{});
  return out;
}
