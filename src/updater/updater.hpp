#pragma once
// Self-update: the signed manifest of the maker's service, the download beside the program, the
// swap of the program file and the clean-up at the next start.
#include "core/json_util.hpp"
#include "extras/services.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvane {

class Shell;

inline constexpr std::string_view kProgramVersion = "0.3.0";
inline constexpr const char* kUpdateProgressEvent = "update-progress";
inline constexpr const char* kUpdatedArg = "--updated";

// The new program file may be this large; a longer body fails instead of filling the disk.
inline constexpr std::uint64_t kUpdateMaxBytes = 1ull << 30;

// update_install's answer for the version that the last install put in place when the program
// did not start as that version afterwards (a publisher's file that still reports an older one).
inline constexpr const char* kUpdateNotApplied = "update_not_applied";

// The update publisher's Ed25519 public key, 64 hexadecimal digits (QELVANE_UPDATE_PUBLIC_KEY).
std::string_view update_public_key();

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  std::optional<std::string> notes;
};

// The "/latest" answer as an object or as an array of four or five elements in member order.
// One of the five members given twice, a missing one or one of the wrong type fails.
std::expected<Manifest, std::string> decode_manifest(const json& value);
std::expected<Manifest, std::string> decode_manifest_text(std::string_view body);

// True when `a` names a newer version than `b` (leading "v"s dropped, dotted decimal parts).
bool newer_version(std::string_view a, std::string_view b);

// The text the publisher signs: "QELVANE " + version + " " + lower-cased sha256.
std::string signed_update_message(const Manifest& manifest);

// Success, "bad_public_key" or "bad_signature".
std::expected<void, std::string> verify_update_signature(const Manifest& manifest, std::string_view public_key_hex);

// The program file's name with its extension (after the last dot) replaced by `extension`, or
// with "." and `extension` appended when it has none.
std::filesystem::path sibling_exe_path(const std::filesystem::path& program, std::string_view extension);

// The running program's file (/proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> running_executable();

// "update.json" in the data folder: the version the last install put in place.
std::expected<std::filesystem::path, std::string> update_record_path();

struct UpdaterTimings {
  std::chrono::milliseconds clean_interval{250};  // wait after each failed deletion of "exe.old"
  int clean_tries_updated = 80;                   // tries when started with "--updated"
  std::chrono::seconds manifest_timeout{10};
  std::chrono::seconds download_timeout{600};     // the whole download
};

// What the updater is wired to; production uses the built-in values, tests their own.
struct UpdaterWiring {
  std::string service_origin{kServiceOrigin};  // the update manifest is its base + "/latest"
  std::string ca_file;  // empty: the system's root certificates
  std::string public_key{update_public_key()};
  UpdaterTimings timings{};
  // The program file that an install replaces and starts again.
  std::function<std::expected<std::filesystem::path, std::string>()> program_path = running_executable;
  // Where the version that the last install put in place is remembered, so that a file that
  // does not start as that version is never installed twice in a row.
  std::function<std::expected<std::filesystem::path, std::string>()> record_path = update_record_path;
  std::uint64_t max_download = kUpdateMaxBytes;
  // Tests only: when set, the named step of the install fails with the errno it gives (0 lets it
  // run). Steps: "create" (the download file), "write" (each chunk), "keep_old" (the hard link),
  // "move_old" (the rename instead, where hard links fail), "place_new" (the rename), "record",
  // "start".
  std::function<int(std::string_view step)> fault;
};

std::expected<Manifest, std::string> fetch_latest_manifest(const UpdaterWiring& wiring);

// The `update_check` command: always an object. The version of a failed install counts as
// available once more, so that the page shows the install's error; after that, no longer.
json update_check(const UpdaterWiring& wiring);

// The `update_install` command: null once the new program runs and the exit was requested.
// The download gives up soon after `cancel` is set (the program's exit has begun).
std::expected<json, std::string> update_install(Shell& shell, const UpdaterWiring& wiring,
                                                const std::atomic<bool>* cancel = nullptr);

// Deletes the "exe.old" an update left beside `program` (80 tries with "--updated" among `args`,
// else one) and any unfinished "exe.new". Blocks while it retries.
void clean_after_update(const std::vector<std::string>& args, const std::filesystem::path& program,
                        const UpdaterTimings& timings = {});
// The same for the running program.
void clean_after_update(const std::vector<std::string>& args);

// At start: whether the last install took. The record goes when this program is the version it
// installed; otherwise that version is marked as failed and is not installed again.
void settle_last_update(const UpdaterWiring& wiring, std::string_view running = kProgramVersion);

}  // namespace qelvane
