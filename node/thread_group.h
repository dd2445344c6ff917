// The node's threads, kept so that a stop can wait for every one of them before the state they share is destroyed.
// start() runs a function on a new thread of the group; join_all() returns once every thread started before or
// during the call has returned. A thread that returns early is joined by a later start() (its handle is not kept
// until the stop). Thread-safe; the internal lock is a leaf, never held while a thread's function runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // join_all(): a group is never destroyed under a thread of its own.
  ~ThreadGroup();

  // Throws std::system_error, as std::thread does, when the system grants no thread; nothing is started then. A
  // function that throws ends the process, as on a plain std::thread.
  void start(std::function<void()> body);
  // Requires: not called from a thread of this group (it would wait for itself).
  void join_all();
  // Threads started and not joined yet (finished or not).
  size_t size();

 private:
  void reap();

  std::mutex m_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // ids whose function has returned
  uint64_t next_id_ = 0;
};
