#pragma once
// The page as the harness serves it: the same asset table, lookup and headers as the desktop
// shell, plus a global object of the harness's own that talks to /invoke and /events over the
// page's own origin (so the policy's connect-src allows 'self' here instead of nothing).
#include "harness_shell.hpp"

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

#include <string>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kHarnessScriptPath = "/__harness__.js";

// The harness's window.__QELVANE__: the product's object over HTTP. Events are read from the
// /events stream; one that nobody has listened to yet is kept for the first listener of its name.
inline constexpr std::string_view kHarnessBridgeScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QELVANE__')) return;
  const freeze = Object.freeze;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  async function invoke(cmd, args) {
    let payload = args === undefined || args === null ? {} : args;
    if (isBytes(payload)) payload = new TextDecoder().decode(payload);
    const res = await fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: String(cmd), args: payload }),
    });
    const answer = await res.json();
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
    return answer.ok;
  }

  const listeners = new Map();
  const early = new Map();
  const heard = new Set();
  let nextId = 1;
  let seen = 0;

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (set && set.size) {
      for (const [id, handler] of Array.from(set)) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    if (heard.has(event)) return;
    let queue = early.get(event);
    if (!queue) early.set(event, (queue = []));
    if (queue.length < 256) queue.push(payload);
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
          }
        }
      } catch (e) {
        // The harness went away or restarted the stream: try again shortly.
      }
      await new Promise((r) => setTimeout(r, 300));
    }
  }

  function unlisten(event, id) {
    event = String(event);
    const set = listeners.get(event);
    if (set) set.delete(id);
    return invoke('event:unlisten', { event, id });
  }

  async function listen(event, handler) {
    event = String(event);
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    await invoke('event:listen', { event });
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    heard.add(event);
    const queued = early.get(event);
    if (queued) {
      early.delete(event);
      for (const payload of queued) queueMicrotask(() => dispatch(event, payload));
    }
    return () => unlisten(event, id);
  }

  const command = (cmd) => () => invoke(cmd);
  const api = {
    invoke,
    listen,
    unlisten,
    window: freeze({
      minimize: command('window:minimize'),
      toggleMaximize: command('window:toggle_maximize'),
      close: command('window:close'),
      startDragging: command('window:start_dragging'),
      isMaximized: command('window:is_maximized'),
      onResized: (handler) => listen('window-resized', handler),
    }),
    app: freeze({ getVersion: command('app:version') }),
    opener: freeze({
      openUrl: (url, openWith) => invoke('opener:open_url', { url, with: openWith }),
      openPath: (path, openWith) => invoke('opener:open_path', { path, with: openWith }),
      revealItemInDir: (path) => invoke('opener:reveal_item_in_dir', { path }),
    }),
    notification: freeze({
      isPermissionGranted: command('notification:is_permission_granted'),
      requestPermission: command('notification:request_permission'),
      sendNotification: (options) =>
        invoke('notification:notify', { options: typeof options === 'string' ? { title: options } : options }),
    }),
    autostart: freeze({
      enable: command('autostart:enable'),
      disable: command('autostart:disable'),
      isEnabled: command('autostart:is_enabled'),
    }),
  };
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__QELVANE__', {
    value: freeze(api),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  follow();
})();
)js";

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
                  .body = std::string(kHarnessBridgeScript),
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
