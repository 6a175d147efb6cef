// The window "main" with its web view, serving small test pages through the same scheme and
// policy as the program: the page's global object, the permission table, events, the policy, the
// window functions. The WindowManager cases need a window manager (QELVANE_TEST_WM=1, run under
// with_wm.sh); the others need only an X display.
#include <gtest/gtest.h>

#include "desktop_probe.hpp"

#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"

#include <X11/extensions/XTest.h>
#include <brotli/encode.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

using namespace qelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Builds the asset table that the shell serves from a list of path and content pairs, compressing
// each content with Brotli. The table holds views into keys_ and streams_, not copies of them, so
// a PageTable must outlive the Context built from its table; open() keeps it in table_ for that
// reason.
class PageTable {
 public:
  // The script hashes are kept as views; the tests pass string literals, which last for the whole
  // run.
  explicit PageTable(const Files& files, std::vector<std::string_view> script_hashes = {})
      : script_hashes_(std::move(script_hashes)) {
    for (const auto& [key, content] : files) {
      keys_.push_back(key);
      // The buffer starts at the encoder's worst-case bound plus some slack, so any input fits in
      // a single compression call.
      std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
      // size is both input and output: the buffer's capacity going in, the compressed length
      // coming out, which resize below then trims to.
      std::size_t size = out.size();
      // Quality 5 in text mode, with the default window.
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                            reinterpret_cast<const uint8_t*>(content.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      streams_.push_back(std::move(out));
      // The asset points at the key and stream just appended to the lists. List elements never
      // move when more are added, so views taken in earlier rounds stay valid; a vector could
      // reallocate and leave them dangling.
      assets_.push_back(
          {keys_.back(), {reinterpret_cast<const unsigned char*>(streams_.back().data()), streams_.back().size()}});
    }
    table_ = {assets_, script_hashes_, {}};
  }
  const AssetTable& table() const { return table_; }

 private:
  // Lists rather than vectors because assets_ keeps views into their elements.
  std::list<std::string> keys_, streams_;
  std::vector<Asset> assets_;
  std::vector<std::string_view> script_hashes_;
  AssetTable table_;
};

const char* kPlainPage = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";

// Program commands of the test: answered inline, from another thread, with an error, or not at all.
struct Commands {
  // Guards names, so the test body can read the calls that handle has recorded.
  std::mutex mutex;
  std::vector<std::string> names;
  // Set by open() to hand the event to the main thread; the "emit" command calls it from a worker
  // thread.
  std::function<void(std::string_view, const json&)> emit_from_worker;

  // Records every call before dispatching it. Returns true for the five test commands, which each
  // reply once, and false for any other name; for those the page gets "Command <name> not found",
  // as the cases below expect.
  bool handle(std::string_view name, Payload payload, Reply reply) {
    {
      std::lock_guard lock(mutex);
      names.emplace_back(name);
    }
    // A call without arguments arrives as an empty object, so echo answers {} (see the second case
    // below).
    if (name == "echo") {
      reply(std::get<json>(payload));
    } else if (name == "bytes") {
      // Answers the received bytes as a JSON array of numbers, or the text "not bytes" when the
      // payload came as JSON instead.
      const auto* bytes = std::get_if<Bytes>(&payload);
      reply(bytes ? json(std::vector<unsigned char>(bytes->data.begin(), bytes->data.end())) : json("not bytes"));
    } else if (name == "later") {
      // reply and payload are copied into a detached thread and used after handle has returned.
      // The 30 ms sleep makes the answer arrive late, so the 40 simultaneous calls below really
      // overlap.
      std::thread([reply, payload = std::get<json>(payload)] {
        std::this_thread::sleep_for(30ms);
        reply(json{{"late", payload}});
      }).detach();
    } else if (name == "fail") {
      // The error text inside std::unexpected is the message the page's promise rejects with.
      reply(std::unexpected(std::string("engine_running")));
    } else if (name == "emit") {
      json args = std::get<json>(payload);
      // The event is emitted before the reply. By the time the page's await of this invoke
      // resolves, the event is already queued for the main thread.
      std::thread([this, args, reply] {
        emit_from_worker(args["event"].get<std::string>(), args["payload"]);
        reply(json(nullptr));
      }).detach();
    } else {
      return false;
    }
    return true;
  }
};

// Each case gets a fresh temporary HOME, a GTK main context pumped by hand on the test thread, and
// one MainWindow serving its own pages.
class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    char pattern[] = "/tmp/qelvane-gui-XXXXXX";
    // HOME is pointed at a fresh folder, and XDG_CACHE_HOME is cleared so that the cache also
    // lands under that folder rather than in the user's real one.
    home_ = mkdtemp(pattern);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    // Fails when no usable display can be opened, even though DISPLAY is set.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The test thread is the one that pumps the main context below, so it is the one marked.
    mark_main_thread();
  }

  void TearDown() override {
    // The window goes first, then the loop runs for a while so its pending teardown work finishes
    // before the folder is removed.
    window_.reset();
    pump(100ms);
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Creates the table, the context that reads it and the window that uses the context, in that
  // order. All three are kept as members, so each outlives the one built on it. Expected to be
  // called once per case.
  MainWindow& open(const Files& files, std::vector<std::string_view> script_hashes = {}) {
    table_ = std::make_unique<PageTable>(files, std::move(script_hashes));
    context_ = std::make_unique<Context>(build_context(table_->table()));
    window_ = std::make_unique<MainWindow>(
        *context_, MainWindow::Hooks{
                       .command = [this](std::string_view name, Payload payload,
                                         Reply reply) { return commands_.handle(name, std::move(payload), reply); },
                       .close_requested =
                           [this] {
                             // Every close attempt is counted. The value returned decides the
                             // outcome: true keeps the window, false lets it go (see
                             // CloseGoesThroughTheCloseHandler).
                             ++close_requests_;
                             return prevent_close_;
                           },
                       .destroyed = [this] { destroyed_ = true; },
                   });
    // run_on_main moves the emission onto the thread that owns the window. The event name is
    // copied because the view may be gone by the time that runs, and window_ is checked because
    // the window may already be destroyed.
    commands_.emit_from_worker = [this](std::string_view event, const json& payload) {
      run_on_main([this, event = std::string(event), payload] {
        if (window_) window_->emit(event, payload);
      });
    };
    // The unary plus turns the capture-free lambda into a plain function pointer, as G_CALLBACK
    // needs. Only a finished load sets the flag; cases that navigate again reset loaded_ to false
    // first.
    g_signal_connect(window_->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded_);
    return *window_;
  }

  // An ASSERT inside a helper ends only the helper, not the case itself.
  void wait_loaded() { ASSERT_TRUE(pump_until([&] { return loaded_; }, 30s)) << "the page did not load"; }

  // Iterates the default main context without blocking, sleeping 2 ms whenever nothing was pending
  // so it does not spin. The condition is checked before the deadline, so a condition that has
  // become true is reported even when time has just run out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // With a condition that never holds, this simply runs the loop for the whole given time.
  void pump(std::chrono::milliseconds time) { pump_until([] { return false; }, time); }

  // Runs an async function body in the page; gives {"ok": value} or {"error": text}.
  json run(const std::string& body) {
    std::string wrapped = "try { return JSON.stringify({ok: await (async () => {" + body +
                          "})() ?? null}); } catch (e) { return JSON.stringify({error: String(e && e.message || e)}); }";
    struct State {
      bool done = false;
      std::string text;
    } state;
    // WebKit runs the string as the body of an async function and resolves with its awaited return
    // value, here the JSON text built above.
    webkit_web_view_call_async_javascript_function(
        window_->web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          GError* error = nullptr;
          // Either way state.text ends up as JSON text of the same shape, so callers handle one
          // format only.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            s->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            s->text = json{{"error", std::string("script failed: ") + (error ? error->message : "?")}}.dump();
            if (error) g_error_free(error);
          }
          s->done = true;
        },
        &state);
    EXPECT_TRUE(pump_until([&] { return state.done; }, 30s)) << body;
    // Parses without exceptions; text that is not JSON becomes an error object that quotes the raw
    // text.
    auto value = json::parse(state.text, nullptr, false);
    return value.is_discarded() ? json{{"error", "unreadable: " + state.text}} : value;
  }

  fs::path home_;
  std::unique_ptr<PageTable> table_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<MainWindow> window_;
  Commands commands_;
  bool loaded_ = false;
  int close_requests_ = 0;
  bool prevent_close_ = false;
  bool destroyed_ = false;
};

TEST_F(ShellGui, TheGlobalObjectIsFrozenAndComplete) {
  open({{"/index.html", kPlainPage}});
  wait_loaded();
  // The assignments sit in try blocks because a frozen object either ignores them or throws,
  // depending on strictness. "kept" then checks that neither assignment took effect.
  json shape = run(R"(
    const q = window.__QELVANE__;
    const d = Object.getOwnPropertyDescriptor(window, '__QELVANE__');
    const before = q.invoke;
    try { q.invoke = null; } catch (e) {}
    try { q.window.close = null; } catch (e) {}
    return {
      functions: [q.invoke, q.listen, q.unlisten, q.app.getVersion, ...Object.values(q.window),
                  ...Object.values(q.opener), ...Object.values(q.notification), ...Object.values(q.autostart)]
                 .every((f) => typeof f === 'function'),
      window: Object.keys(q.window).sort(),
      frozen: [q, q.window, q.app, q.opener, q.notification, q.autostart].every(Object.isFrozen),
      kept: q.invoke === before && typeof q.window.close === 'function',
      fixed: !d.writable && !d.configurable,
      secure: window.isSecureContext,
      origin: location.origin,
    };)");
  EXPECT_EQ(shape["ok"]["functions"], true) << shape;
  // Sorted on the page side, so the comparison does not depend on key order.
  EXPECT_EQ(shape["ok"]["window"],
            json({"close", "isMaximized", "minimize", "onResized", "startDragging", "toggleMaximize"}));
  EXPECT_EQ(shape["ok"]["frozen"], true);
  EXPECT_EQ(shape["ok"]["kept"], true);
  EXPECT_EQ(shape["ok"]["fixed"], true);
  EXPECT_EQ(shape["ok"]["secure"], true);
  EXPECT_EQ(shape["ok"]["origin"], "app://localhost");
  // The version comes from the context built by open().
  EXPECT_EQ(run("return await __QELVANE__.app.getVersion();"), json({{"ok", "0.3.0"}}));
}

// The cases show how the bridge encodes payloads. A Uint16Array of 1 goes out as its two raw
// bytes, [1, 0], which assumes a little-endian host. A subarray sends only its own range, [8, 7],
// not the whole buffer. An unknown name, including one written in the window-command form, is "not
// found".
TEST_F(ShellGui, EveryCallIsAnsweredOnceWithItsValueOrItsErrorText) {
  open({{"/index.html", kPlainPage}});
  wait_loaded();
  struct Case {
    const char* call;
    json expected;
  } cases[] = {
      {"__QELVANE__.invoke('echo', {a: 1, s: 'Выход'})", {{"ok", {{"a", 1}, {"s", "Выход"}}}}},
      {"__QELVANE__.invoke('echo')", {{"ok", json::object()}}},
      {"__QELVANE__.invoke('later', {n: 2})", {{"ok", {{"late", {{"n", 2}}}}}}},
      {"__QELVANE__.invoke('bytes', new Uint8Array([0, 255, 7]))", json::parse(R"({"ok": [0, 255, 7]})")},
      {"__QELVANE__.invoke('bytes', new Uint16Array([1]).buffer)", json::parse(R"({"ok": [1, 0]})")},
      {"__QELVANE__.invoke('bytes', new Uint8Array([9, 8, 7]).subarray(1))", json::parse(R"({"ok": [8, 7]})")},
      {"__QELVANE__.invoke('fail')", {{"error", "engine_running"}}},
      {"__QELVANE__.invoke('engine_infox')", {{"error", "Command engine_infox not found"}}},
      {"__QELVANE__.invoke('window:set_title', {})", {{"error", "Command window:set_title not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(std::string("return await ") + c.call + ";"), c.expected) << c.call;

  // Many calls at once, answered from other threads, each with its own answer.
  json many = run(R"(
    const answers = await Promise.all(Array.from({length: 40}, (_, i) => __QELVANE__.invoke('later', {i})));
    return answers.every((a, i) => a.late.i === i);)");
  // Each of the 40 answers carries the index it was sent with, which shows that every reply
  // reached its own promise.
  EXPECT_EQ(many, json({{"ok", true}}));
}

// A payload the shell rejects while reading never reaches handle: the command list stays empty,
// and the bridge still answers the next call.
TEST_F(ShellGui, APayloadTheShellCannotReadIsAnErrorAndRunsNothing) {
  open({{"/index.html", kPlainPage}});
  wait_loaded();
  struct Case {
    const char* call;
    const char* error_starts;
    const char* error_has;
  } cases[] = {
      // JSON.stringify writes a lone surrogate as an escape that no JSON reader accepts.
      {"__QELVANE__.invoke('echo', {keepAwake: '\\ud800'})", "invalid args for command `echo`: ", "surrogate"},
      {"__QELVANE__.invoke('echo', JSON.parse('{\"patch\": {\"a\": ' + '['.repeat(5000) + ']'.repeat(5000) + '}}'))",
       "invalid args for command `echo`: ", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    json answer = run(std::string("return await ") + c.call + ";");
    ASSERT_TRUE(answer.contains("error")) << c.call << " -> " << answer;
    std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with(c.error_starts)) << error;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
  }
  {
    // Locked because names is also written inside handle.
    std::lock_guard lock(commands_.mutex);
    EXPECT_TRUE(commands_.names.empty()) << "a call ran with arguments other than the page gave";
  }
  // The bridge still answers afterwards.
  EXPECT_EQ(run("return await __QELVANE__.invoke('echo', {n: 1});"), json({{"ok", {{"n", 1}}}}));
}

// The four plugin objects are refused with the window name in the message, while the window
// command is granted both through its wrapper and through invoke. A refused call never reaches
// Commands::handle.
TEST_F(ShellGui, ThePermissionTableRefusesThePluginObjectsAndGrantsTheWindowCommands) {
  open({{"/index.html", kPlainPage}});
  wait_loaded();
  struct Case {
    const char* call;
    json expected;
  } cases[] = {
      {"__QELVANE__.opener.openUrl('https://example.com')", {{"error", "opener:open_url not allowed on window \"main\""}}},
      {"__QELVANE__.opener.openPath('/tmp')", {{"error", "opener:open_path not allowed on window \"main\""}}},
      {"__QELVANE__.notification.sendNotification('hi')", {{"error", "notification:notify not allowed on window \"main\""}}},
      {"__QELVANE__.autostart.enable()", {{"error", "autostart:enable not allowed on window \"main\""}}},
      {"__QELVANE__.invoke('autostart:is_enabled')", {{"error", "autostart:is_enabled not allowed on window \"main\""}}},
      {"__QELVANE__.window.isMaximized()", {{"ok", false}}},
      {"__QELVANE__.invoke('window:is_maximized')", {{"ok", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(std::string("return await ") + c.call + ";"), c.expected) << c.call;
  // The refused calls reached neither the program's commands nor anything else.
  EXPECT_TRUE(commands_.names.empty());
}

// Events sent before any listener are held for the first listener of their name. Once a name has
// had a listener, an event that nobody hears is dropped.
TEST_F(ShellGui, EventsReachEveryListenerAndEarlyOnesWaitForTheFirst) {
  MainWindow& window = open({{"/index.html", kPlainPage}});
  // Sent before the page exists: kept until it listens.
  window.emit("qelvane-link", "qelvane://early");
  // Never listened to by the page, so "early" must contain only the link.
  window.emit("engine-progress", {{"done", 1}, {"total", 2}});
  wait_loaded();
  // The 50 ms pause gives held events time to be delivered after listen resolves.
  json early = run(R"(
    const got = [];
    await __QELVANE__.listen('qelvane-link', (e) => got.push(e.payload));
    await new Promise((r) => setTimeout(r, 50));
    return got;)");
  EXPECT_EQ(early, json({{"ok", {"qelvane://early"}}}));

  json both = run(R"(
    const a = [], b = [];
    const offA = await __QELVANE__.listen('tick', (e) => a.push(e));
    await __QELVANE__.listen('tick', (e) => b.push(e.payload));
    await __QELVANE__.invoke('emit', {event: 'tick', payload: {n: 1}});
    await new Promise((r) => setTimeout(r, 100));
    await offA();
    await __QELVANE__.invoke('emit', {event: 'tick', payload: {n: 2}});
    await new Promise((r) => setTimeout(r, 100));
    return {a: a.map((e) => [e.event, e.payload]), b};)");
  // The first listener receives the whole event object, the second only the payload; after offA,
  // only the second receives {"n": 2}.
  EXPECT_EQ(both, json::parse(R"({"ok": {"a": [["tick", {"n": 1}]], "b": [{"n": 1}, {"n": 2}]}})"));

  // Once a name has been listened to, events nobody hears are not kept for later listeners.
  json dropped = run(R"(
    const off = await __QELVANE__.listen('once', () => {});
    await off();
    await __QELVANE__.invoke('emit', {event: 'once', payload: 'stale'});
    await new Promise((r) => setTimeout(r, 100));
    const got = [];
    await __QELVANE__.listen('once', (e) => got.push(e.payload));
    await new Promise((r) => setTimeout(r, 50));
    return got;)");
  EXPECT_EQ(dropped, json({{"ok", json::array()}}));

  // Text that is not UTF-8 reaches the page replaced, rather than breaking delivery.
  window.emit("raw", std::string("a\xff" "b"));
  // The emit above splits its literal after \xff because "\xffb" would be read as a single hex
  // escape that swallows the b.
  json raw = run(R"(
    const got = [];
    await __QELVANE__.listen('raw', (e) => got.push(e.payload));
    await new Promise((r) => setTimeout(r, 50));
    return got.length === 1 && got[0].startsWith('a') && got[0].endsWith('b');)");
  EXPECT_EQ(raw, json({{"ok", true}}));
}

// watch.js is loaded first so it can record the directive of every policy violation. The inline
// script, the onload and onclick handlers, the foreign image and the fetch must all be refused,
// while the same-origin module still runs.
TEST_F(ShellGui, ThePolicyBlocksInlineScriptsHandlersForeignImagesAndConnections) {
  open({
      {"/index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/watch.js"></script>
<script>window.inlineRan = true;</script>
<script type="module" src="/module.js"></script>
</head><body onload="window.handlerRan = true">
<img id="steam" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
<img id="foreign" src="https://images.example.invalid/x.png">
<button id="b" onclick="window.clickRan = true">b</button>
</body></html>)"},
      {"/watch.js", R"(window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.effectiveDirective));)"},
      {"/module.js", "window.moduleRan = true;"},
  });
  wait_loaded();
  // The 200 ms wait lets the violation events arrive before they are collected; the Set removes
  // repeats.
  json result = run(R"(
    document.getElementById('b').click();
    let fetched = 'no';
    try { await fetch('/watch.js'); fetched = 'yes'; } catch (e) { fetched = 'refused'; }
    await new Promise((r) => setTimeout(r, 200));
    return {
      module: window.moduleRan === true,
      inline: window.inlineRan === true,
      handler: window.handlerRan === true,
      click: window.clickRan === true,
      fetched,
      violations: [...new Set(window.violations)].sort(),
    };)");
  ASSERT_TRUE(result.contains("ok")) << result;
  const json& r = result["ok"];
  EXPECT_EQ(r["module"], true) << "module scripts of the page's own origin run";
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["handler"], false);
  EXPECT_EQ(r["click"], false);
  EXPECT_EQ(r["fetched"], "refused");
  // Only presence is checked, so other directives may appear as well.
  for (const char* directive : {"connect-src", "img-src", "script-src-attr", "script-src-elem"}) {
    EXPECT_NE(std::find(r["violations"].begin(), r["violations"].end(), directive), r["violations"].end())
        << directive << " in " << r["violations"];
  }
}

// The page fetches some of its scripts only when they are needed: modules through import() and the
// classic QR encoder through a script element. Script hashes in the policy, as the program's table
// carries them, must not shut out these files of the page's own origin.
TEST_F(ShellGui, ScriptsOfThePagesOwnOriginLoadLaterBesideTheScriptHashes) {
  // The second argument supplies script hashes for the policy, as the program's table carries
  // them. main.js then loads one module with import() and one classic script through a script
  // element.
  open(
      {
          {"/index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/watch.js"></script>
<script type="module" src="/main.js"></script>
</head><body>page</body></html>)"},
          {"/watch.js", R"(window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.effectiveDirective));)"},
          {"/main.js", R"(window.later = (async () => {
  const { value } = await import('./later.js');
  await new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = 'classic.js';
    script.onload = resolve;
    script.onerror = () => reject(new Error('classic script refused'));
    document.head.append(script);
  });
  return { value, classic: window.classicRan === true };
})().catch((e) => ({ error: String(e) }));)"},
          {"/later.js", "export const value = 'later';"},
          {"/classic.js", "window.classicRan = true;"},
      },
      {"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
       "'sha256-RFWPLDbv2BY+rCkDzsE+0fr8ylGr2R2faWMhq4lfEQc='"});
  wait_loaded();
  // Polls up to 200 times every 25 ms (5 s) for main.js to have set window.later, then awaits its
  // result.
  json result = run(R"(
    for (let i = 0; i < 200 && !window.later; i++) await new Promise((r) => setTimeout(r, 25));
    const got = await window.later;
    return { got, violations: window.violations };)");
  ASSERT_TRUE(result.contains("ok")) << result;
  EXPECT_EQ(result["ok"]["got"], json({{"value", "later"}, {"classic", true}})) << result;
  EXPECT_EQ(result["ok"]["violations"], json::array()) << result;
}

TEST_F(ShellGui, ThePageCannotNavigateAwayFromItself) {
  open({{"/index.html", kPlainPage}, {"/two.html", kPlainPage}});
  wait_loaded();
  // The navigation is cancelled, so the URI still names index.html after half a second.
  run("location.href = 'https://example.invalid/'; return null;");
  pump(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(window_->web_view()), "app://localhost/index.html");
  // Reset so wait_loaded waits for the new page rather than returning at once.
  loaded_ = false;
  run("location.href = '/two'; return null;");
  wait_loaded();
  // The table holds /two.html but not /two, yet the load completes at /two, and the new page gets
  // the global object again.
  EXPECT_STREQ(webkit_web_view_get_uri(window_->web_view()), "app://localhost/two");
  EXPECT_EQ(run("return typeof window.__QELVANE__;"), json({{"ok", "object"}}));
}

TEST_F(ShellGui, CloseGoesThroughTheCloseHandler) {
  open({{"/index.html", kPlainPage}});
  wait_loaded();
  // Makes the close hook answer true, which keeps the window.
  prevent_close_ = true;
  // close resolves with null even though the window stays.
  EXPECT_EQ(run("return await __QELVANE__.window.close();"), json({{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return close_requests_ == 1; }, 10s));
  pump(200ms);
  EXPECT_TRUE(window_->alive());
  EXPECT_FALSE(destroyed_);

  // This time the window goes, and the page with it, so nothing waits for the answer.
  prevent_close_ = false;
  // Not awaited: the page is destroyed with the window, so no answer arrives.
  run("__QELVANE__.window.close(); return null;");
  ASSERT_TRUE(pump_until([&] { return destroyed_; }, 10s));
  EXPECT_EQ(close_requests_, 2);
  EXPECT_FALSE(window_->alive());
  // Once destroyed, show reports false.
  EXPECT_FALSE(window_->show());
}

TEST_F(ShellGui, HideBeforeTheFirstShowNeverMapsTheWindow) {
  MainWindow& window = open({{"/index.html", kPlainPage}});
  // Hidden before the first presentation, so present_initially must not map the window.
  window.hide();
  window.present_initially();
  wait_loaded();
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())));
  window.show();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())); }, 10s));
}

// The page's own style sheets in WebKitGTK itself, where they differ from Chromium: pictures that
// fail to load (Steam's servers are out of reach offline) and radio buttons.
class PageLook : public ShellGui {
 protected:
  // A missing file yields an empty string, because a failed stream gives an empty range.
  static std::string read_ui(const char* name) {
    std::ifstream in(fs::path(QELVANE_UI_DIR) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Styles the page with the program's own token and app sheets, maps the window, then waits until
  // every picture has finished. The /none/ paths are not in the table, so every picture fails. The
  // two animation frames let layout and painting follow before anything is measured.
  void open_styled(const std::string& body) {
    open({{"/index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/css/tokens.css"><link rel="stylesheet" href="/css/app.css"></head><body>)" +
                              body + "</body></html>"},
          {"/css/tokens.css", read_ui("css/tokens.css")},
          {"/css/app.css", read_ui("css/app.css")}})
        .present_initially();
    wait_loaded();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->gtk_window())); }, 10s));
    // Every picture has settled (here: failed) before anything is measured.
    ASSERT_EQ(run(R"(
      for (let i = 0; i < 200 && [...document.images].some((img) => !img.complete); i++)
        await new Promise((r) => setTimeout(r, 25));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [...document.images].every((img) => img.complete && img.naturalWidth === 0);)"),
              json({{"ok", true}}));
  }

  // The visible part of the view as ARGB pixels.
  struct Shot {
    // Owned by the Shot and destroyed with it; it stays null when the snapshot fails.
    cairo_surface_t* surface = nullptr;
    ~Shot() {
      if (surface) cairo_surface_destroy(surface);
    }
    // Red, green and blue at a point in CSS pixels (the test screen has a scale of 1).
    std::array<int, 3> rgb(int x, int y) const {
      // Flushing makes any pending drawing reach the memory read below.
      cairo_surface_flush(surface);
      const unsigned char* data = cairo_image_surface_get_data(surface);
      int stride = cairo_image_surface_get_stride(surface);
      // Four bytes per pixel, read as one native 32-bit word, so red is bits 16 to 23 and blue
      // bits 0 to 7. For example, 0xFF1FC9F1 gives {31, 201, 241}.
      uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      return {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff), static_cast<int>(px & 0xff)};
    }
  };

  // Wait packs both pointers into the single user-data argument of the C callback. The error is
  // ignored, so a failed snapshot leaves surface null, which callers assert against.
  std::unique_ptr<Shot> snapshot() {
    auto shot = std::make_unique<Shot>();
    bool done = false;
    struct Wait {
      Shot* shot;
      bool* done;
    } wait{shot.get(), &done};
    // Only the visible region is captured, so coordinates are those of the viewport, the same as
    // getBoundingClientRect.
    webkit_web_view_get_snapshot(
        window_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          *w->done = true;
        },
        &wait);
    EXPECT_TRUE(pump_until([&] { return done; }, 30s)) << "no snapshot";
    return shot;
  }
};

TEST_F(PageLook, PicturesThatFailToLoadKeepTheirBoxes) {
  // The markup of the dashboard, the title bar, the chooser and the sign-in step, with pictures
  // that the page's server does not have.
  open_styled(R"(<main class="view">
<div style="padding: 20px">
<div class="d-now"><span id="now" class="d-now-art"><img src="/none/header.jpg" alt=""></span><div><h2>Portal 2</h2></div></div>
<ul class="q-list"><li class="q-row"><span id="queue" class="q-art"><img src="/none/header.jpg" alt="" loading="lazy"></span>
  <div class="q-name"><b>Portal 2</b><small>1.5 h played</small></div></li></ul>
<ul class="set-list"><li class="set-row"><span id="set" class="set-art"><img src="/none/capsule.jpg" alt="" loading="lazy"></span>
  <div class="set-name"><b>Portal 2</b><small>5 missing</small></div></li></ul>
</div>
<div class="accounts"><button class="avatar"><img id="avatar" src="/none/a_full.jpg" alt=""><i class="odot"></i></button></div>
<div class="acct-head"><img id="menu" src="/none/a_full.jpg" alt=""><div><b>A name long enough to push the picture aside if it could shrink</b></div></div>
<div class="d-tabs"><button class="d-tab"><img id="tab" src="/none/a_full.jpg" alt=""><span>Alice</span></button></div>
<img id="dash" class="d-avatar" src="/none/a_full.jpg" alt="">
<img id="home" class="home-avatar" src="/none/a_full.jpg" alt="">
<img id="signed" class="signed-avatar" src="/none/a_full.jpg" alt="">
</main>)");
  // Each id maps to [width, height, left, top], rounded to whole pixels.
  json sizes = run(R"(
    const out = {};
    for (const el of document.querySelectorAll('[id]')) {
      const r = el.getBoundingClientRect();
      out[el.id] = [Math.round(r.width), Math.round(r.height), Math.round(r.left), Math.round(r.top)];
    }
    return out;)");
  ASSERT_TRUE(sizes.contains("ok")) << sizes;
  // Border boxes: the avatars' pictures inside a bordered button fill its 30 px inner box.
  const std::pair<const char*, std::array<int, 2>> expected[] = {
      {"now", {230, 108}}, {"queue", {92, 43}}, {"set", {64, 30}},   {"avatar", {30, 30}}, {"menu", {44, 44}},
      {"tab", {26, 26}},   {"dash", {52, 52}},  {"home", {64, 64}}, {"signed", {64, 64}},
  };
  // Only width and height are compared; left and top are used for the pixel checks below.
  for (const auto& [id, size] : expected) {
    const json& got = sizes["ok"][id];
    EXPECT_EQ(json({got[0], got[1]}), json(size)) << id;
  }
  // The game pictures' boxes draw their frame with the picture missing: WebKitGTK paints nothing
  // for a failed picture itself, so the box must.
  auto shot = snapshot();
  ASSERT_TRUE(shot->surface);
  // The centre of each game-picture box is compared with the point 8 px to its left. A summed
  // channel difference above 4 shows that the box paints something of its own; for example,
  // (40,40,40) inside against (38,38,38) outside gives 6 and passes.
  for (const char* id : {"now", "queue", "set"}) {
    const json& box = sizes["ok"][id];
    int w = box[0], h = box[1], x = box[2], y = box[3];
    auto inside = shot->rgb(x + w / 2, y + h / 2);
    auto outside = shot->rgb(x - 8, y + h / 2);
    int diff = 0;
    for (int i = 0; i < 3; ++i) diff += std::abs(inside[i] - outside[i]);
    EXPECT_GT(diff, 4) << id << ": the box inside " << json(inside) << " against beside it " << json(outside);
  }
}

// Samples the pixel at the centre of each radio input and checks its colour.
TEST_F(PageLook, OnlyTheChosenRadioButtonShowsADot) {
  open_styled(R"(<main class="view"><div class="choice-2">
<label class="choice is-on"><input id="on" type="radio" name="farmMode" value="all" checked><span><b>All</b></span></label>
<label class="choice"><input id="off" type="radio" name="farmMode" value="chosen"><span><b>Chosen</b></span></label>
</div></main>)");
  json centres = run(R"(
    const at = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                         return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    return { on: at('on'), off: at('off') };)");
  ASSERT_TRUE(centres.contains("ok")) << centres;
  auto shot = snapshot();
  ASSERT_TRUE(shot->surface);
  auto pixel = [&](const char* id) {
    const json& c = centres["ok"][id];
    return shot->rgb(c[0].get<int>(), c[1].get<int>());
  };
  auto on = pixel("on"), off = pixel("off");
  // The chosen one: the accent cyan (#1fc9f1); the other: the dark field, never a light dot.
  EXPECT_LT(on[0], 110) << "chosen centre " << json(on);
  EXPECT_GT(on[2], 180) << "chosen centre " << json(on);
  // Every channel averages below 60, so the unchosen centre is dark.
  EXPECT_LT(off[0] + off[1] + off[2], 3 * 60) << "unchosen centre " << json(off);
}

// Keyboard focus is drawn as the ring around the focused one. The page shows focus only while its
// window holds the keyboard focus, which on a display shared with other tests' windows is not ours
// to keep: this case runs in a private X server with a window manager (with_wm.sh).
TEST_F(PageLook, TheFocusedRadioButtonShowsARing) {
  if (!std::getenv("QELVANE_TEST_WM")) GTEST_SKIP() << "needs a display of its own (run under with_wm.sh)";
  open_styled(R"(<main class="view"><div class="choice-2">
<label class="choice is-on"><input id="on" type="radio" name="farmMode" value="all" checked><span><b>All</b></span></label>
<label class="choice"><input id="off" type="radio" name="farmMode" value="chosen"><span><b>Chosen</b></span></label>
</div></main>)");
  // Polls every 20 ms, for up to 3 s, until the computed box-shadow differs from its value before
  // focus.
  json ring = run(R"(
    const off = document.getElementById('off');
    const before = getComputedStyle(off).boxShadow;
    off.focus();
    // The ring fades in: wait for its transition rather than one frame, which a loaded machine can
    // draw before the transition has moved.
    const until = Date.now() + 3000;
    while (getComputedStyle(off).boxShadow === before && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 20));
    }
    return { before, focused: document.activeElement === off, after: getComputedStyle(off).boxShadow };)");
  ASSERT_TRUE(ring.contains("ok")) << ring;
  EXPECT_EQ(ring["ok"]["focused"], true);
  EXPECT_NE(ring["ok"]["after"], ring["ok"]["before"]) << ring;
}

// With a window manager: the page's own title-bar buttons.
class WindowManager : public ShellGui {
 protected:
  // The skip check runs before the base SetUp, so no GTK setup is done when no window manager is
  // present.
  void SetUp() override {
    if (!std::getenv("QELVANE_TEST_WM")) GTEST_SKIP() << "needs a window manager (run under with_wm.sh)";
    ShellGui::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip must be checked
    // here again.
    if (IsSkipped()) return;
    open({{"/index.html", kPlainPage}}).present_initially();
    wait_loaded();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->gtk_window())); }, 10s));
    // Gives the window manager time to settle the new window before the case acts on it.
    pump(300ms);
  }

  // The GDK state flags of the toplevel, which the window manager sets for maximised and minimised
  // windows.
  GdkWindowState state() { return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window_->gtk_window()))); }
};

TEST_F(WindowManager, MinimiseMaximiseRestoreAndTheResizeEvent) {
  ASSERT_EQ(run(R"(
    window.resized = [];
    await __QELVANE__.window.onResized((e) => window.resized.push(e.payload));
    return await __QELVANE__.window.toggleMaximize();)"),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return (state() & GDK_WINDOW_STATE_MAXIMIZED) != 0; }, 10s));
  pump(200ms);
  json maximized = run("return {max: await __QELVANE__.window.isMaximized(), resized: window.resized.length};");
  EXPECT_EQ(maximized["ok"]["max"], true) << maximized;
  EXPECT_GE(maximized["ok"]["resized"].get<int>(), 1) << maximized;

  run("return await __QELVANE__.window.toggleMaximize();");
  ASSERT_TRUE(pump_until([&] { return (state() & GDK_WINDOW_STATE_MAXIMIZED) == 0; }, 10s));
  pump(200ms);
  EXPECT_EQ(run("return await __QELVANE__.window.isMaximized();"), json({{"ok", false}}));
  json size = run("return window.resized.at(-1);");
  // After the restore, the last resize event reports 1180×760.
  EXPECT_EQ(size["ok"], json({{"width", 1180}, {"height", 760}})) << size;

  EXPECT_EQ(run("return await __QELVANE__.window.minimize();"), json({{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }, 10s));
  // The window is brought back with show, unminimize and set_focus.
  window_->show();
  window_->unminimize();
  window_->set_focus();
  EXPECT_TRUE(pump_until([&] { return (state() & GDK_WINDOW_STATE_ICONIFIED) == 0; }, 10s));
}

TEST_F(WindowManager, StartDraggingMovesTheWindowWithThePointer) {
  // startDragging is called from a mousedown listener, while the button is still held; its outcome
  // is kept in window.drag so the test can read it.
  run(R"(
    window.drag = 'none';
    document.addEventListener('mousedown', () => {
      __QELVANE__.window.startDragging().then(() => { window.drag = 'ok'; }, (e) => { window.drag = String(e); });
    });
    return null;)");
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->gtk_window()));
  int x0 = 0, y0 = 0;
  gdk_window_get_origin(gdk, &x0, &y0);
  // Each synthetic pointer move is flushed to the server, then the loop runs for 60 ms so GTK and
  // the window manager can handle it.
  auto motion = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    pump(60ms);
  };
  // 300 px from the left and 20 px down, which is a point inside the page.
  motion(x0 + 300, y0 + 20);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  // Waits until the drag promise settles either way, then requires success.
  ASSERT_TRUE(pump_until([&] { return run("return window.drag;")["ok"] != "none"; }, 10s));
  EXPECT_EQ(run("return window.drag;"), json({{"ok", "ok"}}));
  // Ten steps of (12, 7) move the pointer (120, 70) in all; the window should follow by the same
  // amount, within 6 px.
  for (int step = 1; step <= 10; ++step) motion(x0 + 300 + step * 12, y0 + 20 + step * 7);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  pump(300ms);
  int x1 = 0, y1 = 0;
  gdk_window_get_origin(gdk, &x1, &y1);
  EXPECT_NEAR(x1 - x0, 120, 6);
  EXPECT_NEAR(y1 - y0, 70, 6);

  // Without a pressed button there is nothing to drag with.
  EXPECT_EQ(run("return await __QELVANE__.window.startDragging();"), json({{"error", "no mouse button is pressed"}}));
}

TEST_F(WindowManager, TheEdgesOfTheFramelessWindowResizeIt) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  GtkWindow* window = window_->gtk_window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  int x0 = 0, y0 = 0, w0 = 0, h0 = 0;
  gdk_window_get_origin(gdk, &x0, &y0);
  gtk_window_get_size(window, &w0, &h0);
  auto motion = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    pump(60ms);
  };
  // The top-left corner, two pixels in, dragged inwards (the window fills most of the screen).
  motion(x0 + 2, y0 + 2);
  // Pressing 2 px inside the top-left corner grabs the frameless window's resize edge.
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  pump(200ms);
  // Ten steps of (6, 4) move the corner by (60, 40) inwards. The window should shrink by that much
  // and its origin should move by the same amount.
  for (int step = 1; step <= 10; ++step) motion(x0 + 2 + step * 6, y0 + 2 + step * 4);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  // The window manager waits for each size to be drawn before it applies the next one.
  int w1 = 0, h1 = 0;
  // The result is not checked here; the EXPECT_NEAR checks below report any shortfall. The
  // thresholds of 58 and 38 sit inside their 6 px tolerance.
  pump_until(
      [&] {
        gtk_window_get_size(window, &w1, &h1);
        return w0 - w1 >= 58 && h0 - h1 >= 38;
      },
      5s);
  EXPECT_NEAR(w0 - w1, 60, 6);
  EXPECT_NEAR(h0 - h1, 40, 6);
  int x1 = 0, y1 = 0;
  gdk_window_get_origin(gdk, &x1, &y1);
  EXPECT_NEAR(x1 - x0, 60, 6);
  EXPECT_NEAR(y1 - y0, 40, 6);
}

}  // namespace
