// ChainFileSaver and MempoolFileSaver: what each save writes, and what a crash at any point of it leaves on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "chain/files.h"
#include "chain_test_util.h"
#include "util/files.h"

namespace {

using namespace chaintest;
namespace fs = std::filesystem;

// The real files without the syncs (a crash is simulated by cutting the call sequence, not by losing the cache),
// recording every call. After `budget` mutating calls it "crashes": the next write_at puts down only its first
// `torn` bytes, and that call and every later one fails with EIO until heal().
class CutWriter : public FileWriter {
 public:
  struct Call {
    char kind;  // 'R' replace, 'W' write_at, 'T' truncate, 'S' sync
    uint64_t offset = 0;  // of a write; the length a truncation leaves
    size_t size = 0;
    std::vector<uint8_t> data;  // what a write put down
  };
  std::vector<Call> calls;
  long budget = -1;  // mutating calls still allowed; -1 = no limit
  size_t torn = 0;

  void heal() { budget = -1; }
  size_t bytes_written() const {
    size_t n = 0;
    for (const Call& c : calls) n += c.size;
    return n;
  }

  bool replace(const std::string& name, const std::vector<uint8_t>& bytes) override {
    if (!step({'R', 0, bytes.size(), {}})) return false;
    const std::string temp = name + ".tmp";
    std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::rename(temp.c_str(), name.c_str()) == 0;
  }
  bool write_at(const std::string& name, uint64_t offset, const uint8_t* p, size_t n) override {
    if (!step({'W', offset, n, std::vector<uint8_t>(p, p + n)})) {
      if (torn > 0 && torn < n) system_file_writer().write_at(name, offset, p, torn);
      torn = 0;
      errno = EIO;
      return false;
    }
    return system_file_writer().write_at(name, offset, p, n);
  }
  bool truncate(const std::string& name, uint64_t size) override {
    if (!step({'T', size, 0, {}})) return false;
    return system_file_writer().truncate(name, size);
  }
  bool sync(const std::string&) override {
    if (!step({'S', 0, 0, {}})) return false;
    return true;
  }
  bool stamp(const std::string& name, FileStamp* out) override { return system_file_writer().stamp(name, out); }
  bool lock(const std::string& name) override { return system_file_writer().lock(name); }
  void unlock(const std::string& name) override { system_file_writer().unlock(name); }

 private:
  bool step(const Call& c) {
    if (budget == 0) {
      errno = EIO;
      return false;
    }
    if (budget > 0) --budget;
    calls.push_back(c);
    return true;
  }
};

class FileSaverTest : public ScratchFolderTest {};

std::vector<Hash32> ids_of(const ChainState& c) {
  std::vector<Hash32> ids;
  for (uint64_t h = 0; h <= c.tip_height(); ++h) ids.push_back(c.id_at(h));
  return ids;
}

void grow_by(ChainState& c, uint64_t n, uint8_t tag) {
  for (uint64_t i = 0; i < n; ++i) grow(c, std::vector<uint8_t>(32, tag));
}

// Where block k of c's image starts (k = c.next_height(): where the image ends).
uint64_t image_offset(const ChainState& c, uint64_t k) {
  uint64_t at = 4 + VarCount::encoded_size(c.next_height());
  for (uint64_t h = 0; h < k; ++h) at += c.block_bytes_at(h).size() + 32;
  return at;
}

uint64_t count_in(const CutWriter::Call& call) {
  Reader r(call.data);
  return r.read_var_count();
}

// A sequence of chain changes, each followed by a save: the file equals the whole image after every save, and the
// save replaced the file, appended to it or cut it back and appended, as expected. Appending writes the new blocks
// with their ids, then the count; cutting writes the count of the blocks both chains share, cuts the file after
// the last of them, appends the new branch and writes the count.
TEST_F(FileSaverTest, ChainSavesAppendOrCutAndReplaceOnlyOnAWidthChangeOrAForeignFile) {
  ChainState c(params());
  ChainState base(params()), short_base(params());
  CutWriter io;
  const std::string file = path("chain.dat");
  ChainFileSaver saver(file, io);
  const struct Step {
    const char* name;
    std::function<void()> change;
    const char* expect;  // the calls of the save: "R" replaced, "WSWS" appended, "WSTWSWS" cut and appended, ...
    bool reader = false;  // someone holds the file's shared lock meanwhile
  } steps[] = {
      {"first save", [] {}, "R"},
      {"one block", [&] { grow_by(c, 1, 1); }, "WSWS"},
      {"nothing new", [] {}, ""},
      {"three blocks at once", [&] { grow_by(c, 3, 1); base = c; grow_by(c, 2, 1); }, "WSWS"},
      {"reorganisation to a longer branch", [&] { c = base; grow_by(c, 3, 2); }, "WSTWSWS"},
      {"reorganisation to a shorter branch", [&] { c = base; grow_by(c, 1, 3); }, "WSTWSWS"},
      {"back to a block the file holds", [&] { c = base; }, "WSTS"},
      {"growing from there", [&] { grow_by(c, 1, 4); }, "WSWS"},
      {"reorganisation while a reader holds the file", [&] { c = base; grow_by(c, 2, 5); }, "R", true},
      {"file grown by someone else", [&] { std::ofstream(file, std::ios::app) << "x"; }, "R"},
      {"file replaced by someone else", [&] { ASSERT_TRUE(write_file_atomic(file, encode_chain_file(c))); }, "R"},
      {"file removed", [&] { fs::remove(file); }, "R"},
      {"up to 252 blocks", [&] { grow_by(c, 252 - c.next_height(), 1); short_base = c; }, "WSWS"},
      {"count 252 -> 253 changes its width", [&] { grow_by(c, 1, 1); }, "R"},
      {"three-byte count", [&] { grow_by(c, 1, 1); base = c; grow_by(c, 1, 1); }, "WSWS"},
      {"reorganisation at a three-byte count", [&] { c = base; grow_by(c, 2, 8); }, "WSTWSWS"},
      {"fork below 253 changes the count's width", [&] { c = short_base; grow_by(c, 3, 6); }, "R"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const ChainState old = c;
    s.change();
    int reader = -1;
    if (s.reader) {
      reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    }
    io.calls.clear();
    ASSERT_TRUE(saver.save(c));
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(read(file), encode_chain_file(c));
    std::string kinds;
    for (const CutWriter::Call& call : io.calls) kinds += call.kind;
    ASSERT_EQ(kinds, s.expect);
    uint64_t shared = 0;
    while (shared < std::min(old.next_height(), c.next_height()) && old.id_at(shared) == c.id_at(shared)) ++shared;
    if (kinds == "WSWS") {
      EXPECT_EQ(shared, old.next_height());
      EXPECT_EQ(io.calls[0].offset, image_offset(c, shared));
      EXPECT_EQ(io.calls[0].size, image_offset(c, c.next_height()) - image_offset(c, shared));
    }
    if (kinds == "WSTWSWS" || kinds == "WSTS") {
      EXPECT_EQ(io.calls[0].offset, 4u);
      EXPECT_EQ(count_in(io.calls[0]), shared);
      EXPECT_EQ(io.calls[2].offset, image_offset(c, shared));
    }
    if (kinds == "WSTWSWS") {
      EXPECT_EQ(io.calls[3].offset, image_offset(c, shared));
      EXPECT_EQ(io.calls[3].size, image_offset(c, c.next_height()) - image_offset(c, shared));
    }
    if (kinds.size() >= 4 && kinds.substr(kinds.size() - 2) == "WS" && kinds != "WSTS") {
      const CutWriter::Call& last = io.calls[io.calls.size() - 2];
      EXPECT_EQ(last.offset, 4u);
      EXPECT_EQ(count_in(last), c.next_height());
    }
  }
  EXPECT_FALSE(fs::exists(path("chain.dat.tmp")));
}

// Runs `save` against a file that holds `before`, cut after every mutating call and with every torn length of each
// write other than the count's; `holds` names the state the file on disk loads to (0 for none: a failure). After
// each crash the same saver (its writer healed) must put the after state down byte for byte with a whole
// replacement. *calls receives the kinds of the calls of the uncut save, *seen every state a cut left.
void crash_everywhere(const std::string& name, const std::function<void(CutWriter&)>& setup_before,
                      const std::function<bool(CutWriter&)>& save_after, const std::function<int()> holds,
                      const std::function<std::vector<uint8_t>()>& after_image, uint64_t count_offset,
                      const std::string& what, std::string* calls = nullptr, std::set<int>* seen = nullptr) {
  CutWriter probe;
  setup_before(probe);
  probe.calls.clear();
  ASSERT_TRUE(save_after(probe)) << what;
  const std::vector<CutWriter::Call> sequence = probe.calls;
  if (calls != nullptr) {
    for (const CutWriter::Call& c : sequence) *calls += c.kind;
  }

  struct Cut {
    long budget;
    size_t torn;
  };
  std::vector<Cut> cuts;
  for (size_t k = 0; k <= sequence.size(); ++k) cuts.push_back({static_cast<long>(k), 0});
  for (size_t k = 0; k < sequence.size(); ++k) {
    if (sequence[k].kind != 'W' || sequence[k].offset == count_offset) continue;
    for (size_t t = 1; t < sequence[k].size; ++t) cuts.push_back({static_cast<long>(k), t});
  }
  for (const Cut& cut : cuts) {
    const std::string where = what + " cut after " + std::to_string(cut.budget) + " calls, torn " +
                              std::to_string(cut.torn);
    CutWriter io;
    setup_before(io);
    io.budget = cut.budget;
    io.torn = cut.torn;
    const bool ok = save_after(io);
    EXPECT_EQ(ok, static_cast<size_t>(cut.budget) == sequence.size()) << where;
    const int state = holds();
    ASSERT_NE(state, 0) << where << ": the file loads to none of the states";
    if (seen != nullptr) seen->insert(state);
    if (cut.budget == 0 && cut.torn == 0) {
      EXPECT_EQ(state, 1) << where;
    }
    if (ok) {
      EXPECT_EQ(state, 2) << where;
      continue;
    }
    io.heal();
    io.calls.clear();
    ASSERT_TRUE(save_after(io)) << where;
    ASSERT_EQ(io.calls.size(), 1u) << where;
    EXPECT_EQ(io.calls[0].kind, 'R') << where << ": a save after a failure replaces the file";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_whole_file(name, &bytes));
    EXPECT_EQ(bytes, after_image()) << where;
  }
}

TEST_F(FileSaverTest, ChainFileLoadsToTheOldChainTheForkOrTheNewChainWhereverTheSaveStops) {
  enum class Restart { No, Fresh, Adopted };  // a restarted node: a fresh saver, or one that adopted the load
  const struct Scenario {
    const char* name;
    uint64_t common;  // blocks above genesis both chains share
    uint64_t before;  // blocks above common only the old chain has
    uint64_t after;   // blocks above common only the new chain has
    Restart restart;
    const char* calls;  // of the save
  } scenarios[] = {
      {"one block", 3, 0, 1, Restart::No, "WSWS"},
      {"a burst of three", 3, 0, 3, Restart::No, "WSWS"},
      {"one block at a three-byte count", 253, 0, 1, Restart::No, "WSWS"},
      {"count width change 252 -> 253", 251, 0, 1, Restart::No, "R"},
      {"reorganisation to a longer branch", 2, 2, 3, Restart::No, "WSTWSWS"},
      {"reorganisation to a shorter branch", 2, 3, 1, Restart::No, "WSTWSWS"},
      {"back to the fork", 2, 2, 0, Restart::No, "WSTS"},
      {"reorganisation at a three-byte count", 253, 1, 2, Restart::No, "WSTWSWS"},
      {"first save after a restart", 3, 0, 1, Restart::Fresh, "R"},
      {"first save after a restart, the load adopted", 3, 0, 1, Restart::Adopted, "WSWS"},
      {"reorganisation first after a restart, the load adopted", 3, 1, 2, Restart::Adopted, "WSTWSWS"},
  };
  const std::string file = path("chain.dat");
  for (const Scenario& s : scenarios) {
    ChainState old_chain(params());
    grow_by(old_chain, s.common, 1);
    ChainState new_chain = old_chain;
    const ChainState fork = old_chain;
    grow_by(old_chain, s.before, 1);
    if (s.before == 0) new_chain = old_chain;
    grow_by(new_chain, s.after, 2);

    std::unique_ptr<ChainFileSaver> saver;
    auto setup = [&](CutWriter& io) {
      saver = std::make_unique<ChainFileSaver>(file, io);
      ASSERT_TRUE(saver->save(old_chain));
      if (s.restart == Restart::No) return;
      saver = std::make_unique<ChainFileSaver>(file, io);
      if (s.restart == Restart::Fresh) return;
      ChainState loaded(params());
      ASSERT_TRUE(load_chain(file, &loaded, ChainStorage::Disk));
      saver->adopt(loaded);
    };
    auto save = [&](CutWriter&) { return saver->save(new_chain); };
    auto holds = [&]() {
      ChainState loaded(params());
      if (!load_chain(file, &loaded)) return 0;
      if (ids_of(loaded) == ids_of(old_chain)) return 1;
      if (ids_of(loaded) == ids_of(new_chain)) return 2;
      return ids_of(loaded) == ids_of(fork) ? 3 : 0;
    };
    std::string calls;
    std::set<int> seen;
    crash_everywhere(file, setup, save, holds, [&] { return encode_chain_file(new_chain); }, 4, s.name, &calls,
                     &seen);
    EXPECT_EQ(calls, s.calls) << s.name;
    // A cut passes through the fork; nothing else ever does.
    const bool cut = calls.find('T') != std::string::npos;
    EXPECT_EQ(seen, cut && s.after > 0 ? std::set<int>({1, 2, 3}) : std::set<int>({1, 2})) << s.name;
  }
}

// A restarted node's saver goes on appending only to a file that holds exactly the image of the chain it loaded;
// a file that loads to that chain but holds anything more or in another form is replaced by the first save.
TEST_F(FileSaverTest, AFreshSaverAdoptsOnlyAFileThatIsExactlyTheLoadedChain) {
  ChainState c(params());
  grow_by(c, 4, 1);
  const std::vector<uint8_t> image = encode_chain_file(c);
  std::vector<uint8_t> long_count = image;  // the count 5 as three bytes
  long_count.erase(long_count.begin() + 4);
  long_count.insert(long_count.begin() + 4, {0xFD, 5, 0});
  std::vector<uint8_t> trailing = image;
  trailing.push_back(0);
  std::vector<uint8_t> version = image;
  version[0] = 7;
  const struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool loaded_on_disk;
    const char* first_save;  // the calls of the first save after one more block
  } cases[] = {
      {"the chain's image, loaded to disk", image, true, "WSWS"},
      {"loaded into memory: no place in the file is known", image, false, "R"},
      {"bytes after the last block", trailing, true, "R"},
      {"a version other than 1", version, true, "R"},
      {"a count in a longer form", long_count, true, "R"},
  };
  const std::string file = path("chain.dat");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(write_file_atomic(file, k.file));
    ChainState loaded(params());
    ASSERT_TRUE(load_chain(file, &loaded, k.loaded_on_disk ? ChainStorage::Disk : ChainStorage::Memory));
    ASSERT_EQ(ids_of(loaded), ids_of(c));
    CutWriter io;
    ChainFileSaver saver(file, io);
    saver.adopt(loaded);
    grow(loaded);
    ASSERT_TRUE(saver.save(loaded));
    std::string kinds;
    for (const CutWriter::Call& call : io.calls) kinds += call.kind;
    EXPECT_EQ(kinds, k.first_save);
    EXPECT_EQ(read(file), encode_chain_file(loaded));
  }
  // The file changed between the load and the first save: replaced whole.
  ASSERT_TRUE(write_file_atomic(file, image));
  ChainState loaded(params());
  ASSERT_TRUE(load_chain(file, &loaded, ChainStorage::Disk));
  CutWriter io;
  ChainFileSaver saver(file, io);
  saver.adopt(loaded);
  std::ofstream(file, std::ios::app) << "x";
  grow(loaded);
  ASSERT_TRUE(saver.save(loaded));
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].kind, 'R');
  EXPECT_EQ(read(file), encode_chain_file(loaded));
}

// Distinct transactions; the saver never looks inside them.
Transaction tx_no(uint32_t i) {
  Transaction tx;
  Hash32 prev{};
  prev[0] = static_cast<uint8_t>(i);
  prev[1] = static_cast<uint8_t>(i >> 8);
  tx.inputs.push_back(TxIn{OutPoint{prev, i}, std::vector<uint8_t>(96, 0x5A), 0xFFFFFFFFu});
  tx.outputs.push_back(TxOut{COIN + i, std::vector<uint8_t>(32, 9)});
  return tx;
}

Mempool pool_of(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  Mempool pool;
  for (auto [from, to] : ranges) {
    for (uint32_t i = from; i < to; ++i) pool.txs.push_back(tx_no(i));
  }
  return pool;
}

// The transactions of a mempool file read as structure; nullopt when it does not parse.
std::optional<std::vector<Transaction>> pool_file(const std::string& name) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(name, &bytes)) return std::nullopt;
  try {
    Reader r(bytes);
    std::vector<Transaction> txs;
    for (uint64_t m = r.read_var_count(); m > 0; --m) txs.push_back(deserialize_tx(r));
    return txs;
  } catch (const ReaderError&) {
    return std::nullopt;
  }
}

TEST_F(FileSaverTest, MempoolSavesAppendAdditionsAndReplaceAfterAnyOtherChange) {
  CutWriter io;
  MempoolFileSaver saver(path("mempool.dat"), io);
  const struct Step {
    const char* name;
    Mempool pool;
    bool forget;
    const char* expect;
  } steps[] = {
      {"first save", pool_of({}), false, "R"},
      {"one transaction", pool_of({{0, 1}}), false, "WSWS"},
      {"nothing new", pool_of({{0, 1}}), false, ""},
      {"two more", pool_of({{0, 3}}), false, "WSWS"},
      {"the last one confirmed, forgotten", pool_of({{0, 2}}), true, "R"},
      {"the first one gone, others added: caught without forget", pool_of({{1, 2}, {10, 13}}), false, "R"},
      {"up to 252", pool_of({{1, 2}, {10, 261}}), false, "WSWS"},
      {"count 252 -> 253 changes its width", pool_of({{1, 2}, {10, 262}}), false, "R"},
      {"all confirmed", pool_of({}), true, "R"},
  };
  for (const Step& s : steps) {
    if (s.forget) saver.forget();
    io.calls.clear();
    ASSERT_TRUE(saver.save(s.pool)) << s.name;
    EXPECT_EQ(read(path("mempool.dat")), encode_mempool_file(s.pool)) << s.name;
    std::string kinds;
    for (const CutWriter::Call& call : io.calls) kinds += call.kind;
    EXPECT_EQ(kinds, s.expect) << s.name;
  }
}

// A restarted node's pool saver goes on appending to mempool.dat when the pool it loaded holds exactly the file.
TEST_F(FileSaverTest, AFreshMempoolSaverAdoptsOnlyAFileThatIsExactlyThePool) {
  const std::string file = path("mempool.dat");
  const struct Case {
    const char* name;
    Mempool in_file;
    Mempool loaded;  // what the pool holds after the load
    bool touch;      // the file changes between the adoption and the save
    const char* first_save;  // the calls of the first save after one more transaction
  } cases[] = {
      {"the pool as loaded", pool_of({{0, 3}}), pool_of({{0, 3}}), false, "WSWS"},
      {"an empty pool", pool_of({}), pool_of({}), false, "WSWS"},
      {"the load shed one", pool_of({{0, 3}}), pool_of({{0, 1}, {2, 3}}), false, "R"},
      {"changed after the adoption", pool_of({{0, 3}}), pool_of({{0, 3}}), true, "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_mempool(file, c.in_file));
    CutWriter io;
    MempoolFileSaver saver(file, io);
    saver.adopt(c.loaded);
    if (c.touch) std::ofstream(file, std::ios::app) << "x";
    Mempool next = c.loaded;
    next.txs.push_back(tx_no(100));
    ASSERT_TRUE(saver.save(next));
    std::string kinds;
    for (const CutWriter::Call& call : io.calls) kinds += call.kind;
    EXPECT_EQ(kinds, c.first_save);
    EXPECT_EQ(read(file), encode_mempool_file(next));
  }
}

TEST_F(FileSaverTest, MempoolFileHoldsThePoolBeforeOrAfterWhereverTheSaveStops) {
  const struct Scenario {
    const char* name;
    Mempool before;
    Mempool after;
    bool forget;
  } scenarios[] = {
      {"first transaction", pool_of({}), pool_of({{0, 1}}), false},
      {"one more", pool_of({{0, 4}}), pool_of({{0, 5}}), false},
      {"one more at a three-byte count", pool_of({{0, 260}}), pool_of({{0, 261}}), false},
      {"count width change 252 -> 253", pool_of({{0, 252}}), pool_of({{0, 253}}), false},
      {"a block took two", pool_of({{0, 5}}), pool_of({{0, 1}, {3, 5}}), true},
  };
  const std::string file = path("mempool.dat");
  for (const Scenario& s : scenarios) {
    std::unique_ptr<MempoolFileSaver> saver;
    auto setup = [&](CutWriter& io) {
      saver = std::make_unique<MempoolFileSaver>(file, io);
      ASSERT_TRUE(saver->save(s.before));
      if (s.forget) saver->forget();
    };
    auto save = [&](CutWriter&) { return saver->save(s.after); };
    auto holds = [&]() {
      std::optional<std::vector<Transaction>> txs = pool_file(file);
      if (!txs) return 0;
      if (*txs == s.before.txs) return 1;
      return *txs == s.after.txs ? 2 : 0;
    };
    crash_everywhere(file, setup, save, holds, [&] { return encode_mempool_file(s.after); }, 0, s.name);
  }
}

// Failures of the real files come back with errno set, and the next save starts over with a whole replacement.
TEST_F(FileSaverTest, FailedSavesReportTheCauseAndTheNextSaveReplacesTheFile) {
  ChainState c(params());
  ChainFileSaver saver(path("sub/chain.dat"));
  errno = 0;
  EXPECT_FALSE(saver.save(c));
  EXPECT_EQ(errno, ENOENT);
  fs::create_directory(path("sub"));
  ASSERT_TRUE(saver.save(c));
  grow_by(c, 2, 1);
  // The file turned into a folder between saves: the append is not attempted into it, the replacement fails.
  fs::remove(path("sub/chain.dat"));
  fs::create_directory(path("sub/chain.dat"));
  EXPECT_FALSE(saver.save(c));
  EXPECT_NE(errno, 0);
  fs::remove(path("sub/chain.dat"));
  ASSERT_TRUE(saver.save(c));
  EXPECT_EQ(read(path("sub/chain.dat")), encode_chain_file(c));
}

}  // namespace
