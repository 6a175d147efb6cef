#pragma once
// What a feature module may ask of the desktop shell. The product implements it with GTK/WebKit,
// tests in memory, the browser-test harness over loopback HTTP. Feature modules never include GTK.
#include "core/json_util.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace qelvane {

inline constexpr const char* kMainWindow = "main";

// A window found by its label. Each call answers whether the shell carried it out.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers a named event with its payload to every listener of the page. Any thread; events
  // sent before the page listens are kept for it.
  virtual void emit(std::string_view event, const json& payload) = 0;

  // Main thread only. Null when no window has that label.
  virtual Window* window(std::string_view label) = 0;

  // Asks the event loop to end with `code`; the final exit event follows.
  virtual void request_exit(int code) = 0;

  // Runs `fn` on the main thread (at once when called there).
  virtual void post_to_ui(std::function<void()> fn) = 0;

  virtual std::string app_version() const = 0;
};

}  // namespace qelvane
