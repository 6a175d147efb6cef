/*
 * Keeps emitted events and the requested exit code under one mutex, so other threads may emit
 * while a test reads copies of both.
 */
#include "core/memory_shell.hpp"

namespace qelvane {

void MemoryShell::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

Window* MemoryShell::window(std::string_view label) {
  return has_main_window && label == kMainWindow ? &main_window : nullptr;
}

void MemoryShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // Only the first code is kept; later requests leave it as it was.
  if (!exit_code_) exit_code_ = code;
}

std::vector<MemoryShell::Event> MemoryShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> MemoryShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace qelvane
