// Where a block's bytes live: in memory, or at a place in a chain file the block was loaded from or saved to, read
// back on demand. A node keeps its long chain on disk this way, so its memory holds the index and the coins, not a
// second copy of chain.dat.
//
// A file-backed block carries the checksum of its bytes, taken when its place was recorded. The file is read through
// a descriptor held open, so renaming or replacing the file's name changes nothing for it; only a program writing
// into the same file over the bytes a block needs can make a read come back wrong, and that is caught by the
// checksum: StoredBlock::bytes() then ends the process with a message on stderr (the bytes are gone, and serving or
// checking anything else in their place would be worse).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/files.h"

// One file opened for reading, closed when the last block stored in it lets go.
class BlockFile {
 public:
  // The file named name, opened read-only; null with errno set when it cannot be opened.
  static std::shared_ptr<const BlockFile> open(const std::string& name);
  // A new empty file in the folder dir that only this object writes, by append: it has no name (or loses it at
  // once where the system cannot make a file without one), so nothing else can open it and it goes when it is
  // closed or the process ends. Null with errno set when it cannot be made.
  static std::shared_ptr<BlockFile> create_scratch(const std::string& dir);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Reads size bytes at offset into out; false on an error or when the file ends first.
  [[nodiscard]] bool read(uint64_t offset, size_t size, uint8_t* out) const;
  // The file from offset to its end as it is now; false with errno set on a read error or when the file is shorter.
  [[nodiscard]] bool read_tail(uint64_t offset, std::vector<uint8_t>* out) const;
  // The file's length now; false with errno set when it cannot be taken.
  [[nodiscard]] bool length(uint64_t* out) const;
  // Whether name names this very file now (same device and inode).
  [[nodiscard]] bool is(const std::string& name) const;
  // The stamp of the open file as it is now, whatever its name leads to; false with errno set when it cannot be
  // taken.
  [[nodiscard]] bool stamp(FileStamp* out) const { return stamp_of_descriptor(fd_, out); }
  // Writes size bytes at the end of a file made by create_scratch and sets *offset to where they start. Safe to call
  // from several threads at once: each call gets a range of its own. False with errno set when the write fails (the
  // range is then left unused).
  [[nodiscard]] bool append(const uint8_t* data, size_t size, uint64_t* offset);
  const std::string& name() const { return name_; }

 private:
  BlockFile(int fd, std::string name, uint64_t device, uint64_t inode);

  int fd_;
  std::string name_;
  uint64_t device_;
  uint64_t inode_;
  std::atomic<uint64_t> end_{0};  // where the next append goes
};

// A fast 64-bit checksum of [data, data + size): catches a changed or shifted block, not a forger.
uint64_t block_checksum(const uint8_t* data, size_t size);

// One block's canonical bytes, in memory or in a BlockFile.
class StoredBlock {
 public:
  StoredBlock() = default;
  // In memory. Implicit, so an entry can be built from its encoding.
  StoredBlock(std::vector<uint8_t> bytes) : memory_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  // In file at offset; sum = block_checksum of the size bytes there.
  StoredBlock(std::shared_ptr<const BlockFile> file, uint64_t offset, size_t size, uint64_t sum);

  // The bytes, copied out of memory or read from the file. A file that no longer gives them back unchanged ends
  // the process (see above).
  std::vector<uint8_t> bytes() const;
  size_t size() const { return file_ ? size_ : memory_.size(); }
  // Whether the bytes equal [data, data + size), telling a file-backed block by its checksum.
  [[nodiscard]] bool equals(const uint8_t* data, size_t size) const;
  // The file holding the bytes; null when they are in memory.
  const BlockFile* file() const { return file_.get(); }
  uint64_t offset() const { return offset_; }
  // block_checksum of the bytes in the file (0 for bytes in memory).
  uint64_t checksum() const { return sum_; }

 private:
  std::vector<uint8_t> memory_;
  std::shared_ptr<const BlockFile> file_;
  uint64_t offset_ = 0;
  uint64_t sum_ = 0;
  size_t size_ = 0;
};
