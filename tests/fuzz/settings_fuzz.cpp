// Fuzz entry for the settings file: whatever bytes it holds, the settings read as an object (the
// file's own object when it is one), and the next change is stored and reads back.
#include "app/settings.hpp"
#include "fuzz_home.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvane;
  (void)fuzz::private_home();
  const auto path = *settings_path();
  std::filesystem::create_directories(path.parent_path());
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const json settings = load_settings();
  if (!settings.is_object()) std::abort();
  // A file holding a JSON object is read as that object; anything else is an empty one.
  auto own = parse_json(bytes);
  const bool object_file = own && own->is_object() && is_valid_utf8(bytes);
  if (object_file ? settings != *own : !settings.empty()) std::abort();
  (void)setting_flag("minimizeToTray");

  // The next change repairs a broken file and keeps what a good one held.
  auto changed = settings_set(json{{"fuzzKey", 1}});
  if (!changed) return 0;  // e.g. the file would grow past what may be read back
  json expected = settings;
  expected["fuzzKey"] = 1;
  if (*changed != expected || load_settings() != expected) std::abort();
  return 0;
}
