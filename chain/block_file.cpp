/*
 * Moves block bytes to and from disk with positioned reads and writes, so calls on one descriptor
 * share no file position and need no lock. The two factories take the device and inode from the
 * opened descriptor itself, which is what a later name check compares against. A stored block
 * picks its source by whether it has a file pointer: without one it copies its memory, with one it
 * reads its range and checks the sum before handing the bytes out. The shared pointer keeps the
 * descriptor open as long as a block needs it.
 */
#include "chain/block_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

BlockFile::BlockFile(int fd, std::string name, uint64_t device, uint64_t inode)
    : fd_(fd), name_(std::move(name)), device_(device), inode_(inode) {}

BlockFile::~BlockFile() { ::close(fd_); }

std::shared_ptr<const BlockFile> BlockFile::open(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, and the caller is promised the fstat error.
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return std::shared_ptr<const BlockFile>(new BlockFile(fd, name, st.st_dev, st.st_ino));
}

std::shared_ptr<BlockFile> BlockFile::create_scratch(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: make one with a name and drop the name at once.
    std::string path = dir + "/.side-blocks-XXXXXX";
    // mkostemp writes the chosen name into path, which is what unlink then removes.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return std::shared_ptr<BlockFile>(new BlockFile(fd, dir + "/(side-branch blocks)", st.st_dev, st.st_ino));
}

bool BlockFile::append(const uint8_t* data, size_t size, uint64_t* offset) {
  // Reserving the range before writing keeps concurrent calls apart: from 0, sizes 100 and 50 get
  // offsets 0 and 100, whichever write finishes first.
  const uint64_t at = end_.fetch_add(size, std::memory_order_relaxed);
  uint64_t pos = at;
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
  }
  *offset = at;
  return true;
}

bool BlockFile::read(uint64_t offset, size_t size, uint8_t* out) const {
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool BlockFile::read_tail(uint64_t offset, std::vector<uint8_t>* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Cleared so that a zero afterwards means the file was too short, or shrank after fstat, rather
  // than an older error.
  errno = 0;
  if (size >= offset) {
    out->resize(static_cast<size_t>(size - offset));
    if (read(offset, out->size(), out->data())) return true;
  }
  if (errno == 0) errno = EIO;
  return false;
}

bool BlockFile::length(uint64_t* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  *out = static_cast<uint64_t>(st.st_size);
  return true;
}

bool BlockFile::is(const std::string& name) const {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
         static_cast<uint64_t>(st.st_ino) == inode_;
}

uint64_t block_checksum(const uint8_t* data, size_t size) {
  // Mixing in the size separates inputs whose zero-padded tails match, such as 3 bytes and the
  // same 3 followed by a zero.
  uint64_t h = 0x243F6A8885A308D3ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
  }
  // For 20 bytes the loop takes 16 and the last 4 land here, the rest staying zero.
  uint64_t tail = 0;
  if (size > i) std::memcpy(&tail, data + i, size - i);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

StoredBlock::StoredBlock(std::shared_ptr<const BlockFile> file, uint64_t offset, size_t size, uint64_t sum)
    : file_(std::move(file)), offset_(offset), sum_(sum), size_(size) {}

bool StoredBlock::equals(const uint8_t* data, size_t size) const {
  if (size != this->size()) return false;
  // Compares sums without touching the disk, so a file changed since goes unnoticed here.
  if (file_) return block_checksum(data, size) == sum_;
  return size == 0 || std::memcmp(data, memory_.data(), size) == 0;
}

std::vector<uint8_t> StoredBlock::bytes() const {
  if (!file_) return memory_;
  std::vector<uint8_t> out(size_);
  if (!file_->read(offset_, size_, out.data()) || block_checksum(out.data(), out.size()) != sum_) {
    std::fprintf(stderr, "%s was changed by another program under the running one (block bytes at offset %llu); "
                 "stopping\n", file_->name().c_str(), static_cast<unsigned long long>(offset_));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return out;
}
