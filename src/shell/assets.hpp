#pragma once
// The page's files compiled into the program, and how a request of the page's scheme is answered
// from them. No GTK here: the desktop shell and the browser-test harness serve the same way.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvane {

struct Asset {
  std::string_view key;                    // "/index.html", "/js/app.js", ...
  std::span<const unsigned char> brotli;   // the file as one brotli stream
};

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // extra script hashes of this document only
};

struct AssetTable {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;  // for every document
  std::span<const DocumentHashes> document_hashes;
};

// A file stored as it is (the window icons), by name.
struct Blob {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

// The generated table (21 page files) and blobs; both built from the source tree.
const AssetTable& embedded_assets();
std::span<const unsigned char> embedded_blob(std::string_view name);

// The asset for a request path, trying in turn: the path ("" and "/" mean "index.html"), the path
// followed by ".html", the path followed by "/index.html", then "index.html". Null only when the
// table has no "/index.html" either.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// "text/javascript; charset=utf-8" and the like, from the key's extension.
std::string content_type_for(std::string_view key);

// The policy of one document: `base` with the table's script hashes and the document's own ones
// added to its "script-src" directive.
std::string document_policy(const AssetTable& table, std::string_view base, std::string_view key);

bool is_document(std::string_view key);

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

struct Served {
  int status = 200;
  std::string key;  // the asset that answered; empty on failure
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// The whole answer for a request path (already percent-decoded). Documents carry the
// Content-Security-Policy header built from `base_policy`.
Served serve_asset(const AssetTable& table, std::string_view base_policy, std::string_view path);

}  // namespace qelvane
