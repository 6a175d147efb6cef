#include "links/links.hpp"

namespace qelvane {

void Pending::put(std::string link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

std::optional<std::string> Pending::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_, std::nullopt);
}

std::optional<std::string> find_deep_link(const std::vector<std::string>& args) {
  static constexpr std::string_view scheme = "qelvane://";
  for (const auto& arg : args) {
    if (arg.empty() || arg.size() > 4096 || arg.size() < scheme.size()) continue;
    bool match = true;
    for (size_t i = 0; i < scheme.size() && match; ++i) {
      char c = arg[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == scheme[i];
    }
    if (match) return arg;
  }
  return std::nullopt;
}

json link_take(Pending& pending) {
  auto link = pending.take();
  return link ? json(*link) : json(nullptr);
}

void register_url_protocol() {
  // The desktop-entry registration lands with the URL protocol work; until then nothing is written.
}

}  // namespace qelvane
