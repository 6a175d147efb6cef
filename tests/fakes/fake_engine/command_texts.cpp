/*
 * Holds one table of command reply templates per culture and the lookup over them.
 * `command_cultures` and `command_texts` both walk `kByCulture`, with English as the fallback.
 * `format_text` fills a chosen template's "{n}" placeholders from a list of arguments.
 */
#include "command_texts.hpp"

#include <array>
#include <utility>

namespace fake {

namespace {

constexpr CommandTexts kEnglish{
    .add_license = "ID: {0} | Status: {1}",
    .add_license_with_items = "ID: {0} | Status: {1} | Items: {2}",
    .owned_with_name = "Owned already: {0} | {1}",
    .owned = "Owned already: {0}",
    .not_owned = "Not owned yet: {0}",
    .owns_overview = "{0}/{1} bots already own game {2}.",
};

// "＋" for the package line's separator, no separator at all in the line with items, "==" before
// the owned game's name.
constexpr CommandTexts kNorwegian{
    .add_license = "ID: {0} \uFF0B Status: {1}",
    .add_license_with_items = "ID: {0} APEXStatus: {1} eventuelle: {2}",
    .owned_with_name = "Egnet allerede: {0} == {1}",
    .owned = "Egne allerede: {0}",
    .not_owned = "Ikke eid ennå: {0}",
    .owns_overview = "{0}/{1} bots allerede eier spill {2}.",
};

// Blanks missing after the separators, and the summary's words after the game.
constexpr CommandTexts kJapanese{
    .add_license = "ID: {0} | 状態: {1}",
    .add_license_with_items = "ID: {0} |状態: {1} |項目: {2}",
    .owned_with_name = "所有している: {0} | {1}",
    .owned = "所有している: {0}",
    .not_owned = "所有していない: {0}",
    .owns_overview = "{0}/{1} bot は既に {2} を所有しています。",
};

// Full-width colons with nothing between them and the id.
constexpr CommandTexts kTraditionalChinese{
    .add_license = "ID：{0} | 狀態：{1}",
    .add_license_with_items = "ID：{0} | 狀態：{1} | 物品：{2}",
    .owned_with_name = "已擁有：{0} | {1}",
    .owned = "已擁有：{0}",
    .not_owned = "未擁有：{0}",
    .owns_overview = "{0}/{1} 個 Bot 已擁有遊戲 {2}。",
};

// Order matters: `command_cultures` returns the names in this order and callers take the first as
// the default. A new culture needs the array size raised as well.
const std::array<std::pair<std::string_view, const CommandTexts *>, 4> kByCulture{{
    {"en-US", &kEnglish},
    {"no-NO", &kNorwegian},
    {"ja-JP", &kJapanese},
    {"zh-TW", &kTraditionalChinese},
}};

}  // namespace

const std::vector<std::string> &command_cultures() {
  // Built on the first call only; later calls return the same vector.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto &[name, texts] : kByCulture) out.emplace_back(name);
    return out;
  }();
  return names;
}

const CommandTexts &command_texts(std::string_view culture) {
  for (const auto &[name, texts] : kByCulture)
    if (name == culture) return *texts;
  // Matching is exact and case-sensitive, so "en-us", "" or any unlisted name all get English.
  return kEnglish;
}

std::string format_text(std::string_view text, const std::vector<std::string> &args) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      auto close = text.find('}', i);
      // `close > i + 1` rejects "{}". An unclosed brace, a non-digit index or an index past the
      // arguments copies '{' literally and scanning resumes at the next character. Example:
      // "{0}/{1}" with {"3","5"} gives "3/5", while "{2}" with two arguments stays "{2}".
      if (close != std::string_view::npos && close > i + 1) {
        std::size_t n = 0;
        bool digits = true;
        for (auto c : text.substr(i + 1, close - i - 1)) {
          if (c < '0' || c > '9') digits = false;
          else n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (digits && n < args.size()) {
          out += args[n];
          // Jumping to the '}' lets the loop's increment step past it.
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace fake
