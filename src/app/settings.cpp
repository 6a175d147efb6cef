#include "app/settings.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"

#include <algorithm>
#include <cerrno>

namespace qelvane {
namespace {

bool names_password(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("password") != std::string::npos;
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "settings.json";
}

json load_settings() {
  auto path = settings_path();
  if (!path) return json::object();
  auto value = read_json_file(*path);
  if (!value || !value->is_object()) return json::object();
  return std::move(*value);
}

void clean_settings_temporaries() {
  auto path = settings_path();
  if (!path) return;
  remove_stale_temporaries(*path);
  // A linked file is written beside its target.
  if (auto target = write_target(*path); target != *path) remove_stale_temporaries(target);
}

bool setting_flag(std::string_view key) {
  json settings = load_settings();
  auto it = settings.find(std::string(key));
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::expected<json, std::string> settings_set(const json& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("patch is not an object"));
  // Refuse before reading or writing anything, so a refused patch leaves the file untouched.
  for (const auto& [key, value] : patch.items()) {
    if (names_password(key)) return std::unexpected(std::string(kRefusePassword));
  }
  json merged = load_settings();
  for (const auto& [key, value] : patch.items()) merged[key] = value;

  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = create_folders(path->parent_path()); !made) return std::unexpected(made.error());
  std::string text = to_pretty(merged);
  // A file the next read would refuse would read as {} and the change after it would lose
  // everything stored.
  if (text.size() > kMaxReadFile) return std::unexpected(errno_text(EFBIG));
  // An empty folder in the file's place would fail every save for good; one with content is the
  // user's and stays (the write then fails with the system's text).
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec))) std::filesystem::remove(*path, ec);
  // A link kept by a dotfiles manager stays a link: the file it names is replaced.
  if (auto written = write_file_atomic(write_target(*path), text); !written) return std::unexpected(written.error());
  return merged;
}

}  // namespace qelvane
