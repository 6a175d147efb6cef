#include "engine/engine.hpp"

#include "engine/detail.hpp"
#include "core/fs_util.hpp"
#include "core/paths.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

namespace qelvane {

RunningEngine::~RunningEngine() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

Engine::~Engine() {
  if (!ban_replaced_.password.empty()) OPENSSL_cleanse(ban_replaced_.password.data(), ban_replaced_.password.size());
}

Engine::BanRestart Engine::ban_restart() {
  std::lock_guard lock(ban_mutex_);
  return ban_;
}

bool Engine::wait_for_ban_restart(const CancelFlag* cancel) {
  std::unique_lock lock(ban_mutex_);
  // Polled: the exit sets the flag without telling anyone.
  while (ban_ == BanRestart::running) {
    if (cancel && cancel->load()) return false;
    ban_changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

bool Engine::begin_ban_restart(const RunInfo& replaced) {
  std::lock_guard lock(ban_mutex_);
  if (ban_ != BanRestart::none) return false;
  ban_ = BanRestart::running;
  ban_replaced_ = replaced;
  return true;
}

void Engine::end_ban_restart() {
  {
    std::lock_guard lock(ban_mutex_);
    ban_ = BanRestart::done;
  }
  ban_changed_.notify_all();
}

bool Engine::ban_restart_replaces(const RunInfo& engine) {
  std::lock_guard lock(ban_mutex_);
  return ban_ != BanRestart::none && ban_replaced_ == engine;
}

Engine::Guard::Guard(Engine& engine)
    : engine_(engine), lock_(engine.mutex_), exceptions_(std::uncaught_exceptions()) {}

Engine::Guard::~Guard() {
  // Leaving by an exception means the slot may be half-changed: nobody trusts it again.
  if (std::uncaught_exceptions() > exceptions_) engine_.poisoned_ = true;
}

std::expected<RunInfo, std::string> engine_run_info(Engine& engine) {
  std::optional<RunningEngine> ended;  // released after the lock
  auto guard = engine.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kEngineLockPoisoned));
  auto& slot = guard.slot();
  if (!slot) return std::unexpected(std::string(kEngineNotRunning));
  if (slot->child.poll() == ChildProcess::State::running) return RunInfo{slot->port, slot->password};
  ended = std::move(slot);
  slot.reset();
  return std::unexpected(std::string(kEngineNotRunning));
}

std::optional<EngineMode> engine_mode(Engine& engine) {
  if (!engine_run_info(engine)) return std::nullopt;
  auto guard = engine.lock();
  if (guard.poisoned() || !guard.slot()) return std::nullopt;
  return EngineMode{guard.slot()->headless, guard.slot()->keep_awake};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent decoding; malformed escapes stay as they are.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::ptrdiff_t separators(std::string_view s) {
  return std::count(s.begin(), s.end(), '/') + std::count(s.begin(), s.end(), '\\');
}

}  // namespace

bool is_engine_api_path(std::string_view path) {
  if (path.size() < 5 || !path.starts_with("/Api/")) return false;
  // libcurl ends the address at a NUL and would send what comes before it; other control bytes and
  // DEL have no place in a request line either.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // A server splits off the query first and may decode the rest once, or again in its router:
  // every such decoding must hold no ".." and, before the query, no separator of its own.
  size_t query_at = std::min(path.find('?'), path.size());
  std::string route(path.substr(0, query_at));
  std::string query(path.substr(query_at));
  const std::ptrdiff_t raw_separators = separators(route);
  for (;;) {
    if (route.find("..") != std::string::npos || query.find("..") != std::string::npos) return false;
    if (separators(route) != raw_separators) return false;
    std::string next_route = percent_decoded(route);
    std::string next_query = percent_decoded(query);
    if (next_route == route && next_query == query) return true;
    // Each round that changes the text shortens it, so this ends.
    route = std::move(next_route);
    query = std::move(next_query);
  }
}

json progress_json(const Progress& progress) { return {{"done", progress.done}, {"total", progress.total}}; }

std::string serialize_progress(const Progress& progress) { return to_compact(progress_json(progress)); }

std::expected<std::filesystem::path, std::string> engine_dir() {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "asf";
}


std::optional<std::string> installed_engine_version(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / kEngineProgram, ec)) return std::nullopt;
  // engine_info runs on the main thread: whatever stands in the marker's place must not hold it.
  auto text = read_regular_file(dir / kEngineMarker, kEngineMarkerMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return engine_detail::trim_unicode_space(*text);
}

}  // namespace qelvane
