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

// Reading a page call's payload: the nesting scan runs before the reader on every call.
void BM_parse_payload(benchmark::State& state) {
  json accounts = json::array();
  for (int i = 0; i < state.range(0); ++i) {
    accounts.push_back({{"bot", "acc" + std::to_string(i)}, {"login", "user"}, {"games", {440, 570, 730}},
                        {"order", i}, {"mode", "all"}});
  }
  std::string text = to_compact(json{{"patch", {{"accounts", accounts}, {"lang", "ru"}}}});
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_payload)->Arg(1)->Arg(100);

// The nested payload that is refused: the scan stops at the first level past the limit.
void BM_parse_refused_nesting(benchmark::State& state) {
  std::string text = std::string(static_cast<std::size_t>(state.range(0)), '[') + std::string(static_cast<std::size_t>(state.range(0)), ']');
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(BM_parse_refused_nesting)->Arg(5000)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
