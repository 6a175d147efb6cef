// A program whose file is replaced while it runs, as an update or a package upgrade does, and
// which then runs an achievements child of itself.
//
//   ach_self_probe --achievements ID MODE   the child: prints a success line with its arguments
//   ach_self_probe replace|delete           replaces its own file by a script that prints a failure
//                                           line (or deletes it), runs one "read" child of itself
//                                           and prints the runner's answer or error text
#include "achievements/runner.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace qelvane;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--achievements") {
    json line = {{"ok", true}, {"args", std::vector<std::string>(args.begin() + 1, args.end())}};
    std::printf("%s\n", line.dump().c_str());
    return 0;
  }
  if (args.size() != 2) return 2;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 3;
  if (args[1] == "replace") {
    std::filesystem::path next = self.string() + ".next";
    std::ofstream(next) << "#!/bin/sh\necho '{\"ok\":false,\"error\":\"the new file ran\"}'\n";
    std::filesystem::permissions(next, std::filesystem::perms(0755), ec);
    std::filesystem::rename(next, self, ec);
  } else {
    std::filesystem::remove(self, ec);
  }
  if (ec) return 4;
  AchievementsWiring wiring;
  wiring.timings.deadline = std::chrono::seconds(20);
  auto answer = run_achievements_child(wiring, 440, "read", std::nullopt);
  std::printf("%s\n", answer ? answer->dump().c_str() : answer.error().c_str());
  return 0;
}
