/*
 * Creates a fresh directory under the system temp folder and points HOME at it. XDG_CONFIG_HOME,
 * XDG_DATA_HOME and XDG_CACHE_HOME are unset, so the XDG defaults fall inside the new home. The
 * destructor puts the four variables back as they were, set or unset, and removes the directory
 * tree, ignoring errors.
 */
#pragma once
// A throw-away home folder with the XDG variables pointed into it, restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qelvane::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvane-home-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place. If it fails, the test program aborts.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    // saved_ holds one entry per kVariables entry, in the same order, which the destructor's index
    // loop relies on.
    for (const char* name : kVariables) saved_.push_back(get(name));
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
  }
  ~TempHome() {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVariables[i]);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Matches the XDG defaults under root_, which hold because the constructor unset the XDG
  // variables.
  std::filesystem::path config() const { return root_ / ".config/com.brinvale.qelvane"; }
  std::filesystem::path data() const { return root_ / ".local/share/com.brinvale.qelvane"; }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace qelvane::testing
