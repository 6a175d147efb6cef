#pragma once
// A watchdog for calls that may hang or read without end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qelvane::testing {

// Runs `call` while a watchdog ends the whole test program when it neither returns within a minute
// nor stays within 512 MiB more memory: a read that hangs or never ends must not stall the suite.
template <class Call>
auto guarded(const std::string& what, Call call) {
  auto resident = [] {
    long pages = 0, resident_pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f && std::fscanf(f, "%ld %ld", &pages, &resident_pages) != 2) resident_pages = 0;
    if (f) std::fclose(f);
    return resident_pages * ::sysconf(_SC_PAGESIZE);
  };
  std::atomic<bool> done{false};
  const long before = resident();
  std::thread watchdog([&] {
    for (int i = 0; i < 6000 && !done; ++i) {
      if (resident() - before > (512L << 20)) {
        std::fprintf(stderr, "%s: memory grows without bound\n", what.c_str());
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      std::fprintf(stderr, "%s: the call never returned\n", what.c_str());
      std::_Exit(1);
    }
  });
  auto result = call();
  done = true;
  watchdog.join();
  return result;
}

}  // namespace qelvane::testing
