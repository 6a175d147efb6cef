// Stopping the engine, and the engine_info report.
#include "engine/detail.hpp"
#include "core/fs_util.hpp"

#include <thread>

namespace qelvane {

namespace engine_detail {

StopOutcome end_engine_process(ChildProcess& child, int checks, const EngineTimings& timings) {
  auto ends_within = [&](int count) {
    for (int check = 0; check < count; ++check) {
      if (child.poll() == ChildProcess::State::ended) return true;
      std::this_thread::sleep_for(timings.stop_interval);
    }
    return false;
  };
  if (ends_within(checks)) return StopOutcome::exited;
  // A clean end where one is still possible: the engine signs its bots off and forgets its crash count.
  if (child.terminate() && (ends_within(timings.term_checks) || child.poll() == ChildProcess::State::ended)) {
    return StopOutcome::terminated;
  }
  (void)child.kill();
  (void)child.wait();
  return StopOutcome::killed;
}

}  // namespace engine_detail

StopOutcome stop_engine(Engine& engine, const EngineTimings& timings) {
  CallReport report;
  if (auto info = engine_run_info(engine)) {
    (void)asf_call("POST", "/Api/ASF/Exit", std::nullopt, info->port, info->password, timings.ipc_timeout, nullptr,
                   &report);
  }
  const long status = report.status;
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
  // An engine that refused the request (a password it does not take, or its ban) never ends by itself.
  int checks = status == 401 || status == 403 ? 0
               : status == 0                  ? timings.stop_checks_unanswered
                                              : timings.stop_checks;
  return engine_detail::end_engine_process(taken->child, checks, timings);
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

}  // namespace qelvane
