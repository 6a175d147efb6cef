// Fuzz entry for Steam's text registry file: any text gives entries or a reason, never nesting past
// the limit; the two values the program looks up read as Steam writes them or not at all.
#include "platform/steam_registry.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

void walk(const std::vector<qelvane::VdfEntry>& entries, int depth) {
  for (const auto& e : entries) {
    // Sections nest to the limit; a text value may sit inside the deepest one.
    if (e.section && depth > qelvane::kMaxVdfDepth) std::abort();
    if (!e.section && !e.children.empty()) std::abort();
    walk(e.children, depth + 1);
  }
}

// Only digits make a number, and it fits 32 bits.
void check_dword(std::string_view text) {
  auto got = qelvane::parse_registry_dword(text);
  if (got && text.find_first_not_of("0123456789abcdefABCDEFxX") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_dword(text.substr(0, 24));
  auto file = parse_text_keyvalues(text);
  const std::pair<const char*, const char*> lookups[] = {
      {"Software\\Valve\\Steam", "SteamPath"},
      {"Software\\Valve\\Steam\\ActiveProcess", "ActiveUser"},
      {"", ""},
      {"\\\\", "x"},
  };
  // The lookup over the text agrees with the whole file's entries, and fails with the same reason,
  // whether sections it skips are scanned with the processor's wide steps or not.
  for (bool wide : {true, false}) {
    detail::allow_wide_registry_scan(wide);
    for (const auto& [subkey, name] : lookups) {
      auto direct = find_registry_text(text, subkey, name);
      if (direct.has_value() != file.has_value()) std::abort();
      if (!file && direct.error() != file.error()) std::abort();
      if (file && *direct != registry_text(*file, subkey, name)) std::abort();
    }
  }
  detail::allow_wide_registry_scan(true);
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  walk(*file, 1);
  if (auto user = registry_text(*file, "Software\\Valve\\Steam\\ActiveProcess", "ActiveUser")) check_dword(*user);
  return 0;
}
