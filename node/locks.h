// The node's lock types. The four global locks (chain_lock, peers_lock, addr_lock, ban_lock) are never held two at
// a time, and a peer's send_lock only while none of them is held; these mutexes check that rule on every
// acquisition, so a path that breaks it fails in the first test that runs it instead of deadlocking in the field.
#pragma once

#include <chrono>
#include <mutex>

// One of the four global locks. Usable with std::lock_guard / std::unique_lock.
class GlobalMutex {
 public:
  explicit GlobalMutex(const char* name) : name_(name) {}
  GlobalMutex(const GlobalMutex&) = delete;
  GlobalMutex& operator=(const GlobalMutex&) = delete;

  // Ends the process with a message naming both locks when this thread already holds a global lock.
  void lock();
  // lock(), giving up (false) after wait when another thread holds it; the same rule applies.
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds wait);
  void unlock();
  const char* name() const { return name_; }

 private:
  std::timed_mutex m_;
  const char* name_;
};

// A peer's send_lock: serialises whole messages on one socket. Ends the process when this thread holds a global lock.
class SendMutex {
 public:
  SendMutex() = default;
  SendMutex(const SendMutex&) = delete;
  SendMutex& operator=(const SendMutex&) = delete;
  void lock();
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

// The global lock this thread holds, or nullptr.
const GlobalMutex* global_lock_held();
