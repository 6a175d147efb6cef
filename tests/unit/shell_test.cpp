// The shell's GTK-free parts: asset lookup and serving, the generated asset table and its script
// hashes, the application context and its permission table, the hand-over to the main thread.
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qelvane;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. If the file cannot be opened, a non-fatal failure is recorded and
// the stream yields nothing, so the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compresses at quality 5 with the default window into a buffer sized for Brotli's worst case plus
// 16 spare bytes. `size` goes in as the buffer's capacity and comes back as the bytes written,
// which the string is then cut to.
std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Builds a CSP hash source: the SHA-256 digest in padded base64 with no line breaks, wrapped as
// 'sha256-…'. The 32-byte digest gives 44 base64 characters, so 7 + 44 + 2 quotes = 53, the length
// checked in the script-hash test.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // 64 bytes hold the 44 characters plus the terminating NUL that EVP_EncodeBlock writes.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Drops a CR only when an LF follows it, so "a\r\nb\r" hashes as "a\nb\r". A lone or trailing CR
// is kept.
std::string script_hash(const std::string& text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
  }
  return sha256_source(lf);
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A small asset table built at test time.
class TestTable {
 public:
  // Each key, compressed stream and hash text goes into a std::list, whose elements never move on
  // push_back. That keeps the views taken with back() valid while more entries are added. Document
  // keys share keys_ with the asset keys. table_ is filled only after all three vectors are
  // complete.
  TestTable(Files files, std::vector<std::string> hashes = {},
            std::vector<std::pair<std::string, std::vector<std::string>>> documents = {}) {
    for (auto& [key, content] : files) {
      keys_.push_back(key);
      streams_.push_back(brotli(content));
      assets_.push_back({keys_.back(), {reinterpret_cast<const unsigned char*>(streams_.back().data()),
                                        streams_.back().size()}});
    }
    for (auto& h : hashes) {
      texts_.push_back(h);
      hashes_.push_back(texts_.back());
    }
    for (auto& [key, list] : documents) {
      keys_.push_back(key);
      auto& views = doc_views_.emplace_back();
      for (auto& h : list) {
        texts_.push_back(h);
        views.push_back(texts_.back());
      }
      documents_.push_back({keys_.back(), views});
    }
    table_ = {assets_, hashes_, documents_};
  }
  const AssetTable& table() const { return table_; }
  // Cuts the asset's compressed stream at `index` to its first 3 bytes, so it can no longer be
  // decoded.
  void corrupt(std::size_t index) { assets_[index].brotli = assets_[index].brotli.subspan(0, 3); }

 private:
  // Lists, not vectors, because the asset table and its views point into these strings.
  std::list<std::string> keys_, streams_, texts_;
  std::list<std::vector<std::string_view>> doc_views_;
  std::vector<Asset> assets_;
  std::vector<std::string_view> hashes_;
  std::vector<DocumentHashes> documents_;
  AssetTable table_;
};

}  // namespace

// Lookup tries the exact key, then the path plus ".html", then the folder's "/index.html", and
// otherwise falls back to "/index.html". The leading slash is optional, and an empty path is the
// page.
TEST(AssetLookup, TriesThePathThenHtmlThenIndexThenThePage) {
  TestTable t(Files{{"/index.html", "page"},
               {"/about.html", "about"},
               {"/docs.html", "docs flat"},
               {"/docs/index.html", "docs index"},
               {"/guide/index.html", "guide"},
               {"/js/app.js", "app"}});
  // `key` is the table key the path must resolve to.
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/js/app.js", "/js/app.js"},
      {"js/app.js", "/js/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs.html"},  // the ".html" form comes before the folder's index
      {"/guide", "/guide/index.html"},
      {"/missing.png", "/index.html"},
      {"/js/", "/index.html"},
      {"/JS/APP.JS", "/index.html"},  // keys compare exactly
  };
  for (const auto& c : cases) {
    const Asset* found = find_asset(t.table(), c.path);
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->key, c.key) << c.path;
  }
  // Without "/index.html" there is nothing to fall back to, so an unknown path gives null.
  TestTable no_page(Files{{"/a.js", "a"}});
  EXPECT_EQ(find_asset(no_page.table(), "/b"), nullptr);
}

// The content type follows the extension, and unknown extensions become application/octet-stream.
// Only HTML responses carry the policy header, including the page served as a fallback for an
// unknown path, which still has status 200.
TEST(AssetServing, TypesBodiesAndThePolicyOnDocumentsOnly) {
  TestTable t(Files{{"/index.html", "<!doctype html>page"},
               {"/css/app.css", "body{}"},
               {"/js/app.js", "export {};"},
               {"/img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
               {"/fonts/f.woff2", "wOF2"},
               {"/data.bin", "x"}},
              {"'sha256-A'"});
  // The table's one hash is expected right after script-src's 'self'; the other directives stay as
  // they are.
  const std::string base = "default-src 'self'; script-src 'self'; connect-src 'none'";
  struct Case {
    const char* path;
    const char* key;
    const char* type;
    bool policy;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", true},
      {"/nowhere", "/index.html", "text/html; charset=utf-8", true},
      {"/css/app.css", "/css/app.css", "text/css; charset=utf-8", false},
      {"/js/app.js", "/js/app.js", "text/javascript; charset=utf-8", false},
      {"/img/logo.png", "/img/logo.png", "image/png", false},
      {"/fonts/f.woff2", "/fonts/f.woff2", "font/woff2", false},
      {"/data.bin", "/data.bin", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    Served s = serve_asset(t.table(), base, c.path);
    EXPECT_EQ(s.status, 200) << c.path;
    EXPECT_EQ(s.key, c.key) << c.path;
    EXPECT_EQ(s.content_type, c.type) << c.path;
    if (c.policy) {
      // `s.headers` holds exactly one pair, the policy, for documents and none for other files.
      ASSERT_EQ(s.headers.size(), 1u) << c.path;
      EXPECT_EQ(s.headers[0].first, "Content-Security-Policy");
      EXPECT_EQ(s.headers[0].second, "default-src 'self'; script-src 'self' 'sha256-A'; connect-src 'none'");
    } else {
      EXPECT_TRUE(s.headers.empty()) << c.path;
    }
  }
  // The explicit length 10 keeps the embedded NUL and the bytes after it, so this checks the
  // binary body survives compression and serving unchanged.
  EXPECT_EQ(serve_asset(t.table(), base, "/img/logo.png").body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
}

// The table-wide hashes come first, then the document's own. All go into script-src only;
// script-src-elem is left alone. A document with an empty list gets only the table-wide hashes.
TEST(AssetServing, HashesGoIntoScriptSrcAndNowhereElse) {
  TestTable t(Files{{"/index.html", "a"}, {"/other.html", "b"}}, {"'sha256-1'", "'sha256-2'"},
              {{"/index.html", {"'sha256-own'"}}, {"/other.html", {}}});
  const std::string base = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; script-src-elem x";
  EXPECT_EQ(document_policy(t.table(), base, "/index.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-1' 'sha256-2' "
            "'sha256-own'; script-src-elem x");
  EXPECT_EQ(document_policy(t.table(), base, "/other.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-1' 'sha256-2'; "
            "script-src-elem x");
}

// A stream that fails to decode gives status 500 with an empty key, rather than the fallback page.
// Decoding empty input also gives no value.
TEST(AssetServing, ACorruptStreamIsAServerErrorNotAPage) {
  TestTable t(Files{{"/index.html", std::string(4096, 'x')}, {"/a.js", "a"}});
  t.corrupt(0);
  Served s = serve_asset(t.table(), "", "/");
  EXPECT_EQ(s.status, 500);
  EXPECT_TRUE(s.key.empty());
  EXPECT_FALSE(brotli_decode({}).has_value());
}

namespace {

// QELVANE_SOURCE_DIR comes from the build, so the embedded assets can be compared with their
// source files.
const fs::path kSource = QELVANE_SOURCE_DIR;

// The 21 page files and where each comes from.
std::vector<std::pair<std::string, fs::path>> page_files() {
  std::vector<std::pair<std::string, fs::path>> out;
  // 18 files come from ui/ and 3 from node_modules, making the 21 the embedded table must hold.
  for (const char* f : {"index.html", "css/tokens.css", "css/app.css", "js/app.js", "js/farm.js",
                        "js/achievements.js", "js/free.js", "js/backend.js", "js/i18n.js", "js/locales/en.js",
                        "js/locales/ru.js", "js/locales/de.js", "js/locales/tr.js", "js/locales/fr.js",
                        "js/locales/uk.js", "js/locales/es.js", "js/locales/pt.js", "img/logo.png"}) {
    out.emplace_back(std::string("/") + f, kSource / "ui" / f);
  }
  fs::path npm = kSource / "node_modules";
  fs::path fonts = npm / "@fontsource-variable/montserrat/files";
  out.emplace_back("/vendor/qrcode.js", npm / "qrcode-generator/qrcode.js");
  out.emplace_back("/fonts/montserrat-latin-wght-normal.woff2", fonts / "montserrat-latin-wght-normal.woff2");
  out.emplace_back("/fonts/montserrat-cyrillic-wght-normal.woff2", fonts / "montserrat-cyrillic-wght-normal.woff2");
  return out;
}

}  // namespace

// Every embedded key must decode to exactly its source file's bytes. "/index.html" is the only
// document entry and has no hashes of its own. Icon blobs are found by name, and an unknown name
// gives an empty blob.
TEST(EmbeddedAssets, HoldTheTwentyOnePageFilesByteForByte) {
  const AssetTable& table = embedded_assets();
  auto files = page_files();
  ASSERT_EQ(table.assets.size(), 21u);
  for (const auto& [key, path] : files) {
    const Asset* asset = nullptr;
    for (const auto& a : table.assets) {
      if (a.key == key) asset = &a;
    }
    ASSERT_NE(asset, nullptr) << key;
    auto body = brotli_decode(asset->brotli);
    ASSERT_TRUE(body) << key;
    EXPECT_TRUE(*body == read_file(path)) << key << " differs from " << path;
  }
  ASSERT_EQ(table.document_hashes.size(), 1u);
  EXPECT_EQ(table.document_hashes[0].key, "/index.html");
  EXPECT_TRUE(table.document_hashes[0].hashes.empty());
  EXPECT_FALSE(embedded_blob("icon-32.png").empty());
  EXPECT_FALSE(embedded_blob("icon-128.png").empty());
  EXPECT_TRUE(embedded_blob("nothing").empty());
}

// The 15 ".js" keys are 6 app scripts, 8 locales and the vendored QR code script. Multisets keep a
// repeated hash counted twice, so the two sides must match entry for entry.
TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheLfNormalisedScripts) {
  std::multiset<std::string> expected, actual;
  for (const auto& [key, path] : page_files()) {
    if (key.ends_with(".js")) expected.insert(script_hash(read_file(path)));
  }
  for (auto h : embedded_assets().script_hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    actual.insert(std::string(h));
  }
  EXPECT_EQ(expected.size(), 15u);
  EXPECT_EQ(actual, expected);
}

namespace {

// mkdtemp fills in the XXXXXX of the local pattern in place, and path takes the resulting name.
// The destructor deletes the directory and everything written into it.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/qelvane-shell-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Each argument is wrapped in single quotes for the shell, and the generator's stderr is
// discarded. The raw system() status is decoded to the exit code, or -1 when the generator did not
// exit normally.
int run_generator(const std::vector<std::string>& args) {
  std::string command = "'" QELVANE_ASSET_GEN "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The script is written with CR LF line ends and a lone CR inside a string literal.
TEST(AssetGenerator, HashesTheLfFormButStoresTheScriptAsItIs) {
  TempDir dir;
  std::ofstream(dir.path / "crlf.js", std::ios::binary) << "let a = 1;\r\nlet b = '\r';\r\n";
  std::ofstream(dir.path / "page.html", std::ios::binary) << "<p>\r\n";
  fs::path out = dir.path / "table.cpp";
  ASSERT_EQ(run_generator({out.string(), "--asset", "/crlf.js=" + (dir.path / "crlf.js").string(), "--asset",
                           "/index.html=" + (dir.path / "page.html").string()}),
            0);
  // The generated source is searched as text for the hash strings.
  std::string generated = read_file(out);
  // Only the CR LF pairs become LF; the lone CR stays.
  EXPECT_NE(generated.find(script_hash("let a = 1;\nlet b = '\r';\n")), std::string::npos);
  // The hash of the raw CR LF bytes must not appear anywhere.
  EXPECT_EQ(generated.find(sha256_source("let a = 1;\r\nlet b = '\r';\r\n")), std::string::npos);
  // A page with no inline scripts appears in the document table with an empty list.
  EXPECT_NE(generated.find("{\"/index.html\", {}}"), std::string::npos);
}

TEST(AssetGenerator, AMissingFileFailsTheBuild) {
  TempDir dir;
  fs::path out = dir.path / "table.cpp";
  // A missing input file makes the generator fail, and no partial table may be left behind.
  EXPECT_NE(run_generator({out.string(), "--asset", "/a.js=" + (dir.path / "absent.js").string()}), 0);
  EXPECT_FALSE(fs::exists(out));
  // An --asset argument without "=" is refused as well.
  EXPECT_NE(run_generator({out.string(), "--asset", "no-equals-sign"}), 0);
}

// The context points at the table it was built from rather than holding its own.
TEST(Context, IdentityWindowAndPolicy) {
  Context c = build_context(embedded_assets());
  EXPECT_EQ(c.identity.product_name, "QELVANE");
  EXPECT_EQ(c.identity.version, "0.3.0");
  EXPECT_EQ(c.identity.identifier, "com.brinvale.qelvane");
  EXPECT_EQ(c.identity.description, "Steam trading card farming on your own PC, powered by ArchiSteamFarm");
  EXPECT_EQ(c.assets, &embedded_assets());

  const WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QELVANE");
  // Comparing tuples checks all four sizes in one assertion.
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1180, 760, 980, 660));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.centered && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focused && w.drag_drop);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected || w.zoom_hotkeys);

  // `c.policy` is the base policy before any script hashes are inserted.
  EXPECT_EQ(c.policy,
            "default-src 'self'; img-src 'self' data: https://cdn.akamai.steamstatic.com "
            "https://shared.akamai.steamstatic.com https://avatars.akamai.steamstatic.com "
            "https://avatars.steamstatic.com; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "script-src 'self'; connect-src 'none'");
  // The document's policy: the same text with the 15 script hashes after script-src's 'self'.
  std::string served = document_policy(*c.assets, c.policy, "/index.html");
  // `end` is the next ";" after script-src, so the directive is cut out exactly.
  auto start = served.find("script-src 'self' 'sha256-");
  auto end = served.find(";", start);
  ASSERT_NE(start, std::string::npos) << served;
  std::string directive = served.substr(start, end - start);
  // "script-src 'self'" has 1 space, and each of the 15 hashes adds one before it: 16.
  EXPECT_EQ(std::count(directive.begin(), directive.end(), ' '), 16) << directive;
  EXPECT_TRUE(served.ends_with("; connect-src 'none'")) << served;
}

// A command is allowed only for the window "main", a local origin and a listed command. Plugin
// commands are known to the shell but not granted.
TEST(Context, PermissionTableGrantsTheWindowCommandsToThePageOnly) {
  Context c = build_context(embedded_assets());
  struct Case {
    const char* window;
    Origin origin;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", Origin::local, "window:minimize", true},
      {"main", Origin::local, "window:toggle_maximize", true},
      {"main", Origin::local, "window:close", true},
      {"main", Origin::local, "window:start_dragging", true},
      {"main", Origin::local, "window:is_maximized", true},
      {"main", Origin::local, "app:version", true},
      {"main", Origin::local, "event:listen", true},
      {"main", Origin::local, "event:unlisten", true},
      // The plugin objects exist, but none of their commands is granted.
      {"main", Origin::local, "opener:open_url", false},
      {"main", Origin::local, "opener:open_path", false},
      {"main", Origin::local, "notification:notify", false},
      {"main", Origin::local, "notification:request_permission", false},
      {"main", Origin::local, "autostart:enable", false},
      {"main", Origin::local, "autostart:is_enabled", false},
      // Only the page's own origin, only the window "main".
      {"main", Origin::remote, "window:minimize", false},
      {"main", Origin::remote, "app:version", false},
      {"second", Origin::local, "window:minimize", false},
      {"main", Origin::local, "window:set_title", false},
  };
  // Named c2 because c is the context.
  for (const auto& c2 : cases) {
    EXPECT_EQ(command_allowed(c, c2.window, c2.origin, c2.command), c2.allowed)
        << c2.window << " " << (c2.origin == Origin::local ? "local" : "remote") << " " << c2.command;
  }
  // is_shell_command says whether the shell knows a command, not whether it is allowed:
  // opener:open_url is known yet refused. window:set_title and engine_info are neither.
  EXPECT_TRUE(is_shell_command(c, "opener:open_url"));
  EXPECT_FALSE(is_shell_command(c, "window:set_title"));
  EXPECT_FALSE(is_shell_command(c, "engine_info"));
  EXPECT_EQ(not_allowed_text("opener:open_url", "main"), "opener:open_url not allowed on window \"main\"");
}

// Work a thread hands to the main loop may run out of memory there: the loop reports it and goes on
// with the next piece, instead of the exception unwinding through GLib and ending the program.
TEST(MainThread, WorkThatThrowsIsReportedAndTheLoopGoesOn) {
  // Marks the test's thread as the main thread before the worker hands over work.
  mark_main_thread();
  bool later_ran = false;
  // The worker queues two pieces: the first throws, the second sets the flag.
  std::thread worker([&] {
    run_on_main([] { throw std::bad_alloc(); });
    run_on_main([&] { later_ran = true; });
  });
  // Joining first means both pieces are queued before the loop runs.
  worker.join();
  ::testing::internal::CaptureStderr();
  // Runs the default context without blocking, at most 100 times, stopping as soon as the second
  // piece has run.
  for (int i = 0; i < 100 && !later_ran; ++i) g_main_context_iteration(nullptr, FALSE);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  // The thrown bad_alloc must have been reported on stderr, not left to end the program.
  EXPECT_NE(said.find("out of memory"), std::string::npos) << said;
}
