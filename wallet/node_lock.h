// The folder lock that keeps a node and the wallet's offline writers from replacing each other's chain.dat and
// mempool.dat. The node holds an exclusive flock(2) on "node.lock" for its whole life; writers check it first.
#pragma once

#include <memory>
#include <string>

constexpr const char* NODE_LOCK_FILE = "node.lock";

class NodeLock {
 public:
  // Creates the file if needed and takes an exclusive, non-blocking lock on it. Null when another open of the file
  // (in this or another process) holds a lock, or when the file cannot be opened.
  [[nodiscard]] static std::unique_ptr<NodeLock> acquire(const std::string& path = NODE_LOCK_FILE);
  ~NodeLock();
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

 private:
  explicit NodeLock(int fd) : fd_(fd) {}
  int fd_;
};

// True when someone else holds the lock, so the folder's chain files belong to a running node. A missing or
// unopenable file counts as not held. The probe's own lock is released before returning.
[[nodiscard]] bool node_lock_held(const std::string& path = NODE_LOCK_FILE);
