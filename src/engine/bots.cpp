// The files the engine keeps for each bot in its config folder. At every start the engine registers
// every <bot>.json there and starts the enabled ones with the sign-in token of <bot>.db, so files
// of a bot that is no account of ours must not outlive it.
#include "engine/detail.hpp"
#include "core/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace qelvane {
namespace {

// The configuration, the database with the sign-in token, the older releases' sentry file, the
// authenticator to import, the keys to redeem and what became of them.
constexpr std::array<std::string_view, 8> kBotFileSuffixes = {
    ".json", ".db", ".bin", ".maFile", ".keys", ".keys.invalid", ".keys.unused", ".keys.used",
};
// The engine writes each file as "<file>.new" first and moves it into place.
constexpr std::string_view kTemporarySuffix = ".new";

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The names the engine takes for a bot: no hidden name, no path, and never its own "ASF".
bool is_bot_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !equals_ascii_ci(name, "ASF");
}

std::vector<std::string> bot_file_names(std::string_view bot) {
  std::vector<std::string> out;
  for (auto suffix : kBotFileSuffixes) {
    out.push_back(std::string(bot).append(suffix));
    out.push_back(std::string(bot).append(suffix).append(kTemporarySuffix));
  }
  return out;
}

// Every bot whose file `file` may be.
std::vector<std::string_view> bots_of_file(std::string_view file) {
  std::vector<std::string_view> out;
  for (auto suffix : kBotFileSuffixes) {
    for (bool temporary : {false, true}) {
      std::string end(suffix);
      if (temporary) end.append(kTemporarySuffix);
      if (file.size() <= end.size() || !file.ends_with(end)) continue;
      std::string_view bot = file.substr(0, file.size() - end.size());
      if (is_bot_name(bot)) out.push_back(bot);
    }
  }
  return out;
}

class Dir {
 public:
  explicit Dir(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Removes one entry of the folder; a missing one or a folder of that name is no file to delete.
int remove_file(DIR* dir, const char* name) {
  if (::unlinkat(::dirfd(dir), name, 0) == 0) return 0;
  // A name too long for the file system cannot be there either.
  if (errno == ENOENT || errno == ENAMETOOLONG || errno == EISDIR) return 0;
  return errno;
}

}  // namespace

std::expected<void, std::string> delete_bot_files(const std::filesystem::path& config_dir,
                                                  const std::vector<std::string>& bots) {
  Dir dir(config_dir);
  if (!dir.get()) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  int first_error = 0;
  for (const auto& bot : bots) {
    if (!is_bot_name(bot)) continue;
    for (const auto& file : bot_file_names(bot)) {
      int error = remove_file(dir.get(), file.c_str());
      if (error && !first_error) first_error = error;
    }
  }
  if (first_error) return std::unexpected(errno_text(first_error));
  return {};
}

std::expected<void, std::string> prune_bot_files(const std::filesystem::path& config_dir, const BotNames& keep) {
  Dir dir(config_dir);
  if (!dir.get()) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir.get())) {
    auto bots = bots_of_file(entry->d_name);
    if (bots.empty()) continue;
    bool ours = false;
    for (auto bot : bots) ours = ours || keep.contains(std::string(bot));
    if (!ours) doomed.emplace_back(entry->d_name);
  }
  int first_error = 0;
  for (const auto& file : doomed) {
    int error = remove_file(dir.get(), file.c_str());
    if (error && !first_error) first_error = error;
  }
  if (first_error) return std::unexpected(errno_text(first_error));
  return {};
}

}  // namespace qelvane
