// The engine log's tail as the page reads it during a sign-in (80 lines), at the end of an empty
// and of a 200 MiB log; and an inline command issued right behind that tail on the main loop, which
// must be answered as fast as behind the tail of an empty log. Goal: the tail of 200 MiB in at most
// 5 ms.
#include "app/dispatcher.hpp"
#include "core/memory_shell.hpp"
#include "engine/engine.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace qelvane;
namespace fs = std::filesystem;

namespace {

// A private HOME whose engine folder holds a log of the given size in the engine's line format.
class LogHome {
 public:
  LogHome() {
    char tmpl[] = "/tmp/qelvane-log-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(*engine_dir());
  }
  ~LogHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write_log(std::size_t mebibytes) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) {
      block += "2026-12-13 18:01:52|ArchiSteamFarm-10404|INFO|acc" + std::to_string(i % 7) +
               "|FarmSolo() Now farming: 620 (Portal 2), cards remaining: " + std::to_string(i % 9) + "\r\n";
    }
    block.resize(1u << 20);
    block.back() = '\n';
    std::ofstream out(log(), std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < mebibytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::path log() const { return *engine_dir() / "log.txt"; }

 private:
  fs::path root_;
};

LogHome& home_with_log(std::size_t mebibytes) {
  static LogHome home;
  static std::size_t written = static_cast<std::size_t>(-1);
  if (written != mebibytes) {
    home.write_log(mebibytes);
    written = mebibytes;
  }
  return home;
}

void BM_log_tail(benchmark::State& state) {
  auto& home = home_with_log(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    json lines = read_log_tail(home.log(), 80);
    if (state.range(0) > 0 && lines.size() != 80) state.SkipWithError("not 80 lines");
    benchmark::DoNotOptimize(lines);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB log");
}
BENCHMARK(BM_log_tail)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

// engine_log_tail through the dispatcher, then engine_info right behind it on the same thread:
// the time until the second answer.
void BM_inline_command_behind_log_tail(benchmark::State& state) {
  (void)home_with_log(static_cast<std::size_t>(state.range(0)));
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  json tail_args = {{"lines", 80}};
  json no_args = json::object();
  for (auto _ : state) {
    json info;
    dispatch_command(app, "engine_log_tail", tail_args, [](Answer a) { benchmark::DoNotOptimize(a); });
    dispatch_command(app, "engine_info", no_args, [&](Answer a) { info = a ? std::move(*a) : json(a.error()); });
    benchmark::DoNotOptimize(info);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB log");
}
BENCHMARK(BM_inline_command_behind_log_tail)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
