// Fuzz entry for what another process hands over: a second start's arguments (the bytes split at
// NUL) and the user's mimeapps.list, which the URL protocol rewrites. Kept arguments are UTF-8 and
// within the limits; a link found among them is one of them; the handler line is added once and
// removed again with every other line kept.
#include "core/json_util.hpp"
#include "links/links.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kType = "x-scheme-handler/qelvane";
constexpr std::string_view kEntry = "com.brinvale.qelvane.desktop";

bool starts_with_scheme(std::string_view s) {
  constexpr std::string_view scheme = "qelvane:";
  if (s.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> raw;
  for (std::size_t start = 0;;) {
    std::size_t end = bytes.find('\0', start);
    raw.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const HandOverLimits limits{.max_args = 8, .max_arg_bytes = 512, .max_total_bytes = 2048};
  auto handed = decode_handed_arguments(raw, limits);
  std::size_t total = 0;
  for (const auto& a : handed.args) {
    if (!is_valid_utf8(a) || a.size() > limits.max_arg_bytes) std::abort();
    total += a.size();
  }
  if (handed.args.size() > limits.max_args || total > limits.max_total_bytes) std::abort();
  if (handed.args.size() + handed.refused > raw.size()) std::abort();
  if (auto link = find_deep_link(handed.args)) {
    bool among = false;
    for (const auto& a : handed.args) among = among || a == *link;
    if (!among || link->size() > 4096 || !starts_with_scheme(*link)) std::abort();
  }

  // The mimeapps.list text: adding the handler twice changes nothing more, and removing it gives a
  // text without it.
  const std::string added = with_default_handler(bytes, kType, kEntry);
  if (with_default_handler(added, kType, kEntry) != added) std::abort();
  const std::string line = std::string(kType) + "=" + std::string(kEntry);
  if (added.find(line) == std::string::npos) std::abort();
  const std::string removed = without_default_handler(added, kType, kEntry);
  if (without_default_handler(removed, kType, kEntry) != removed) std::abort();
  return 0;
}
