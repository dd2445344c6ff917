// The work of a block's transaction checks that does not depend on their order, spread over workers ahead of them:
// hashing (ids, signing digests, input addresses) and signature verification. Nothing here rejects anything: a
// malformed input or a signature that fails is only left unmarked, for the ordered checks to find with their reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/primitives.h"

class CheckPool;
class UtxoSet;

// What the checks of a block's transactions compute from the block alone, before any coin or signature is looked
// at: every transaction's id (the merkle root's leaves) and signing digest, and the address of every input's public
// key. Filled in slices that are independent of each other, so its hashing can be spread over workers. No signature
// is verified to fill it, so it may be filled before the block's proof of work is checked.
struct BlockPrework {
  std::vector<Hash32> ids;                       // txid of each transaction, in block order
  std::vector<Hash32> digests;                   // signing_digest of each transaction
  std::vector<size_t> first_input;               // per transaction: where its inputs start in addrs
  std::vector<std::array<uint8_t, 32>> addrs;    // per input of every transaction, in block order
  std::vector<uint8_t> addr_known;               // per input: 1 when its unlock is 96 bytes and addrs holds its key's
                                                 // address, else 0
};

// Sizes *w for the count transactions at txs (hashing nothing yet) and returns how many slices fill it.
[[nodiscard]] size_t start_prework(const Transaction* txs, size_t count, BlockPrework* w);
// Fills slice s (< the count start_prework returned) of *w from the same transactions. Slices touch disjoint parts
// of *w and may run at the same time.
void fill_prework(const Transaction* txs, size_t s, BlockPrework* w);

// Inputs per job of prepare_checks, so the pool's bookkeeping stays small beside the work. check_tx prepares a
// transaction only when it has two jobs' worth.
constexpr size_t kInputsPerJob = 8;

// What the ordered checks of one transaction would otherwise compute again: views into a BlockPrework, and per
// input whether its signature verified over the digest.
struct Prepared {
  const Hash32* id = nullptr;
  const Hash32* digest = nullptr;
  const std::array<uint8_t, 32>* addrs = nullptr;
  const uint8_t* addr_known = nullptr;
  const uint8_t* verified = nullptr;
};

struct PreparedBatch {
  BlockPrework own;                   // filled by prepare_checks when none was given
  const BlockPrework* given = nullptr;
  std::vector<uint8_t> verified;      // per input, laid out as the prework's addrs

  const BlockPrework& work() const { return given != nullptr ? *given : own; }
  // Requires: t < the count of transactions prepared. The views live as long as the batch (and the given prework).
  Prepared at(size_t t) const {
    const BlockPrework& w = work();
    const size_t k = w.first_input[t];
    return Prepared{&w.ids[t], &w.digests[t], w.addrs.data() + k, w.addr_known.data() + k, verified.data() + k};
  }
};

// The part of the checks of txs[first, count) that does not depend on their order, spread over pool: each
// transaction's id and signing digest and each input's address (unless given, filled from these txs), and the
// signature of every input whose coin is in set or comes from an output of an earlier transaction of txs, whose
// unlocking script has the right size and whose key matches the coin's address.
// A signature that verifies goes into the signature cache and is marked verified, so the ordered checks that follow
// need not ask again; one that fails is left for them to find again, in their order, with their reason. The
// signatures are verified together after the coins are found, several at once where the processor allows.
// Requires: given, when not null, was filled completely from txs[0, count).
[[nodiscard]] PreparedBatch prepare_checks(const UtxoSet& set, const Transaction* txs, size_t count, size_t first,
                                           CheckPool& pool, const BlockPrework* given);
