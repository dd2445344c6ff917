// Writes the seed corpus of every target from the project's own encoders, on regtest, into OUT/<target>/:
//
//   fuzz_make_corpus OUT
//
// Everything is derived from the shared fixture, so the seeds spend coins and name blocks the targets know; only
// the encrypted wallet differs from run to run (its salt and nonce are fresh). Run it again after a change of a
// binary form and check the result in.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/files.h"
#include "chain/state_files.h"
#include "chain/template.h"
#include "net/frame.h"
#include "net/messages.h"
#include "node/chain_index.h"
#include "node/rpc_server.h"
#include "tests/fuzz/fixture.h"
#include "util/files.h"
#include "wallet/transfer.h"
#include "tests/network.h"

namespace {

// Set once in main before the first put, which builds each seed's path from it.
std::filesystem::path g_out;

// Writes one seed to OUT/target/name, creating the folder on demand and replacing a file of the
// same name. A failure ends the whole run with status 1, so callers check nothing. Seeds that are
// no longer produced stay on disk until someone deletes them.
void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir / name).c_str(), "wb");
  // fclose is checked too, because buffered bytes may reach the disk only then. An empty seed
  // passes: fwrite returns 0 and the size is 0.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

void put_text(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A fixed seed keeps this address, and with it every payment, the same from run to run.
std::vector<uint8_t> other_address() {
  Seed s;
  s.fill(0x42);
  const auto a = Wallet(s).address();
  return {a.begin(), a.end()};
}

// A signed payment of the fixture wallet spending the given fixture coins: one output to another wallet and, with
// change, one back. One input and two outputs make the usual 233 bytes.
Transaction payment(std::vector<uint32_t> coins, Amount amount, bool change) {
  Transaction tx;
  for (uint32_t c : coins) tx.inputs.push_back(TxIn{fixture_outpoint(c), {}, 0xFFFFFFFFu});
  tx.outputs.push_back(TxOut{amount, other_address()});
  // The fee is only subtracted when there is change; without it, all that the coins hold above
  // amount is the fee. The coins must cover amount plus this fee, or the change output makes no
  // sense.
  const Amount fee = 100'000;
  if (change) tx.outputs.push_back(TxOut{FIXTURE_COIN_AMOUNT * coins.size() - amount - fee, fixture_address()});
  // Signing comes after the last output is added, since the inputs were pushed with an empty
  // second field and the transaction must not change once signed.
  sign_transaction(&tx, fixture_wallet());
  return tx;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus OUT\n");
    return 2;
  }
  g_out = argv[1];
  // The network is chosen before the first params() call, because the node, the fixture chain and
  // every encoder below work from those parameters.
  select_network("regtest");

  NodeState node(params());
  build_fixture_chain(&node.chain);
  const ChainState& chain = node.chain;
  const std::string address_hex = hex_encode(fixture_address());

  // pay and conflict both spend coin 0, so only one of them can stand in a pool; pay_two spends
  // coins 1 and 2 and can stand beside either.
  const Transaction pay = payment({0}, 10 * COIN, true);
  const Transaction pay_two = payment({1, 2}, 99 * COIN, false);
  const Transaction conflict = payment({0}, 20 * COIN, true);
  // Stops before any seed is written if the transaction form has changed size.
  if (tx_size(pay) != 233) {
    std::fprintf(stderr, "payment is %zu bytes, expected 233\n", tx_size(pay));
    return 1;
  }

  put("tx", "payment", serialize_tx(pay));
  put("tx", "two_inputs", serialize_tx(pay_two));
  put("tx", "coinbase", serialize_tx(chain.block_at(1).txs[0]));

  // The merkle root is recomputed to match the added payment, but no new nonce is searched. This
  // seed exercises decoding and re-encoding, not joining the chain.
  Block with_payment = chain.block_at(3);
  with_payment.txs.push_back(pay);
  with_payment.header.merkle_root = block_merkle_root(with_payment);
  put("block", "genesis", serialize_block(chain.block_at(0)));
  put("block", "coinbase_only", serialize_block(chain.block_at(1)));
  put("block", "with_payment", serialize_block(with_payment));

  // Block sequences on the fixture chain (heights below the retarget window keep the parent's bits).
  PowScratchpad pad(PowScratchpad::Heap);
  // Builds and mines a block on any parent, and hands its id back so the next block can name it.
  // later shifts the time to keep siblings apart: s3 uses 7 and j3 uses 9 on the same parent.
  auto block_on = [&](const Hash32& parent, const BlockHeader& parent_header, uint64_t height, uint64_t later,
                      std::vector<Transaction> extra, Hash32* id) {
    Block b;
    b.header.prev = parent;
    b.header.time = parent_header.time + 60 + later;
    b.header.bits = parent_header.bits;
    b.txs.push_back(make_coinbase(height, block_subsidy(height), fixture_address()));
    for (Transaction& tx : extra) b.txs.push_back(std::move(tx));
    // The root needs the final transaction list, and the nonce search needs the final header, so
    // this order must hold.
    b.header.merkle_root = block_merkle_root(b);
    (void)search_nonce(b.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
    *id = block_id(b.header, pad);
    return b;
  };
  // Serialized blocks lie end to end with no count or separator.
  auto blocks = [](std::initializer_list<const Block*> list) {
    std::vector<uint8_t> out;
    for (const Block* b : list) {
      const std::vector<uint8_t> bytes = serialize_block(*b);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  };
  Hash32 id4, id5, side3, side4, junk3, junk4, again;
  const Block b4 = block_on(chain.tip_id(), chain.header_at(3), 4, 0, {}, &id4);
  const Block b5 = block_on(id4, b4.header, 5, 0, {}, &id5);
  put("block_sequence", "extend", blocks({&b4, &b5}));
  // This branch leaves the chain at height 2. The fixture tip is at height 3, so s3 only draws
  // level and s4, at height 4, puts the branch ahead.
  const Block s3 = block_on(chain.id_at(2), chain.header_at(2), 3, 7, {}, &side3);
  const Block s4 = block_on(side3, s3.header, 4, 0, {}, &side4);
  put("block_sequence", "overtake", blocks({&s3, &s4}));
  // Side-branch blocks are stored unchecked: junk reaches the index, and fails only when its branch would win.
  Transaction junk;
  junk.inputs.push_back(TxIn{OutPoint{Hash32{1}, 0}, std::vector<uint8_t>(96, 0), 0xFFFFFFFFu});
  junk.outputs.push_back(TxOut{1, fixture_address()});
  // junk2 names the same outpoint as junk and differs only in its amount, 2 instead of 1, so the
  // two have different ids.
  Transaction junk2 = junk;
  junk2.outputs[0].amount = 2;
  const Block j3 = block_on(chain.id_at(2), chain.header_at(2), 3, 9, {junk, junk2}, &junk3);
  Block mutated = j3;
  // The header is left alone, so mutated and j3 share one id while holding four and three
  // transactions. In a merkle tree that pairs an odd last leaf with itself, both lists give the
  // same root. The altered copy goes first, so that the genuine block arrives under an id already
  // seen.
  mutated.txs.push_back(junk2);
  const Block j4 = block_on(junk3, j3.header, 4, 0, {}, &junk4);
  put("block_sequence", "mutated_copy_first", blocks({&mutated, &j3, &j4}));
  Block repeat = block_on(chain.tip_id(), chain.header_at(3), 4, 5, {}, &again);
  // Block 1's coinbase replaces the one just mined over, giving a second transaction with an
  // existing id. That makes the root and nonce stale, so both are redone; the id in again predates
  // the swap and is not used.
  repeat.txs[0] = chain.block_at(1).txs[0];
  repeat.header.merkle_root = block_merkle_root(repeat);
  (void)search_nonce(repeat.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  put("block_sequence", "repeated_coinbase", blocks({&repeat}));

  put("chain_file", "genesis_only", encode_chain_file(ChainState(params())));
  put("chain_file", "fixture_chain", encode_chain_file(chain));

  Mempool pool;
  put("mempool_file", "empty", encode_mempool_file(pool));
  // txs is assigned directly, past the acceptance rules, which is what lets the conflict seed hold
  // two spends of coin 0.
  pool.txs = {pay, pay_two};
  put("mempool_file", "two_payments", encode_mempool_file(pool));
  pool.txs = {pay, conflict};
  put("mempool_file", "conflict", encode_mempool_file(pool));

  VersionMessage v;
  v.magic = params().magic;
  v.listen_port = 19333;
  v.nonce = 0x1122334455667788ull;
  v.height = chain.tip_height();
  v.genesis = chain.id_at(0);
  const auto version = encode_frame(MSG_VERSION, encode_version(v));
  const auto getaddr = encode_frame(MSG_GETADDR, std::vector<uint8_t>());
  // The last host contains colons, which the peer target's own host rule rejects, so this one list
  // covers both a learnable address and a skipped one.
  const auto addr = encode_frame(MSG_ADDR, encode_addr({{"127.0.0.2", 19333}, {"node-a.test", 9333}, {"::1", 1}}));
  const auto getblocks = encode_frame(MSG_GETBLOCKS, encode_getblocks(1));
  put("peer", "version", version);
  put("peer", "addr", addr);
  put("peer", "getblocks", getblocks);
  put("peer", "tx", encode_frame(MSG_TX, serialize_tx(pay)));
  put("peer", "block", encode_frame(MSG_BLOCK, serialize_block(chain.block_at(1))));
  // Four frames back to back, as the target reads them until the input ends.
  put("peer", "session", concat({version, getaddr, addr, getblocks}));

  // Each pair is a seed name and the request text. The name stands apart from the command because
  // getblock has two seeds, one by height and one by id.
  const std::string requests[][2] = {
      {"info", "info"},
      {"chaininfo", "chaininfo"},
      {"getmempool", "getmempool"},
      {"recentblocks", "recentblocks 2"},
      {"getblock_height", "getblock 2"},
      {"getblock_id", "getblock " + hash_hex(chain.id_at(1))},
      {"gettx", "gettx " + hash_hex(txid(chain.block_at(1).txs[0]))},
      {"getutxos", "getutxos " + address_hex},
      {"getaddrtxs", "getaddrtxs " + address_hex},
      {"getwork", "getwork " + address_hex},
      {"sendtx", "sendtx " + hex_encode(serialize_tx(pay))},
      {"submit", "submit " + hex_encode(serialize_block(chain.block_at(1)))},
      {"getspent", "getspent " + hash_hex(txid(chain.block_at(1).txs[0]))},
      {"getpeerinfo", "getpeerinfo"},
      {"getnetworkinfo", "getnetworkinfo"},
      {"getsyncinfo", "getsyncinfo"},
      {"getmininginfo", "getmininginfo"},
  };
  for (const auto& r : requests) put_text("rpc", r[0], r[1]);

  // A real reply from the dispatcher on the fixture chain, so it follows the reply format when the
  // tool is run again; the two below are written by hand.
  const std::string utxos = handle_rpc_request(node, "getutxos " + address_hex);
  put_text("getutxos", "fixture", utxos);
  put_text("getutxos", "empty", "OK 0 0");
  put_text("getutxos", "refused", "ERR bad address");

  {
    // The state files of the state-file fixture, as the node writes them, whole and cut in places.
    const std::string dir = (std::filesystem::temp_directory_path() / "kalto-make-corpus-state").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ChainState grown(params());
    // The state-file target replays this same fixture, so the files must come from it and not from
    // node.chain.
    build_state_fixture_chain(&grown);
    const StateFileNames names = state_files_of(dir + "/chain.dat");
    ChainIndex index;
    index.rebuild(grown);
    StateFileSaver saver(names);
    // The chain file is written first because the next step takes its path; the first failure
    // skips the rest.
    if (!save_chain(names.chain, grown) || !store_chain_on_disk(names.chain, &grown) || !saver.save_undo(grown) ||
        !saver.save_utxo(grown) || !index.save(system_file_writer(), dir + "/chainindex.dat", grown)) {
      std::fprintf(stderr, "cannot write the state files\n");
      return 1;
    }
    // Prefixes a u32 size in the machine's byte order, which the target copies back the same way:
    // 300 bytes get 2C 01 00 00 on a little-endian machine. The index goes last without a prefix
    // and takes whatever remains.
    auto sized = [](const std::vector<uint8_t>& bytes) {
      std::vector<uint8_t> out(4);
      const uint32_t n = static_cast<uint32_t>(bytes.size());
      std::memcpy(out.data(), &n, 4);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return out;
    };
    const std::vector<uint8_t> undo = read_all(names.undo), utxo = read_all(names.utxo);
    const std::vector<uint8_t> chain_index = read_all(dir + "/chainindex.dat");
    put("state_files", "whole", concat({sized(undo), sized(utxo), chain_index}));
    // The size is taken after the cut, so utxo.dat and the index still line up and only undo.dat
    // is short.
    put("state_files", "undo_cut",
        concat({sized(std::vector<uint8_t>(undo.begin(), undo.end() - 40)), sized(utxo), chain_index}));
    put("state_files", "no_index", concat({sized(undo), sized(utxo)}));
    std::filesystem::remove_all(dir);
  }

  const std::string scratch = (std::filesystem::temp_directory_path() / "kalto-make-corpus.wallet").string();
  std::filesystem::remove(scratch);
  const std::string pass = "fuzz pass";
  if (!write_wallet(scratch, fixture_wallet().seed, pass)) {
    std::fprintf(stderr, "cannot write the encrypted wallet\n");
    return 1;
  }
  const std::vector<uint8_t> encrypted = read_all(scratch);
  std::filesystem::remove(scratch);
  const Seed seed = fixture_wallet().seed;
  // The leading zero byte is the passphrase length, so the file starts right after it.
  put("wallet_file", "plain", concat({{0}, std::vector<uint8_t>(seed.begin(), seed.end())}));
  // The length byte is 9 here. The target takes it mod 32, so a passphrase of 32 bytes or more
  // would be split in the wrong place.
  put("wallet_file", "encrypted",
      concat({{static_cast<uint8_t>(pass.size())}, std::vector<uint8_t>(pass.begin(), pass.end()), encrypted}));
  // Cut where the salt would begin: the shortest encrypted form that the target expects
  // peek_wallet to accept.
  put("wallet_file", "header_only",
      concat({{0}, std::vector<uint8_t>(encrypted.begin(), encrypted.begin() + WALLET_OFF_SALT)}));
  return 0;
}
