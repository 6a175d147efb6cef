#pragma once
// Finding a program's processes from outside, whoever started them: for tests that check that an
// engine ends with the program that started it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace qelvane::testing {

// Processes running `program`, whoever their parent is.
inline std::vector<pid_t> processes_of(const std::filesystem::path& program) {
  std::vector<pid_t> out;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// Ended and gone, or a zombie that only its new parent has yet to reap.
inline bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace qelvane::testing
