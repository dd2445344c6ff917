/*
 * Checks how the text typed as a payee becomes a 32-byte address, and when that address is
 * reported as never seen before. The fixture writes real wallet files into a scratch working
 * folder, where the lookups by name find them. A small hand-built chain supplies addresses that
 * were paid and addresses whose bytes merely occur in it. A slow full scan of that chain confirms
 * each expected answer before the same answer is asked of chain_pays_to.
 */
#include "wallet_app/recipient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "chain/params.h"
#include "chain/primitives.h"
#include "chain/serialize.h"
#include "crypto/ed25519.h"
#include "tests/unit/scratch_folder.h"
#include "wallet/wallet_file.h"

namespace {

namespace fs = std::filesystem;

// resolve_recipient reads wallet files from the working directory, so each test runs in a folder of its own.
class ResolveRecipientTest : public ::testing::Test {
 protected:
  // The tag becomes the first seed byte, so different tags give different wallets. The address
  // returned is derived from the seed, not read back from the file, which makes it an independent
  // value to compare with.
  std::array<uint8_t, 32> make_wallet(const std::string& name, uint8_t tag) {
    Seed s{};
    s[0] = tag;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(write_wallet(wallet_file_name(name), s, ""));
    return Wallet(s).address();
  }

  ScratchWorkingFolder folder_{"kalto-rcpt"};
};

TEST_F(ResolveRecipientTest, HexAddressesAndWalletNames) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_hex = lower;
  not_hex[63] = 'g';
  const auto alice = make_wallet("alice", 1);
  const auto odd = make_wallet(not_hex, 2);  // 64 characters, one not hex: a wallet name after all

  std::array<uint8_t, 32> expected{};
  // Rebuilds the bytes of `lower` by arithmetic: i = 1 gives 0x11, i = 15 gives 0xff, and i = 16
  // starts again at 0x00.
  for (size_t i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>((i % 16) * 0x11);

  const struct {
    std::string text;
    bool ok;
    std::array<uint8_t, 32> address;
  } cases[] = {
      {lower, true, expected},
      {upper, true, expected},
      {"alice", true, alice},
      {not_hex, true, odd},
      {lower.substr(0, 63), false, {}},
      {lower + "0", false, {}},
      {"bob", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> got{};
    ASSERT_EQ(resolve_recipient(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.address) << c.text;
    }
  }

  // With its file gone the same text is refused, so the earlier success came from the wallet file
  // and not from a lenient hex reading.
  fs::remove(wallet_file_name(not_hex));
  std::array<uint8_t, 32> got{};
  EXPECT_FALSE(resolve_recipient(not_hex, &got));
}

TEST_F(ResolveRecipientTest, EncryptedWalletResolvesWithoutPassphrase) {
  Seed s{};
  s[5] = 9;
  ::unsetenv("QUORIX_PASS");
  ASSERT_TRUE(write_wallet(wallet_file_name("locked"), s, "secret"));
  std::array<uint8_t, 32> got{};
  ASSERT_TRUE(resolve_recipient("locked", &got));  // would block on a prompt if it asked
  EXPECT_EQ(got, Wallet(s).address());
}

// The plain form of chain_pays_to: every block of the active chain decoded, every output looked at.
bool reference_pays_to(const ChainState& chain, const std::array<uint8_t, 32>& address) {
  // Comparing whole vectors compares lengths too, so a 33-byte lock that contains the address does
  // not match.
  const std::vector<uint8_t> lock(address.begin(), address.end());
  // The bound is inclusive: height 0 is the genesis block and the tip itself is searched as well.
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    for (const Transaction& tx : chain.block_at(h).txs) {
      for (const TxOut& out : tx.outputs) {
        if (out.lock == lock) return true;
      }
    }
  }
  return false;
}

// Consecutive byte values starting at tag * 31: tag 1 gives 31 to 62, tag 7 gives 217 to 248. The
// tags 1 to 7 used below therefore differ in every position and never wrap past 255.
std::array<uint8_t, 32> address_of(uint8_t tag) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(tag * 31 + i);
  return a;
}

std::vector<uint8_t> bytes_of(const std::array<uint8_t, 32>& a) { return std::vector<uint8_t>(a.begin(), a.end()); }

// A regtest chain built through the trusted path: blocks that pay some addresses, and blocks that hold the bytes of
// others where no output is locked to them, which only the decoding step can tell apart.
struct PaymentChain {
  ChainState chain{regtest_params()};
  // Apart from `never`, each address is placed in the chain by the constructor in the role its
  // name gives.
  std::array<uint8_t, 32> coinbase_payee = address_of(1), paid = address_of(2), spent = address_of(3),
                          in_longer_lock = address_of(4), in_unlock = address_of(5), in_txid = address_of(6),
                          never = address_of(7);

  PaymentChain() {
    Transaction pay;
    pay.inputs.push_back(TxIn{OutPoint{Hash32{9}, 0}, std::vector<uint8_t>(96, 1), 0xFFFFFFFFu});
    pay.outputs.push_back(TxOut{5, bytes_of(paid)});
    pay.outputs.push_back(TxOut{6, bytes_of(spent)});
    std::vector<uint8_t> longer = bytes_of(in_longer_lock);
    // The extra byte in front moves the address to bytes 1 to 32, so a plain byte search still
    // finds it there.
    longer.insert(longer.begin(), 0x00);  // 33 bytes: decodes, can never be spent, pays nobody
    pay.outputs.push_back(TxOut{7, longer});
    Transaction odd;
    std::vector<uint8_t> unlock(96, 2);
    // The address fills bytes 10 to 41 of the 96-byte unlock, so it is present in the block but
    // locks no output.
    std::copy(in_unlock.begin(), in_unlock.end(), unlock.begin() + 10);
    Hash32 prev_txid;
    std::copy(in_txid.begin(), in_txid.end(), prev_txid.begin());
    odd.inputs.push_back(TxIn{OutPoint{prev_txid, 1}, unlock, 0xFFFFFFFFu});
    odd.outputs.push_back(TxOut{1, std::vector<uint8_t>(32, 0xCC)});
    // The braces copy `pay` into the list, which leaves it intact for txid(pay) below.
    append(make_coinbase(1, 50, bytes_of(coinbase_payee)), {pay});
    // The coin paid to `spent` is spent again: an address once paid stays seen.
    Transaction spend;
    // Index 1 is the second output of `pay`, the one locked to `spent`.
    spend.inputs.push_back(TxIn{OutPoint{txid(pay), 1}, std::vector<uint8_t>(96, 3), 0xFFFFFFFFu});
    spend.outputs.push_back(TxOut{6, std::vector<uint8_t>(32, 0xDD)});
    append(make_coinbase(2, 50, std::vector<uint8_t>(32, 0xEE)), {odd, spend});
  }

  // Builds the next block on the current tip. The coinbase goes first, and the merkle root is
  // computed only after every transaction is in, since it depends on them all.
  void append(Transaction coinbase, std::vector<Transaction> txs) {
    Block b;
    b.header.prev = chain.tip_id();
    b.header.time = chain.header_at(chain.tip_height()).time + 60;
    b.txs.push_back(std::move(coinbase));
    for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    // The id is made up, not hashed from the header: the height in the first byte keeps the ids of
    // this short chain distinct, so block 1 gets 01, then zeros, then 5A.
    Hash32 id{};
    id[0] = static_cast<uint8_t>(chain.next_height());
    id[31] = 0x5A;
    chain.append_trusted(b, id);
  }
};

TEST(ChainPaysTo, AgreesWithDecodingEveryBlock) {
  const PaymentChain f;
  // Takes the payee from the genesis block itself. The copy relies on that lock being no longer
  // than the 32-byte array.
  const std::array<uint8_t, 32> genesis_payee = [&] {
    std::array<uint8_t, 32> a{};
    const std::vector<uint8_t> lock = f.chain.block_at(0).txs[0].outputs[0].lock;
    std::copy(lock.begin(), lock.end(), a.begin());
    return a;
  }();
  const struct {
    const char* what;
    std::array<uint8_t, 32> address;
    bool paid;
  } cases[] = {
      {"genesis output", genesis_payee, true},
      {"coinbase output", f.coinbase_payee, true},
      {"payment output", f.paid, true},
      {"output spent later", f.spent, true},
      {"inside a 33-byte lock", f.in_longer_lock, false},
      {"inside an input's unlock", f.in_unlock, false},
      {"as a spent txid", f.in_txid, false},
      {"nowhere", f.never, false},
  };
  for (const auto& c : cases) {
    // The full scan is held to the table first, so a mistake in the chain or the table shows up
    // apart from a wrong answer by chain_pays_to.
    EXPECT_EQ(reference_pays_to(f.chain, c.address), c.paid) << c.what;
    EXPECT_EQ(chain_pays_to(f.chain, c.address), c.paid) << c.what;
  }
}

TEST_F(ResolveRecipientTest, NeverSeenOnlyForTypedAddressesNobodyHereKnows) {
  const PaymentChain f;
  // The chain never pays alice, so her cases are decided by the wallet file alone.
  const auto alice = make_wallet("alice", 1);
  const auto hex = [](const std::array<uint8_t, 32>& a) { return hex_encode(a.data(), a.size()); };
  std::string never_upper = hex(f.never);
  for (char& c : never_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    const char* what;
    std::string typed;
    std::array<uint8_t, 32> address;
    bool with_chain;
    bool never_seen;
  } cases[] = {
      {"new address", hex(f.never), f.never, true, true},
      {"new address in capitals", never_upper, f.never, true, true},
      {"new address, no chain file", hex(f.never), f.never, false, true},
      {"paid in the chain", hex(f.paid), f.paid, true, false},
      {"paid, but no chain file to tell", hex(f.paid), f.paid, false, true},
      {"only its bytes in the chain", hex(f.in_unlock), f.in_unlock, true, true},
      {"a local wallet's address", hex(alice), alice, true, false},
      {"a local wallet's address, no chain file", hex(alice), alice, false, false},
      {"a local wallet by name", "alice", alice, false, false},
  };
  for (const auto& c : cases) {
    // A null chain stands for a missing chain file. Only the folder can then vouch for an address,
    // which is why `paid` counts as never seen without the chain.
    EXPECT_EQ(payee_never_seen(c.typed, c.address, c.with_chain ? &f.chain : nullptr), c.never_seen) << c.what;
  }
  EXPECT_EQ(never_seen_note(f.never),
            "note: " + hex(f.never) +
                " is new here (no wallet in this folder, never paid in the chain): compare every digit with the "
                "address you were given\n");
}

}  // namespace
