// The maker's feed (cached for a day) and free-games list.
#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "extras/extras.hpp"
#include "extras/http_client.hpp"

namespace qelvane {
namespace {

bool is_integer_one(const json& v) { return v.is_number_integer() && v.get<std::int64_t>() == 1; }

// A JSON answer of the service, or nothing on any failure to send, an error status or a body that
// is not JSON.
std::optional<json> fetch_json(const ExtrasWiring& wiring, std::string_view path, std::chrono::milliseconds limit) {
  auto client = http_client(limit, {.ca_file = wiring.ca_file});
  if (!client) return std::nullopt;
  auto answer = client->get(wiring.service_base() + std::string(path));
  if (!answer || (answer->status >= 400 && answer->status <= 599)) return std::nullopt;
  return parse_strict(answer->body);
}

}  // namespace

bool valid_feed(const json& value) {
  if (!value.is_object()) return false;
  auto v = value.find("v"), sales = value.find("sales"), sets = value.find("sets");
  return v != value.end() && is_integer_one(*v) && sales != value.end() && sales->is_array() && sets != value.end() &&
         sets->is_object();
}

bool valid_free_list(const json& value) {
  if (!value.is_object()) return false;
  auto v = value.find("v"), steam = value.find("steam"), keys = value.find("keys");
  return v != value.end() && is_integer_one(*v) && steam != value.end() && steam->is_array() && keys != value.end() &&
         keys->is_array();
}

std::optional<std::filesystem::path> feed_cache_path() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "feed.json";
}

std::optional<CachedJson> read_feed_cache(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto elapsed = std::chrono::floor<std::chrono::seconds>(now - std::chrono::file_clock::to_sys(modified));
  std::int64_t age = std::max<std::int64_t>(0, elapsed.count());
  // Whatever size a fetch may bring must also read back.
  auto text = read_regular_file(path, kDefaultMaxBody);
  if (!text) return std::nullopt;
  auto value = parse_strict(*text);
  if (!value) return std::nullopt;
  return CachedJson{std::move(*value), age};
}

json feed_get(const ExtrasWiring& wiring) {
  auto path = feed_cache_path();
  if (!path) return nullptr;
  auto cached = read_feed_cache(*path, wiring.now());
  bool cache_valid = cached && valid_feed(cached->value);
  if (cache_valid && cached->age <= kCacheFreshSeconds) return cached->value;

  if (auto fetched = fetch_json(wiring, "/feed", wiring.timings.feed_limit); fetched && valid_feed(*fetched)) {
    // A cache that cannot be written costs only a later request.
    (void)create_private_folder(path->parent_path());
    (void)write_file_atomic(*path, to_compact(*fetched));
    return *fetched;
  }
  return cache_valid ? cached->value : json(nullptr);
}

json free_get(const ExtrasWiring& wiring) {
  auto fetched = fetch_json(wiring, "/free", wiring.timings.free_limit);
  if (fetched && valid_free_list(*fetched)) return *fetched;
  return nullptr;
}

}  // namespace qelvane
