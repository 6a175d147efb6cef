// 200 clients of the command layer at once, through the harness's HTTP command endpoint: the
// latency percentiles of their calls and the harness's memory over the run.
//   command_load [SECONDS=60] [CLIENTS=200]
// Each client cycles through an inline write (settings_set), an inline read (settings_get), an
// unknown name, a task the engine would serve (asf_request, no engine running) and a task that waits
// on the network (card_set against a closed loopback port). Build with -DCMAKE_BUILD_TYPE=Release.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <netinet/in.h>
#include <vector>

extern char** environ;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Scans /proc/<pid>/status for the line starting "VmRSS:"; atol skips the spaces after the prefix
// and stops at " kB", so "VmRSS:   12345 kB" gives 12345. It returns -1 if the file cannot be read
// or has no such line, and those -1 samples go into the memory list like any other.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Binding to port 0 makes the kernel pick a free loopback port, getsockname reads it back, and
// closing the socket leaves that port with no listener, so connections to it are refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The index is p times the count, clamped to the last element: with 1000 samples p=0.99 gives 990
// and p=1.0 gives 1000, clamped to 999, the maximum. nth_element reorders v only partly, which is
// enough for each later call because it puts the right value at the asked index whatever the
// order.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int clients = argc > 2 ? std::atoi(argv[2]) : 200;

  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
  char home[] = "/tmp/qelvane-load-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  // The harness's market requests go to the refused port, so card_set ends with "offline" instead
  // of reaching the network.
  std::string market = "http://127.0.0.1:" + std::to_string(closed_port());
  // With --port 0 the harness picks its own port and reports it on its first line of output.
  std::vector<std::string> args{QELVANE_HARNESS, "--port", "0", "--home", home, "--market-origin", market};
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  ::close(out[1]);
  FILE* harness_out = ::fdopen(out[0], "r");
  char line[128] = {};
  int port = 0;
  // Anything other than "listening on N" as the first line means the harness cannot be reached, so
  // it is killed and reaped before giving up.
  if (!std::fgets(line, sizeof line, harness_out) || std::sscanf(line, "listening on %d", &port) != 1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  std::mutex lock;
  std::vector<double> latencies;  // milliseconds
  std::atomic<long> wrong{0};
  std::atomic<bool> running{true};
  std::vector<long> memory;
  // Only the sampler touches memory until it is joined, so the list needs no lock.
  std::thread sampler([&] {
    while (running) {
      memory.push_back(rss_kib(pid));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int id = 0; id < clients; ++id) {
    threads.emplace_back([&, id] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      c.set_keep_alive(true);
      std::vector<double> mine;
      std::string key = "client" + std::to_string(id);
      for (long n = 0; Clock::now() < until; ++n) {
        json body;
        json want;
        // Each client cycles through the five calls in turn; the writes and reads have no expected
        // body, so for them only a missing response counts as wrong.
        switch (n % 5) {
          case 0: body = {{"cmd", "settings_set"}, {"args", {{"patch", {{key, n}}}}}}; break;
          case 1: body = {{"cmd", "settings_get"}, {"args", json::object()}}; break;
          case 2: body = {{"cmd", "nope" + std::to_string(id)}, {"args", json::object()}}; want = {{"error", "Command nope" + std::to_string(id) + " not found"}}; break;
          case 3: body = {{"cmd", "asf_request"}, {"args", {{"method", "GET"}, {"path", "/Api/Bot/" + key}}}}; want = {{"error", "engine_not_running"}}; break;
          case 4: body = {{"cmd", "card_set"}, {"args", {{"appid", id}}}}; want = {{"error", "offline"}}; break;
        }
        auto start = Clock::now();
        auto res = c.Post("/invoke", body.dump(), "application/json");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || (!want.is_null() && json::parse(res->body) != want)) {
          // The counter is shared by all clients, but at most 60 failures are printed, under the
          // lock so lines do not interleave.
          if (++wrong <= 60) {
            std::lock_guard<std::mutex> g(lock);
            std::fprintf(stderr, "%ld %s: %s\n", n, body.dump().c_str(),
                         res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
          }
        }
      }
      // Latencies collect in a per-thread vector and are merged once at the end, so the timed loop
      // takes no lock on success.
      std::lock_guard<std::mutex> g(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  running = false;
  sampler.join();

  // The harness is asked to shut down and then reaped, before its pipe and home folder are
  // removed.
  httplib::Client stop("127.0.0.1", port);
  stop.Post("/shutdown", "{}", "application/json");
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(harness_out);
  std::string cleanup = std::string("rm -rf -- '") + home + "'";
  (void)std::system(cleanup.c_str());

  std::vector<double> all = latencies;
  std::printf("clients %d, %d s, %zu calls (%.0f/s), %ld wrong or lost\n", clients, seconds, all.size(),
              static_cast<double>(all.size()) / seconds, wrong.load());
  std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 0.5), percentile(all, 0.9),
              percentile(all, 0.99), percentile(all, 1.0));
  long first = memory.empty() ? 0 : memory.front();
  long peak = memory.empty() ? 0 : *std::max_element(memory.begin(), memory.end());
  long last = memory.empty() ? 0 : memory.back();
  long mid = memory.empty() ? 0 : memory[memory.size() / 2];
  std::printf("harness RSS KiB: start %ld  middle %ld  end %ld  peak %ld\n", first, mid, last, peak);
  // A leak check at exit ends the process without flushing what is buffered.
  std::fflush(stdout);
  // Any wrong or lost call makes the exit status 1.
  return wrong.load() == 0 ? 0 : 1;
}
