#include "chain/files.h"

#include <cerrno>
#include <utility>

#include "crypto/pow.h"
#include "util/files.h"

namespace {

// Smallest stored block: header, a one-byte count, the id. A trusted file may hold a block without transactions;
// counting a coinbase here would load such a chain only while bytes happened to follow it, and then refuse the
// very file saving it produced.
constexpr size_t kMinStoredBlockBytes = HEADER_SIZE + 1 + 32;

}  // namespace

std::vector<uint8_t> encode_chain_file(const ChainState& state) {
  Writer w;
  w.write_u32(1);
  w.write_var_count(state.next_height());
  for (uint64_t h = 0; h <= state.tip_height(); ++h) {
    w.write_bytes(state.block_bytes_at(h));
    w.write_hash(state.id_at(h));
  }
  return w.take();
}

namespace {

// Reads a chain.dat image as structure only, handing each block to take(block, its bytes in the image, stored id)
// in order; false when the bytes are not an image or take returns false. Blocks before a failure have been handed
// over.
template <typename Take>
bool read_chain_image(const uint8_t* data, size_t size, Take take) {
  if (size < 4) return false;
  try {
    Reader r(data, size);
    r.seek(4);  // the version is not examined
    uint64_t n = r.read_var_count();
    // A chain needs its genesis block; 0 blocks would leave a state without a tip.
    if (n == 0 || n > r.remaining() / kMinStoredBlockBytes) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const size_t start = r.pos();
      Block b = deserialize_block(r);
      const size_t end = r.pos();
      if (!take(std::move(b), data + start, end - start, r.read_hash())) return false;
    }
  } catch (const ReaderError&) {
    return false;
  }
  return true;
}

// The blocks and stored ids of a chain.dat image, read as structure only; false when the bytes are not one.
bool read_chain_image(const uint8_t* data, size_t size, std::vector<Block>* blocks, std::vector<Hash32>* ids) {
  return read_chain_image(data, size, [&](Block&& b, const uint8_t*, size_t, const Hash32& id) {
    blocks->push_back(std::move(b));
    ids->push_back(id);
    return true;
  });
}

}  // namespace

bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state) {
  return decode_chain_file(data, size, state, nullptr);
}

bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state, std::shared_ptr<const BlockFile> file) {
  ChainState fresh(state->params());
  fresh.clear_active();
  const Hash32& genesis = genesis_id(state->params());
  bool ok = read_chain_image(data, size, [&](Block&& b, const uint8_t* bytes, size_t n, const Hash32& id) {
    // The file is otherwise trusted, but a chain of the other network must never be taken for ours.
    if (fresh.active_.empty() && id != genesis) return false;
    // A block stored with a longer form of some count than needed is kept in its shortest form, as saving writes.
    if (block_size(b) != n) {
      fresh.push_stored(b, serialize_block(b), id);
    } else if (file) {
      fresh.push_stored(b, StoredBlock(file, static_cast<uint64_t>(bytes - data), n, block_checksum(bytes, n)), id);
    } else {
      fresh.push_stored(b, std::vector<uint8_t>(bytes, bytes + n), id);
    }
    return true;
  });
  if (!ok) return false;
  fresh.file_ = std::move(file);
  *state = std::move(fresh);
  return true;
}

std::string chain_file_network(const std::string& name) {
  std::vector<uint8_t> bytes;
  std::vector<Block> blocks;
  std::vector<Hash32> ids;
  if (!read_whole_file(name, &bytes) || !read_chain_image(bytes.data(), bytes.size(), &blocks, &ids)) return "";
  PowScratchpad pad;
  for (const ChainParams* p : {&mainnet_params(), &regtest_params()}) {
    Hash32 id{};
    make_genesis(*p, pad, &id);
    if (ids.front() == id) return p->name;
  }
  return "";
}

bool save_chain(const std::string& name, const ChainState& state) {
  return write_file_atomic(name, encode_chain_file(state));
}

bool load_chain(const std::string& name, ChainState* state, ChainStorage storage) {
  std::vector<uint8_t> bytes;
  if (storage == ChainStorage::Memory) {
    return read_whole_file(name, &bytes) && decode_chain_file(bytes.data(), bytes.size(), state);
  }
  // Read through the descriptor the blocks will be read back from, so both see the same file.
  std::shared_ptr<const BlockFile> file = BlockFile::open(name);
  return file && file->read_tail(0, &bytes) && decode_chain_file(bytes.data(), bytes.size(), state, file);
}

std::vector<uint8_t> encode_mempool_file(const Mempool& pool) {
  Writer w;
  w.write_var_count(pool.txs.size());
  for (const Transaction& tx : pool.txs) serialize_tx(w, tx);
  return w.take();
}

bool save_mempool(const std::string& name, const Mempool& pool) {
  return write_file_atomic(name, encode_mempool_file(pool));
}

bool load_mempool(const ChainParams& p, const std::string& name, Mempool* pool, const UtxoSet& utxo, uint64_t height) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(name, &bytes) || bytes.empty()) return false;
  try {
    Reader r(bytes);
    uint64_t m = r.read_var_count();
    for (uint64_t i = 0; i < m; ++i) {
      Transaction tx = deserialize_tx(r);
      // Transactions that became invalid while on disk are shed here, silently.
      accept_to_mempool(p, *pool, tx, utxo, height, nullptr);
    }
  } catch (const ReaderError&) {
    return false;
  }
  return true;
}

namespace {

// Offset of the block count in chain.dat, after the version.
constexpr uint64_t kChainCountOffset = 4;

// Appends tail at end, syncs, then rewrites the count at count_offset and syncs: the order that keeps every
// intermediate file loading to the old or the new content.
bool append_then_count(FileWriter& io, const std::string& name, uint64_t end, const std::vector<uint8_t>& tail,
                       uint64_t count_offset, uint64_t count) {
  if (!io.write_at(name, end, tail.data(), tail.size()) || !io.sync(name)) return false;
  Writer w;
  w.write_var_count(count);
  return io.write_at(name, count_offset, w.data().data(), w.size()) && io.sync(name);
}

// Whether the file still looks as it did after our last write.
bool unchanged(FileWriter& io, const std::string& name, const FileStamp& expected) {
  FileStamp now;
  return io.stamp(name, &now) && now == expected;
}

// The stamp after a successful write; false (so the next save starts over) when it cannot be taken or the size is
// not what was written. errno is left as it was: the write itself succeeded.
bool take_stamp(FileWriter& io, const std::string& name, uint64_t size, FileStamp* out) {
  const int saved = errno;
  const bool ok = io.stamp(name, out) && out->size == size;
  errno = saved;
  return ok;
}

}  // namespace

ChainFileSaver::ChainFileSaver(std::string name, FileWriter& io) : name_(std::move(name)), io_(&io) {}

bool ChainFileSaver::save(const ChainState& state) {
  const uint64_t n = state.tip_height() + 1;
  if (!known_ || count_ > n || VarCount::encoded_size(count_) != VarCount::encoded_size(n) ||
      state.id_at(count_ - 1) != last_id_ || !unchanged(*io_, name_, stamp_)) {
    return rewrite(state);
  }
  if (count_ == n) return true;  // the file already holds this chain
  Writer tail;
  for (uint64_t h = count_; h < n; ++h) {
    tail.write_bytes(state.block_bytes_at(h));
    tail.write_hash(state.id_at(h));
  }
  known_ = false;  // until the count is on disk
  if (!append_then_count(*io_, name_, end_, tail.data(), kChainCountOffset, n)) return false;
  count_ = n;
  last_id_ = state.tip_id();
  end_ += tail.size();
  known_ = take_stamp(*io_, name_, end_, &stamp_);
  return true;
}

bool ChainFileSaver::rewrite(const ChainState& state) {
  known_ = false;
  const std::vector<uint8_t> image = encode_chain_file(state);
  if (!io_->replace(name_, image)) return false;
  count_ = state.tip_height() + 1;
  last_id_ = state.tip_id();
  end_ = image.size();
  known_ = take_stamp(*io_, name_, end_, &stamp_);
  return true;
}

MempoolFileSaver::MempoolFileSaver(std::string name, FileWriter& io) : name_(std::move(name)), io_(&io) {}

bool MempoolFileSaver::save(const Mempool& pool) {
  const uint64_t m = pool.txs.size();
  if (!known_ || count_ > m || VarCount::encoded_size(count_) != VarCount::encoded_size(m) ||
      (count_ > 0 && txid(pool.txs[count_ - 1]) != last_txid_) || !unchanged(*io_, name_, stamp_)) {
    return rewrite(pool);
  }
  if (count_ == m) return true;
  Writer tail;
  for (uint64_t i = count_; i < m; ++i) serialize_tx(tail, pool.txs[i]);
  known_ = false;
  if (!append_then_count(*io_, name_, end_, tail.data(), 0, m)) return false;
  count_ = m;
  last_txid_ = txid(pool.txs.back());
  end_ += tail.size();
  known_ = take_stamp(*io_, name_, end_, &stamp_);
  return true;
}

bool MempoolFileSaver::rewrite(const Mempool& pool) {
  known_ = false;
  const std::vector<uint8_t> image = encode_mempool_file(pool);
  if (!io_->replace(name_, image)) return false;
  count_ = pool.txs.size();
  if (count_ > 0) last_txid_ = txid(pool.txs.back());
  end_ = image.size();
  known_ = take_stamp(*io_, name_, end_, &stamp_);
  return true;
}
