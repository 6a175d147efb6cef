#pragma once
// The online services behind five page commands: the maker's feed and free-games list, card-set
// prices from the market search, and the Telegram bridge.
#include "core/json_util.hpp"
#include "extras/services.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

// Both caches are fresh while their age in whole seconds is at most this.
inline constexpr std::int64_t kCacheFreshSeconds = 86'399;

// --- the maker's feed and free list ---

// "feed.json" in the data folder; nothing when the data folder cannot be resolved.
std::optional<std::filesystem::path> feed_cache_path();

struct CachedJson {
  json value;
  std::int64_t age = 0;  // whole seconds since the file's modification; 0 when that lies ahead
};
// Any JSON value the file holds, with its age; nothing when it cannot be read or parsed.
std::optional<CachedJson> read_feed_cache(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

bool valid_feed(const json& value);
bool valid_free_list(const json& value);

// The feed, a one-day cache in front of the service, the stale cache when the service fails; null
// when there is nothing to answer. Never fails.
json feed_get(const ExtrasWiring& wiring);
// The free-games list as the service sends it, or null. Never fails.
json free_get(const ExtrasWiring& wiring);

// --- card-set prices ---

struct CardSetPage {
  std::uint64_t total_count = 0;
  std::uint64_t cents = 0;
  std::string name;
};
// What one search page says about the app's set; nothing when it is not a successful search.
std::optional<CardSetPage> sum_card_set(const json& page, std::uint32_t appid);
// The search's query for one page, in its order and form encoding.
std::string market_search_query(std::uint32_t appid, std::uint64_t start);
// {"at","cards","cents","name"} for the app, from the day-long cache or at most three search
// pages; or "offline", "rate", "steam", or a folder or client error text.
std::expected<json, std::string> card_set(const ExtrasWiring& wiring, std::uint32_t appid);

// --- Telegram ---

bool valid_bot_token(std::string_view token);
// Telegram's whole answer when "ok" is true; otherwise "bad_token", "offline", Telegram's
// description, "telegram_error" or the client's error text. The token never appears in an error.
std::expected<json, std::string> telegram_call(const ExtrasWiring& wiring, const std::string& token,
                                               std::string_view method, const json& body);
// null once sent.
std::expected<json, std::string> telegram_send(const ExtrasWiring& wiring, std::string_view token,
                                               std::int64_t chat_id, const std::string& text);
// The chat id of the newest private chat among the bot's updates, or "no_chat".
std::expected<json, std::string> telegram_link(const ExtrasWiring& wiring, std::string_view token);
std::optional<std::int64_t> chat_from_updates(const json& answer);

}  // namespace qelvane
