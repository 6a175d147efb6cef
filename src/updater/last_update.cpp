/*
 * Keeps the last install's record, a JSON object of "state" and "version", in the data folder's
 * "update.json". read gives nothing for a missing, oversized, malformed or unknown-state file;
 * write replaces it whole. At start, settle_last_update deletes an "installed" record naming the
 * running version and otherwise marks it failed.
 */
#include "updater/last_update.hpp"

#include "core/fs_util.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "updater/updater.hpp"

#include <array>
#include <utility>

namespace qelvane {

namespace last_update {
namespace {

// The stored name of each state; read and write both map through this table.
constexpr std::array<std::pair<State, std::string_view>, 3> kStates{
    {{State::installed, "installed"}, {State::failed, "failed"}, {State::reported, "reported"}}};

// The record is a few dozen bytes; anything larger is not ours.
constexpr std::size_t kMaxRecord = 4096;

}  // namespace

std::optional<Record> read(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxRecord);
  if (!text) return std::nullopt;
  auto value = parse_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("version");
  auto state = value->find("state");
  if (version == value->end() || !version->is_string() || state == value->end() || !state->is_string()) {
    return std::nullopt;
  }
  // A state name outside the table makes the whole record count as absent.
  for (auto [known, name] : kStates) {
    if (state->get<std::string>() == name) return Record{version->get<std::string>(), known};
  }
  return std::nullopt;
}

std::expected<void, std::string> write(const std::filesystem::path& path, const Record& record) {
  std::string_view state;
  for (auto [known, name] : kStates) {
    if (known == record.state) state = name;
  }
  // The data folder, which also holds the engine's secrets: made as the engine's install makes it.
  if (auto made = create_private_folder(path.parent_path()); !made) return made;
  return write_file_atomic(path, to_compact(json{{"state", state}, {"version", record.version}}));
}

bool same_version(std::string_view a, std::string_view b) { return !newer_version(a, b) && !newer_version(b, a); }

}  // namespace last_update

std::expected<std::filesystem::path, std::string> update_record_path() {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "update.json";
}

void settle_last_update(const UpdaterWiring& wiring, std::string_view running) {
  auto path = wiring.record_path();
  if (!path) return;
  auto record = last_update::read(*path);
  // Failed and reported records are left as they are.
  if (!record || record->state != last_update::State::installed) return;
  // The new program started as the installed version, so the record is no longer needed.
  if (last_update::same_version(record->version, running)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return;
  }
  // Another version runs, so update_check offers this one once more.
  record->state = last_update::State::failed;
  (void)last_update::write(*path, *record);
}

}  // namespace qelvane
