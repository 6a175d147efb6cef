#pragma once
// A Shell kept in memory, for tests and the harness: records what it was asked.
#include "core/shell.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace qelvane {

class MemoryWindow final : public Window {
 public:
  bool show() override { calls.push_back("show"); visible = true; return !fail; }
  bool hide() override { calls.push_back("hide"); visible = false; return !fail; }
  bool unminimize() override { calls.push_back("unminimize"); minimized = false; return !fail; }
  bool set_focus() override { calls.push_back("set_focus"); focused = true; return !fail; }

  bool visible = true;
  bool minimized = false;
  bool focused = true;
  bool fail = false;  // every call reports failure, as a window being torn down would
  std::vector<std::string> calls;
};

class MemoryShell : public Shell {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void emit(std::string_view event, const json& payload) override;
  Window* window(std::string_view label) override;
  void request_exit(int code) override;
  void post_to_ui(std::function<void()> fn) override { fn(); }
  std::string app_version() const override { return "0.3.0"; }

  std::vector<Event> events() const;
  std::optional<int> exit_code() const;

  // Tests remove the window to model a start before the window exists.
  bool has_main_window = true;
  MemoryWindow main_window;

 protected:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

}  // namespace qelvane
