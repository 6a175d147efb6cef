// Stopping the engine, and the two reports: engine_info and engine_log_tail.
#include "engine/detail.hpp"
#include "core/fs_util.hpp"

#include <thread>

namespace qelvane {

namespace engine_detail {

StopOutcome end_engine_process(ChildProcess& child, const EngineTimings& timings) {
  for (int check = 0; check < timings.stop_checks; ++check) {
    if (child.poll() == ChildProcess::State::ended) return StopOutcome::exited;
    std::this_thread::sleep_for(timings.stop_interval);
  }
  (void)child.kill();
  (void)child.wait();
  return StopOutcome::killed;
}

}  // namespace engine_detail

StopOutcome stop_engine(Engine& engine, const EngineTimings& timings) {
  if (auto info = engine_run_info(engine)) {
    (void)asf_call("POST", "/Api/ASF/Exit", std::nullopt, info->port, info->password, timings.ipc_timeout);
  }
  std::optional<RunningEngine> taken;
  std::optional<Engine::Stopping> stopping;
  {
    auto guard = engine.lock();
    if (guard.poisoned() || !guard.slot()) return StopOutcome::nothing_stored;
    taken = std::move(guard.slot());
    guard.slot().reset();
    // Counted before the lock is released, so an exit never sees the engine in neither place.
    stopping.emplace(engine);
  }
  return engine_detail::end_engine_process(taken->child, timings);
}

EngineResult engine_stop(Engine& engine, const EngineTimings& timings) {
  (void)stop_engine(engine, timings);
  return json(nullptr);
}

void stop_engine_on_exit(Engine& engine) {
  engine.lock().set_closing();
  (void)stop_engine(engine, engine.stop_timings());
  // A start in progress sees the closing at its next step and ends the engine it spawned; a stop
  // running on another thread (the page's, or a start's own) finishes its wait or its kill.
  { auto starts_done = engine.serialize_start(); }
  engine.wait_for_stops();
}

EngineResult engine_info(Engine& engine, const EngineWiring& wiring) {
  auto dir = engine_dir();
  if (!dir) return std::unexpected(dir.error());
  auto version = installed_engine_version(*dir);
  bool running = engine_run_info(engine).has_value();
  auto mode = engine_mode(engine);
  return json{
      {"installed", version.has_value()},
      {"upToDate", version && *version == wiring.version},
      {"version", wiring.version},
      {"running", running},
      {"headless", mode ? mode->headless : true},
  };
}

json log_tail_lines(std::string_view text, std::uint64_t lines) {
  std::vector<std::string_view> all;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  size_t keep = lines < all.size() ? static_cast<size_t>(lines) : all.size();
  json out = json::array();
  for (size_t i = all.size() - keep; i < all.size(); ++i) out.push_back(std::string(all[i]));
  return out;
}

EngineResult engine_log_tail(std::optional<std::uint64_t> lines) {
  auto dir = engine_dir();
  if (!dir) return std::unexpected(dir.error());
  auto text = read_file(*dir / "log.txt");
  if (!text) return log_tail_lines({}, 0);
  // A line the engine was writing when it was killed may end inside a character: the rest of the
  // log, the sign-in failure lines among it, stays readable.
  if (!is_valid_utf8(*text)) *text = replace_invalid_utf8(*text);
  return log_tail_lines(*text, lines.value_or(40));
}

}  // namespace qelvane
