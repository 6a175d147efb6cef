// The Telegram dialog, the start-up update, About and the removal: the embedded page in Chromium
// with the harness's real command layer behind it and the fake web over HTTPS as the maker's
// service, the update download and the Bot API.
// Needs QELVANE_HARNESS, FAKE_WEB and FAKE_MAKE_TLS (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, stubCommands, shot, startFakeWeb, publisherKey, collectEvents, until } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const skip =
  noChromium ||
  (HARNESS && process.env.FAKE_WEB && process.env.FAKE_MAKE_TLS ? false : 'QELVANE_HARNESS, FAKE_WEB and FAKE_MAKE_TLS are not set');

const ACCOUNT = { bot: 'main', login: 'user', name: 'Fake User', farmMode: 'all', order: 'fast', level: 0 };
const FARMING = { wizardDone: true, accounts: [ACCOUNT], current: 'main' };

// A harness in a home of its own, optionally with stored settings and run from a copy of its
// program (which the removal deletes). Every online service is the fake `web`; an update
// replaces `updateProgram` and trusts `updateKey`. Ended when the test ends, whatever the outcome.
async function startHarness(t, { settings, copy = false, web, updateKey, updateProgram } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-misc-'));
  const home = path.join(root, 'home');
  const config = path.join(home, '.config/com.brinvale.qelvane');
  fs.mkdirSync(config, { recursive: true });
  if (settings) fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify(settings, null, 2));
  let program = HARNESS;
  if (copy) {
    program = path.join(root, 'bin dir', 'qelvane');
    fs.mkdirSync(path.dirname(program));
    fs.copyFileSync(HARNESS, program);
    fs.chmodSync(program, 0o755);
  }
  // The engine archive address points nowhere, so the engine boot never leaves the machine.
  const args = ['--port', '0', '--home', home, '--engine-url', 'http://127.0.0.1:9/engine.zip'];
  if (web) {
    for (const service of ['--service-origin', '--market-origin', '--telegram-origin']) args.push(service, web.origin);
    args.push('--ca-file', web.caFile);
  }
  if (updateKey) args.push('--update-key', updateKey);
  if (updateProgram) args.push('--update-program', updateProgram);
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    fs.rmSync(root, { recursive: true, force: true });
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('the harness ended early: ' + out)));
  });
  const origin = `http://127.0.0.1:${port}`;
  const stored = () => JSON.parse(fs.readFileSync(path.join(config, 'settings.json'), 'utf8'));
  const system = async () => (await fetch(`${origin}/system`)).json();
  return { origin, home, program, exited, stored, system };
}

// The page with the given commands stubbed from its first call on; every command the page sends
// and every answer it gets are recorded.
async function openStubbed(t, browser, origin, handlers = {}, { init } = {}) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  t.after(() => context.close());
  await context.route((url) => url.origin !== origin, (route) => route.abort());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const sent = [];
  const answers = [];
  page.on('request', (r) => {
    if (r.url() === `${origin}/invoke`) sent.push(r.postDataJSON());
  });
  page.on('response', async (r) => {
    if (r.url() !== `${origin}/invoke`) return;
    const { cmd } = r.request().postDataJSON() ?? {};
    answers.push([cmd, await r.text().catch(() => '')]);
  });
  const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);
  if (init) await page.addInitScript(init);
  await stubCommands(page, handlers);
  await page.goto(origin);
  return { page, problems, commands, answers };
}


// An update from 0.3.0: the program file it replaces (a script standing in for the running
// program) in a folder of its own, and the files the fake web serves: the new version and its
// first half. Removed when the test ends.
function updateFiles(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-update-'));
  const app = path.join(root, 'app');
  const site = path.join(root, 'site');
  t.after(() => {
    fs.chmodSync(app, 0o755);
    fs.rmSync(root, { recursive: true, force: true });
  });
  fs.mkdirSync(app);
  fs.mkdirSync(site);
  const program = path.join(app, 'qelvane');
  const oldBytes = '#!/bin/sh\n# the version before\nexit 0\n';
  fs.writeFileSync(program, oldBytes, { mode: 0o755 });
  // The new version notes its arguments beside itself and ends; long enough to come in many pieces.
  const newBytes = `#!/bin/sh\nprintf '%s\\n' "$@" > "$(dirname "$0")/started-with"\nexit 0\n# ${'x'.repeat(400000)}\n`;
  fs.writeFileSync(path.join(site, 'qelvane-0.3.1'), newBytes);
  fs.writeFileSync(path.join(site, 'qelvane-short'), newBytes.slice(0, newBytes.length / 2));
  return { app, site, program, oldBytes, newBytes };
}

// Runs in the page: every percentage the update overlay shows, in order.
function recordPercents() {
  window.__percents = [];
  new MutationObserver(() => {
    const now = document.querySelector('#updPct')?.textContent;
    if (now && now !== window.__percents.at(-1)) window.__percents.push(now);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const text = (page, selector) => page.locator(selector).textContent();

describe('Telegram, the start-up update, About and removal through the harness', { skip }, () => {
  const chromium = useChromium();

  test('Telegram: connect, test, a new token, the failures and turning off', { timeout: 120000 }, async (t) => {
    const A = '123456:AAAAAAAAAAAAAAAAAAAAAAAA';
    const B = '777:BBBBBBBBBBBBBBBBBBBBBBBB';
    // The Bot API as the fake answers it: one valid token (others get 401), the chats that wrote
    // to the bot (the latest counts) and, optionally, the answer to sendMessage.
    const updates = (...chats) => ({
      json: {
        ok: true,
        result: chats.map((id, i) => ({ update_id: i + 1, message: { message_id: i + 1, chat: { id, type: 'private' }, text: '/start' } })),
      },
    });
    const refused = (code, description) => ({ status: code, json: { ok: false, error_code: code, description } });
    // Sent on to a loopback port where nothing listens: no connection.
    const unreachable = { status: 302, headers: { Location: 'https://127.0.0.1:9/' } };
    const web = await startFakeWeb(t);
    const bot = (token, getUpdates, sendMessage) => web.setScenario({ telegram: { token, getUpdates, ...(sendMessage && { sendMessage }) } });
    const h = await startHarness(t, { settings: FARMING, web });
    const { page, problems, commands, answers } = await openStubbed(t, chromium.browser, h.origin);
    const botCalls = async (method) =>
      (await web.requests()).filter((r) => r.method === 'POST' && r.path.endsWith(`/${method}`)).map((r) => [r.path, JSON.parse(r.body)]);
    // The token is the user's secret: never in a command's answer or the page's text.
    const noTokenShown = async (when) => {
      for (const [cmd, body] of answers.filter(([cmd]) => cmd.startsWith('telegram_'))) {
        assert.ok(!body.includes(A) && !body.includes(B), `${when}: ${cmd} answered ${body}`);
      }
      const shown = await page.evaluate(() => document.body.innerText);
      assert.ok(!shown.includes(A) && !shown.includes(B), `${when}: the page shows a token`);
    };
    const status = () => text(page, '#tgStatus');
    const waitStatus = (want) =>
      page.waitForFunction((w) => document.querySelector('#tgStatus')?.textContent === w, want, { timeout: 10000 });

    // The wizard's options step, reached from the dashboard's settings.
    await page.locator('#btnSettings').click();
    await page.locator('.wiz-rail [data-action="goto"][data-step="3"]').click();
    const option = page.locator('#wizStep [data-action="tg-open"]');
    assert.equal(await option.textContent(), 'Telegram: Set up');
    // A toggle changed on this step is stored only when the step is left.
    const autoUpdate = page.locator('#wizStep input[name="autoUpdate"]');
    await autoUpdate.setChecked(false, { force: true });
    await option.click();
    await page.locator('#tg').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#tgTitle'), 'Notifications in Telegram');
    assert.equal(await page.locator('#tgSteps li').count(), 4);
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgStatus').isHidden(), true);
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    await shot(page, 'misc-telegram');

    // An empty field asks nothing.
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Telegram does not accept this token. Copy it from BotFather again, the whole line.');
    assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), true);
    assert.deepEqual(commands('telegram_link'), []);

    // Connect stores the token as typed, trimmed, with its chat.
    bot(A, updates(42));
    await page.locator('#tgToken').fill(`  ${A}\n`);
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Connected. Notifications will come to this chat.');
    assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), false);
    assert.deepEqual(h.stored().telegram, { token: A, chatId: 42 });
    assert.deepEqual(await botCalls('getUpdates'), [[`/bot${A}/getUpdates`, { limit: 50, timeout: 0 }]]);
    assert.equal(await page.locator('#tgOff').isVisible(), true);
    assert.equal(await option.textContent(), 'Telegram: Connected');
    assert.equal(await autoUpdate.isChecked(), false, 'the redrawn step keeps the unsaved toggle');
    assert.equal(h.stored().autoUpdate, undefined);

    // A test under the stored token uses the stored chat.
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('Test message sent. Check Telegram.');
    assert.equal(commands('telegram_link').length, 1);
    assert.deepEqual(commands('telegram_send'), [{ token: A, chatId: 42, text: 'QELVANE: test message. Notifications work.' }]);
    assert.deepEqual(await botCalls('sendMessage'), [
      [`/bot${A}/sendMessage`, { chat_id: 42, text: 'QELVANE: test message. Notifications work.', disable_web_page_preview: true }],
    ]);
    await noTokenShown('after the test message');

    // Connect looks the chat up again, whatever is stored.
    bot(A, updates(42, 43));
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Connected. Notifications will come to this chat.');
    assert.equal(commands('telegram_link').length, 2);
    assert.equal(h.stored().telegram.chatId, 43);

    // A test under a new token looks its chat up first; the old chat is not used.
    bot(B, updates(77));
    await page.locator('#tgToken').fill(B);
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('Test message sent. Check Telegram.');
    assert.deepEqual(commands('telegram_link').at(-1), { token: B });
    assert.equal(commands('telegram_send').at(-1).chatId, 77);
    assert.deepEqual((await botCalls('sendMessage')).at(-1), [
      `/bot${B}/sendMessage`,
      { chat_id: 77, text: 'QELVANE: test message. Notifications work.', disable_web_page_preview: true },
    ]);
    assert.deepEqual(h.stored().telegram, { token: B, chatId: 77 });

    // Failures: each its own text; a failed lookup leaves the stored record as it was. The Bot
    // API's own description may carry the token; it stays on the native side.
    const failures = [
      ['tg-link', bot.bind(null, B, updates()), 'The bot has no messages yet. Open your bot in Telegram, press Start, then press “Connect” again.'],
      ['tg-link', bot.bind(null, B, unreachable), 'No connection to Telegram. Check the internet and try again.'],
      ['tg-link', bot.bind(null, A, updates(77)), 'Telegram does not accept this token. Copy it from BotFather again, the whole line.'],
      ['tg-link', bot.bind(null, B, refused(400, `Bad Request: chat not found for bot${B}`)), 'Telegram returned an error. Try again in a minute.'],
      ['tg-test', bot.bind(null, B, updates(77), refused(403, 'Forbidden: bot was blocked by the user')), 'Telegram returned an error. Try again in a minute.'],
    ];
    for (const [button, scenario, want] of failures) {
      scenario();
      await page.locator('#tgStatus').evaluate((e) => (e.textContent = ''));
      await page.locator(`#tg [data-action="${button}"]`).click();
      await waitStatus(want);
      assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), true, want);
      assert.deepEqual(h.stored().telegram, { token: B, chatId: 77 }, want);
    }
    await noTokenShown('after the failures');
    // A lookup that worked is kept when the test message then fails.
    bot(A, updates(43), unreachable);
    await page.locator('#tgToken').fill(A);
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('No connection to Telegram. Check the internet and try again.');
    assert.deepEqual(h.stored().telegram, { token: A, chatId: 43 });

    // Turning off deletes the record; the dialog opens empty afterwards.
    await page.locator('#tgOff').click();
    await waitStatus('Telegram notifications are off and the token is deleted from this PC.');
    assert.equal(h.stored().telegram, null);
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    assert.equal(await option.textContent(), 'Telegram: Set up');
    await page.locator('#tg form[method="dialog"] button').click();
    await page.locator('#tg').waitFor({ state: 'hidden' });
    await option.click();
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    assert.equal(await page.locator('#tgStatus').isHidden(), true);
    assert.deepEqual(problems, []);
  });

  test('the start-up update: the overlay follows the download, and the new version takes over', { timeout: 120000 }, async (t) => {
    const f = updateFiles(t);
    const key = publisherKey();
    const web = await startFakeWeb(t, { root: f.site });
    web.setScenario({ latest: { json: key.manifest('0.3.1', `${web.origin}/files/qelvane-0.3.1`, f.newBytes, 'Faster.') } });
    const h = await startHarness(t, { settings: FARMING, web, updateKey: key.hex, updateProgram: f.program });
    const events = collectEvents(h.origin);
    const opened = await openStubbed(t, chromium.browser, h.origin, {}, { init: recordPercents });
    const page = opened.page;
    await page.locator('#updating').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#updTitle'), 'Updating QELVANE to version 0.3.1');

    // Installed: the new file is started and this program ends.
    assert.equal(await h.exited, 0);
    await events.done;
    const size = Buffer.byteLength(f.newBytes);
    const progress = events.events.filter((e) => e.event === 'update-progress').map((e) => e.payload);
    assert.ok(progress.length > 1, `one event per piece: ${JSON.stringify(progress)}`);
    progress.forEach((p, i) => {
      assert.equal(p.total, size);
      if (i > 0) assert.ok(p.done > progress[i - 1].done, JSON.stringify(progress));
    });
    assert.equal(progress.at(-1).done, size);
    await page.waitForFunction(() => document.querySelector('#updPct')?.textContent === '100%');
    assert.equal(await page.locator('#updBar').evaluate((e) => e.style.width), '100%');
    const shown = (await page.evaluate(() => window.__percents)).map((v) => Number.parseInt(v, 10));
    assert.deepEqual(shown, [...shown].sort((x, y) => x - y), `the bar only grows: ${shown}`);
    assert.equal(await text(page, '#updLead'), 'Downloading the new version. The program restarts by itself when it is done.');
    await shot(page, 'misc-update');

    // The swap on disk: the new file in the program's place, the old one beside it, started with
    // "--updated".
    assert.equal(fs.readFileSync(f.program, 'utf8'), f.newBytes);
    assert.equal(fs.statSync(f.program).mode & 0o111, 0o111);
    assert.equal(fs.readFileSync(`${f.program}.exe.old`, 'utf8'), f.oldBytes);
    assert.equal(fs.existsSync(`${f.program}.exe.new`), false);
    const startedWith = path.join(f.app, 'started-with');
    await until(() => fs.existsSync(startedWith) && fs.readFileSync(startedWith, 'utf8') === '--updated\n', 'the new version to start');
    // The check, the install's own look at the manifest, then the one download.
    assert.deepEqual(
      (await web.requests()).map((r) => r.path),
      ['/api/qelvane/latest', '/api/qelvane/latest', '/files/qelvane-0.3.1'],
    );
    // The start waits for the restart: no engine boot, no feed.
    assert.deepEqual(opened.commands('engine_info'), []);
    assert.deepEqual(opened.commands('feed_get'), []);
    assert.equal(await page.locator('#updating').isVisible(), true);
    assert.equal(await page.locator('#aboutVersion').textContent(), 'QELVANE version: 0.3.0');
    assert.deepEqual(opened.problems, []);
  });

  const locked = "The program's folder is write-protected, so QELVANE cannot update itself. Get the new version from brinvale.com.";
  const didNotWork = 'The update did not work this time. Starting the current version.';
  const failed = [
    // [case, the manifest (f, web, key), what is done to the program's folder, the page's text, downloads]
    [
      'a body cut short fails its checksum',
      (f, web, key) => key.manifest('0.4.0', `${web.origin}/chunked/qelvane-short`, f.newBytes),
      () => {},
      didNotWork,
      ['/chunked/qelvane-short'],
    ],
    [
      'a signature by another key is refused before the download',
      (f, web) => publisherKey().manifest('0.4.0', `${web.origin}/files/qelvane-0.3.1`, f.newBytes),
      () => {},
      didNotWork,
      [],
    ],
    [
      'a read-only folder',
      (f, web, key) => key.manifest('0.4.0', `${web.origin}/files/qelvane-0.3.1`, f.newBytes),
      // Folder permissions do not stop root: a folder where the download goes does.
      (f) => (process.getuid?.() === 0 ? fs.mkdirSync(`${f.program}.exe.new`) : fs.chmodSync(f.app, 0o555)),
      locked,
      ['/files/qelvane-0.3.1'],
    ],
  ];
  for (const [name, manifest, prepare, lead, downloads] of failed) {
    test(`a failed update (${name}) says why, then the current version starts`, { timeout: 60000 }, async (t) => {
      const f = updateFiles(t);
      const key = publisherKey();
      const web = await startFakeWeb(t, { root: f.site });
      web.setScenario({ latest: { json: manifest(f, web, key) } });
      prepare(f);
      const h = await startHarness(t, { settings: FARMING, web, updateKey: key.hex, updateProgram: f.program });
      const opened = await openStubbed(t, chromium.browser, h.origin);
      const page = opened.page;
      await page.waitForFunction((w) => document.querySelector('#updLead')?.textContent === w, lead, { timeout: 30000 });
      assert.equal(await text(page, '#updPct'), '');
      // No length was announced, or nothing came: a sliver of a bar.
      assert.equal(await page.locator('#updBar').evaluate((e) => e.style.width), '3%');
      assert.deepEqual(opened.commands('engine_info'), [], 'the start waits while the reason shows');
      await page.locator('#updating').waitFor({ state: 'hidden', timeout: 15000 });
      for (let i = 0; i < 100 && !opened.commands('engine_info').length; i++) await page.waitForTimeout(100);
      assert.equal(opened.commands('engine_info').length > 0, true, 'the start went on');
      const seen = (await web.requests()).map((r) => r.path).filter((p) => !p.startsWith('/api/'));
      assert.deepEqual(seen, downloads);
      // The program is as it was, with nothing left beside it.
      assert.equal(fs.readFileSync(f.program, 'utf8'), f.oldBytes);
      assert.equal(fs.existsSync(`${f.program}.exe.old`), false);
      if (lead !== locked) assert.equal(fs.existsSync(`${f.program}.exe.new`), false);
      assert.deepEqual(opened.problems, []);
    });
  }

  const quiet = [
    // [case, settings, the fake's answer to "/latest", stubs, update checks, About's version line]
    ['no newer version is out', FARMING, (f, web, key) => key.manifest('0.3.0', `${web.origin}/files/qelvane-0.3.1`, f.newBytes), {}, 1, 'QELVANE version: 0.3.0'],
    ['the check failed to reach the service', FARMING, null, {}, 1, 'QELVANE version: 0.3.0'],
    // The command itself answers even when the service fails; only a stub makes it fail.
    ['the check itself fails', FARMING, null, { update_check: () => { throw 'bridge_closed'; } }, 1, ''],
    // The version then comes from the shell: the harness's own.
    [
      'automatic updates are off',
      { ...FARMING, autoUpdate: false },
      (f, web, key) => key.manifest('0.4.0', `${web.origin}/files/qelvane-0.3.1`, f.newBytes),
      {},
      0,
      'QELVANE version: 0.3.0',
    ],
  ];
  for (const [name, settings, manifest, handlers, checks, version] of quiet) {
    test(`no overlay when ${name}`, { timeout: 60000 }, async (t) => {
      const f = updateFiles(t);
      const key = publisherKey();
      const web = await startFakeWeb(t, { root: f.site });
      if (manifest) web.setScenario({ latest: { json: manifest(f, web, key) } });
      const h = await startHarness(t, { settings, web, updateKey: key.hex, updateProgram: f.program });
      const { page, commands, problems } = await openStubbed(t, chromium.browser, h.origin, handlers);
      for (let i = 0; i < 100 && !commands('engine_info').length; i++) await page.waitForTimeout(100);
      assert.equal(commands('engine_info').length > 0, true, 'the start went on');
      assert.equal(commands('update_check').length, checks);
      assert.deepEqual(commands('update_install'), []);
      assert.equal(await page.locator('#updating').isHidden(), true);
      assert.equal(await text(page, '#aboutVersion'), version);
      await page.locator('#btnAbout').click();
      await page.locator('#about').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#aboutVersion').isVisible(), version !== '');
      assert.equal(fs.readFileSync(f.program, 'utf8'), f.oldBytes);
      assert.deepEqual((await web.requests()).filter((r) => r.path.startsWith('/files/')), []);
      assert.deepEqual(problems, []);
    });
  }

  test('About: versions, the engine source, the licences; the removal ends the program', { timeout: 120000 }, async (t) => {
    const web = await startFakeWeb(t);
    const h = await startHarness(t, { settings: FARMING, copy: true, web });
    const { page, commands, problems } = await openStubbed(t, chromium.browser, h.origin);
    const about = page.locator('#about');
    // The version comes with the update check's answer.
    await page.waitForFunction(() => document.querySelector('#aboutVersion')?.textContent !== '', null, { timeout: 30000 });
    await page.locator('#btnAbout').click();
    await about.waitFor({ state: 'visible' });
    assert.equal(await text(page, '#aboutTitle'), 'About QELVANE');
    assert.equal(await text(page, '#aboutVersion'), 'QELVANE version: 0.3.0');
    assert.equal(await text(page, '#aboutEngine'), 'Engine version: ArchiSteamFarm 6.3.11.7');
    await shot(page, 'misc-about');

    // The engine's source opens in the browser, the licences in the file manager.
    await about.locator('[data-href]').click();
    await about.locator('[data-action="open-licenses"]').click();
    const licenses = path.join(h.home, '.local/share/com.brinvale.qelvane/licenses');
    let opened = [];
    for (let i = 0; i < 100 && opened.length < 2; i++) {
      opened = (await h.system()).opened;
      if (opened.length < 2) await page.waitForTimeout(100);
    }
    assert.deepEqual(opened, ['https://github.com/JustArchiNET/ArchiSteamFarm', licenses]);
    assert.equal(fs.readdirSync(licenses).length, 6);

    // The language switch rewrites the engine line.
    await page.locator('#about form[method="dialog"] button').click();
    await page.locator('#langBtn').click();
    await page.locator('[data-lang="de"]').click();
    // The German table is fetched before the page redraws.
    await page.waitForFunction(() => document.querySelector('#langName').textContent === 'Deutsch');
    await page.locator('#btnAbout').click();
    assert.equal(await text(page, '#aboutEngine'), 'Engine-Version: ArchiSteamFarm 6.3.11.7');
    await page.locator('#about form[method="dialog"] button').click();
    await page.locator('#langBtn').click();
    await page.locator('[data-lang="en"]').click();

    // "Cancel" removes nothing, and About stays closed.
    await page.locator('#btnAbout').click();
    await about.locator('[data-action="remove-pc"]').click();
    await page.locator('#ask').waitFor({ state: 'visible' });
    assert.equal(await about.isVisible(), false);
    assert.equal(await text(page, '#askTitle'), 'Remove QELVANE from this PC?');
    assert.equal(await text(page, '#askYes'), 'Remove');
    await page.locator('#ask button[value="no"]').click();
    await page.locator('#ask').waitFor({ state: 'hidden' });
    assert.equal(await about.isVisible(), false);
    assert.deepEqual(commands('remove_from_pc'), []);

    await page.locator('#btnAbout').click();
    await about.locator('[data-action="remove-pc"]').click();
    await page.locator('#askYes').click();
    assert.equal(await h.exited, 0);
    assert.deepEqual(commands('remove_from_pc'), [{ deleteExe: true }]);
    assert.equal(fs.existsSync(path.join(h.home, '.config/com.brinvale.qelvane')), false);
    assert.equal(fs.existsSync(path.join(h.home, '.local/share/com.brinvale.qelvane')), false);
    // The program file goes a few seconds after the end.
    for (let i = 0; i < 150 && fs.existsSync(h.program); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.existsSync(h.program), false);
    assert.deepEqual(problems, []);
  });
});
