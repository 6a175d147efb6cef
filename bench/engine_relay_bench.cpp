// What the relay adds to one engine request: a direct request to the fake engine over one kept
// libcurl handle and connection (as the relay keeps them), the same through asf_request, and
// through the command dispatcher's task.
#include "engine/engine.hpp"
#include "app/dispatcher.hpp"
#include "core/memory_shell.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

using namespace qelvane;
namespace fs = std::filesystem;

namespace {

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The fake engine, installed into a private HOME and started once for all benchmarks.
struct FakeEngine {
  FakeEngine() {
    char tmpl[] = "/tmp/qelvane-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("FAKE_ENGINE_SCENARIO");
    fs::path dir = *engine_dir();
    fs::create_directories(dir);
    fs::copy_file(FAKE_ENGINE, dir / "ArchiSteamFarm");
    fs::permissions(dir / "ArchiSteamFarm", fs::perms(0755));
    std::ofstream(dir / ".qelvane-engine") << kEngineVersion;
    EngineWiring wiring;
    wiring.timings.ready_interval = std::chrono::milliseconds(20);
    if (auto started = engine_start(engine, wiring, false, false); !started) throw std::runtime_error(started.error());
    info = *engine_run_info(engine);
  }
  ~FakeEngine() {
    EngineTimings quick;
    quick.stop_interval = std::chrono::milliseconds(20);
    stop_engine(engine, quick);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path home;
  Engine engine;
  RunInfo info;
};

FakeEngine& fake() {
  static FakeEngine f;
  return f;
}

void BM_direct_request(benchmark::State& state) {
  auto& f = fake();
  std::string url = "http://127.0.0.1:" + std::to_string(f.info.port) + "/Api/ASF";
  std::string auth = "Authentication: " + f.info.password;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("direct request failed");
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}
BENCHMARK(BM_direct_request)->Unit(benchmark::kMicrosecond);

void BM_asf_request(benchmark::State& state) {
  auto& f = fake();
  EngineWiring wiring;
  for (auto _ : state) {
    auto answer = asf_request(f.engine, wiring, "GET", "/Api/ASF", std::nullopt);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_asf_request)->Unit(benchmark::kMicrosecond);

// The whole command: argument decoding, the task hand-over and the answer.
void BM_asf_request_command(benchmark::State& state) {
  auto& f = fake();
  MemoryShell shell;
  Runtime runtime;
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  // The command reaches the benchmark's engine through the same state the App would own.
  {
    auto from = f.engine.lock();
    auto to = app.engine.lock();
    to.slot() = std::move(from.slot());
    from.slot().reset();
  }
  json payload = {{"method", "GET"}, {"path", "/Api/ASF"}};
  for (auto _ : state) {
    std::promise<Answer> done;
    dispatch_command(app, "asf_request", payload, [&](Answer a) { done.set_value(std::move(a)); });
    auto answer = done.get_future().get();
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  auto from = app.engine.lock();
  auto to = f.engine.lock();
  to.slot() = std::move(from.slot());
  from.slot().reset();
}
BENCHMARK(BM_asf_request_command)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
