#pragma once
// What the program remembers of its last install, from the old program to the new one: the
// version put in place, and whether the new program started as that version.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qelvane::last_update {

enum class State {
  installed,  // put in place and started; its first start has not looked yet
  failed,     // the program then started as another version; the page has not been told
  reported,   // failed, and update_install has said so
};

struct Record {
  std::string version;
  State state = State::installed;
};

// Nothing when the file is missing or cannot be read as a record: no earlier install then.
std::optional<Record> read(const std::filesystem::path& path);
// Replaces the file whole.
std::expected<void, std::string> write(const std::filesystem::path& path, const Record& record);

// Whether two version texts name the same version ("v0.4.0" and "0.4.0.0" are "0.4.0").
bool same_version(std::string_view a, std::string_view b);

}  // namespace qelvane::last_update
