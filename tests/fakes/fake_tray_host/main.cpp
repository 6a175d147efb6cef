// A desktop's tray for a program run by hand or by a benchmark: the watcher with a host
// registered (or, with --no-host, without one) until SIGINT or SIGTERM. Prints "ready" once it
// owns the name.
#include "tray_watcher.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  bool host = !(argc > 1 && std::string_view(argv[1]) == "--no-host");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the watcher's thread starts, so that thread never takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  qelvane::fakes::FakeTrayWatcher watcher(host);
  if (!watcher.ready()) {
    std::fputs("fake_tray_host: org.kde.StatusNotifierWatcher is taken or there is no session bus\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
