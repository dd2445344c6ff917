#include "wallet/node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<NodeLock> NodeLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // A wallet's node_lock_held probe holds a shared lock for a moment; a few short retries keep such a probe from
  // being mistaken for a running node.
  int rc = -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != EWOULDBLOCK) break;
    ::usleep(2000);
  }
  if (rc != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NodeLock>(new NodeLock(fd));
}

// Closing the descriptor releases the lock; the file stays, so the next node reuses it.
NodeLock::~NodeLock() { ::close(fd_); }

bool node_lock_held(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  bool held = rc != 0 && errno == EWOULDBLOCK;
  if (rc == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}
