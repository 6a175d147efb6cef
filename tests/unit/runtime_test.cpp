/*
 * Tests the thread pool and the runtime under load, and the lookup of the XDG folders. The pool
 * tests hold workers on a latch or a promise, then check the pool's thread count, which thread
 * takes the next work, or a worker's context switches read from /proc. From these they tell when
 * threads are added, kept, reused or retired. The runtime test keeps its one task thread busy and
 * expects blocking work to finish anyway. The paths test sets HOME and the XDG variables case by
 * case and compares each folder or its error text.
 */
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <string>

using namespace qelvane;
using namespace std::chrono_literals;

namespace {

TEST(ElasticPool, GrowsPastBlockedWorkAndRetiresIdleThreads) {
  ElasticPool pool({.max_threads = 64, .keep_threads = 1, .idle_timeout = 50ms});
  std::latch release(1);
  std::atomic<int> running = 0;
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      ++running;
      release.wait();
    });
  }
  std::promise<void> done;
  // Twenty workers are parked on the latch, so this task runs only if the pool starts a
  // twenty-first thread, hence at least 21 below.
  pool.submit([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), 21u);
  release.count_down();
  // Idle threads retire once a later submit joins them.
  for (int i = 0; i < 200 && pool.thread_count() > 2; ++i) {
    // The loop polls up to 200 times, 20 ms apart, so the idle threads get about four seconds to
    // retire.
    std::this_thread::sleep_for(20ms);
    pool.submit([] {});
  }
  EXPECT_LE(pool.thread_count(), 2u);
}

// Context switches of one thread of this process: each is a wake-up.
long switches_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      // std::stol skips the white space after the colon; if the thread's status file cannot be
      // opened, the loop reads nothing and the total stays 0.
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(ElasticPool, AKeptThreadSleepsUntilThereIsWork) {
  ElasticPool pool({.max_threads = 4, .keep_threads = 1, .idle_timeout = 5ms});
  std::promise<pid_t> tid;
  pool.submit([&] { tid.set_value(::gettid()); });
  pid_t worker = tid.get_future().get();
  // Let it reach its wait, then count what forty idle timeouts would have woken it for.
  std::this_thread::sleep_for(50ms);
  long before = switches_of(worker);
  std::this_thread::sleep_for(200ms);
  // Allowing two switches leaves room for a stray wake-up, while one wake-up per 5 ms timeout
  // would be far above that.
  EXPECT_LE(switches_of(worker) - before, 2);
  std::promise<pid_t> again;
  pool.submit([&] { again.set_value(::gettid()); });
  EXPECT_EQ(again.get_future().get(), worker) << "the kept thread takes the next work";
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ElasticPool, CapQueuesInsteadOfGrowing) {
  ElasticPool pool({.max_threads = 2, .keep_threads = 2, .idle_timeout = 1s});
  std::atomic<int> count = 0;
  for (int i = 0; i < 100; ++i) pool.submit([&] { ++count; });
  // Waits up to 500 × 5 ms, that is 2.5 s, for all 100 tasks to run on at most two threads.
  for (int i = 0; i < 500 && count < 100; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count, 100);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(ElasticPool, DestructorRunsWhatIsQueuedAndSurvivesThrowingWork) {
  std::atomic<int> count = 0;
  {
    ElasticPool pool({.max_threads = 1, .keep_threads = 1, .idle_timeout = 1s});
    // The throwing task comes first, so the ten after it only count if the single worker keeps
    // going after an exception; the destructor at the block's end must run all ten before count is
    // read.
    pool.submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++count; });
  }
  EXPECT_EQ(count, 10);
}

TEST(Runtime, BlockingJobsRunOnTheirOwnPool) {
  Runtime runtime({.max_threads = 1, .keep_threads = 1}, {.max_threads = 4, .keep_threads = 0});
  std::latch release(1);
  runtime.spawn([&] { release.wait(); });  // the only task thread is busy
  // The future is ready only if the blocking pool starts a thread of its own, since its
  // keep_threads of 0 leaves none waiting.
  auto result = runtime.run_blocking([] { return 42; });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
  release.count_down();
}

TEST(Paths, XdgVariablesHomeAndUnknownPath) {
  qelvane::testing::TempHome home;
  struct Case {
    const char* home;
    const char* config;
    const char* data;
    const char* cache;
    const char* want_config;
    const char* want_data;
    const char* want_local;
  } cases[] = {
      {"/h", nullptr, nullptr, nullptr, "/h/.config/com.brinvale.qelvane", "/h/.local/share/com.brinvale.qelvane",
       "/h/.cache/com.brinvale.qelvane"},
      {"/h", "/x/conf", "/x/data", "/x/cache", "/x/conf/com.brinvale.qelvane", "/x/data/com.brinvale.qelvane",
       "/x/cache/com.brinvale.qelvane"},
      // Relative XDG values are ignored, as the XDG rules say.
      {"/h", "rel", "", "rel2", "/h/.config/com.brinvale.qelvane", "/h/.local/share/com.brinvale.qelvane",
       "/h/.cache/com.brinvale.qelvane"},
      {nullptr, "/x/conf", nullptr, nullptr, "/x/conf/com.brinvale.qelvane", "unknown path", "unknown path"},
      {nullptr, nullptr, nullptr, nullptr, "unknown path", "unknown path", "unknown path"},
  };
  // A null value unsets the variable, which is not the same as setting it to an empty string.
  auto set = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
  auto text = [](const std::expected<std::filesystem::path, std::string>& p) { return p ? p->string() : p.error(); };
  // All cases share this process's environment, so each case sets all four variables.
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.config);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(text(config_dir()), c.want_config);
    EXPECT_EQ(text(data_dir()), c.want_data);
    EXPECT_EQ(text(local_data_dir()), c.want_local);
  }
}

}  // namespace

namespace {

TEST(ElasticPool, ShutdownFinishesRunningWorkAndDropsLaterWork) {
  ElasticPool pool({.max_threads = 4, .keep_threads = 1, .idle_timeout = 1s});
  std::atomic<int> done = 0;
  pool.submit([&] {
    std::this_thread::sleep_for(50ms);
    ++done;
  });
  // shutdown waits for the sleeping task, so done is already 1 when it returns; work submitted
  // afterwards never runs, and calling shutdown a second time is allowed.
  pool.shutdown();
  EXPECT_EQ(done, 1);
  pool.submit([&] { ++done; });
  pool.shutdown();
  EXPECT_EQ(done, 1);
}

}  // namespace
