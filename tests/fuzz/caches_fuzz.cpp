// Fuzz entry for the two caches in the data folder, the feed's and the card sets'. The online
// services are a closed loopback port, so what each command answers comes from the cache alone: a
// valid feed as it is stored, a fresh card-set entry as it is stored, and otherwise the fall-back.
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "extras/extras.hpp"
#include "fuzz_home.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  (void)fuzz::private_home();
  const auto dir = *data_dir();
  std::filesystem::create_directories(dir);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"feed.json", "card_sets.json"}) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  }
  const ExtrasWiring wiring{.service_origin = "http://127.0.0.1:9",
                            .market_origin = "http://127.0.0.1:9",
                            .telegram_origin = "http://127.0.0.1:9",
                            .timings = {.feed_limit = 2s, .free_limit = 2s, .market_limit = 2s, .market_pause = 1ms}};
  const auto stored = parse_strict(bytes);

  auto cached = read_feed_cache(dir / "feed.json");
  if (cached.has_value() != stored.has_value() || (cached && cached->value != *stored)) std::abort();
  const json feed = feed_get(wiring);
  if (feed != (stored && valid_feed(*stored) ? *stored : json(nullptr))) std::abort();

  auto card = card_set(wiring, 620);
  if (card) {
    // Only the cache can have answered.
    if (!stored || !stored->is_object() || !stored->contains("620") || (*stored)["620"] != *card) std::abort();
  } else if (card.error() != "offline") {
    std::abort();
  }
  return 0;
}
