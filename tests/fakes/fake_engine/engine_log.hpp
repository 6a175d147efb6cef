// log.txt in the engine's own line format:
// "yyyy-MM-dd HH:mm:ss|ArchiSteamFarm-<pid>|LEVEL|<logger>|<message>".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace fake {

class EngineLog {
 public:
  // Recreates the file, as the engine does at every start.
  explicit EngineLog(const std::string &path);
  ~EngineLog();
  EngineLog(const EngineLog &) = delete;
  EngineLog &operator=(const EngineLog &) = delete;

  void write(std::string_view level, std::string_view logger, std::string_view message);
  void info(std::string_view logger, std::string_view message) { write("INFO", logger, message); }
  void warn(std::string_view logger, std::string_view message) { write("WARN", logger, message); }
  void error(std::string_view logger, std::string_view message) { write("ERROR", logger, message); }

 private:
  std::mutex mutex_;
  std::FILE *file_ = nullptr;
  std::string process_;
};

}  // namespace fake
