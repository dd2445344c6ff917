#include "chain/undo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chain/serialize.h"
#include "chain/utxo.h"

namespace {

OutPoint op(uint8_t tag, uint32_t index = 0) {
  Hash32 id{};
  id.fill(tag);
  return OutPoint{id, index};
}

// A trusted block that exercises every kind of entry: a plain coin and a coinbase's coin spent, an input that finds
// nothing, and an output that replaces a coin still in the set.
struct TrustedBlock {
  UtxoSet before;
  Block block;
  std::vector<uint8_t> undo;
  static constexpr uint64_t kHeight = 40;

  TrustedBlock() {
    const std::vector<uint8_t> addr(32, 5);
    before[op(1)] = Coin{7 * COIN, addr, 3, false};
    before[op(2)] = Coin{50 * COIN, std::vector<uint8_t>(40, 6), 2, true};  // a lock too long to sit inline
    Transaction tx;
    for (const OutPoint& in : {op(1), op(9), op(2)}) tx.inputs.push_back(TxIn{in, std::vector<uint8_t>(96, 1)});
    tx.outputs = {TxOut{COIN, addr}, TxOut{2 * COIN, addr}};
    before[OutPoint{txid(tx), 1}] = Coin{11, addr, 1, false};
    block.txs = {make_coinbase(kHeight, 50 * COIN, addr), tx};
    UtxoSet set = before;
    apply_block(set, block, kHeight, &undo);
  }
};

TEST(UndoRecord, SpentCoinsAreTheInputsInOrderWithNothingFoundAsAnEmptyCoin) {
  const TrustedBlock t;
  const BlockUndo spent = spent_coins(t.undo.data(), t.undo.size());
  EXPECT_EQ(spent.spent, (std::vector<Coin>{t.before.at(op(1)), Coin{}, t.before.at(op(2))}));
  EXPECT_TRUE(spent_coins(nullptr, 0).spent.empty());
}

TEST(UndoRecord, DecodingAndEncodingAgainGivesTheSameBytes) {
  const TrustedBlock t;
  const UndoLog log = read_undo_record(t.undo.data(), t.undo.size(), true);
  ASSERT_EQ(log.replaced.size(), 1u);
  std::vector<uint8_t> again;
  append_undo_record(log, &again);
  EXPECT_EQ(again, t.undo);
  std::vector<uint8_t> none;
  append_undo_record(UndoLog{}, &none);
  EXPECT_TRUE(none.empty());
}

// Every cut of a record short of its end is refused by the byte reader before disconnect_block touches the set.
TEST(UndoRecord, EveryCutShortRecordThrowsAndLeavesTheSetAlone) {
  const TrustedBlock t;
  UtxoSet after = t.before;
  std::vector<uint8_t> ignored;
  apply_block(after, t.block, TrustedBlock::kHeight, &ignored);
  for (size_t size = 1; size < t.undo.size(); ++size) {
    EXPECT_THROW((void)read_undo_record(t.undo.data(), size, true), ReaderError) << size << " bytes";
    UtxoSet set = after;
    EXPECT_THROW(disconnect_block(set, t.block, t.undo.data(), size), ReaderError) << size << " bytes";
    EXPECT_EQ(set, after) << size << " bytes";
  }
  disconnect_block(after, t.block, t.undo.data(), t.undo.size());
  EXPECT_EQ(after, t.before);
}

}  // namespace
