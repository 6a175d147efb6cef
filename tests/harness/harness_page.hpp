#pragma once
// The page as the harness serves it: the same asset table, lookup and headers as the desktop
// shell, plus a global object of the harness's own that talks to /invoke and /events over the
// page's own origin (so the policy's connect-src allows 'self' here instead of nothing).
#include "harness_shell.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/context.hpp"

#include <string>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kHarnessScriptPath = "/__harness__.js";

// The harness's window.__QELVANE__: the product's object over HTTP. Events are read from the
// /events stream.
inline constexpr std::string_view kHarnessTransport = R"js(
  async function invoke(cmd, args) {
    let payload = args === undefined || args === null ? {} : args;
    if (isBytes(payload)) payload = new TextDecoder().decode(payload);
    const res = await fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: String(cmd), args: payload }),
    });
    const answer = await res.json();
    await caughtUp(Number(res.headers.get('X-Qelvane-Events')) || 0);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
    return answer.ok;
  }

  let seen = 0;
  const behind = [];

  // Until the stream has brought `count` events, or a while has passed with the harness gone.
  function caughtUp(count) {
    if (seen >= count) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, 30000);
      behind.push({ count, done: () => { clearTimeout(timer); resolve(); } });
    });
  }

  async function follow() {
    for (;;) {
      try {
        const res = await fetch('/events?from=' + seen, { cache: 'no-store' });
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const frame = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            let name = null;
            let data = '';
            for (const line of frame.split('\n')) {
              if (line.startsWith('event: ')) name = line.slice(7);
              else if (line.startsWith('data: ')) data += line.slice(6);
            }
            if (name === null) continue;
            seen++;
            dispatch(name, JSON.parse(data));
            for (let i = behind.length - 1; i >= 0; i--) {
              if (behind[i].count <= seen) behind.splice(i, 1)[0].done();
            }
          }
        }
      } catch (e) {
        // The harness went away or restarted the stream: try again shortly.
      }
      await new Promise((r) => setTimeout(r, 300));
    }
  }
)js";

inline const std::string& harness_bridge_script() {
  static const std::string script = bridge_object_script(kHarnessTransport, "  follow();\n");
  return script;
}

// The product's policy, with connections allowed to the harness's own origin (its IPC channel).
inline std::string harness_policy(const Context& context) {
  std::string policy(context.policy);
  static constexpr std::string_view none = "connect-src 'none'";
  if (auto at = policy.find(none); at != std::string::npos) policy.replace(at, none.size(), "connect-src 'self'");
  return policy;
}

// A GET of the page: the asset table's answer, with the harness's script loaded first in every
// document (a classic script in <head> runs before the page's module scripts).
inline Served serve_harness_page(const Context& context, std::string_view path) {
  if (path == kHarnessScriptPath) {
    return Served{.status = 200,
                  .key = std::string(kHarnessScriptPath),
                  .content_type = content_type_for(".js"),
                  .body = harness_bridge_script(),
                  .headers = {}};
  }
  Served served = serve_asset(*context.assets, harness_policy(context), path);
  if (served.status == 200 && is_document(served.key)) {
    std::string tag = "\n<script src=\"" + std::string(kHarnessScriptPath) + "\"></script>";
    auto head = served.body.find("<head>");
    served.body.insert(head == std::string::npos ? 0 : head + 6, tag);
  }
  return served;
}

// The shell's own commands as the harness answers them, after the same permission check as the
// desktop shell. Runs on the harness's main loop.
inline Answer harness_shell_command(const Context& context, HarnessShell& shell, App& app, std::string_view name,
                                    bool& maximized) {
  std::string_view label = context.window.label;
  if (!is_shell_command(context, name)) return std::unexpected(command_not_found_text(name));
  if (!command_allowed(context, label, Origin::local, name)) return std::unexpected(not_allowed_text(name, label));
  namespace cmd = shell_command;
  if (name == cmd::app_version) return json(shell.app_version());
  if (name == cmd::listen || name == cmd::unlisten || name == cmd::start_dragging) return json(nullptr);
  if (!shell.has_main_window) return std::unexpected(std::string("window not found"));
  if (name == cmd::minimize) {
    shell.minimize_main_window();
  } else if (name == cmd::toggle_maximize) {
    maximized = !maximized;
    shell.emit(kResizedEvent, {{"width", maximized ? 1280 : 1180}, {"height", maximized ? 800 : 760}});
  } else if (name == cmd::is_maximized) {
    return json(maximized);
  } else if (name == cmd::close) {
    // The only window closes when nothing prevents it, and the loop then ends with 0.
    if (!on_window_event(app, kMainWindow, WindowEvent::close_requested)) shell.close_main_window();
  }
  return json(nullptr);
}

}  // namespace qelvane
