// The text commands' answers in the engine's languages, as its translations
// (ArchiSteamFarm/Localization/Strings.<culture>.resx) write them. The engine picks them by its
// culture, which follows the user's system; a key a translation lacks falls back to English.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct CommandTexts {
  std::string_view add_license;             // BotAddLicense: {0} id, {1} status
  std::string_view add_license_with_items;  // BotAddLicenseWithItems: {0} id, {1} result, {2} items
  std::string_view owned_with_name;         // BotOwnedAlreadyWithName: {0} id, {1} name
  std::string_view owned;                   // BotOwnedAlready: {0} id
  std::string_view not_owned;               // BotNotOwnedYet: {0} the query
  std::string_view owns_overview;           // BotOwnsOverviewPerGame: {0} owners, {1} bots, {2} "id | name"
};

// The cultures a scenario may name ("culture"); the first is the default.
const std::vector<std::string> &command_cultures();
// The texts of one of them; English for a culture it does not know.
const CommandTexts &command_texts(std::string_view culture);
// string.Format with positional arguments only: "{n}" takes the n-th argument.
std::string format_text(std::string_view text, const std::vector<std::string> &args);

}  // namespace fake
