#include "achievements/child.hpp"
#include "app/app.hpp"
#include "shell/desktop.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto child = qelvane::child_mode_args(args)) return qelvane::achievements_child_main(*child);
  return qelvane::run_desktop(std::move(args));
}
