#include "achievements/child.hpp"
#include "app/app.hpp"
#include "shell/desktop.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) must fail a write with "File too large", not kill the program
  // and orphan the engine. Children get the default back when they are spawned.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto child = qelvane::child_mode_args(args)) return qelvane::achievements_child_main(*child);
  return qelvane::run_desktop(std::move(args));
}
