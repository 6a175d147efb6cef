#pragma once
// The farming engine manager. Placeholder state until the engine module lands.
#include <mutex>

namespace qelvane {

// Managed state: the one running engine child, behind a lock.
class Engine {
 public:
  std::mutex mutex;
};

// Blocks until the engine child has stopped (exit request, checks, then a kill).
void stop_engine_on_exit(Engine& engine);

}  // namespace qelvane
