#include "links/links.hpp"

#include "core/fs_util.hpp"

#include <cstdlib>
#include <filesystem>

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

namespace {

std::optional<std::filesystem::path> xdg_home(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

void unregister_url_protocol() {
  if (auto data = xdg_home("XDG_DATA_HOME", ".local/share")) {
    std::error_code ec;
    std::filesystem::remove(*data / "applications" / "com.brinvale.qelvane.desktop", ec);
  }
  auto config = xdg_home("XDG_CONFIG_HOME", ".config");
  if (!config) return;
  std::filesystem::path list = *config / "mimeapps.list";
  auto text = read_file(list);
  if (!text) return;
  // Only the handler line for our scheme goes; every other line stays as it was.
  std::string kept;
  size_t start = 0;
  bool changed = false;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string_view line(text->data() + start, next - start);
    if (line.starts_with("x-scheme-handler/qelvane=")) changed = true;
    else kept.append(line);
    start = next;
  }
  if (changed) (void)write_file_atomic(list, kept);
}

void register_url_protocol() {
  // The desktop-entry registration lands with the URL protocol work; until then nothing is written.
}

}  // namespace qelvane
