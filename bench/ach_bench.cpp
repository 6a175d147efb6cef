// The stats schema reader and the games listing, each against a plain read of the same bytes, so
// the figures compare as a ratio: ParseSchema/CopyBytes and AchGames/ReadFiles.
#include "achievements/jobs.hpp"
#include "achievements/schema.hpp"
#include "core/fs_util.hpp"
#include "support/binary_kv.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>

using namespace qelvane;

namespace {

// About 40 KB: a hundred achievements with names and descriptions in several languages, as a
// real game's schema has them.
std::string realistic_schema(std::uint32_t appid) {
  std::vector<testing::KvAchievement> list;
  for (int i = 0; i < 100; ++i) {
    testing::KvAchievement a{.id = "ACH_" + std::to_string(i), .name = "Achievement number " + std::to_string(i),
                             .desc = "Finish chapter " + std::to_string(i) + " without losing a life"};
    for (const char* lang : {"german", "french", "russian", "spanish", "brazilian", "turkish", "ukrainian"}) {
      a.names.emplace_back(lang, std::string(lang) + " name of achievement " + std::to_string(i));
    }
    a.icon = "0123456789abcdef0123456789abcdef01234567.jpg";
    a.icon_gray = "fedcba9876543210fedcba9876543210fedcba98.jpg";
    list.push_back(std::move(a));
  }
  return testing::kv_schema(appid, "Game " + std::to_string(appid), list);
}

void ParseSchema(benchmark::State& state) {
  std::string bytes = realistic_schema(7);
  for (auto _ : state) {
    auto schema = read_stats_schema(bytes, 7, "pt");
    benchmark::DoNotOptimize(schema);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// The plain read of the same bytes: a copy into a fresh buffer.
void CopyBytes(benchmark::State& state) {
  std::string bytes = realistic_schema(7);
  for (auto _ : state) {
    std::string copy(bytes.size(), '\0');
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// 2,000 schema files in a Steam folder of our own, made once and removed at the end.
struct Folder {
  std::filesystem::path root;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    auto stats = root / "appcache" / "stats";
    std::filesystem::create_directories(stats);
    for (std::uint32_t appid = 10; appid < 2010; ++appid) {
      std::ofstream(stats / ("UserGameStatsSchema_" + std::to_string(appid) + ".bin"), std::ios::binary)
          << realistic_schema(appid);
    }
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::unique_ptr<Folder> made;

Folder& folder() {
  if (!made) made = std::make_unique<Folder>();
  return *made;
}

void AchGames(benchmark::State& state) {
  AchievementsWiring wiring{.program = {}, .timings = {}, .steam_folder = [] {
    return std::optional<std::string>(folder().root.string());
  }};
  list_schema_games_task(wiring, "en");  // warm the cache
  for (auto _ : state) {
    auto games = list_schema_games_task(wiring, "en");
    if (!games || games->size() != 2000) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(games);
  }
}

// The plain read: list the same folder and read every file whole.
void ReadFiles(benchmark::State& state) {
  auto stats = folder().root / "appcache" / "stats";
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& e : std::filesystem::directory_iterator(stats)) {
      auto bytes = read_regular_file(e.path(), 64u << 20);
      total += bytes ? bytes->size() : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(ParseSchema);
BENCHMARK(CopyBytes);
BENCHMARK(AchGames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  made.reset();
  return 0;
}
