#include "chain/files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "crypto/pow.h"
#include "util/files.h"

namespace {

// chain.dat's layout: the version (4 bytes), the block count in its shortest form, then per block its canonical
// encoding followed by its stored id.
constexpr uint32_t kChainVersion = 1;
constexpr uint64_t kChainCountOffset = 4;
constexpr size_t kStoredIdBytes = 32;

// Where block 0 starts in a chain file of count blocks.
uint64_t first_block_offset(uint64_t count) { return kChainCountOffset + VarCount::encoded_size(count); }

// The offset just past the block stored at s and its id, for a block kept in the chain file.
uint64_t record_end(const StoredBlock& s) { return s.offset() + s.size() + kStoredIdBytes; }

// Smallest stored block: header, a one-byte count, the id. A trusted file may hold a block without transactions;
// counting a coinbase here would load such a chain only while bytes happened to follow it, and then refuse the
// very file saving it produced.
constexpr size_t kMinStoredBlockBytes = HEADER_SIZE + 1 + kStoredIdBytes;

// The chain.dat image of state; ends, when not null, receives the offset just past each block's id.
std::vector<uint8_t> encode_chain(const ChainState& state, std::vector<uint64_t>* ends) {
  Writer w;
  w.write_u32(kChainVersion);
  w.write_var_count(state.next_height());
  if (ends != nullptr) ends->clear();
  for (uint64_t h = 0; h <= state.tip_height(); ++h) {
    w.write_bytes(state.block_bytes_at(h));
    w.write_hash(state.id_at(h));
    if (ends != nullptr) ends->push_back(w.size());
  }
  return w.take();
}

}  // namespace

std::vector<uint8_t> encode_chain_file(const ChainState& state) { return encode_chain(state, nullptr); }

namespace {

// Reads a chain.dat image as structure only, handing each block to take(block, its bytes in the image, stored id)
// in order; false when the bytes are not an image or take returns false. Blocks before a failure have been handed
// over.
template <typename Take>
bool read_chain_image(const uint8_t* data, size_t size, Take take) {
  if (size < kChainCountOffset) return false;
  try {
    Reader r(data, size);
    r.seek(kChainCountOffset);  // the version is not examined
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
  bool first = true;
  const Hash32& genesis = genesis_id(state->params());
  bool ok = read_chain_image(data, size, [&](Block&& b, const uint8_t* bytes, size_t n, const Hash32& id) {
    // The file is otherwise trusted, but a chain of the other network must never be taken for ours.
    if (first && id != genesis) return false;
    // A block stored with a longer form of some count than needed is kept in its shortest form, as saving writes.
    StoredBlock stored;
    if (block_size(b) != n) {
      stored = serialize_block(b);
    } else if (file) {
      stored = StoredBlock(file, static_cast<uint64_t>(bytes - data), n, block_checksum(bytes, n));
    } else {
      stored = std::vector<uint8_t>(bytes, bytes + n);
    }
    if (first) {
      fresh.restart_trusted(b, std::move(stored), id, file);
    } else {
      fresh.append_trusted(b, std::move(stored), id);
    }
    first = false;
    return true;
  });
  if (!ok) return false;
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

bool store_chain_on_disk(const std::string& name, ChainState* state) {
  const uint64_t n = state->next_height();
  std::shared_ptr<const BlockFile> file;
  uint64_t from = 0;                        // first height to look at
  uint64_t offset = first_block_offset(n);  // where block `from` starts in the file
  if (state->chain_file() != nullptr && state->chain_file()->is(name)) {
    // The saver only ever appends to a file it keeps: the blocks added since follow the last one stored there.
    file = state->chain_file_shared();
    from = n;
    while (from > 0 && state->stored_at(from - 1).file() != file.get()) --from;
    if (from == n) return true;
    if (from > 0) offset = record_end(state->stored_at(from - 1));
  } else {
    file = BlockFile::open(name);
    if (!file) return false;
  }
  std::vector<uint8_t> data;
  if (!file->read_tail(offset, &data)) return false;

  std::vector<std::pair<uint64_t, StoredBlock>> places;
  size_t pos = 0;
  for (uint64_t h = from; h < n; ++h) {
    const StoredBlock& s = state->stored_at(h);
    const size_t size = s.size();
    if (data.size() - pos < size + kStoredIdBytes) break;  // the file ends early: the rest stays where it is
    const uint8_t* at = data.data() + pos;
    const Hash32& id = state->id_at(h);
    if (s.equals(at, size) && std::equal(at + size, at + size + kStoredIdBytes, id.begin())) {
      places.emplace_back(h, StoredBlock(file, offset + pos, size, block_checksum(at, size)));
    }
    pos += size + kStoredIdBytes;
  }
  state->stored_in(std::move(file), std::move(places));
  return true;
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
      (void)accept_to_mempool(p, *pool, tx, utxo, height, nullptr);
    }
  } catch (const ReaderError&) {
    return false;
  }
  return true;
}

namespace {

// Where the active chain lies in the chain file it was last stored in, for a saver that goes on writing that file:
// true when every active block is read from that one file, each at the place the layout gives it (block 0 first,
// each further block right after the id of the one before). *file is then that file and ends[h] the offset just
// past block h and its id. False otherwise. Looks at every active block: a cost of start-up, not of a block.
bool stored_layout(const ChainState& state, const BlockFile** file, std::vector<uint64_t>* ends) {
  const BlockFile* chain = state.chain_file();
  if (chain == nullptr) return false;
  ends->clear();
  ends->reserve(state.next_height());
  uint64_t at = first_block_offset(state.next_height());
  for (uint64_t h = 0; h < state.next_height(); ++h) {
    const StoredBlock& s = state.stored_at(h);
    if (s.file() != chain || s.offset() != at) return false;
    at = record_end(s);
    ends->push_back(at);
  }
  *file = chain;
  return true;
}

// Rewrites the count at count_offset in place and syncs.
bool write_count(FileWriter& io, const std::string& name, uint64_t count, uint64_t count_offset = kChainCountOffset) {
  Writer w;
  w.write_var_count(count);
  return io.write_at(name, count_offset, w.data().data(), w.size()) && io.sync(name);
}

// Appends tail at end, syncs, then rewrites the count at count_offset and syncs: the order that keeps every
// intermediate file loading to the old or the new content.
bool append_then_count(FileWriter& io, const std::string& name, uint64_t end, const std::vector<uint8_t>& tail,
                       uint64_t count_offset, uint64_t count) {
  return io.write_at(name, end, tail.data(), tail.size()) && io.sync(name) &&
         write_count(io, name, count, count_offset);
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

void ChainFileSaver::adopt(const ChainState& state) {
  known_ = false;
  const BlockFile* file = nullptr;
  std::vector<uint64_t> ends;
  if (!stored_layout(state, &file, &ends) || !file->is(name_)) return;
  // The layout places the blocks; the head and the length say nothing else is in the file.
  Writer head;
  head.write_u32(kChainVersion);
  head.write_var_count(state.next_height());
  std::vector<uint8_t> found(head.size());
  FileStamp stamp;
  if (!file->read(0, found.size(), found.data()) || found != head.data() || !file->stamp(&stamp) ||
      stamp.size != ends.back()) {
    return;
  }
  // Room to grow by as many blocks again: the first block after start-up must not copy the table, nor make the
  // memory taken after start-up grow by it.
  ends_.clear();
  ends_.reserve(2 * ends.size());
  ends_.insert(ends_.end(), ends.begin(), ends.end());
  last_id_ = state.tip_id();
  stamp_ = stamp;
  known_ = true;
}

uint64_t ChainFileSaver::shared_blocks(const ChainState& state) const {
  uint64_t shared = std::min<uint64_t>(ends_.size(), state.next_height());
  if (shared == ends_.size() && state.id_at(shared - 1) == last_id_) return shared;
  std::shared_ptr<const BlockFile> file = BlockFile::open(name_);
  if (!file) return 0;
  for (; shared > 0; --shared) {
    if (shared == ends_.size()) continue;  // the last block, whose id is known to differ
    Hash32 id;
    if (!file->read(ends_[shared - 1] - kStoredIdBytes, id.size(), id.data())) return 0;
    if (id == state.id_at(shared - 1)) break;
  }
  return shared;
}

bool ChainFileSaver::save(const ChainState& state) {
  const uint64_t n = state.next_height();
  if (!known_ || !unchanged(*io_, name_, stamp_)) return rewrite(state);
  const uint64_t count = ends_.size();
  const uint64_t shared = shared_blocks(state);
  const size_t width = VarCount::encoded_size(count);
  if (shared == 0 || VarCount::encoded_size(shared) != width || VarCount::encoded_size(n) != width) {
    return rewrite(state);
  }
  if (shared == count && count == n) return true;  // the file already holds this chain
  const bool cut = shared < count;
  // A reader holding the file's shared lock could see the cut half done; a whole replacement never shows it one.
  if (cut && !io_->lock(name_)) return rewrite(state);
  Writer tail;
  std::vector<uint64_t> new_ends;
  for (uint64_t h = shared; h < n; ++h) {
    tail.write_bytes(state.block_bytes_at(h));
    tail.write_hash(state.id_at(h));
    new_ends.push_back(ends_[shared - 1] + tail.size());
  }
  known_ = false;  // until the last count is on disk
  const uint64_t fork_end = ends_[shared - 1];
  bool ok = !cut || (write_count(*io_, name_, shared) && io_->truncate(name_, fork_end));
  if (ok && tail.size() > 0) ok = io_->write_at(name_, fork_end, tail.data().data(), tail.size());
  ok = ok && io_->sync(name_);
  if (ok && n != shared) ok = write_count(*io_, name_, n);
  if (cut) {
    const int error = errno;  // the caller reports the write's cause, not the unlock's
    io_->unlock(name_);
    errno = error;
  }
  if (!ok) return false;
  ends_.resize(shared);
  ends_.insert(ends_.end(), new_ends.begin(), new_ends.end());
  last_id_ = state.tip_id();
  known_ = take_stamp(*io_, name_, ends_.back(), &stamp_);
  return true;
}

bool ChainFileSaver::rewrite(const ChainState& state) {
  known_ = false;
  std::vector<uint64_t> ends;
  const std::vector<uint8_t> image = encode_chain(state, &ends);
  if (!io_->replace(name_, image)) return false;
  ends_ = std::move(ends);
  last_id_ = state.tip_id();
  known_ = take_stamp(*io_, name_, image.size(), &stamp_);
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

void MempoolFileSaver::adopt(const Mempool& pool) {
  known_ = false;
  FileStamp before, after;
  std::vector<uint8_t> bytes;
  // The same stamp on both sides of the read: what was read is what the stamp describes.
  if (!io_->stamp(name_, &before) || !read_whole_file(name_, &bytes) || !io_->stamp(name_, &after) ||
      before != after || after.size != bytes.size() || bytes != encode_mempool_file(pool)) {
    return;
  }
  count_ = pool.txs.size();
  if (count_ > 0) last_txid_ = txid(pool.txs.back());
  end_ = bytes.size();
  stamp_ = after;
  known_ = true;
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
