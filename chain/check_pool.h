// A fixed set of worker threads that run batches of independent jobs: the signature checks of a block (or of a
// transaction with many inputs) spread over the machine's cores.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CheckPool {
 public:
  // workers counts the calling thread: workers - 1 threads start here, and 0 or 1 starts none (every batch then runs
  // on the caller, in job order).
  explicit CheckPool(unsigned workers);
  // Joins the threads; no run() may be in progress.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Threads that work on a batch, the caller included; at least 1.
  unsigned workers() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls job(i) once for every i in [0, count), on the caller and the pool's threads in any order, and returns when
  // all have finished. Jobs must be independent of each other and must not throw: on a pool with threads a throw
  // ends the process. Calls from several threads are taken one batch at a time.
  void run(size_t count, const std::function<void(size_t)>& job);

 private:
  void work();
  void drain() noexcept;

  std::vector<std::thread> threads_;
  std::mutex run_mutex_;  // one batch at a time; taken before mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;  // the batch in progress, under mutex_
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t batch_ = 0;  // counts batches, so a thread joins each one once
  unsigned busy_ = 0;   // threads not yet done with the current batch
  bool stop_ = false;
};
