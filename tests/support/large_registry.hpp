#pragma once
// A registry.vdf of about `bytes` bytes, shaped as Steam writes it after years of use: thousands of
// app sections under HKCU\Software\Valve\Steam\apps, CR LF line ends, then "SteamPath" last.
#include <cstddef>
#include <string>

namespace qelvane::testing {

inline constexpr const char* kLargeRegistrySteamPath = "/home/u/.local/share/Steam";

// At most `bytes` long, and within one app section of it.
inline std::string large_registry(std::size_t bytes) {
  std::string text =
      "\"Registry\"\r\n{\r\n\t\"HKCU\"\r\n\t{\r\n\t\t\"Software\"\r\n\t\t{\r\n\t\t\t\"Valve\"\r\n\t\t\t{\r\n"
      "\t\t\t\t\"Steam\"\r\n\t\t\t\t{\r\n\t\t\t\t\t\"apps\"\r\n\t\t\t\t\t{\r\n";
  std::string tail = "\t\t\t\t\t}\r\n\t\t\t\t\t\"SteamPath\"\t\t\"";
  tail += kLargeRegistrySteamPath;
  tail += "\"\r\n\t\t\t\t}\r\n\t\t\t}\r\n\t\t}\r\n\t}\r\n}\r\n";
  for (unsigned appid = 10;; appid += 10) {
    std::string id = std::to_string(appid);
    std::string app = "\t\t\t\t\t\t\"" + id + "\"\r\n\t\t\t\t\t\t{\r\n";
    app += "\t\t\t\t\t\t\t\"name\"\t\t\"Game number " + id + "\"\r\n";
    app += "\t\t\t\t\t\t\t\"Installed\"\t\t\"1\"\r\n";
    app += "\t\t\t\t\t\t\t\"Running\"\t\t\"0\"\r\n";
    app += "\t\t\t\t\t\t\t\"Updating\"\t\t\"0\"\r\n";
    app += "\t\t\t\t\t\t}\r\n";
    if (text.size() + app.size() + tail.size() > bytes) break;
    text += app;
  }
  return text + tail;
}

}  // namespace qelvane::testing
