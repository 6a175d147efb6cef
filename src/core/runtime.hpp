#pragma once
// The async run time: a pool for command tasks and a separate pool for blocking jobs. Both grow a
// thread whenever every thread is busy, so a task stalled on a hung engine (60 s requests) never
// starves the others; threads idle for a while retire again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

namespace qelvane {

class ElasticPool {
 public:
  struct Options {
    std::size_t max_threads = 256;
    std::size_t keep_threads = 2;  // never retired
    std::chrono::milliseconds idle_timeout{10'000};
  };
  explicit ElasticPool(Options options);
  ~ElasticPool() { shutdown(); }
  // Runs what is queued, then joins every thread; later submits are dropped.
  void shutdown();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(std::function<void()> work);

  std::size_t thread_count() const;

 private:
  void worker();
  void join_finished_locked(std::list<std::thread>& out);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  Runtime(ElasticPool::Options tasks, ElasticPool::Options jobs);

  // A command task: may block on the network, timers and child processes.
  void spawn(std::function<void()> task) { tasks_.submit(std::move(task)); }
  // A blocking job (the achievement jobs).
  void spawn_blocking(std::function<void()> job) { jobs_.submit(std::move(job)); }

  // Runs `fn` on the blocking pool and gives its result as a future.
  template <class Fn>
  auto run_blocking(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Fn>()>>(std::move(fn));
    auto future = task->get_future();
    jobs_.submit([task] { (*task)(); });
    return future;
  }

  // The exit has begun: transfers that watch this flag give up instead of holding the exit.
  void begin_exit() { exiting_.store(true); }
  const std::atomic<bool>& exiting() const { return exiting_; }

  // Finishes every task and job, so nothing they reach is destroyed under them.
  void shutdown() {
    begin_exit();
    tasks_.shutdown();
    jobs_.shutdown();
  }

  const ElasticPool& tasks() const { return tasks_; }
  const ElasticPool& jobs() const { return jobs_; }

 private:
  std::atomic<bool> exiting_{false};
  ElasticPool tasks_;
  ElasticPool jobs_;
};

}  // namespace qelvane
