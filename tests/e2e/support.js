// Shared pieces of the browser tests: the page served from the source tree under the program's
// content security policy, and Chromium through playwright-core.
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const noChromium = fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed`;

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const UI = path.resolve(process.env.QELVANE_E2E_UI || path.join(ROOT, 'ui'));
export const OUT = path.join(ROOT, 'tests/e2e/output');
const FONTS = path.join(ROOT, 'node_modules/@fontsource-variable/montserrat/files');

const CSP =
  "default-src 'self'; img-src 'self' data: https://cdn.akamai.steamstatic.com " +
  'https://shared.akamai.steamstatic.com https://avatars.akamai.steamstatic.com https://avatars.steamstatic.com; ' +
  "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; connect-src 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

const VENDOR = new Map([
  ['/vendor/qrcode.js', path.join(ROOT, 'node_modules/qrcode-generator/qrcode.js')],
  ['/fonts/montserrat-latin-wght-normal.woff2', path.join(FONTS, 'montserrat-latin-wght-normal.woff2')],
  ['/fonts/montserrat-cyrillic-wght-normal.woff2', path.join(FONTS, 'montserrat-cyrillic-wght-normal.woff2')],
]);

export function servePage() {
  return http.createServer((req, res) => {
    let name = '/index.html';
    try {
      const p = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
      if (p !== '/') name = p;
    } catch {
      name = '';
    }
    let file = VENDOR.get(name);
    if (!file && name) {
      const candidate = path.normalize(path.join(UI, name));
      if (candidate.startsWith(UI + path.sep)) file = candidate;
    }
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    fs.createReadStream(file).pipe(res);
  });
}

export async function listen(server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return `http://127.0.0.1:${server.address().port}`;
}

export async function launch() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Inside a describe: Chromium for its tests and, with `serve`, the page's own server, both closed
// after them. The returned object's browser and origin are set once the tests start.
export function useChromium({ serve = false } = {}) {
  const suite = { browser: null, origin: null };
  let server = null;
  before(async () => {
    if (serve) {
      server = servePage();
      suite.origin = await listen(server);
    }
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await new Promise((r) => (server ? server.close(r) : r()));
  });
  return suite;
}

// A page whose only reachable origin is `origin`; console errors and page errors are collected,
// failed loads among them only with `loadErrors`.
export async function openPage(
  browser,
  origin,
  { path: at = '/index.html', init, initArg, viewport, loadErrors = false, clock = false } = {},
) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1180, height: 760 } });
  await context.route(
    (url) => url.origin !== origin,
    (route) => route.abort(),
  );
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && (loadErrors || !/Failed to load resource/.test(m.text()))) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  // Several scripts run in the order given, each with the same argument.
  for (const script of [init ?? []].flat()) await page.addInitScript(script, initArg);
  // The page's timers then stand still until the test resumes them.
  if (clock) {
    const start = new Date('2026-01-01T12:00:00Z');
    await page.clock.install({ time: start });
    // The installed clock already runs; pausing a minute ahead is never in its past.
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  }
  await page.goto(`${origin}${at}`);
  await page.waitForFunction(() => document.querySelector('#langName')?.textContent !== '');
  return { page, context, problems };
}

export const shot = (page, name) => {
  fs.mkdirSync(OUT, { recursive: true });
  return page.screenshot({ path: path.join(OUT, `${name}.png`) });
};

// Runs in the page before its scripts. Every command is recorded; the engine is window.__engine,
// which the tests change while the page runs: its bots, refusals ("METHOD path" → the envelope's
// Message), results ("METHOD path", or for a text command "METHOD path word" with its first word →
// the envelope's Result) and the fixed answers of further commands.
export function scriptedShell(cfg) {
  let settings = structuredClone(cfg.settings ?? {});
  const calls = [];
  const listeners = {};
  const engine = {
    info: { installed: true, upToDate: true, version: '6.3.11.7', running: true, headless: true, ...cfg.info },
    bots: cfg.bots ?? {},
    refuse: cfg.refuse ?? {},
    results: cfg.results ?? {},
    // A value, or {error} for the command's error text.
    commands: cfg.commands ?? {},
    progress: cfg.progress ?? [],
    failInstall: cfg.failInstall ?? null,
    failStart: cfg.failStart ?? null,
    hold: !!cfg.hold,
    // The relay's failure of every engine request, e.g. "engine_banned"; null when it relays.
    relayError: cfg.relayError ?? null,
    // The relay's failure of some requests, keyed as the results are, e.g. "engine_restarted".
    relayErrors: cfg.relayErrors ?? {},
    // The settings store's failure of a patch that removes an account, as the native side gives it
    // when it cannot delete that account's engine files; the settings then stay as they were.
    removeError: cfg.removeError ?? null,
  };
  window.__calls = calls;
  window.__engine = engine;
  const emit = (event, payload) => (listeners[event] ?? []).forEach((cb) => cb({ event, payload }));
  const held = () => (engine.hold ? new Promise((r) => (window.__release = r)) : null);
  const bot = (method, rest, body) => {
    if (method === 'GET' && !rest.includes('/')) {
      const found = {};
      for (const name of rest.split(',').map(decodeURIComponent)) if (engine.bots[name]) found[name] = engine.bots[name];
      return { Success: true, Message: 'OK', Result: found };
    }
    return { Success: true, Message: 'OK', Result: null };
  };
  const answers = {
    settings_get: () => structuredClone(settings),
    settings_set: ({ patch }) => {
      const bots = (list) => (Array.isArray(list) ? list.map((a) => a?.bot) : []);
      const kept = Object.hasOwn(patch, 'accounts') ? bots(patch.accounts) : bots(settings.accounts);
      if (engine.removeError && bots(settings.accounts).some((b) => !kept.includes(b))) throw engine.removeError;
      settings = { ...settings, ...structuredClone(patch) };
      return structuredClone(settings);
    },
    engine_info: () => ({ ...engine.info }),
    engine_install: async () => {
      for (const p of engine.progress) emit('engine-progress', p);
      await held();
      if (engine.failInstall) throw engine.failInstall;
      Object.assign(engine.info, { installed: true, upToDate: true });
      return null;
    },
    engine_start: async () => {
      await held();
      if (engine.failStart) throw engine.failStart;
      engine.info.running = true;
      return null;
    },
    engine_log_tail: () => [],
    asf_request: ({ method, path, body }) => {
      if (engine.relayError) throw engine.relayError;
      const key = `${method} ${path}`;
      const word = typeof body?.Command === 'string' ? ` ${body.Command.split(' ')[0]}` : '';
      for (const k of [key + word, key]) if (Object.hasOwn(engine.relayErrors, k)) throw engine.relayErrors[k];
      if (engine.refuse[key]) return { Success: false, Message: engine.refuse[key], Result: null };
      for (const k of [key + word, key]) {
        if (Object.hasOwn(engine.results, k)) return { Success: true, Message: 'OK', Result: structuredClone(engine.results[k]) };
      }
      if (path.startsWith('/Api/Bot/')) return bot(method, path.slice(9), body);
      return { Success: true, Message: 'OK', Result: 'OK' };
    },
  };
  window.__QELVANE__ = Object.freeze({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (Object.hasOwn(engine.commands, cmd)) {
        const f = engine.commands[cmd];
        if (f && typeof f === 'object' && Object.hasOwn(f, 'error')) throw f.error;
        return structuredClone(f);
      }
      const answer = answers[cmd];
      return answer ? answer(args) : null;
    },
    listen: async (event, cb) => {
      (listeners[event] ??= []).push(cb);
      return () => {
        listeners[event] = listeners[event].filter((x) => x !== cb);
      };
    },
    window: Object.freeze({
      minimize: async () => {},
      toggleMaximize: async () => {},
      close: async () => {},
      startDragging: async () => {},
      isMaximized: async () => false,
      onResized: async () => () => {},
    }),
    app: Object.freeze({ getVersion: async () => '0.3.0' }),
  });
}

// Answers the named commands in the test instead of the harness, for cases no fake can produce.
// handler(args) gives the answer, throws the error text, or never settles for a command that never
// answers; every other command goes on to the harness unchanged. Call before the
// page loads when the page uses the command at start.
export async function stubCommands(page, handlers) {
  await page.route(
    (url) => url.pathname === '/invoke',
    async (route) => {
      const { cmd, args } = route.request().postDataJSON() ?? {};
      if (!Object.hasOwn(handlers, cmd)) return route.fallback();
      let answer;
      try {
        answer = { ok: (await handlers[cmd](args ?? {})) ?? null };
      } catch (e) {
        answer = { error: typeof e === 'string' ? e : String(e?.message ?? e) };
      }
      // The page may be gone by now.
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) }).catch(() => {});
    },
  );
}

// A child program that prints "listening on PORT"; ended when the test ends, whatever the outcome.
export function startProgram(t, file, args, env = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`${path.basename(file)} ended early (${code}): ${out}`)));
  });
}

// An event as a native module would send it, through the harness.
export async function emitEvent(origin, event, payload) {
  const res = await fetch(`${origin}/emit`, { method: 'POST', body: JSON.stringify({ event, payload }) });
  if (!res.ok) throw new Error(`emit ${event}: ${res.status} ${await res.text()}`);
}

// The fake web over HTTPS, its certificate made for this test by FAKE_MAKE_TLS; files under `root`
// are served. The scenario is a file the fake reads on each request: setScenario replaces it whole.
// Ended when the test ends, whatever the outcome.
export async function startFakeWeb(t, { root, scenario = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-web-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync(process.env.FAKE_MAKE_TLS, [dir]);
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));
  const file = path.join(dir, 'scenario.json');
  const setScenario = (value) => {
    // Whole or not at all: the fake may read it at any moment.
    fs.writeFileSync(`${file}.tmp`, JSON.stringify(value));
    fs.renameSync(`${file}.tmp`, file);
  };
  setScenario(scenario);
  const args = ['--port', '0', '--cert', path.join(dir, 'server.pem'), '--key', path.join(dir, 'server.key'), '--scenario', file];
  if (root) args.push('--root', root);
  const port = await startProgram(t, process.env.FAKE_WEB, args);
  const origin = `https://127.0.0.1:${port}`;
  const get = (at) =>
    new Promise((resolve, reject) => {
      https
        .get(`${origin}${at}`, { ca }, (res) => {
          let body = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (body += d));
          res.on('end', () => resolve(JSON.parse(body)));
        })
        .on('error', reject);
    });
  // Every request the fake saw, in order: {method, path, query, body, user_agent}.
  const requests = () => get('/_requests');
  return { origin, caFile: path.join(dir, 'ca.pem'), setScenario, requests };
}

// An Ed25519 key pair standing in for the update publisher's: the public key as 64 hex digits and
// manifests signed over "QELVANE " + version + " " + the body's lower-case SHA-256.
export function publisherKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const hex = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const manifest = (version, url, body, notes = null) => {
    const sha256 = crypto.createHash('sha256').update(body).digest('hex');
    const signature = crypto.sign(null, Buffer.from(`QELVANE ${version} ${sha256}`), privateKey).toString('hex');
    return { version, url, sha256, signature, notes };
  };
  return { hex, manifest };
}

// The harness's events as they come ({event, payload} from /events), until it ends; `done` settles
// when the stream does.
export function collectEvents(origin) {
  const events = [];
  const done = (async () => {
    try {
      const res = await fetch(`${origin}/events`);
      const decoder = new TextDecoder();
      let buffer = '';
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const field = (name) =>
            block
              .split('\n')
              .filter((l) => l.startsWith(`${name}:`))
              .map((l) => l.slice(name.length + 1).trim())
              .join('\n');
          if (field('event')) events.push({ event: field('event'), payload: JSON.parse(field('data')) });
        }
      }
    } catch {
      // The harness went away: the stream ends with it.
    }
  })();
  return { events, done };
}

// Logs an account out the way a user does: its avatar, the menu's item, then the confirmation.
export async function logOut(page, bot) {
  await page.click(`#accounts [data-account="${bot}"]`);
  await page.click('#accounts .acct-menu [data-action="logout"]');
  await page.click('#askYes');
}

// From the first start to a farming dashboard: the engine installed, one account signed in through
// the wizard (with an e-mail code when `emailCode` is given), the wizard finished.
export async function signInAndFarm(page, { emailCode = null } = {}) {
  await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 120000 });
  await page.click('[data-action="next"]');
  await page.fill('[name="login"]', 'user');
  await page.fill('[name="password"]', 'pass');
  await page.click('#signinForm [type="submit"]');
  if (emailCode) {
    await page.waitForSelector('#codeForm[data-kind="email"]', { timeout: 30000 });
    await page.type('[name="code"]', emailCode);
    await page.click('#codeForm [type="submit"]');
  }
  await page.waitForSelector('.signed', { timeout: 30000 });
  for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
  await page.click('[data-action="finish"]');
  await page.waitForSelector('.home', { timeout: 30000 });
  await page.click('.tool-card[data-tool="dash"]');
  await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming', null, { timeout: 30000 });
}

// Waits for a condition of the test's own side (files, recorded commands, the fake's log).
export async function until(check, what) {
  for (let i = 0; i < 300; i += 1) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}
