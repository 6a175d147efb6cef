#pragma once
// The Steam client on this PC: where Steam for Linux keeps its registry values, the client library
// it ships (loaded only in the "--achievements" child) and what the page asks about it.
#include "core/json_util.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvane {

// The Steam folder, or none when Steam is not installed for this user (no "SteamPath", or no
// linux64/steamclient.so file in that folder).
std::optional<std::string> steam_client_path();

// Values of the current user's Steam registry file (~/.steam/registry.vdf), under HKCU. A missing,
// unreadable or malformed file reads as no value.
std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value);
std::optional<std::uint32_t> read_hkcu_dword(std::string_view subkey, std::string_view value);

// ach_steam: {"installed": bool, "user": decimal Steam id or null}. Never fails.
json ach_steam();

// The record that "Steam_BGetCallback" fills.
struct CallbackMessage {
  std::int32_t user;
  std::int32_t callback;
  std::uint8_t* payload;
  std::int32_t size;
};

// An open connection to the running Steam client through its library. The library is never
// unloaded: the child ends right after its one job.
struct SteamConnection {
  using GetCallbackFn = bool (*)(std::int32_t pipe, CallbackMessage* message, std::int32_t* call);
  using FreeLastCallbackFn = bool (*)(std::int32_t pipe);

  GetCallbackFn get_callback = nullptr;
  FreeLastCallbackFn free_last_callback = nullptr;
  void* client = nullptr;
  void* user_iface = nullptr;
  void* stats = nullptr;
  std::int32_t pipe = 0;
  std::int32_t user = 0;
};

inline constexpr int kCallbackStatsReceived = 1101;
inline constexpr int kCallbackStatsStored = 1102;
inline constexpr int kCallbackPercentagesReceived = 1110;

// Loads <steam folder>/linux64/steamclient.so and opens the pipe, the user and the two
// interfaces. Errors: "load" (library, export or interface missing) or "steam" (no pipe or user).
std::expected<SteamConnection, std::string> load_steam_client(const std::string& steam_folder);

// Releases the user and then the pipe. Safe to call once per connection.
void release_steam_client(const SteamConnection& connection);

// Every pending callback as (number, result value), in the library's order.
std::vector<std::pair<int, std::int32_t>> drain_steam_callbacks(const SteamConnection& connection);

// (achieved, unlock time), or none when the library has no state for the id.
std::optional<std::pair<bool, std::uint32_t>> achievement_state(const SteamConnection& connection,
                                                                std::string_view id);

// The interface slots the child uses, typed for the System V calling convention.
std::uint64_t steam_user_id(const SteamConnection& c);
void request_user_stats(const SteamConnection& c, std::uint64_t steam_id);
std::uint64_t request_global_percentages(const SteamConnection& c);
bool set_achievement(const SteamConnection& c, const char* id);
bool clear_achievement(const SteamConnection& c, const char* id);
bool store_stats(const SteamConnection& c);
std::optional<float> achievement_percent(const SteamConnection& c, const char* id);

// The child's waits.
struct ChildTimings {
  std::chrono::milliseconds stats_wait{20000};
  // The percentages are awaited only this long after the requests.
  std::chrono::milliseconds percent_window{5000};
  std::chrono::milliseconds store_wait{10000};
  std::chrono::milliseconds poll{50};
};

}  // namespace qelvane
