/*
 * Builds the JavaScript injected into the page by joining fixed pieces inside one immediately
 * invoked function: a guard, a transport that defines invoke, the object with its event queueing,
 * a start step and the closing. bridge_object_script accepts any transport. bridge_script builds
 * the WebKit version once and returns a view of that one string on every call. Because the
 * transport runs before the object is defined, a transport that returns early leaves
 * window.__QELVANE__ undefined.
 */
#include "shell/bridge_script.hpp"

namespace qelvane {

namespace {

// Events arrive through __dispatch; an event that nobody has listened to yet is kept for the first
// listener of that name. The transport comes first and may return early when it has no channel.
constexpr std::string_view kHead = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QELVANE__')) return;
  const freeze = Object.freeze;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
)js";

// dispatch calls a snapshot of the handlers, so a handler that unlistens mid-loop does not disturb
// the loop, and a throwing handler is logged so the rest still run. For a name with no handlers
// that was never listened to, up to 256 payloads are queued; once a name is in `heard`, such
// events are dropped. listen registers natively first, so a rejected 'event:listen' registers
// nothing, and then replays the queue through dispatch in microtasks. Ids come from one counter
// shared by all names. unlisten removes the local handler before telling the native side.
constexpr std::string_view kObject = R"js(
  const listeners = new Map();
  const early = new Map();
  const heard = new Set();
  let nextId = 1;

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
)js";

// Closes the function opened by kHead and calls it at once.
constexpr std::string_view kTail = R"js(})();
)js";

// Every answer of the native side is a JSON text {"ok": value} or {"error": text}, so the page's
// promise rejects with the error text itself.
constexpr std::string_view kWebKitTransport = R"js(  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qelvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;

  // Script messages carry plain values only, so raw bytes travel as base64.
  const base64 = (v) => {
    const bytes = v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  function invoke(cmd, args) {
    const message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
    if (isBytes(message.args)) {
      message.bytes = base64(message.args);
      message.args = {};
    }
    return Promise.resolve()
      .then(() => post(message))
      .then((raw) => {
        const answer = typeof raw === 'string' ? parse(raw) : raw;
        if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
        return answer ? answer.ok : undefined;
      });
  }
)js";

// Runs after window.__QELVANE__ exists and posts the bridge:ready command directly. Its answer is
// ignored, and a rejection is swallowed so it never surfaces as an unhandled error.
constexpr std::string_view kWebKitStart = R"js(  post({ cmd: 'bridge:ready', args: {} }).catch(() => {});
)js";

}  // namespace

// The fixed order (head, transport, object, start, tail) puts `transport` in the same function
// scope as kObject. The invoke it defines is the one that listen and the api call, and an early
// return in it skips everything after. Reserving the summed size keeps the appends to one
// allocation.
std::string bridge_object_script(std::string_view transport, std::string_view start) {
  std::string script;
  script.reserve(kHead.size() + transport.size() + kObject.size() + start.size() + kTail.size());
  script.append(kHead).append(transport).append(kObject).append(start).append(kTail);
  return script;
}

std::string_view bridge_script() {
  // The function-local static is built on the first call, so the returned view stays valid. The
  // WebKit invoke replaces null or undefined args with {}. It sends ArrayBuffer or typed-array
  // args as base64 in `bytes`, with empty args. It chains post onto a resolved promise, so a
  // throwing post becomes a rejection. A string answer is parsed as JSON; an answer with an own
  // "error" rejects with that value, and otherwise "ok" resolves.
  static const std::string script = bridge_object_script(kWebKitTransport, kWebKitStart);
  return script;
}

}  // namespace qelvane
