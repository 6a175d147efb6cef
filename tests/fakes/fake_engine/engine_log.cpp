#include "engine_log.hpp"

#include <ctime>
#include <unistd.h>

namespace fake {

EngineLog::EngineLog(const std::string &path)
    : file_(std::fopen(path.c_str(), "w")),
      process_("ArchiSteamFarm-" + std::to_string(::getpid())) {}

EngineLog::~EngineLog() {
  if (file_) std::fclose(file_);
}

void EngineLog::write(std::string_view level, std::string_view logger, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.append(stamp).append("|").append(process_).append("|").append(level).append("|");
  line.append(logger).append("|").append(message).append("\n");
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed per line: the program reads the file while the engine runs, and the engine may be
  // killed at any moment.
  std::fflush(file_);
}

}  // namespace fake
