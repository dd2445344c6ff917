#include "chain/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crypto/pow.h"

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;  // no progress and no error of its own: the caller still needs a reason
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void sync_parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

// Smallest stored block: header, a one-byte count, the id. A trusted file may hold a block without transactions;
// counting a coinbase here would load such a chain only while bytes happened to follow it, and then refuse the
// very file saving it produced.
constexpr size_t kMinStoredBlockBytes = HEADER_SIZE + 1 + 32;

}  // namespace

bool write_file_atomic(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string temp = name + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A write, sync or close that fails means the bytes may not be on disk: renaming then would replace a good file
  // with a damaged one, so every failure before the rename abandons the temporary file. The first failure's errno
  // is what the caller gets: the clean-up calls below may overwrite it.
  int error = 0;
  if (!write_all(fd, bytes.data(), bytes.size())) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    std::remove(temp.c_str());
    errno = error;
    return false;
  }
  // The rename is only durable once the folder entry itself reaches the disk.
  sync_parent_dir(name);
  return true;
}

bool read_whole_file(const std::string& name, std::vector<uint8_t>* out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != data.size()) return false;
  *out = std::move(data);
  return true;
}

std::vector<uint8_t> encode_chain_file(const ChainState& state) {
  Writer w;
  w.write_u32(1);
  w.write_var_count(state.blocks.size());
  for (size_t i = 0; i < state.blocks.size(); ++i) {
    serialize_block(w, state.blocks[i]);
    w.write_hash(state.ids[i]);
  }
  return w.take();
}

namespace {

// The blocks and stored ids of a chain.dat image, read as structure only; false when the bytes are not one.
bool read_chain_image(const uint8_t* data, size_t size, std::vector<Block>* blocks, std::vector<Hash32>* ids) {
  if (size < 4) return false;
  try {
    Reader r(data, size);
    r.seek(4);  // the version is not examined
    uint64_t n = r.read_var_count();
    // A chain needs its genesis block; 0 blocks would leave a state without a tip.
    if (n == 0 || n > r.remaining() / kMinStoredBlockBytes) return false;
    for (uint64_t i = 0; i < n; ++i) {
      blocks->push_back(deserialize_block(r));
      ids->push_back(r.read_hash());
    }
  } catch (const ReaderError&) {
    return false;
  }
  return true;
}

}  // namespace

bool decode_chain_file(const uint8_t* data, size_t size, ChainState* state) {
  ChainState fresh;
  fresh.blocks.clear();
  fresh.ids.clear();
  fresh.utxo.clear();
  if (!read_chain_image(data, size, &fresh.blocks, &fresh.ids)) return false;
  // The file is otherwise trusted, but a chain of the other network must never be taken for ours.
  if (fresh.ids.front() != genesis_id()) return false;
  for (size_t i = 0; i < fresh.blocks.size(); ++i) {
    for (const Transaction& tx : fresh.blocks[i].txs) apply_tx(fresh.utxo, tx, i);
  }
  fresh.rebuild_index();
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

bool load_chain(const std::string& name, ChainState* state) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(name, &bytes)) return false;
  return decode_chain_file(bytes.data(), bytes.size(), state);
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

bool load_mempool(const std::string& name, Mempool* pool, const UtxoSet& utxo, uint64_t height) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(name, &bytes) || bytes.empty()) return false;
  try {
    Reader r(bytes);
    uint64_t m = r.read_var_count();
    for (uint64_t i = 0; i < m; ++i) {
      Transaction tx = deserialize_tx(r);
      // Transactions that became invalid while on disk are shed here, silently.
      accept_to_mempool(*pool, tx, utxo, height, nullptr);
    }
  } catch (const ReaderError&) {
    return false;
  }
  return true;
}
