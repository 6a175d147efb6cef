// fake_steam_home HOME DESCRIPTION: lays out a fake Steam install under HOME (the registry file,
// linux64/steamclient.so linked to the fake client library, its scenario, stats schema files) from
// a JSON description, then prints {"record", "scenario", "steam"} (the library's call record, its
// scenario file and the Steam folder) on one line. Run again on the same home, it lays the install
// out anew (files of the earlier layout that the new one does not name stay). Every key of the description is optional:
//   "registry": {"steam_path": text or null, "active_user": text or null}
//       (default: the laid-out folder, and "0x00000007"; null leaves the value out)
//   "library": path of the client library to link (default: the built fake)
//   "scenario": the fake library's scenario (see fake_steamclient.cpp), "record" filled in
//   "games": [{"appid", "name", "file" (another file name under appcache/stats),
//              "achievements": [{"id", "name", "desc", "icon", "icon_gray", "hidden", "protected",
//                                "permission"}]}]
//       "name" and "desc" of an achievement: an English text, or {"<steam language>": text, ...}
//   "files": {"<name under appcache/stats>": text}  (broken or oddly named files, written as is)
#include "support/binary_kv.hpp"
#include "support/fake_steam.hpp"

#include <cstdio>
#include <iostream>

namespace {

using qelvane::json;
namespace t = qelvane::testing;

// An English text or a table of languages.
void texts(const json& value, std::string& english, std::vector<std::pair<std::string, std::string>>& more) {
  if (value.is_string()) {
    english = value.get<std::string>();
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [lang, text] : value.items()) {
    if (lang == "english") english = text.get<std::string>();
    else more.emplace_back(lang, text.get<std::string>());
  }
}

std::string schema_of(const json& game) {
  const auto appid = game.at("appid").get<std::uint32_t>();
  std::vector<t::KvAchievement> list;
  for (const auto& a : game.value("achievements", json::array())) {
    t::KvAchievement k{.id = a.at("id").get<std::string>(), .name = "", .desc = ""};
    texts(a.value("name", json(nullptr)), k.name, k.names);
    texts(a.value("desc", json(nullptr)), k.desc, k.descs);
    k.icon = a.value("icon", k.icon);
    k.icon_gray = a.value("icon_gray", k.icon_gray);
    k.hidden = a.value("hidden", false);
    k.permission = a.value("permission", a.value("protected", false) ? 2 : 0);
    list.push_back(std::move(k));
  }
  return t::kv_schema(appid, game.value("name", ""), list);
}

std::optional<std::string> optional_text(const json& registry, const char* key, std::optional<std::string> fallback) {
  auto it = registry.find(key);
  if (it == registry.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_steam_home HOME DESCRIPTION.json\n");
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    const json d = json::parse(in);
    const std::filesystem::path library = d.value("library", std::string(FAKE_STEAMCLIENT));
    const auto home = std::filesystem::absolute(argv[1]);
    // A second layout over the same home replaces the first.
    std::error_code ec;
    std::filesystem::remove(home / ".local/share/Steam/linux64/steamclient.so", ec);
    t::FakeSteam steam(home, library);

    const json registry = d.value("registry", json::object());
    steam.registry({optional_text(registry, "steam_path", steam.dir().string()),
                    optional_text(registry, "active_user", "0x00000007")});
    steam.scenario(d.value("scenario", json::object()));
    for (const auto& game : d.value("games", json::array())) {
      if (game.contains("file")) {
        t::write_bytes(steam.dir() / "appcache/stats" / game["file"].get<std::string>(), schema_of(game));
      } else {
        steam.schema(game.at("appid").get<std::uint32_t>(), schema_of(game));
      }
    }
    const json files = d.value("files", json::object());
    for (const auto& [name, text] : files.items()) {
      t::write_bytes(steam.dir() / "appcache/stats" / name, text.get<std::string>());
    }
    std::cout << json{{"record", steam.record_file().string()},
                      {"scenario", (steam.dir() / "linux64/scenario.json").string()},
                      {"steam", steam.dir().string()}}
                     .dump()
              << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_steam_home: %s\n", e.what());
    return 1;
  }
}
