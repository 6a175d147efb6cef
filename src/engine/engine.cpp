#include "engine/engine.hpp"

namespace qelvane {

void stop_engine_on_exit(Engine&) {}

}  // namespace qelvane
