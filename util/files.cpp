#include "util/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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

// The steps of write_file_atomic around the writing of the bytes: write(fd) puts them into the temporary file and
// returns false with errno set when it fails.
bool replace_through_temp(const std::string& name, const std::function<bool(int)>& write) {
  const std::string temp = name + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A write, sync or close that fails means the bytes may not be on disk: renaming then would replace a good file
  // with a damaged one, so every failure before the rename abandons the temporary file. The first failure's errno
  // is what the caller gets: the clean-up calls below may overwrite it.
  int error = 0;
  if (!write(fd)) error = errno;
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

}  // namespace

bool write_file_atomic(const std::string& name, const std::vector<uint8_t>& bytes) {
  return replace_through_temp(name, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

bool write_file_atomic_streamed(const std::string& name, const NextPiece& next) {
  return replace_through_temp(name, [&](int fd) {
    std::vector<uint8_t> piece;
    for (;;) {
      piece.clear();
      next(&piece);
      if (piece.empty()) return true;
      if (!write_all(fd, piece.data(), piece.size())) return false;
    }
  });
}

namespace {

// Takes fd's shared lock, waiting at most READ_LOCK_WAIT_MS; false when it was not had in time.
bool lock_shared_briefly(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_LOCK_WAIT_MS);
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool read_whole_file(const std::string& name, std::vector<uint8_t>* out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Released with the descriptor.
  lock_shared_briefly(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const size_t expected = static_cast<size_t>(st.st_size);
  // One byte of room beyond the size fstat gave, so that growth since then shows as a full buffer.
  std::vector<uint8_t> data(expected + 1);
  size_t got = 0;
  bool failed = false;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + data.size() / 2 + 4096);
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // A file cut shorter while it was read is not whole.
  if (failed || got < expected) return false;
  data.resize(got);
  *out = std::move(data);
  return true;
}

namespace {

void fill_stamp(const struct stat& st, FileStamp* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<uint64_t>(st.st_size);
  out->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A stamp is only taken of regular files: a folder or a device in a file's place is nothing a save may write to.
bool stamp_of(int result, const struct stat& st, FileStamp* out) {
  if (result != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  fill_stamp(st, out);
  return true;
}

}  // namespace

bool stamp_of_descriptor(int fd, FileStamp* out) {
  struct stat st {};
  const int result = ::fstat(fd, &st);
  return stamp_of(result, st, out);
}

namespace {

// Opens name for writing without creating it; -1 with errno set on failure.
int open_existing(const std::string& name) { return ::open(name.c_str(), O_WRONLY | O_CLOEXEC); }

// Closes fd; a failing close counts as a failed write unless an earlier step already failed (whose errno stays).
bool finish(int fd, bool ok) {
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  errno = error;
  return ok;
}

class SystemFileWriter : public FileWriter {
 public:
  bool replace(const std::string& name, const std::vector<uint8_t>& bytes) override {
    return write_file_atomic(name, bytes);
  }

  bool replace_streamed(const std::string& name, const NextPiece& next) override {
    return write_file_atomic_streamed(name, next);
  }

  bool write_at(const std::string& name, uint64_t offset, const uint8_t* p, size_t n) override {
    int fd = open_existing(name);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && n > 0) {
      ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w == 0) errno = EIO;  // no progress and no error of its own
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
      offset += static_cast<uint64_t>(w);
    }
    return finish(fd, ok);
  }

  bool truncate(const std::string& name, uint64_t size) override {
    int fd = open_existing(name);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    // Growing would put zero bytes where a reader expects blocks.
    if (ok && static_cast<uint64_t>(st.st_size) < size) {
      errno = EINVAL;
      ok = false;
    }
    while (ok && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) ok = false;
    }
    return finish(fd, ok);
  }

  bool sync(const std::string& name) override {
    int fd = open_existing(name);
    if (fd < 0) return false;
    return finish(fd, ::fsync(fd) == 0);
  }

  bool lock(const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_);
    if (locked_.count(name) != 0) {
      errno = EDEADLK;
      return false;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    locked_[name] = fd;
    return true;
  }

  void unlock(const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_);
    auto it = locked_.find(name);
    if (it == locked_.end()) return;
    ::close(it->second);  // drops the lock
    locked_.erase(it);
  }

  bool stamp(const std::string& name, FileStamp* out) override {
    struct stat st {};
    const int result = ::stat(name.c_str(), &st);
    return stamp_of(result, st, out);
  }

 private:
  std::mutex m_;  // a leaf: guards locked_ only
  std::map<std::string, int> locked_;  // name -> descriptor holding its exclusive lock
};

}  // namespace

bool FileWriter::replace_streamed(const std::string& name, const NextPiece& next) {
  std::vector<uint8_t> all, piece;
  for (;;) {
    piece.clear();
    next(&piece);
    if (piece.empty()) break;
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return replace(name, all);
}

FileWriter& system_file_writer() {
  static SystemFileWriter writer;
  return writer;
}
