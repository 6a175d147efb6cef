// Test builds only: QELVANE_TEST_WIRING names a JSON file that points the App's wiring at the
// tests' fakes (engine archive, online services, update key, achievements child), so the real
// program can be driven end to end without reaching outside the machine.
//
//   {"engine": {"version", "archive_url", "sha512"},
//    "extras": {"service_origin", "market_origin", "telegram_origin", "ca_file"},
//    "updater": {"service_origin", "ca_file", "public_key"},
//    "achievements": {"program", "steam_folder"}}
// Every member is optional; an unknown one, or one of the wrong type, refuses the whole file.
#ifndef QELVANE_TEST_HOOKS
#error "the wiring override belongs to test builds only"
#endif

#include "app/app.hpp"
#include "core/json_util.hpp"

#include <cstdlib>
#include <expected>
#include <map>
#include <string>

namespace qelvane {

namespace {

using Fields = std::map<std::string, std::string*>;

std::expected<void, std::string> take(const json& doc, const char* section, const Fields& fields) {
  auto it = doc.find(section);
  if (it == doc.end()) return {};
  if (!it->is_object()) return std::unexpected(std::string(section) + " is not an object");
  for (const auto& [key, value] : it->items()) {
    auto field = fields.find(key);
    if (field == fields.end()) return std::unexpected(std::string(section) + "." + key + " is not known");
    if (!value.is_string()) return std::unexpected(std::string(section) + "." + key + " is not a string");
    *field->second = value.get<std::string>();
  }
  return {};
}

}  // namespace

std::expected<void, std::string> apply_test_wiring(App& app) {
  const char* file = std::getenv("QELVANE_TEST_WIRING");
  if (!file || !*file) return {};
  auto doc = read_json_file(file, DuplicateKeys::refuse);
  if (!doc) return std::unexpected("QELVANE_TEST_WIRING: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("QELVANE_TEST_WIRING: not an object"));
  for (const auto& [key, value] : doc->items()) {
    if (key != "engine" && key != "extras" && key != "updater" && key != "achievements") {
      return std::unexpected("QELVANE_TEST_WIRING: " + key + " is not known");
    }
  }

  // Read into copies: a refused file changes nothing.
  EngineWiring engine = app.engine_wiring;
  ExtrasWiring extras = app.extras;
  UpdaterWiring updater = app.updater;
  std::string child = app.achievements.program.string();
  std::string steam;
  for (auto step : {take(*doc, "engine", {{"version", &engine.version}, {"archive_url", &engine.archive_url},
                                          {"sha512", &engine.sha512}}),
                    take(*doc, "extras", {{"service_origin", &extras.service_origin},
                                          {"market_origin", &extras.market_origin},
                                          {"telegram_origin", &extras.telegram_origin},
                                          {"ca_file", &extras.ca_file}}),
                    take(*doc, "updater", {{"service_origin", &updater.service_origin},
                                           {"ca_file", &updater.ca_file},
                                           {"public_key", &updater.public_key}}),
                    take(*doc, "achievements", {{"program", &child}, {"steam_folder", &steam}})}) {
    if (!step) return std::unexpected("QELVANE_TEST_WIRING: " + step.error());
  }
  app.engine_wiring = std::move(engine);
  app.extras = std::move(extras);
  app.updater = std::move(updater);
  app.achievements.program = child;
  if (!steam.empty()) {
    app.achievements.steam_folder = [steam]() -> std::optional<std::string> { return steam; };
  }
  return {};
}

}  // namespace qelvane
