// engine_install_once URL SHA512 HOME: one engine_install into HOME, printing the seconds it took.
#include "engine/engine.hpp"
#include "core/memory_shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace qelvane;

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, apart from 1 for a failed install.
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_install_once URL SHA512 HOME\n");
    return 2;
  }
  ::setenv("HOME", argv[3], 1);
  ::unsetenv("XDG_DATA_HOME");
  EngineWiring wiring;
  wiring.archive_url = argv[1];
  wiring.sha512 = argv[2];
  MemoryShell shell;
  Engine engine;
  auto begin = std::chrono::steady_clock::now();
  auto result = engine_install(shell, engine, wiring);
  // The timing covers engine_install alone, and it is printed only when the install succeeds.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!result) {
    std::fprintf(stderr, "engine_install: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}
