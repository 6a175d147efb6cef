/*
 * Finds the user's Steam install through its registry file and the ~/.steam links, and talks to
 * the running Steam client by loading its library and calling interface methods by table slot.
 * load_steam_client fills a SteamConnection that every later call reads, and once it succeeds,
 * release_steam_client undoes the user and then the pipe. Requests made through the stats
 * interface are answered through callbacks, which drain_steam_callbacks collects as (number,
 * result value) pairs. ach_steam only checks files and never loads the library.
 */
#include "achievements/steam.hpp"

#include "core/fs_util.hpp"
#include "platform/steam_registry.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qelvane {
namespace {

// Subkey under HKCU in the registry file that holds SteamPath.
constexpr const char* kSteamKey = "Software\\Valve\\Steam";
// Subkey holding ActiveUser, the signed-in account number; ach_steam treats 0 as no user.
constexpr const char* kActiveProcessKey = "Software\\Valve\\Steam\\ActiveProcess";
// Added to the 32-bit account number to form the 64-bit id the page sees. For example, account 5
// gives 0x0110000100000005, which is sent as a decimal string.
constexpr std::uint64_t kIndividualAccountBase = 0x0110000100000000ull;

// Interface methods are called through the object's table of methods, the object itself passed
// first (the System V convention the library is built with). Booleans come back as one byte.
template <typename R, typename... A>
R call_slot(void* iface, int slot, A... args) {
  // The object's first word points at its method table, and slot indexes that table. A slot number
  // and argument list must match the library's method exactly, since nothing checks them.
  void** table = *static_cast<void***>(iface);
  auto fn = reinterpret_cast<R (*)(void*, A...)>(table[slot]);
  return fn(iface, args...);
}

// HOME must be set and absolute. Otherwise no file is read, so a relative HOME never resolves
// against the working directory.
std::optional<std::string> read_registry_file() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  auto text = read_regular_file(std::filesystem::path(home) / ".steam" / "registry.vdf");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The result value is the 32-bit integer at byte offset 8 of the payload. It is copied out with
// memcpy, so the payload needs no particular alignment. A missing payload, or one shorter than 12
// bytes, gives 0.
std::int32_t result_value(const CallbackMessage& m) {
  if (m.payload == nullptr || m.size < 12) return 0;
  std::int32_t v;
  std::memcpy(&v, m.payload + 8, sizeof v);
  return v;
}

}  // namespace

// Rereads the whole file on every call, so nothing is cached between lookups.
std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value) {
  auto text = read_registry_file();
  if (!text) return std::nullopt;
  auto found = find_registry_text(*text, subkey, value);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// Goes through read_hkcu_string, so it has the same missing-file and missing-value cases, and then
// applies parse_registry_dword to the text.
std::optional<std::uint32_t> read_hkcu_dword(std::string_view subkey, std::string_view value) {
  auto text = read_hkcu_string(subkey, value);
  if (!text) return std::nullopt;
  return parse_registry_dword(*text);
}

// Tries SteamPath first, then ~/.steam/root, then ~/.steam/steam. A candidate counts only when
// linux64/steamclient.so is a regular file in it. The error_code overloads keep a broken link or
// unreadable folder from throwing, so such a candidate is simply skipped.
std::optional<std::string> steam_client_path() {
  auto has_library = [](const std::string& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(folder) / "linux64" / "steamclient.so", ec);
  };
  // A relative folder would load a library from wherever the program was started.
  if (auto folder = read_hkcu_string(kSteamKey, "SteamPath"); folder && !folder->empty() && (*folder)[0] == '/') {
    if (has_library(*folder)) return folder;
  }
  // Steam for Linux seldom writes SteamPath; its own marker of the install is the ~/.steam/root
  // link (~/.steam/steam in older installs).
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  for (const char* link : {"root", "steam"}) {
    std::error_code ec;
    // canonical follows the link to the real folder, so the returned path no longer depends on the
    // link.
    auto target = std::filesystem::canonical(std::filesystem::path(home) / ".steam" / link, ec);
    if (!ec && has_library(target.string())) return target.string();
  }
  return std::nullopt;
}

json ach_steam() {
  json user = nullptr;
  // A missing ActiveUser, or one of 0, leaves user as JSON null.
  if (auto id = read_hkcu_dword(kActiveProcessKey, "ActiveUser"); id && *id != 0) {
    user = std::to_string(kIndividualAccountBase + *id);
  }
  // installed only says the library file exists; it does not show that Steam is running.
  return json{{"installed", steam_client_path().has_value()}, {"user", user}};
}

// Each step needs the ones before it: library, the three exports, client, pipe, user, then the two
// interfaces. Every failure after a pipe exists goes through release_steam_client before
// returning.
std::expected<SteamConnection, std::string> load_steam_client(const std::string& steam_folder) {
  const std::string library = (std::filesystem::path(steam_folder) / "linux64" / "steamclient.so").string();
  // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here rather
  // than on a later call. RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("load"));
  using CreateInterfaceFn = void* (*)(const char* version, int* code);
  auto create = reinterpret_cast<CreateInterfaceFn>(::dlsym(handle, "CreateInterface"));
  SteamConnection c;
  c.get_callback = reinterpret_cast<SteamConnection::GetCallbackFn>(::dlsym(handle, "Steam_BGetCallback"));
  c.free_last_callback =
      reinterpret_cast<SteamConnection::FreeLastCallbackFn>(::dlsym(handle, "Steam_FreeLastCallback"));
  if (!create || !c.get_callback || !c.free_last_callback) return std::unexpected(std::string("load"));
  c.client = create("SteamClient018", nullptr);
  if (!c.client) return std::unexpected(std::string("load"));
  c.pipe = call_slot<std::int32_t>(c.client, 0);
  // A pipe of 0 is reported as "steam", the error for a client that gives no pipe or user.
  if (c.pipe == 0) return std::unexpected(std::string("steam"));
  c.user = call_slot<std::int32_t>(c.client, 2, c.pipe);
  if (c.user == 0) {
    release_steam_client(c);
    return std::unexpected(std::string("steam"));
  }
  c.user_iface = call_slot<void*>(c.client, 5, c.user, c.pipe, "SteamUser012");
  // The stats interface is requested only once the user interface exists, so the single check
  // below covers both.
  if (c.user_iface) c.stats = call_slot<void*>(c.client, 13, c.user, c.pipe, "STEAMUSERSTATS_INTERFACE_VERSION013");
  if (!c.user_iface || !c.stats) {
    release_steam_client(c);
    return std::unexpected(std::string("load"));
  }
  return c;
}

void release_steam_client(const SteamConnection& c) {
  call_slot<void>(c.client, 4, c.pipe, c.user);
  call_slot<void>(c.client, 1, c.pipe);
}

// Loops until get_callback reports nothing pending. Each message's value is copied out before
// free_last_callback, so a payload is never read after it is freed.
std::vector<std::pair<int, std::int32_t>> drain_steam_callbacks(const SteamConnection& c) {
  std::vector<std::pair<int, std::int32_t>> out;
  for (;;) {
    CallbackMessage message{};
    std::int32_t call = 0;
    if (!c.get_callback(c.pipe, &message, &call)) return out;
    out.emplace_back(message.callback, result_value(message));
    c.free_last_callback(c.pipe);
  }
}

std::optional<std::pair<bool, std::uint32_t>> achievement_state(const SteamConnection& c, std::string_view id) {
  // An id with an embedded NUL would be cut short by c_str and name a different achievement, so it
  // reads as no state instead.
  if (id.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(id);
  std::uint8_t achieved = 0;
  std::uint32_t unlocked = 0;
  // The one-byte answer decides the result. On false, the zeros set above are not returned.
  if (!call_slot<std::uint8_t>(c.stats, 8, text.c_str(), &achieved, &unlocked)) return std::nullopt;
  return std::pair{achieved != 0, unlocked};
}

std::uint64_t steam_user_id(const SteamConnection& c) { return call_slot<std::uint64_t>(c.user_iface, 2); }

void request_user_stats(const SteamConnection& c, std::uint64_t steam_id) {
  // The 64-bit answer is not kept.
  call_slot<std::uint64_t>(c.stats, 15, steam_id);
}

std::uint64_t request_global_percentages(const SteamConnection& c) { return call_slot<std::uint64_t>(c.stats, 33); }

bool set_achievement(const SteamConnection& c, const char* id) { return call_slot<std::uint8_t>(c.stats, 6, id) != 0; }

bool clear_achievement(const SteamConnection& c, const char* id) {
  return call_slot<std::uint8_t>(c.stats, 7, id) != 0;
}

bool store_stats(const SteamConnection& c) { return call_slot<std::uint8_t>(c.stats, 9) != 0; }

std::optional<float> achievement_percent(const SteamConnection& c, const char* id) {
  float percent = 0;
  // A false answer gives none rather than the 0 that percent starts at.
  if (!call_slot<std::uint8_t>(c.stats, 36, id, &percent)) return std::nullopt;
  return percent;
}

}  // namespace qelvane
