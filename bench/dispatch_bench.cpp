// Decoding and routing one inline command through the dispatcher.
#include "app/dispatcher.hpp"
#include "core/memory_shell.hpp"

#include <benchmark/benchmark.h>

using namespace qelvane;

namespace {

void BM_dispatch_link_take(benchmark::State& state) {
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  json payload = json::object();
  for (auto _ : state) {
    json out;
    dispatch_command(app, "link_take", payload, [&](Answer a) { out = std::move(*a); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_dispatch_link_take);

// The argument-decoding path of an inline command with a bad argument: the full error text is built.
void BM_dispatch_bad_argument(benchmark::State& state) {
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  json payload = {{"title", "QELVANE"}, {"body", 5}};
  for (auto _ : state) {
    std::string error;
    dispatch_command(app, "notify_toast", payload, [&](Answer a) { error = a.error(); });
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_dispatch_bad_argument);

void BM_find_unknown_name(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(find_command("engine_infos"));
}
BENCHMARK(BM_find_unknown_name);

}  // namespace

BENCHMARK_MAIN();
