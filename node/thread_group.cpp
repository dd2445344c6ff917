#include "node/thread_group.h"

#include <utility>

ThreadGroup::~ThreadGroup() { join_all(); }

void ThreadGroup::start(std::function<void()> body) {
  reap();
  std::lock_guard<std::mutex> lock(m_);
  const uint64_t id = next_id_++;
  // The new thread reports its end under m_, which is held until its handle is in the map.
  threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                     body();
                     std::lock_guard<std::mutex> done(m_);
                     finished_.push_back(id);
                   }));
}

void ThreadGroup::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;  // taken by join_all meanwhile
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  // Outside the lock: a finished thread may still be on its way out of the lock it reported under.
  for (std::thread& t : done) t.join();
}

void ThreadGroup::join_all() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (threads_.empty()) return;
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    }
    // Threads started meanwhile (a listener's last connection) are taken on the next round.
    for (std::thread& t : all) t.join();
  }
}

size_t ThreadGroup::size() {
  std::lock_guard<std::mutex> lock(m_);
  return threads_.size();
}
