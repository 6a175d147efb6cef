#pragma once
// Helpers shared by the engine module's sources; not part of its interface.
#include "core/text.hpp"
#include "engine/engine.hpp"

#include <string>
#include <string_view>

namespace qelvane::engine_detail {

using qelvane::trim_unicode_space;

// libcurl's global set-up, once per process, before the first handle.
void curl_once();

// Waits for the child to end after an exit request: up to `checks` checks, then SIGTERM and up to
// `timings.term_checks` more, then SIGKILL.
StopOutcome end_engine_process(ChildProcess& child, int checks, const EngineTimings& timings);

// Stops the running engine and starts a new one in the same mode, keeping the config folder as it
// is (its bots were registered by the engine it replaces). "engine_not_running" when none runs.
EngineResult restart_engine(Engine& engine, const EngineWiring& wiring);

}  // namespace qelvane::engine_detail
