// The Telegram bridge: the bot's token is a secret, so it travels only in the request's path and
// never comes back in an error text.
#include "core/text.hpp"
#include "extras/extras.hpp"
#include "extras/http_client.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qelvane {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool token_tail_char(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Belt and braces: an error text (a library's, or a description that quotes the request) never
// carries the token on to the page, nor a piece of it: its "digits:" prefix, or any run of four
// or more of its characters, becomes "<token>". Shorter runs are ordinary text. Letter case does
// not count: a server or proxy that echoes the path in other case still gives the secret away.
std::string without_token(const std::string& text, const std::string& token) {
  constexpr std::size_t kPiece = 4;
  if (token.size() < kPiece) return text;
  // ASCII folding keeps every byte in its place, so positions in `folded` are positions in `text`.
  const std::string folded = ascii_lower(text);
  const std::string secret = ascii_lower(token);
  std::vector<bool> masked(text.size(), false);
  auto mark = [&](std::size_t at, std::size_t length) {
    for (std::size_t i = at; i < at + length; ++i) masked[i] = true;
  };
  std::string prefix = secret.substr(0, secret.find(':') + 1);
  if (!prefix.empty()) {
    for (auto at = folded.find(prefix); at != std::string::npos; at = folded.find(prefix, at + 1)) mark(at, prefix.size());
  }
  std::unordered_set<std::string_view> pieces;
  for (std::size_t i = 0; i + kPiece <= secret.size(); ++i) pieces.insert(std::string_view(secret).substr(i, kPiece));
  for (std::size_t i = 0; i + kPiece <= folded.size(); ++i) {
    if (pieces.contains(std::string_view(folded).substr(i, kPiece))) mark(i, kPiece);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!masked[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out += "<token>";
    while (i < text.size() && masked[i]) ++i;
  }
  return out;
}

bool gone_from_chat(const json& event) {
  auto member = event.find("new_chat_member");
  if (member == event.end() || !member->is_object()) return false;
  auto status = member->find("status");
  return status != member->end() && status->is_string() && (*status == "kicked" || *status == "left");
}

}  // namespace

bool valid_bot_token(std::string_view token) {
  auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : token.substr(0, colon))
    if (!ascii_digit(c)) return false;
  auto tail = token.substr(colon + 1);
  if (tail.size() < 20) return false;
  for (char c : tail)
    if (!token_tail_char(c)) return false;
  return true;
}

std::expected<json, std::string> telegram_call(const ExtrasWiring& wiring, const std::string& token,
                                               std::string_view method, const json& body) {
  if (!valid_bot_token(token)) return std::unexpected(std::string("bad_token"));
  auto client = http_client(wiring.timings.telegram_limit, {.ca_file = wiring.ca_file});
  if (!client) return std::unexpected(without_token(client.error(), token));
  auto answer = client->post_json(wiring.telegram_origin + "/bot" + token + "/" + std::string(method), to_compact(body));
  if (!answer) {
    if (answer.error().stage == HttpError::Stage::send) return std::unexpected(std::string("offline"));
    return std::unexpected(without_token(answer.error().text, token));
  }
  // The JSON library's message quotes the body, which a proxy or portal may fill with anything.
  auto parsed = parse_json(answer->body);
  if (!parsed) return std::unexpected(std::string("error decoding response body: not JSON"));
  const json& reply = *parsed;
  if (!reply.is_object()) return std::unexpected(std::string("telegram_error"));
  if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
  if (auto code = reply.find("error_code"); code != reply.end() && code->is_number_integer()) {
    auto n = code->get<std::int64_t>();
    if (n == 401 || n == 404) return std::unexpected(std::string("bad_token"));
  }
  if (auto description = reply.find("description"); description != reply.end() && description->is_string())
    return std::unexpected(without_token(description->get<std::string>(), token));
  return std::unexpected(std::string("telegram_error"));
}

std::expected<json, std::string> telegram_send(const ExtrasWiring& wiring, std::string_view token, std::int64_t chat_id,
                                               const std::string& text) {
  json body = {{"chat_id", chat_id}, {"text", text}, {"disable_web_page_preview", true}};
  auto sent = telegram_call(wiring, trim_unicode_space(token), "sendMessage", body);
  if (!sent) return std::unexpected(sent.error());
  return nullptr;
}

std::expected<json, std::string> telegram_link(const ExtrasWiring& wiring, std::string_view token) {
  auto updates = telegram_call(wiring, trim_unicode_space(token), "getUpdates", {{"limit", 50}, {"timeout", 0}});
  if (!updates) return std::unexpected(updates.error());
  auto chat = chat_from_updates(*updates);
  if (!chat) return std::unexpected(std::string("no_chat"));
  return json(*chat);
}

std::optional<std::int64_t> chat_from_updates(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_array()) return std::nullopt;
  // A chat whose newest event says the user blocked the bot (or left) is not linked by an older
  // one: every message to it would fail.
  std::unordered_set<std::int64_t> gone;
  for (auto update = result->rbegin(); update != result->rend(); ++update) {
    if (!update->is_object()) continue;
    auto event = update->find("message");
    if (event == update->end()) event = update->find("my_chat_member");
    if (event == update->end() || !event->is_object()) continue;
    auto chat = event->find("chat");
    if (chat == event->end() || !chat->is_object()) continue;
    auto id = chat->find("id");
    if (id == chat->end()) continue;
    std::int64_t chat_id = 0;
    if (id->is_number_unsigned()) {
      auto u = id->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      chat_id = static_cast<std::int64_t>(u);
    } else if (id->is_number_integer()) {
      chat_id = id->get<std::int64_t>();
    } else {
      continue;
    }
    auto type = chat->find("type");
    if (type == chat->end() || !type->is_string() || *type != "private") continue;
    if (gone_from_chat(*event)) gone.insert(chat_id);
    if (gone.contains(chat_id)) continue;
    return chat_id;
  }
  return std::nullopt;
}

}  // namespace qelvane
