/*
 * Spreads a batch by letting the caller and the pool's threads claim indices from one atomic
 * counter, then holds the caller until every thread has checked out.
 */
#include "chain/check_pool.h"

CheckPool::CheckPool(unsigned workers) {
  for (unsigned i = 1; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CheckPool::drain() noexcept {
  // Each thread's last claim fails, so 5 jobs on 3 threads leave next_ at 8.
  for (size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    (*job_)(i);
  }
}

void CheckPool::run(size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  if (threads_.empty() || count == 1) {
    for (size_t i = 0; i < count; ++i) job(i);
    return;
  }
  std::lock_guard<std::mutex> one_batch(run_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    // Counts even threads that wake too late to get a job, since they still read next_ and count_.
    busy_ = static_cast<unsigned>(threads_.size());
    ++batch_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void CheckPool::work() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Comparing batch numbers catches a batch posted before this thread began waiting, whose
    // notification it missed.
    wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
    if (stop_) return;
    seen = batch_;
    lock.unlock();
    drain();  // job_ and count_ stay fixed until busy_ reaches 0
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}
