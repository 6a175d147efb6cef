// Card-set prices from the market search, kept for a day per app in "card_sets.json".
#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "extras/extras.hpp"
#include "extras/http_client.hpp"

#include <limits>
#include <thread>

namespace qelvane {
namespace {

constexpr std::string_view kTradingCard = " Trading Card";

// application/x-www-form-urlencoded, as a browser encodes a form.
std::string form_encode(std::string_view text) {
  // Only letters, digits and * - . _ pass unchanged; a space becomes '+' and every other byte
  // becomes %XX in upper-case hex, so "category_753_Game[]" goes out as "category_753_Game%5B%5D".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above; 0xE9
  // gives "%E9".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_';
    if (plain) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else out.append({'%', kHex[c >> 4], kHex[c & 15]});
  }
  return out;
}

// Signed and unsigned JSON integers both count when not negative; negatives, floats, strings and
// other kinds give nothing.
std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  // A time before the epoch floors to a negative count and is clamped to 0.
  return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A missing or unreadable "at" counts as 0 and is stale for any later clock, while an "at" ahead
// of now counts as fresh; with now = 100000, at = 13601 is 86399 seconds old and fresh, at = 13600
// is stale.
bool fresh(const json& entry, std::int64_t now) {
  std::uint64_t at = 0;
  if (entry.is_object())
    if (auto it = entry.find("at"); it != entry.end()) at = non_negative(*it).value_or(0);
  if (at >= static_cast<std::uint64_t>(now)) return true;
  // The check above leaves at < now here, so the subtraction cannot wrap.
  return static_cast<std::uint64_t>(now) - at <= static_cast<std::uint64_t>(kCacheFreshSeconds);
}

}  // namespace

// The outer appid is always 753 and the requested app appears only as tag_app_<appid>; count 10
// matches card_set's step of start, so appid 440 at start 20 sends start=20 and
// category_753_Game%5B%5D=tag_app_440.
std::string market_search_query(std::uint32_t appid, std::uint64_t start) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"norender", "1"},
      {"appid", "753"},
      {"count", "10"},
      {"start", std::to_string(start)},
      {"sort_column", "price"},
      {"sort_dir", "asc"},
      {"category_753_Game[]", "tag_app_" + std::to_string(appid)},
      {"category_753_item_class[]", "tag_item_class_2"},
      {"category_753_cardborder[]", "tag_cardborder_0"},
  };
  std::string query;
  for (const auto& [key, value] : fields) {
    if (!query.empty()) query.push_back('&');
    query += form_encode(key) + "=" + form_encode(value);
  }
  return query;
}

std::optional<CardSetPage> sum_card_set(const json& page, std::uint32_t appid) {
  if (!page.is_object()) return std::nullopt;
  auto success = page.find("success");
  if (success == page.end() || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  // The hyphen keeps appid 44 from matching hash names of app 440, such as "440-...".
  const std::string prefix = std::to_string(appid) + "-";
  auto results = page.find("results");
  if (results == page.end() || !results->is_array()) return std::nullopt;

  CardSetPage out;
  for (const json& result : *results) {
    if (!result.is_object()) continue;
    auto hash = result.find("hash_name");
    if (hash == result.end() || !hash->is_string() || !hash->get_ref<const std::string&>().starts_with(prefix)) continue;
    if (auto price = result.find("sell_price"); price != result.end()) {
      // A negative or non-integer price adds 0; a result without sell_price adds nothing.
      std::uint64_t add = non_negative(*price).value_or(0);
      // Saturates rather than wrapping round to a small price.
      out.cents = add > std::numeric_limits<std::uint64_t>::max() - out.cents ? std::numeric_limits<std::uint64_t>::max()
                                                                              : out.cents + add;
    }
    // The name comes from the first matching result with a string type; one without a type leaves
    // it empty for the next, and every trailing " Trading Card" is cut.
    if (out.name.empty()) {
      std::string type;
      if (auto desc = result.find("asset_description"); desc != result.end() && desc->is_object())
        if (auto t = desc->find("type"); t != desc->end() && t->is_string()) type = t->get<std::string>();
      while (type.ends_with(kTradingCard)) type.resize(type.size() - kTradingCard.size());
      out.name = std::move(type);
    }
  }
  if (auto total = page.find("total_count"); total != page.end()) out.total_count = non_negative(*total).value_or(0);
  return out;
}

std::expected<json, std::string> card_set(const ExtrasWiring& wiring, std::uint32_t appid) {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  const auto path = *data / "card_sets.json";
  const std::string key = std::to_string(appid);

  json cache = json::object();
  // An unreadable or unparsable file leaves an empty object, so the lookup goes to the market.
  if (auto read = read_json_file(path)) cache = std::move(*read);
  if (cache.is_object())
    if (auto entry = cache.find(key); entry != cache.end() && fresh(*entry, seconds_since_epoch(wiring.now())))
      return *entry;

  auto client = http_client(wiring.timings.market_limit, {.ca_file = wiring.ca_file});
  if (!client) return std::unexpected(client.error());

  const std::string endpoint = wiring.market_origin + "/market/search/render/?";
  std::uint64_t start = 0, cents = 0, cards = 0;
  std::string name;
  for (;;) {
    auto answer = client->get(endpoint + market_search_query(appid, start));
    // Every failure returns before the cache is touched, so an error is never stored.
    if (!answer) return std::unexpected(std::string(answer.error().stage == HttpError::Stage::send ? "offline" : "steam"));
    if (answer->status == 429) return std::unexpected(std::string("rate"));
    // Any status other than 429 is parsed, so an error page that is not JSON, or lacks a true
    // "success", ends as "steam".
    auto page_json = parse_strict(answer->body);
    if (!page_json) return std::unexpected(std::string("steam"));
    auto page = sum_card_set(*page_json, appid);
    if (!page) return std::unexpected(std::string("steam"));
    cents = page->cents > std::numeric_limits<std::uint64_t>::max() - cents ? std::numeric_limits<std::uint64_t>::max()
                                                                            : cents + page->cents;
    // cards is the last page's total_count, not a count of results seen.
    cards = page->total_count;
    if (name.empty()) name = std::move(page->name);
    start += 10;
    // At most three pages are read: start 0, 10, 20, then 30 exceeds 29; with total_count 25 all
    // three are read, with 8 only one.
    if (start >= page->total_count || start > 29) break;
    std::this_thread::sleep_for(wiring.timings.market_pause);
  }

  json result = {{"at", static_cast<std::uint64_t>(seconds_since_epoch(wiring.now()))}, {"cards", cards}, {"cents", cents}, {"name", name}};
  // Another kind of value in the file holds no entries; it gives way to the new object.
  if (!cache.is_object()) cache = json::object();
  // A write that fails is ignored: the result is still returned and the next lookup simply asks
  // the market again.
  cache[key] = result;
  (void)create_private_folder(*data);
  (void)write_file_atomic(path, to_compact(cache));
  return result;
}

}  // namespace qelvane
