// The engine's guard against crash loops, kept in config/ASF.crash as it keeps it:
// {"BackingLastStartup":"<UTC time>","BackingStartupCount":N}, each member left out at its default.
// A start within five minutes of the last allowed one counts up; the fifth refuses, and so does
// every start after it while the file stays, whatever the time: the count is checked first. Only a
// clean exit (code 0) of a start that was allowed deletes the file.
#pragma once

#include <chrono>
#include <filesystem>

#include "engine_log.hpp"

namespace fake {

// True when this start may go on. Reads and rewrites the file; an unreadable one counts as none.
bool allow_start(const std::filesystem::path &file, std::chrono::system_clock::time_point now, EngineLog &log);

}  // namespace fake
