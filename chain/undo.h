// A block's undo record: the coins its inputs removed from the set and the coins its outputs replaced, in the order
// that happened, as bytes kept beside the block. Writing cannot fail. Reading trusts the record (this codec wrote
// it, and the files that keep it check it on load): one cut short throws ReaderError, a count beyond memory
// std::length_error or std::bad_alloc, and one otherwise damaged decodes to wrong coins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "chain/utxo.h"

// What a run of transactions removed from and replaced in a set, in the order it happened: enough to put the set
// back. Also the decoded form of an undo record.
struct UndoLog {
  std::vector<std::optional<Coin>> inputs;            // per input of a non-coinbase tx; nullopt: nothing was there
  std::vector<std::pair<uint64_t, Coin>> replaced;    // (output ordinal within the run, the coin it overwrote)
  uint64_t outputs = 0;                               // outputs applied so far
};

// Appends log's record to *undo. Layout: VarCount n, n x (u8 kind, then for a coin: VarCount amount, VarCount
// height, VarBytes lock), VarCount m, m x (VarCount output ordinal, coin as above). Nothing at all when both lists
// are empty, so a block that spent and replaced nothing has an empty record.
void append_undo_record(const UndoLog& log, std::vector<uint8_t>* undo);

// The record [undo, undo + size) decoded; its replaced coins only when with_replaced (outputs stays 0). Throws
// ReaderError when the record is cut short.
[[nodiscard]] UndoLog read_undo_record(const uint8_t* undo, size_t size, bool with_replaced);

// The coins an undo record says its block spent, one per input of the non-coinbase transactions in block order. An
// input that found no coin (possible only in trusted chain data) gives Coin{}: amount 0, empty lock, height 0, not a
// coinbase. Throws ReaderError when the record is cut short.
[[nodiscard]] BlockUndo spent_coins(const uint8_t* undo, size_t size);
