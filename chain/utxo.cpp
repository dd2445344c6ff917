#include "chain/utxo.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "chain/check_pool.h"
#include "chain/params.h"
#include "chain/sig_cache.h"
#include "crypto/ed25519.h"

namespace {

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// What a run of transactions removed from and replaced in a set, in the order it happened: enough to put the set
// back. Also the decoded form of an undo record.
struct UndoLog {
  std::vector<std::optional<Coin>> inputs;            // per input of a non-coinbase tx; nullopt: nothing was there
  std::vector<std::pair<uint64_t, Coin>> replaced;    // (output ordinal within the run, the coin it overwrote)
  uint64_t outputs = 0;                               // outputs applied so far
};

// apply_tx, logging what it removes and overwrites. id, when given, is txid(tx).
void apply_logged(UtxoSet& set, const Transaction& tx, uint64_t height, UndoLog& log, const Hash32* id_in = nullptr) {
  const bool coinbase = is_coinbase(tx);
  if (!coinbase) {
    for (const TxIn& in : tx.inputs) {
      auto it = set.find(in.prevout);
      if (it == set.end()) {
        log.inputs.emplace_back(std::nullopt);
      } else {
        log.inputs.emplace_back(std::move(it->second));
        set.erase(it);
      }
    }
  }
  const Hash32 id = id_in != nullptr ? *id_in : txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const OutPoint op{id, static_cast<uint32_t>(i)};
    Coin coin{tx.outputs[i].amount, tx.outputs[i].lock, height, coinbase};
    auto it = set.lower_bound(op);
    if (it != set.end() && !(op < it->first)) {
      log.replaced.emplace_back(log.outputs, std::move(it->second));
      it->second = std::move(coin);
    } else {
      set.emplace_hint(it, op, std::move(coin));
    }
    ++log.outputs;
  }
}

// Takes the logged transactions txs (in the order they were applied) back off set, last first.
void revert(UtxoSet& set, const std::vector<const Transaction*>& txs, UndoLog& log) {
  size_t in_pos = log.inputs.size();
  uint64_t out_pos = log.outputs;
  size_t rep = log.replaced.size();
  for (size_t t = txs.size(); t-- > 0;) {
    const Transaction& tx = *txs[t];
    const Hash32 id = txid(tx);
    for (size_t o = tx.outputs.size(); o-- > 0;) {
      --out_pos;
      const OutPoint op{id, static_cast<uint32_t>(o)};
      if (rep > 0 && log.replaced[rep - 1].first == out_pos) {
        set.insert_or_assign(op, std::move(log.replaced[--rep].second));
      } else {
        set.erase(op);
      }
    }
    if (is_coinbase(tx)) continue;
    for (size_t i = tx.inputs.size(); i-- > 0;) {
      std::optional<Coin>& spent = log.inputs[--in_pos];
      if (spent) set.insert_or_assign(tx.inputs[i].prevout, std::move(*spent));
    }
  }
}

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

// Layout: u8 order, VarCount n, n x (u8 kind, then for a coin: VarCount amount, VarCount height, VarBytes lock),
// VarCount m, m x (VarCount output ordinal, coin as above). Nothing at all when both lists are empty.
void append_record(const UndoLog& log, ApplyOrder order, std::vector<uint8_t>* undo) {
  if (log.inputs.empty() && log.replaced.empty()) return;
  Writer w;
  w.write_u8(static_cast<uint8_t>(order));
  w.write_var_count(log.inputs.size());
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

UndoLog read_record(const uint8_t* undo, size_t size, bool with_replaced) {
  UndoLog log;
  if (size == 0) return log;
  Reader r(undo, size);
  r.read_u8();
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
  if (!with_replaced) return log;
  const uint64_t m = r.read_var_count();
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t ordinal = r.read_var_count();
    log.replaced.emplace_back(ordinal, read_coin(r, r.read_u8()));
  }
  return log;
}

std::vector<const Transaction*> in_order(const Block& b, ApplyOrder order) {
  std::vector<const Transaction*> txs;
  txs.reserve(b.txs.size());
  if (order == ApplyOrder::Stored) {
    for (const Transaction& tx : b.txs) txs.push_back(&tx);
  } else {
    for (size_t i = 1; i < b.txs.size(); ++i) txs.push_back(&b.txs[i]);
    if (!b.txs.empty()) txs.push_back(&b.txs[0]);
  }
  return txs;
}


// What the ordered checks of one input would otherwise compute again.
struct PreparedInput {
  uint8_t addr[32];       // address_from_public_key of its key, when addr_known
  bool addr_known = false;
  bool verified = false;  // its signature verified over the transaction's signing digest
};

// What the ordered checks of one transaction would otherwise compute again.
struct Prepared {
  Hash32 id{};
  Hash32 digest{};
  const PreparedInput* inputs = nullptr;  // one per input, or null when not prepared
};

struct PreparedBatch {
  std::vector<Prepared> txs;
  std::vector<PreparedInput> inputs;
};

struct OutPointHash {
  size_t operator()(const OutPoint& o) const {
    uint64_t v = 0;
    std::memcpy(&v, o.txid.data(), sizeof v);
    return static_cast<size_t>(v ^ (uint64_t{o.index} * 0x9E3779B97F4A7C15ull));
  }
};

// Jobs of a batch are this many transactions or inputs, so the pool's bookkeeping stays small beside the work.
constexpr size_t kTxsPerJob = 32;
constexpr size_t kInputsPerJob = 8;

// The part of the checks of txs[first, count) that does not depend on their order, spread over pool: each
// transaction's id and signing digest, and the signature of every input whose coin is in set or comes from an output
// of an earlier transaction of txs, whose unlocking script has the right size and whose key matches the coin's address.
// A signature that verifies goes into the signature cache and is marked verified, so the ordered checks that follow
// need not ask again; one that fails is left for them to find again, in their order, with their reason.
PreparedBatch prepare(const UtxoSet& set, const Transaction* txs, size_t count, size_t first, CheckPool& pool) {
  PreparedBatch batch;
  std::vector<Prepared>& pre = batch.txs;
  pre.resize(count);
  const size_t n = count - std::min(first, count);
  pool.run((n + kTxsPerJob - 1) / kTxsPerJob, [&](size_t job) {
    const size_t end = std::min(count, first + (job + 1) * kTxsPerJob);
    for (size_t t = first + job * kTxsPerJob; t < end; ++t) {
      pre[t].id = txid(txs[t]);
      pre[t].digest = signing_digest(txs[t]);
    }
  });

  // Outputs of the batch by outpoint: (index of the transaction that makes it, its lock).
  std::unordered_map<OutPoint, std::pair<size_t, const std::vector<uint8_t>*>, OutPointHash> made;
  if (n > 1) {
    for (size_t t = first; t < count; ++t) {
      for (size_t o = 0; o < txs[t].outputs.size(); ++o) {
        made.emplace(OutPoint{pre[t].id, static_cast<uint32_t>(o)}, std::make_pair(t, &txs[t].outputs[o].lock));
      }
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> inputs;  // (transaction, input)
  for (size_t t = first; t < count; ++t) {
    for (size_t i = 0; i < txs[t].inputs.size(); ++i) {
      inputs.emplace_back(static_cast<uint32_t>(t), static_cast<uint32_t>(i));
    }
  }
  batch.inputs.resize(inputs.size());
  for (size_t t = first, k = 0; t < count; k += txs[t].inputs.size(), ++t) pre[t].inputs = batch.inputs.data() + k;
  pool.run((inputs.size() + kInputsPerJob - 1) / kInputsPerJob, [&](size_t job) {
    const size_t end = std::min(inputs.size(), (job + 1) * kInputsPerJob);
    for (size_t k = job * kInputsPerJob; k < end; ++k) {
      const auto [t, i] = inputs[k];
      const TxIn& in = txs[t].inputs[i];
      if (in.unlock.size() != 96) continue;
      PreparedInput& out = batch.inputs[k];
      address_from_public_key(out.addr, in.unlock.data() + 64);
      out.addr_known = true;
      const std::vector<uint8_t>* lock = nullptr;
      auto it = set.find(in.prevout);
      if (it != set.end()) {
        lock = &it->second.lock;
      } else if (auto m = made.find(in.prevout); m != made.end() && m->second.first < t) {
        lock = m->second.second;
      }
      if (lock == nullptr || lock->size() != 32 || !std::equal(lock->begin(), lock->end(), out.addr)) continue;
      out.verified =
          cached_ed25519_verify(in.unlock.data(), in.unlock.data() + 64, pre[t].digest.data(), pre[t].digest.size());
    }
  });
  return batch;
}

// check_tx with what prepare found for tx (pre may be null).
bool check_tx_with(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height,
                   const Prepared* pre, Amount* fee, std::string* reason) {
  if (is_coinbase(tx)) return fail(reason, "check_tx called on coinbase");
  if (tx.inputs.empty()) return fail(reason, "no inputs");
  if (tx.outputs.empty()) return fail(reason, "no outputs");
  if (tx_size(tx) > MAX_TX_SIZE) return fail(reason, "transaction too large");

  const Hash32 digest = pre != nullptr ? pre->digest : signing_digest(tx);
  const uint64_t maturity = p.coinbase_maturity;
  std::set<OutPoint> seen;
  Amount in_sum = 0;
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxIn& in = tx.inputs[i];
    const PreparedInput* known = pre != nullptr && pre->inputs != nullptr ? &pre->inputs[i] : nullptr;
    if (!seen.insert(in.prevout).second) return fail(reason, "duplicate input in tx");
    auto it = set.find(in.prevout);
    if (it == set.end()) return fail(reason, "input not found or already spent");
    const Coin& coin = it->second;
    if (!coin_is_mature(coin.height, coin.coinbase, height, maturity)) return fail(reason, "immature coinbase spend");
    if (in.unlock.size() != 96) return fail(reason, "malformed unlocking script");
    const uint8_t* sig = in.unlock.data();
    const uint8_t* pub = in.unlock.data() + 64;
    uint8_t own_addr[32];
    const uint8_t* addr = own_addr;
    if (known != nullptr && known->addr_known) {
      addr = known->addr;
    } else {
      address_from_public_key(own_addr, pub);
    }
    if (coin.lock.size() != 32 || !std::equal(coin.lock.begin(), coin.lock.end(), addr)) {
      return fail(reason, "pubkey does not match output address");
    }
    // A signature that verified over this digest verifies again: only failures are asked about a second time.
    if ((known == nullptr || !known->verified) && !cached_ed25519_verify(sig, pub, digest.data(), digest.size())) {
      return fail(reason, "bad signature");
    }
    // Compared before adding: a coin amount near 2^64 (possible in a trusted chain file) must not wrap the sum
    // back under the limit.
    if (coin.amount > MAX_MONEY - in_sum) return fail(reason, "input sum overflow");
    in_sum += coin.amount;
  }

  Amount out_sum = 0;
  for (const TxOut& out : tx.outputs) {
    if (out.amount == 0) return fail(reason, "zero-value output");
    if (out.amount > MAX_MONEY) return fail(reason, "output over MAX_MONEY");
    out_sum += out.amount;  // both terms <= MAX_MONEY, so this cannot wrap
    if (out_sum > MAX_MONEY) return fail(reason, "output sum overflow");
  }
  if (in_sum < out_sum) return fail(reason, "inputs less than outputs");
  if (fee != nullptr) *fee = in_sum - out_sum;
  return true;
}

}  // namespace

void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height) {
  bool coinbase = is_coinbase(tx);
  if (!coinbase) {
    for (const TxIn& in : tx.inputs) set.erase(in.prevout);
  }
  Hash32 id = txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    set.insert_or_assign(OutPoint{id, static_cast<uint32_t>(i)},
                         Coin{tx.outputs[i].amount, tx.outputs[i].lock, height, coinbase});
  }
}

bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity) {
  return !coinbase || (next_height >= coin_height && next_height - coin_height >= maturity);
}

bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height, Amount* fee,
              std::string* reason, CheckPool* pool) {
  if (pool == nullptr || pool->workers() < 2 || tx.inputs.size() < 2 * kInputsPerJob || is_coinbase(tx)) {
    return check_tx_with(p, tx, set, height, nullptr, fee, reason);
  }
  const PreparedBatch batch = prepare(set, &tx, 1, 0, *pool);
  return check_tx_with(p, tx, set, height, &batch.txs[0], fee, reason);
}

bool connect_block_txs(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::string* reason) {
  if (b.txs.empty()) return fail(reason, "missing coinbase");
  Amount fees = 0;
  for (size_t i = 1; i < b.txs.size(); ++i) {
    Amount fee = 0;
    if (!check_tx(p, b.txs[i], set, height, &fee, reason)) return false;
    fees += fee;  // both terms <= MAX_MONEY, so this cannot wrap
    if (fees > MAX_MONEY) return fail(reason, "fee overflow");
    apply_tx(set, b.txs[i], height);
  }

  const Transaction& coinbase = b.txs[0];
  const Amount allowed = fees + block_subsidy(height);
  Amount total = 0;
  for (const TxOut& out : coinbase.outputs) {
    if (out.amount > allowed - total) return fail(reason, "coinbase over-pays subsidy+fees");
    total += out.amount;
  }
  apply_tx(set, coinbase, height);
  return true;
}

bool connect_block(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo,
                   std::string* reason, CheckPool* pool) {
  if (b.txs.empty()) return fail(reason, "missing coinbase");
  PreparedBatch batch;
  if (pool != nullptr) batch = prepare(set, b.txs.data(), b.txs.size(), 1, *pool);
  UndoLog log;
  std::vector<const Transaction*> applied;
  applied.reserve(b.txs.size());
  Amount fees = 0;
  for (size_t i = 1; i < b.txs.size(); ++i) {
    Amount fee = 0;
    const Prepared* known = batch.txs.empty() ? nullptr : &batch.txs[i];
    if (!check_tx_with(p, b.txs[i], set, height, known, &fee, reason)) {
      revert(set, applied, log);
      return false;
    }
    fees += fee;  // both terms <= MAX_MONEY, so this cannot wrap
    if (fees > MAX_MONEY) {
      revert(set, applied, log);
      return fail(reason, "fee overflow");
    }
    apply_logged(set, b.txs[i], height, log, known != nullptr ? &known->id : nullptr);
    applied.push_back(&b.txs[i]);
  }

  const Transaction& coinbase = b.txs[0];
  const Amount allowed = fees + block_subsidy(height);
  Amount total = 0;
  for (const TxOut& out : coinbase.outputs) {
    if (out.amount > allowed - total) {
      revert(set, applied, log);
      return fail(reason, "coinbase over-pays subsidy+fees");
    }
    total += out.amount;
  }
  apply_logged(set, coinbase, height, log);
  append_record(log, ApplyOrder::Checked, undo);
  return true;
}

void apply_block(UtxoSet& set, const Block& b, uint64_t height, ApplyOrder order, std::vector<uint8_t>* undo) {
  UndoLog log;
  if (order == ApplyOrder::Stored) {
    for (const Transaction& tx : b.txs) apply_logged(set, tx, height, log);
  } else {
    for (const Transaction* tx : in_order(b, order)) apply_logged(set, *tx, height, log);
  }
  append_record(log, order, undo);
}

void disconnect_block(UtxoSet& set, const Block& b, const uint8_t* undo, size_t size) {
  UndoLog log = read_record(undo, size, true);
  const std::vector<const Transaction*> txs = in_order(b, undo_order(undo, size));
  for (const Transaction* tx : txs) log.outputs += tx->outputs.size();
  revert(set, txs, log);
}

ApplyOrder undo_order(const uint8_t* undo, size_t size) {
  return size == 0 || undo[0] == static_cast<uint8_t>(ApplyOrder::Stored) ? ApplyOrder::Stored : ApplyOrder::Checked;
}

BlockUndo spent_coins(const uint8_t* undo, size_t size) {
  UndoLog log = read_record(undo, size, false);
  BlockUndo out;
  out.spent.reserve(log.inputs.size());
  for (std::optional<Coin>& c : log.inputs) out.spent.push_back(c ? std::move(*c) : Coin{});
  return out;
}

Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : set) {
    if (coin.lock == lock) sum += coin.amount;
  }
  return sum;
}

Amount total_supply(const UtxoSet& set) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : set) sum += coin.amount;
  return sum;
}
