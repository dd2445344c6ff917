// The state files beside chain.dat (undo.dat, utxo.dat): a load that uses them must give exactly the state that
// replaying chain.dat gives, whatever the files hold (current, behind, damaged, of another chain, cut short by a
// crash at any write), and must use them whenever they still describe chain.dat.
#include "chain/state_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "chain/files.h"
#include "chain_test_util.h"
#include "util/files.h"

namespace {

using namespace chaintest;
namespace fs = std::filesystem;

const Key& owner() {
  static const Key k = make_key(1);
  return k;
}

// A trusted block on the tip whose coinbase pays the owner and which spends up to two of the owner's mature coins,
// each into a payment to another address and change, so blocks have undo records and the set keeps changing.
Block paying_block(ChainState& c, uint8_t tag = 7) {
  const uint64_t height = c.next_height();
  std::vector<Transaction> txs;
  Amount fees = 0;
  for (const auto& [op, coin] : c.utxo) {
    if (txs.size() == 2) break;
    if (!(coin.lock == owner().addr) || !coin_is_mature(coin.height, coin.coinbase, height, params().coinbase_maturity)) {
      continue;
    }
    const Amount left = coin.amount - 1000;
    txs.push_back(payment({op}, {TxOut{left / 3, std::vector<uint8_t>(32, tag)}, TxOut{left - left / 3, owner().addr}},
                          owner()));
    fees += 1000;
  }
  Block b = block_on(c, c.tip_id(), time_at(height), std::move(txs), fees, owner().addr);
  append_trusted(c, b);
  return b;
}

void grow_paying(ChainState& c, uint64_t n, uint8_t tag = 7) {
  for (uint64_t i = 0; i < n; ++i) paying_block(c, tag);
}

// A one-block reorganisation at the tip through accept_block: a sibling of the tip and a child on it.
void reorganise(ChainState& c) {
  const Hash32 old_tip = c.tip_id();
  Block sibling = block_on(c, c.id_at(c.tip_height() - 1), time_at(c.tip_height()) + 1, {}, 0,
                           std::vector<uint8_t>(32, 0x51));
  std::string why;
  ASSERT_TRUE(c.accept_block(mine(sibling), pad(), kNow, &why)) << why;
  Block child = block_on(c, id_of(sibling), time_at(c.tip_height() + 2), {}, 0, owner().addr);
  ASSERT_TRUE(c.accept_block(mine(child), pad(), kNow, &why)) << why;
  ASSERT_NE(c.id_at(c.tip_height() - 1), old_tip);
}

// The real files, cut off as a crash would cut them: after `budget` writing calls every call fails with EIO, and the
// write_at that meets the cut puts down only its first `torn` bytes.
class CrashingWriter : public FileWriter {
 public:
  std::string calls;  // one letter per writing call made: R replace, W write_at, T truncate, S sync
  std::vector<size_t> sizes;
  long budget = -1;   // writing calls still allowed; -1: no limit
  size_t torn = 0;
  bool counting = true;

  bool replace(const std::string& name, const std::vector<uint8_t>& bytes) override {
    if (!step('R', bytes.size())) return false;
    const std::string temp = name + ".tmp";
    std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return std::rename(temp.c_str(), name.c_str()) == 0;
  }
  bool write_at(const std::string& name, uint64_t offset, const uint8_t* p, size_t n) override {
    if (step('W', n)) return system_file_writer().write_at(name, offset, p, n);
    if (torn > 0 && torn < n) system_file_writer().write_at(name, offset, p, torn);
    torn = 0;
    errno = EIO;
    return false;
  }
  bool truncate(const std::string& name, uint64_t size) override {
    return step('T', 0) && system_file_writer().truncate(name, size);
  }
  // A crash is made by cutting the calls, not by losing the cache, so syncs need not reach the disk.
  bool sync(const std::string&) override { return step('S', 0); }
  bool stamp(const std::string& name, FileStamp* out) override { return system_file_writer().stamp(name, out); }
  bool lock(const std::string& name) override { return system_file_writer().lock(name); }
  void unlock(const std::string& name) override { system_file_writer().unlock(name); }

 private:
  bool step(char kind, size_t size) {
    if (budget == 0) {
      errno = EIO;
      return false;
    }
    if (budget > 0) --budget;
    if (counting) {
      calls += kind;
      sizes.push_back(size);
    }
    return true;
  }
};

// chain.dat and its state files in one folder, saved the way the node saves them: chain.dat, its blocks pointed at
// it, then undo.dat (and utxo.dat when asked).
struct Folder {
  explicit Folder(const std::string& dir, FileWriter& io = quiet())
      : names(state_files_of(dir + "/chain.dat")), chain_saver(names.chain, quiet()), saver(names, io) {}
  static CrashingWriter& quiet() {
    static CrashingWriter never_cut;
    never_cut.counting = false;
    return never_cut;
  }
  StateFileNames names;
  ChainFileSaver chain_saver;
  StateFileSaver saver;

  bool save(ChainState& c, bool snapshot) {
    if (!chain_saver.save(c) || !store_chain_on_disk(names.chain, &c)) return false;
    if (!saver.save_undo(c)) return false;
    return !snapshot || saver.save_utxo(c);
  }
};

// Checks that loaded agrees with replayed in everything a chain state shows: blocks, ids, coins, supply, undo
// records, heights and chain work.
void expect_same_state(const ChainState& loaded, const ChainState& replayed) {
  EXPECT_EQ(encode_chain_file(loaded), encode_chain_file(replayed));
  EXPECT_TRUE(loaded.utxo == replayed.utxo);
  EXPECT_EQ(total_supply(loaded.utxo), total_supply(replayed.utxo));
  if (loaded.tip_height() != replayed.tip_height()) return;
  for (uint64_t h = 0; h <= loaded.tip_height(); ++h) {
    EXPECT_EQ(loaded.undo_at(h), replayed.undo_at(h)) << "undo at " << h;
    const BlockIndexEntry* a = loaded.find(loaded.id_at(h));
    const BlockIndexEntry* b = replayed.find(replayed.id_at(h));
    EXPECT_EQ(a->height, b->height);
    EXPECT_EQ(a->chain_work, b->chain_work);
    EXPECT_EQ(a->header, b->header);
  }
}

// Loads names through the state files and checks the result against replaying chain.dat (replayed, when given,
// is that replay made before).
StateLoad expect_load_equals_replay(const StateFileNames& names, const std::string& where,
                                    const ChainState* replayed = nullptr) {
  SCOPED_TRACE(where);
  ChainState own(params());
  if (replayed == nullptr) {
    EXPECT_TRUE(load_chain(names.chain, &own, ChainStorage::Disk));
    replayed = &own;
  }
  ChainState loaded(params());
  StateLoad how;
  EXPECT_TRUE(load_chain_with_state(names, &loaded, &how));
  expect_same_state(loaded, *replayed);
  return how;
}

void flip_byte(const std::string& file, uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x20));
}

class StateFilesTest : public ScratchFolderTest {};

TEST_F(StateFilesTest, ALoadUsesWhatStillDescribesChainDatAndOtherwiseReplays) {
  constexpr uint64_t kBase = 30;
  const struct Case {
    const char* name;
    // Changes the folder after a chain of kBase blocks was saved with both state files; may change the chain.
    std::function<void(ChainState&, Folder&, const std::string& other_dir)> change;
    bool from_state;
    uint64_t applied;  // blocks applied to the coins when loading from the state files
  } cases[] = {
      {"as saved", [](ChainState&, Folder&, const std::string&) {}, true, 0},
      {"utxo.dat ten blocks behind",
       [](ChainState& c, Folder& f, const std::string&) {
         grow_paying(c, 10);
         ASSERT_TRUE(f.save(c, false));
       },
       true, 10},
      {"chain.dat saved past undo.dat",
       [](ChainState& c, Folder& f, const std::string&) {
         grow_paying(c, 4);
         ASSERT_TRUE(f.chain_saver.save(c));
       },
       true, 4},
      {"chain.dat replaced by the same chain", [](ChainState& c, Folder& f,
                                                  const std::string&) {
         ASSERT_TRUE(write_file_atomic(f.names.chain, encode_chain_file(c)));
       },
       true, 0},
      {"a damaged record above utxo.dat's block",
       [](ChainState& c, Folder& f, const std::string&) {
         grow_paying(c, 10);
         ASSERT_TRUE(f.save(c, false));
         flip_byte(f.names.undo, c.undo_place(kBase + 5).offset + 1);
       },
       true, 10},
      {"a reorganisation saved past utxo.dat's block",
       [](ChainState& c, Folder& f, const std::string&) {
         reorganise(c);
         ASSERT_TRUE(f.save(c, false));
       },
       false, 0},
      {"a reorganisation in chain.dat only, above utxo.dat's block",
       [](ChainState& c, Folder& f, const std::string&) {
         grow_paying(c, 3);
         ASSERT_TRUE(f.save(c, true));
         grow_paying(c, 3);
         ASSERT_TRUE(f.save(c, false));
         reorganise(c);
         ASSERT_TRUE(f.chain_saver.save(c));
       },
       true, 4},
      {"a chain file repeating an id",
       [](ChainState& c, Folder& f, const std::string&) {
         // Only a trusted file can hold this; the entry made last answers for the id, as the replay decides.
         c.append_trusted(block_on(c, c.tip_id(), time_at(c.next_height()), {}, 0, owner().addr), c.id_at(7));
         grow_paying(c, 2);
         ASSERT_TRUE(f.save(c, true));
       },
       true, 0},
      {"undo.dat missing", [](ChainState&, Folder& f, const std::string&) { fs::remove(f.names.undo); }, false, 0},
      {"utxo.dat missing", [](ChainState&, Folder& f, const std::string&) { fs::remove(f.names.utxo); }, false, 0},
      {"utxo.dat damaged",
       [](ChainState&, Folder& f, const std::string&) { flip_byte(f.names.utxo, fs::file_size(f.names.utxo) / 2); },
       false, 0},
      {"utxo.dat cut short",
       [](ChainState&, Folder& f, const std::string&) {
         fs::resize_file(f.names.utxo, fs::file_size(f.names.utxo) - 9);
       },
       false, 0},
      {"undo.dat's slots damaged",
       [](ChainState&, Folder& f, const std::string&) {
         flip_byte(f.names.undo, 8 + 3);
         flip_byte(f.names.undo, 8 + 64 + 3);
       },
       false, 0},
      {"state files of another chain",
       [](ChainState&, Folder& f, const std::string& other_dir) {
         ChainState other(params());
         grow_paying(other, kBase, 9);
         Folder o(other_dir);
         ASSERT_TRUE(o.save(other, true));
         fs::copy_file(o.names.undo, f.names.undo, fs::copy_options::overwrite_existing);
         fs::copy_file(o.names.utxo, f.names.utxo, fs::copy_options::overwrite_existing);
       },
       false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string case_dir = path(std::string("case_") + std::to_string(&k - cases));
    const std::string other_dir = case_dir + "_other";
    fs::create_directories(case_dir);
    fs::create_directories(other_dir);
    ChainState c(params());
    grow_paying(c, kBase);
    Folder f(case_dir);
    ASSERT_TRUE(f.save(c, true));
    k.change(c, f, other_dir);
    if (HasFatalFailure()) return;
    const StateLoad how = expect_load_equals_replay(f.names, k.name);
    EXPECT_EQ(how.from_state, k.from_state);
    if (k.from_state) {
      EXPECT_EQ(how.applied, k.applied);
    }
  }
}

// The undo records of a chain loaded from the state files are read back from undo.dat; a block taken off puts the
// coins back as replaying would, and the next save cuts the journal and appends the branch.
// A count is only a claim: chain.dat saying 2^40 blocks and undo.dat's slots counting as many (their checksums made
// good, as anyone can) must cost a refusal, not memory reserved for them.
TEST_F(StateFilesTest, CountsNoFileCouldHoldAreRefusedWithoutReservingForThem) {
  constexpr uint64_t kClaim = uint64_t{1} << 40;
  ChainState c(params());
  grow_paying(c, 5);
  fs::create_directories(path("claims"));
  Folder f(path("claims"));
  ASSERT_TRUE(f.save(c, true));

  std::vector<uint8_t> chain;
  ASSERT_TRUE(read_whole_file(f.names.chain, &chain));
  Writer claimed;
  claimed.write_bytes(std::vector<uint8_t>(chain.begin(), chain.begin() + 4));
  claimed.write_var_count(kClaim);
  claimed.write_bytes(std::vector<uint8_t>(chain.begin() + 4 + VarCount::encoded_size(c.next_height()), chain.end()));
  ASSERT_TRUE(write_file_atomic(f.names.chain, claimed.data()));

  std::vector<uint8_t> undo;
  ASSERT_TRUE(read_whole_file(f.names.undo, &undo));
  for (size_t slot : {size_t{8}, size_t{8 + 64}}) {
    for (int i = 0; i < 8; ++i) undo[slot + 8 + i] = static_cast<uint8_t>(kClaim >> (8 * i));  // the count
    const uint64_t sum = block_checksum(undo.data() + slot, 56);
    for (int i = 0; i < 8; ++i) undo[slot + 56 + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  ASSERT_TRUE(write_file_atomic(f.names.undo, undo));

  ChainState loaded(params());
  const Hash32 before = loaded.tip_id();
  EXPECT_FALSE(load_chain_with_state(f.names, &loaded));
  EXPECT_EQ(loaded.tip_id(), before);
  EXPECT_EQ(loaded.next_height(), 1u);
}

TEST_F(StateFilesTest, ALoadedChainReorganisesAndSavesOn) {
  ChainState c(params());
  grow_paying(c, 25);
  Folder f(dir);
  ASSERT_TRUE(f.save(c, true));
  ChainState loaded(params());
  StateLoad how;
  ASSERT_TRUE(load_chain_with_state(f.names, &loaded, &how));
  ASSERT_TRUE(how.from_state);
  EXPECT_EQ(loaded.undo_filed(), loaded.next_height());
  EXPECT_EQ(loaded.undo_bytes(), loaded.next_height() * sizeof(ChainState::UndoPlace));
  Folder again(dir);
  again.saver.adopt(how, loaded);
  ASSERT_NO_FATAL_FAILURE(reorganise(loaded));
  grow_paying(loaded, 2);
  ASSERT_TRUE(again.save(loaded, false));
  // utxo.dat's block left the chain: it is of no use until written again.
  EXPECT_FALSE(expect_load_equals_replay(again.names, "after the reorganisation").from_state);
  ASSERT_TRUE(again.saver.save_utxo(loaded));
  const StateLoad next = expect_load_equals_replay(again.names, "with utxo.dat written again");
  EXPECT_TRUE(next.from_state);
  EXPECT_EQ(next.applied, 0u);
}


// A file's bytes, or nullopt when it is missing; and back again, in place (the same file, as a crash leaves it).
std::optional<std::vector<uint8_t>> bytes_of(const std::string& name) {
  std::vector<uint8_t> out;
  if (!fs::exists(name) || !read_whole_file(name, &out)) return std::nullopt;
  return out;
}
void put_back(const std::string& name, const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) {
    fs::remove(name);
    return;
  }
  std::ofstream f(name, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// A crash anywhere in writing the state files (every call, every torn length of every in-place write) leaves files
// that load to exactly what replaying chain.dat gives; once the writer works again, the next save leaves files a
// load uses.
TEST_F(StateFilesTest, ACrashWhileWritingTheStateFilesLoadsAsReplayingWould) {
  const struct Scenario {
    const char* name;
    bool state_files_before;  // false: only chain.dat, so the save writes undo.dat for the first time
    bool reorganise;          // else two trusted blocks go on the tip
    bool snapshot;            // utxo.dat written too
  } scenarios[] = {
      {"blocks appended", true, false, false},
      {"blocks appended and utxo.dat written", true, false, true},
      {"a reorganisation cut and appended", true, true, true},
      {"undo.dat written for the first time", false, false, true},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const StateFileNames names = state_files_of(path("chain.dat"));
    {
      ChainState c(params());
      grow_paying(c, 24);
      Folder f(dir);
      if (sc.state_files_before) {
        ASSERT_TRUE(f.save(c, true));
      } else {
        ASSERT_TRUE(f.chain_saver.save(c));
      }
    }
    const auto undo_before = bytes_of(names.undo);
    const auto utxo_before = bytes_of(names.utxo);
    // The state as a restarted node holds it after the change, with chain.dat already saved: loaded, changed.
    ChainState changed(params());
    StateLoad loaded;
    {
      StateLoad& how = loaded;
      ASSERT_TRUE(load_chain_with_state(names, &changed, &how));
      if (sc.reorganise) {
        ASSERT_NO_FATAL_FAILURE(reorganise(changed));
      } else {
        grow_paying(changed, 2);
      }
      Folder f(dir);
      ASSERT_TRUE(f.chain_saver.save(changed) && store_chain_on_disk(names.chain, &changed));
    }
    ChainState replayed(params());
    ASSERT_TRUE(load_chain(names.chain, &replayed, ChainStorage::Disk));

    // The state files' save, from the files as they were before it (put back in place, so undo.dat is the file the
    // load found, as the node's own would be).
    auto save = [&](CrashingWriter& io) {
      put_back(names.undo, undo_before);
      put_back(names.utxo, utxo_before);
      ChainState c = changed;
      StateLoad how = loaded;
      system_file_writer().stamp(names.undo, &how.journal.stamp);
      StateFileSaver saver(names, io);
      saver.adopt(how, c);
      return saver.save_undo(c) && (!sc.snapshot || saver.save_utxo(c));
    };
    CrashingWriter probe;
    ASSERT_TRUE(save(probe));
    EXPECT_TRUE(expect_load_equals_replay(names, "uncut", &replayed).from_state);
    const std::string sequence = probe.calls;

    for (size_t k = 0; k < sequence.size(); ++k) {
      const size_t tears = sequence[k] == 'W' ? probe.sizes[k] : 1;
      for (size_t t = 0; t < tears; ++t) {
        const std::string where = std::string("cut after ") + std::to_string(k) + " of " + sequence + ", torn " +
                                  std::to_string(t);
        CrashingWriter io;
        io.budget = static_cast<long>(k);
        io.torn = t;
        EXPECT_FALSE(save(io)) << where;
        expect_load_equals_replay(names, where, &replayed);
        if (HasFailure()) return;
      }
    }
    // A save after a failed one, through a writer that works again, leaves files that are used.
    CrashingWriter cut;
    cut.budget = static_cast<long>(sequence.size()) - 1;
    EXPECT_FALSE(save(cut));
    {
      ChainState c(params());
      StateLoad how;
      ASSERT_TRUE(load_chain_with_state(names, &c, &how));
      StateFileSaver saver(names, Folder::quiet());
      saver.adopt(how, c);
      ASSERT_TRUE(saver.save_undo(c) && saver.save_utxo(c));
    }
    const StateLoad healed = expect_load_equals_replay(names, "healed", &replayed);
    EXPECT_TRUE(healed.from_state);
    EXPECT_EQ(healed.applied, 0u);
  }
}

}  // namespace
