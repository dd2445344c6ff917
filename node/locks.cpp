/*
 * Checks the locking rule at run time: a thread-local pointer remembers the global lock this
 * thread holds, and any further acquisition while it is set ends the process.
 */
#include "node/locks.h"

#include <cstdio>
#include <cstdlib>

namespace {
thread_local const GlobalMutex* held = nullptr;

[[noreturn]] void lock_order_violation(const char* wanted, const char* holding) {
  std::fprintf(stderr, "lock order violation: taking %s while holding %s\n", wanted, holding);
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void GlobalMutex::lock() {
  // Checked before blocking, so a violation is reported even where waiting would deadlock.
  if (held != nullptr) lock_order_violation(name_, held->name());
  m_.lock();
  held = this;
}

bool GlobalMutex::try_lock_for(std::chrono::milliseconds wait) {
  if (held != nullptr) lock_order_violation(name_, held->name());
  if (!m_.try_lock_for(wait)) return false;
  held = this;
  return true;
}

void GlobalMutex::unlock() {
  held = nullptr;
  m_.unlock();
}

void SendMutex::lock() {
  if (held != nullptr) lock_order_violation("a send_lock", held->name());
  m_.lock();
}

const GlobalMutex* global_lock_held() { return held; }
