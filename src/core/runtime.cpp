#include "core/runtime.hpp"

#include <algorithm>

namespace qelvane {

ElasticPool::ElasticPool(Options options) : options_(options) {
  options_.max_threads = std::max<std::size_t>(1, options_.max_threads);
}

void ElasticPool::shutdown() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
}

void ElasticPool::submit(std::function<void()> work) {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    join_finished_locked(done);
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (threads_.size() < options_.max_threads) {
      threads_.emplace_back([this] { worker(); });
    }
  }
  for (auto& t : done) t.join();
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// Threads that retired are joined by whoever submits next (or by the destructor).
void ElasticPool::join_finished_locked(std::list<std::thread>& out) {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) out.splice(out.end(), threads_, it);
  }
  finished_.clear();
}

void ElasticPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      auto ready = [&] { return !queue_.empty() || stopping_; };
      bool woke = true;
      // A thread the pool keeps anyway sleeps until there is work: a timed wait would wake it
      // for nothing every idle_timeout while the program sits in the tray.
      if (threads_.size() - finished_.size() > options_.keep_threads) {
        woke = wake_.wait_for(lock, options_.idle_timeout, ready);
      } else {
        wake_.wait(lock, ready);
      }
      --idle_;
      if (!woke && threads_.size() - finished_.size() > options_.keep_threads) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (queue_.empty()) return;  // stopping and drained
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A task answers its own errors; nothing may take the pool down.
    }
    work = nullptr;
    lock.lock();
  }
}

Runtime::Runtime()
    : Runtime(ElasticPool::Options{.max_threads = 512, .keep_threads = 4},
              ElasticPool::Options{.max_threads = 64, .keep_threads = 0}) {}

Runtime::Runtime(ElasticPool::Options tasks, ElasticPool::Options jobs) : tasks_(tasks), jobs_(jobs) {}

}  // namespace qelvane
