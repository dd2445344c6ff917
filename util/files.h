// Whole files read and replaced in one piece, for every file the programs keep (chains, pools, address books,
// wallets), and the writer through which files updated in place are changed, with the lock that keeps readers from
// seeing such a change half done. Every operation reports failure only by its return value; a failed write also
// leaves errno set to its cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes name + ".tmp", forces it to disk, renames it over name and syncs the folder. On any failure the ".tmp"
// is removed, the old file is left as it was and errno holds the cause of the first step that failed.
[[nodiscard]] bool write_file_atomic(const std::string& name, const std::vector<uint8_t>& bytes);
// The same with the bytes made piece by piece, for files too large to build in memory first: next is called with
// an empty vector again and again and fills it with the next piece; an empty piece ends the file.
using NextPiece = std::function<void(std::vector<uint8_t>*)>;
[[nodiscard]] bool write_file_atomic_streamed(const std::string& name, const NextPiece& next);
// The whole file; false when it cannot be opened or read in full. A file that grows while it is read is read to
// its new end, so bytes appended before a count that the read already saw are never missed. The read holds the
// file's shared lock, so an in-place change made under the exclusive one (FileWriter::lock) is seen whole or not
// at all; a lock held elsewhere for longer than READ_LOCK_WAIT_MS is not waited for (a stuck or hostile holder
// must not stall the reader), and the file is read without it.
constexpr int READ_LOCK_WAIT_MS = 2000;
[[nodiscard]] bool read_whole_file(const std::string& name, std::vector<uint8_t>* out);

// Writes all n bytes to fd, retrying short writes and EINTR; false on any error, with errno set (EIO for a write
// that made no progress without saying why).
[[nodiscard]] bool write_all(int fd, const uint8_t* p, size_t n);
// Forces the folder entry of path (its parent folder) to disk, so a rename or link into it survives a crash.
void sync_parent_dir(const std::string& path);

// Which file a name led to and how it looked after the last write: equal stamps mean nobody replaced, grew, cut or
// touched the file in between (as far as the folder entry and the file's times can tell).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file open at fd, for a reader that must know later whether the name still leads to what it read;
// false with errno set when it cannot be examined or is not a regular file.
[[nodiscard]] bool stamp_of_descriptor(int fd, FileStamp* out);

// The calls through which files that are updated in place (chain.dat, mempool.dat) are written, as one object so
// that a test can count them or cut the sequence anywhere. Every call reports failure only by its boolean, with
// errno set to the cause.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // The whole file replaced in one piece (write_file_atomic).
  [[nodiscard]] virtual bool replace(const std::string& name, const std::vector<uint8_t>& bytes) = 0;
  // The whole file replaced with bytes made piece by piece (write_file_atomic_streamed). This default gathers the
  // pieces and calls replace, so a writer that only counts or cuts whole replacements sees one.
  [[nodiscard]] virtual bool replace_streamed(const std::string& name, const NextPiece& next);
  // n bytes written at offset into the existing file name, which is never created or truncated.
  [[nodiscard]] virtual bool write_at(const std::string& name, uint64_t offset, const uint8_t* p, size_t n) = 0;
  // The existing file name cut to its first size bytes (never created, never grown).
  [[nodiscard]] virtual bool truncate(const std::string& name, uint64_t size) = 0;
  // Forces what was written to name to disk.
  [[nodiscard]] virtual bool sync(const std::string& name) = 0;
  // Takes the exclusive lock of the existing file name without waiting, for an in-place change that no reader may
  // see half done (readers take the shared lock, see read_whole_file); held until unlock. False with errno set
  // (EWOULDBLOCK while someone holds the shared lock); nothing is held then.
  [[nodiscard]] virtual bool lock(const std::string& name) = 0;
  virtual void unlock(const std::string& name) = 0;
  // The stamp of name as it is now; false when it cannot be examined.
  [[nodiscard]] virtual bool stamp(const std::string& name, FileStamp* out) = 0;
};

// The operating system's files. The one object lives as long as the process.
FileWriter& system_file_writer();
