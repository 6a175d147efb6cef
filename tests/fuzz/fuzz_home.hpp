#pragma once
// A private home folder for the entries that read files from the per-user folders: made on first
// use with the XDG variables cleared, removed when the program ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace qelvane::fuzz {

inline const std::filesystem::path& private_home() {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_home(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return home;
}

}  // namespace qelvane::fuzz
