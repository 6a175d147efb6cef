/*
 * Answers requests for the page's embedded files. find_asset maps a request path to a table entry,
 * and brotli_decode expands that entry's stored stream. serve_asset then builds the status, body,
 * content type and, for .html documents, a Content-Security-Policy that document_policy makes from
 * a base policy plus the table's script hashes. Every lookup is a linear scan that compares keys
 * exactly.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace qelvane {
namespace {

// The first asset whose key equals `key` byte for byte wins, with no case folding.
const Asset* exact(const AssetTable& table, std::string_view key) {
  for (const auto& asset : table.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Keys begin with one slash, so a leading slash is dropped before one is added back. Both
// "settings" and "/settings" try "/settings", "/settings.html", "/settings/index.html", then
// "/index.html", so any unknown path falls back to the index document.
const Asset* find_asset(const AssetTable& table, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string key = "/";
  key += path.empty() ? std::string_view("index.html") : path;
  if (const Asset* a = exact(table, key)) return a;
  if (const Asset* a = exact(table, key + ".html")) return a;
  if (const Asset* a = exact(table, key + "/index.html")) return a;
  return exact(table, "/index.html");
}

std::string content_type_for(std::string_view key) {
  // Checked in order, and the first matching suffix wins; ".js" cannot claim "data.json" because
  // the whole tail must match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [ext, type] : types) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_document(std::string_view key) { return ends_with(key, ".html"); }

std::string document_policy(const AssetTable& table, std::string_view base, std::string_view key) {
  std::string extra;
  // Table-wide hashes skip empty entries, while per-document ones are added as they are, and every
  // DocumentHashes entry with this key contributes.
  for (auto hash : table.script_hashes) {
    if (!hash.empty()) extra.append(" ").append(hash);
  }
  for (const auto& doc : table.document_hashes) {
    if (doc.key != key) continue;
    for (auto hash : doc.hashes) extra.append(" ").append(hash);
  }
  std::string out;
  std::size_t start = 0;
  // Splits `base` on ';' and copies each directive back unchanged, restoring the separator, so
  // only script-src grows. For example, "default-src 'self'; script-src 'self'" with hash 'h'
  // becomes "default-src 'self'; script-src 'self' 'h'".
  while (start <= base.size()) {
    std::size_t end = base.find(';', start);
    if (end == std::string_view::npos) end = base.size();
    std::string_view directive = base.substr(start, end - start);
    out.append(directive);
    std::string_view name = directive;
    while (name.starts_with(' ')) name.remove_prefix(1);
    // The check on the eleventh character keeps names such as "script-src-elem" from matching.
    // Trailing spaces are trimmed first because the added list starts with its own space.
    if (name.starts_with("script-src") && (name.size() == 10 || name[10] == ' ')) {
      while (out.ends_with(' ')) out.pop_back();
      out.append(extra);
    }
    if (end == base.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return out;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  const uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  BrotliDecoderResult result;
  // Each round writes at most one 64 KiB buffer and keeps what was written. The loop ends once the
  // decoder needs no more output, whether it finished, failed or ran out of input.
  do {
    uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends with NEEDS_MORE_INPUT, and bytes after a finished stream leave
  // available_in nonzero; both count as failure.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

Served serve_asset(const AssetTable& table, std::string_view base_policy, std::string_view path) {
  Served served;
  const Asset* asset = find_asset(table, path);
  std::optional<std::string> body;
  if (asset) body = brotli_decode(asset->brotli);
  // A missing asset and a failed decode both answer 500 with a short text body and an empty key.
  if (!body) {
    served.status = 500;
    served.content_type = "text/plain; charset=utf-8";
    served.body = asset ? "corrupt asset" : "no page";
    return served;
  }
  served.key = std::string(asset->key);
  served.content_type = content_type_for(asset->key);
  served.body = std::move(*body);
  if (is_document(asset->key)) {
    served.headers.emplace_back("Content-Security-Policy", document_policy(table, base_policy, asset->key));
  }
  return served;
}

}  // namespace qelvane
