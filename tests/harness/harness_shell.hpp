#pragma once
// The harness's Shell: a main-thread work queue standing in for the event loop, a window model,
// and an event log that server-sent-event clients read from.
#include "app/app.hpp"
#include "core/memory_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qelvane {

class NullTray final : public TrayBuilder {
 public:
  std::expected<void, std::string> build_tray(const std::vector<Item>&, const std::string&) override { return {}; }
};

class HarnessShell final : public MemoryShell {
 public:
  void emit(std::string_view event, const json& payload) override {
    MemoryShell::emit(event, payload);
    events_changed_.notify_all();
  }

  // Work posted once the loop has ended runs on the caller's thread: a page call that arrives
  // during the exit still gets its answer, and the server's threads can finish.
  void post_to_ui(std::function<void()> fn) override {
    {
      std::lock_guard lock(queue_mutex_);
      if (!loop_closed_) {
        queue_.push_back(std::move(fn));
        queue_changed_.notify_one();
        return;
      }
    }
    fn();
  }

  void request_exit(int code) override {
    MemoryShell::request_exit(code);
    std::lock_guard lock(queue_mutex_);
    exit_requested_ = true;
    queue_changed_.notify_one();
  }

  // Runs posted work until an exit is requested, then the final exit event.
  void run_loop(const std::function<void()>& on_exit) {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      queue_changed_.wait(lock, [&] { return !queue_.empty() || exit_requested_; });
      if (queue_.empty() && exit_requested_) {
        loop_closed_ = true;
        break;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    lock.unlock();
    on_exit();
  }

  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  std::vector<Event> wait_events(std::size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    events_changed_.wait_for(lock, timeout, [&] { return events_.size() > from; });
    if (events_.size() <= from) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
  }

  void close_main_window() {
    has_main_window = false;
    request_exit(0);
  }
  void minimize_main_window() { main_window.minimized = true; main_window.focused = false; }

  json state() {
    std::lock_guard lock(mutex_);
    json window = nullptr;
    if (has_main_window) {
      window = {{"visible", main_window.visible}, {"minimized", main_window.minimized}, {"focused", main_window.focused}};
    }
    return {{"exitRequested", exit_code_.has_value()},
            {"exitCode", exit_code_ ? json(*exit_code_) : json(nullptr)},
            {"window", window},
            {"events", events_.size()}};
  }

 private:
  std::condition_variable events_changed_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  bool loop_closed_ = false;
};

}  // namespace qelvane
