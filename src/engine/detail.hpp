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

// Waits for the child to end after an exit request: checks, then a kill.
StopOutcome end_engine_process(ChildProcess& child, const EngineTimings& timings);

}  // namespace qelvane::engine_detail
