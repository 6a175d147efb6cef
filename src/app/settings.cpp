#include "app/settings.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>

namespace qelvane {
namespace {

bool names_password(std::string_view key) {
  return ascii_lower(key).find("password") != std::string::npos;
}

// What the page's own test of a value makes of it (`!value` in JavaScript).
bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number()) return value.get<double>() != 0;
  return true;
}

// Bots of the stored accounts that the merged object no longer has; none on any doubt.
std::vector<std::string> removed_bots(const json& stored, const json& merged) {
  auto before = account_bots(stored);
  auto after = account_bots(merged);
  std::vector<std::string> out;
  if (!before || !after) return out;
  for (const auto& bot : *before) {
    if (!after->contains(bot)) out.push_back(bot);
  }
  return out;
}

}  // namespace

std::optional<BotNames> account_bots(const json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto accounts = settings.find("accounts");
  if (accounts == settings.end()) {
    // The page moves such an object's account to "accounts" with the bot "main".
    auto login = settings.find("login");
    if (login != settings.end() && truthy(*login)) return BotNames{"main"};
    return BotNames{};
  }
  if (!accounts->is_array()) return std::nullopt;
  BotNames bots;
  for (const auto& account : *accounts) {
    if (!account.is_object()) return std::nullopt;
    auto bot = account.find("bot");
    if (bot == account.end() || !bot->is_string()) return std::nullopt;
    bots.insert(bot->get<std::string>());
  }
  return bots;
}

std::optional<BotNames> settings_bots() {
  auto path = settings_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found) return BotNames{};
  auto value = read_json_file(*path);
  if (!value) return std::nullopt;
  return account_bots(*value);
}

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
  const json stored = load_settings();
  json merged = stored;
  for (const auto& [key, value] : patch.items()) merged[key] = value;

  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = create_folders(path->parent_path()); !made) return std::unexpected(made.error());
  std::string text = to_pretty(merged);
  // A file the next read would refuse would read as {} and the change after it would lose
  // everything stored.
  if (text.size() > kMaxReadFile) return std::unexpected(errno_text(EFBIG));
  // A removed account's bot must not sign in again at the next engine start, with the engine down
  // now or not; while its files stay, so does the account.
  if (auto removed = removed_bots(stored, merged); !removed.empty()) {
    auto engine = engine_dir();
    if (!engine) return std::unexpected(engine.error());
    if (auto deleted = delete_bot_files(*engine / "config", removed); !deleted) return std::unexpected(deleted.error());
  }
  // An empty folder in the file's place would fail every save for good; one with content is the
  // user's and stays (the write then fails with the system's text).
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec))) std::filesystem::remove(*path, ec);
  // A link kept by a dotfiles manager stays a link: the file it names is replaced.
  if (auto written = write_file_atomic(write_target(*path), text); !written) return std::unexpected(written.error());
  return merged;
}

}  // namespace qelvane
