#pragma once
// A fake Steam install under a (temporary) home folder: the registry file Steam for Linux keeps,
// the client library (our fake, linked in), its scenario, and stats schema files. Plus a way to run
// the real program in its "--achievements" child mode against it.
#include "core/json_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qelvane::testing {

namespace fs = std::filesystem;

struct RegistryValues {
  std::optional<std::string> steam_path;   // "SteamPath" under HKCU\Software\Valve\Steam
  std::optional<std::string> active_user;  // "ActiveUser" under …\Steam\ActiveProcess, as text
};

// A registry.vdf laid out as Steam for Linux writes it (tabs, HKLM before HKCU, other values
// around ours).
inline std::string registry_vdf(const RegistryValues& v) {
  std::ostringstream out;
  out << "\"Registry\"\n{\n\t\"HKLM\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n"
         "\t\t\t\t{\n\t\t\t\t\t\"SteamPID\"\t\t\"4242\"\n\t\t\t\t\t\"TempAppCmdLine\"\t\t\"\"\n\t\t\t\t}\n"
         "\t\t\t}\n\t\t}\n\t}\n"
         "\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n"
         "\t\t\t\t\t\"language\"\t\t\"english\"\n";
  if (v.steam_path) out << "\t\t\t\t\t\"SteamPath\"\t\t\"" << *v.steam_path << "\"\n";
  out << "\t\t\t\t\t\"Apps\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"440\"\n\t\t\t\t\t\t{\n"
         "\t\t\t\t\t\t\t\"installed\"\t\t\"1\"\n\t\t\t\t\t\t\t\"name\"\t\t\"Team Fortress 2\"\n"
         "\t\t\t\t\t\t}\n\t\t\t\t\t}\n";
  out << "\t\t\t\t\t\"ActiveProcess\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"pid\"\t\t\"4242\"\n";
  if (v.active_user) out << "\t\t\t\t\t\t\"ActiveUser\"\t\t\"" << *v.active_user << "\"\n";
  out << "\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
  return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

class FakeSteam {
 public:
  // Lays out <home>/.steam/registry.vdf naming <home>/.local/share/Steam, with ActiveUser 0x00000007,
  // and links `library` (normally the built fake, FAKE_STEAMCLIENT) as the client library.
  FakeSteam(fs::path home, const fs::path& library) : home_(std::move(home)) {
    dir_ = home_ / ".local/share/Steam";
    fs::create_directories(dir_ / "linux64");
    fs::create_symlink(library, dir_ / "linux64/steamclient.so");
    registry({dir_.string(), "0x00000007"});
    scenario(json::object());
  }

  const fs::path& dir() const { return dir_; }
  fs::path record_file() const { return dir_ / "linux64/record.jsonl"; }

  void registry(const RegistryValues& values) { registry_text(registry_vdf(values)); }
  void registry_text(const std::string& text) { write_bytes(home_ / ".steam/registry.vdf", text); }

  // The library's behaviour for the next child run; its calls are recorded to record_file().
  void scenario(json s) {
    if (!s.contains("record")) s["record"] = record_file().string();
    write_bytes(dir_ / "linux64/scenario.json", s.dump());
    std::error_code ec;
    fs::remove(record_file(), ec);
  }

  void schema(std::uint32_t appid, const std::string& bytes) {
    write_bytes(dir_ / "appcache/stats" / ("UserGameStatsSchema_" + std::to_string(appid) + ".bin"), bytes);
  }

  // The library's recorded calls, in order.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  fs::path home_;
  fs::path dir_;
};

#ifdef FAKE_STEAMCLIENT
// The fake install with the fake library.
inline FakeSteam fake_steam(const fs::path& home) { return FakeSteam(home, FAKE_STEAMCLIENT); }
#endif

struct ChildRun {
  std::string out;
  int exit_code = -1;  // -1: ended by a signal
};

// Runs `program` with `args`, `input` on its standard input, and collects its standard output.
// A run that outlasts `limit` is killed and reported as an exception; the process is always reaped.
inline ChildRun run_program(const fs::path& program, const std::vector<std::string>& args,
                            const std::string& input = {},
                            std::chrono::seconds limit = std::chrono::seconds(90)) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]);
    throw std::runtime_error("cannot start " + program.string());
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {}
  ::close(in[1]);

  ChildRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timed_out) throw std::runtime_error(program.string() + " ran past its time limit");
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qelvane::testing
