// A small program that shares the updater with the real one, for the whole-process update test
// (the GUI program needs a desktop session for its start-up, this needs none).
//
//   update_probe install ORIGIN CA_FILE KEY   runs the install against the service at ORIGIN and
//                                             prints its answer ("null" or the error text)
//   update_probe --updated                    what the new file does at its start: the clean-up
//                                             and the look at the last install, then it adds to
//                                             "<own path>.started" its arguments and whether
//                                             "exe.old" is still there
// With QELVANE_PROBE_SERVICE, _CA and _KEY set, a start that is not an install then does what the
// page does at its start: the check ("check: available" or "check: none"), and the install of what
// is offered ("install: " and its answer), both added to the same file. A fuse stops it after three
// starts, so that a program that updates itself in a loop still ends.
#include "core/memory_shell.hpp"
#include "updater/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::size_t starts_recorded(const std::string& log) {
  std::ifstream in(log);
  std::size_t starts = 0;
  for (std::string line; std::getline(in, line);) starts += line.starts_with("--updated");
  return starts;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelvane;
  std::vector<std::string> args(argv, argv + argc);
  // First, as in the program's start-up.
  clean_after_update(args);
  UpdaterWiring wiring;
  settle_last_update(wiring);
  auto self = running_executable();
  if (!self) return 3;

  if (args.size() == 5 && args[1] == "install") {
    wiring.service_origin = args[2];
    wiring.ca_file = args[3];
    wiring.public_key = args[4];
    MemoryShell shell;
    auto answer = update_install(shell, wiring);
    std::printf("%s\n", answer ? answer->dump().c_str() : answer.error().c_str());
    std::fflush(stdout);
    return answer && shell.exit_code() == 0 ? 0 : 1;
  }

  std::string log = self->string() + ".started";
  bool fuse_blown = starts_recorded(log) >= 3;
  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  std::error_code ec;
  bool old_left = std::filesystem::exists(sibling_exe_path(*self, "exe.old"), ec);
  std::ostringstream out;
  out << line << "\n" << (old_left ? "exe.old present" : "exe.old gone") << "\n";

  if (!env("QELVANE_PROBE_SERVICE").empty() && !fuse_blown) {
    wiring.service_origin = env("QELVANE_PROBE_SERVICE");
    wiring.ca_file = env("QELVANE_PROBE_CA");
    wiring.public_key = env("QELVANE_PROBE_KEY");
    bool offered = update_check(wiring)["available"] == true;
    out << "check: " << (offered ? "available" : "none") << "\n";
    if (offered) {
      MemoryShell shell;
      auto answer = update_install(shell, wiring);
      out << "install: " << (answer ? answer->dump() : answer.error()) << "\n";
    }
  }
  // One write, so that a reader never sees half a start's lines.
  std::ofstream(log, std::ios::app) << out.str();
  return 0;
}
