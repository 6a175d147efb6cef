// A small program that shares the updater with the real one, for the whole-process update test
// (the GUI program needs a desktop session for its start-up, this needs none).
//
//   update_probe install ORIGIN CA_FILE KEY   runs the install against the service at ORIGIN and
//                                             prints its answer ("null" or the error text)
//   update_probe --updated                    what the new file does at its start: the clean-up,
//                                             then "<own path>.started" records the arguments and
//                                             whether "exe.old" is still there
#include "core/memory_shell.hpp"
#include "updater/updater.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace qelvane;
  std::vector<std::string> args(argv, argv + argc);
  // First, as in the program's start-up.
  clean_after_update(args);
  auto self = running_executable();
  if (!self) return 3;

  if (args.size() == 5 && args[1] == "install") {
    UpdaterWiring wiring;
    wiring.service_origin = args[2];
    wiring.ca_file = args[3];
    wiring.public_key = args[4];
    MemoryShell shell;
    auto answer = update_install(shell, wiring);
    std::printf("%s\n", answer ? answer->dump().c_str() : answer.error().c_str());
    std::fflush(stdout);
    return answer && shell.exit_code() == 0 ? 0 : 1;
  }

  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  std::error_code ec;
  bool old_left = std::filesystem::exists(sibling_exe_path(*self, "exe.old"), ec);
  std::ofstream(self->string() + ".started") << line << "\n" << (old_left ? "exe.old present" : "exe.old gone") << "\n";
  return 0;
}
