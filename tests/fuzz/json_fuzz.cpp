// Fuzz entry for the JSON reader behind the engine's IPC answers and every service's answer, and
// for what reads those answers: the feed and free-list checks, a market search page and Telegram's
// updates. The reader must agree with nlohmann's own parser except where it is stricter on purpose
// (nesting past the limit, a byte-order mark, refused duplicates).
#include "core/json_util.hpp"
#include "extras/extras.hpp"
#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

int depth_of(const qelvane::json& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + (v.is_structured() ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  auto strict = parse_json(text, DuplicateKeys::refuse);
  // Refusing duplicates only ever refuses more.
  if (strict && (!value || *strict != *value)) std::abort();
  if (!value) {
    if (value.error().empty()) std::abort();
    return 0;
  }
  if (depth_of(*value) > kMaxJsonDepth) std::abort();
  // What the reader accepts, nlohmann reads the same.
  if (text.starts_with("\xEF\xBB\xBF") || json::parse(text, nullptr, false) != *value) std::abort();
  // Written back compactly, it reads back the same.
  if (parse_json(to_compact(*value)) != value) std::abort();

  (void)valid_feed(*value);
  (void)valid_free_list(*value);
  if (auto page = sum_card_set(*value, 620)) {
    if (page->name.ends_with(" Trading Card")) std::abort();
  }
  if (auto chat = chat_from_updates(*value)) (void)*chat;
  (void)decode_manifest(*value);
  return 0;
}
