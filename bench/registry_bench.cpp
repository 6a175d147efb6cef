// Reading Steam's registry file as the achievements page does (read, parse, look a value up)
// against a plain read of the same file, so the figures compare as a ratio:
// ReadRegistry/PlainRead, for a file at the 4 MiB read cap.
#include "achievements/steam.hpp"
#include "core/fs_util.hpp"
#include "support/large_registry.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>

using namespace qelvane;

namespace {

// A home folder with .steam/registry.vdf, made once and removed at the end.
struct Home {
  std::filesystem::path root;
  std::filesystem::path file;
  Home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root / ".steam");
    file = root / ".steam" / "registry.vdf";
    std::ofstream(file, std::ios::binary) << testing::large_registry(kMaxReadFile);
    ::setenv("HOME", root.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::unique_ptr<Home> made;

Home& home() {
  if (!made) made = std::make_unique<Home>();
  return *made;
}

void ReadRegistry(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto path = read_hkcu_string("Software\\Valve\\Steam", "SteamPath");
    if (path != testing::kLargeRegistrySteamPath) state.SkipWithError("the value was not found");
    benchmark::DoNotOptimize(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(home().file)));
}

// The plain read: the same file read whole into memory.
void PlainRead(benchmark::State& state) {
  auto file = home().file;
  for (auto _ : state) {
    auto bytes = read_regular_file(file);
    if (!bytes) state.SkipWithError("the file could not be read");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

}  // namespace

BENCHMARK(ReadRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  made.reset();
  return 0;
}
