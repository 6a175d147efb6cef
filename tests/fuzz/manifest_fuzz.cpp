// Fuzz entry for the update manifest: any text gives a manifest or a reason; an accepted one reads
// back the same from its object form, and no made-up signature passes.
#include "core/json_util.hpp"
#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = decode_manifest_text(text);
  if (!manifest) {
    if (manifest.error().empty()) std::abort();
    return 0;
  }
  json object = {{"version", manifest->version}, {"url", manifest->url}, {"sha256", manifest->sha256},
                 {"signature", manifest->signature}};
  if (manifest->notes) object["notes"] = *manifest->notes;
  auto again = decode_manifest(object);
  if (!again || again->version != manifest->version || again->url != manifest->url ||
      again->sha256 != manifest->sha256 || again->signature != manifest->signature || again->notes != manifest->notes)
    std::abort();
  (void)newer_version(manifest->version, kProgramVersion);
  (void)newer_version(kProgramVersion, manifest->version);
  (void)signed_update_message(*manifest);
  // A key nobody holds the private half of: nothing the input says can pass.
  static const std::string key(64, 'a');
  if (verify_update_signature(*manifest, key)) std::abort();
  return 0;
}
