// Cards farmed from end to end: the embedded page in Chromium, the harness's real command layer
// behind it, the engine archive from the fake web and the fake engine as the farming engine.
// Needs QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, shot, startProgram } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const skip = noChromium || (HARNESS && ZIP && WEB ? false : 'QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB are not set');

const SCENARIO = {
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  reconnect_ms: 400,
  card_drop_ms: 600000,
  // No public engine release carries QR sign-in yet; the QR road is tested on one that does.
  qr_sign_in: true,
  qr_renew_ms: 4000,
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'email',
      code: 'ABCDE',
      steam_id: 76561198000000001,
      nickname: 'Fake User',
      games: [
        { app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 },
        { app_id: 105600, name: 'Terraria', cards: 2, hours: 0.2 },
        { app_id: 413150, name: 'Stardew Valley', cards: 4, hours: 7 },
      ],
    },
    {
      login: 'phone',
      password: 'unused',
      guard: 'app',
      code: 'ZZZZZ',
      steam_id: 76561198000000002,
      nickname: 'Phone User',
      qr: true,
      games: [{ app_id: 367520, name: 'Hollow Knight', cards: 2, hours: 3 }],
    },
  ],
};

describe('cards farmed end to end through the harness', { skip }, () => {
  const chromium = useChromium();

  test('install, sign in, farm, pause, stop, finish; a second account by QR', { timeout: 300000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-farm-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');

    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t,
      HARNESS,
      ['--port', '0', '--home', home, '--engine-url', `http://127.0.0.1:${webPort}/slow/${path.basename(ZIP)}?delay_ms=20&chunk=65536`, '--engine-sha512', sha512,
        // The page's feed, free list and set prices come from the same fake web.
        '--service-origin', `http://127.0.0.1:${webPort}`, '--market-origin', `http://127.0.0.1:${webPort}`,
        '--telegram-origin', `http://127.0.0.1:${webPort}`],
      // The engine inherits the harness's environment.
      { FAKE_ENGINE_SCENARIO: scenario },
    );
    const origin = `http://127.0.0.1:${port}`;
    const dataDir = path.join(home, '.local/share/com.brinvale.qelvane');
    const settingsFile = path.join(home, '.config/com.brinvale.qelvane/settings.json');
    const settings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    // The fake engine's own controls, on the port the program configured for it.
    const fakeEngine = async (route, body) => {
      const ipc = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/IPC.config'), 'utf8'));
      const url = ipc.Kestrel.Endpoints.HTTP.Url;
      const res = await fetch(url + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
      return res.json();
    };

    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 760 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    await context.clock.install();
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    // Every command the page sends, as the harness receives it.
    const sent = [];
    page.on('request', (r) => {
      if (r.url() === `${origin}/invoke`) sent.push(r.postDataJSON());
    });
    const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);
    // The chip's phases as the page shows them.
    await page.addInitScript(() => {
      window.__chip = [];
      new MutationObserver(() => {
        const c = document.querySelector('#engineChip');
        const s = c && `${c.dataset.tone}:${c.textContent}`;
        if (s && window.__chip.at(-1) !== s) window.__chip.push(s);
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.goto(origin);

    // 1. From empty folders the engine installs, with the download's progress on the chip.
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 60000 });
    const phases = await page.evaluate(() => window.__chip);
    const downloads = phases.filter((p) => p.startsWith('busy:Downloading the farm engine…'));
    assert.ok(downloads.length >= 3, phases.join('\n'));
    assert.ok(downloads.some((p) => / [1-9]\d?%$/.test(p)), 'a percentage between 0 and 100');
    assert.ok(phases.includes('busy:Starting the farm engine…'));
    assert.equal(phases.at(-1), 'good:Farm engine ready');
    assert.ok(fs.existsSync(path.join(dataDir, 'asf/ArchiSteamFarm')));

    // 2. Sign-in with a password and an e-mail code.
    await page.click('[data-action="next"]');
    await page.fill('[name="login"]', 'user');
    await page.fill('[name="password"]', 'pass');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#codeForm[data-kind="email"]', { timeout: 30000 });
    await page.type('[name="code"]', 'abcde');
    await page.click('#codeForm [type="submit"]');
    await page.waitForSelector('.signed', { timeout: 30000 });
    assert.equal(await page.locator('.signed b').textContent(), 'Signed in as Fake User');
    await shot(page, 'harness-signed-in');
    const bot = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/main.json'), 'utf8'));
    assert.equal(bot.SteamLogin, 'user');
    assert.ok(!JSON.stringify(bot).includes('pass"'), 'no password in the bot configuration');

    // 3. The options, left as they come: "Keep running in the tray" is on, and nothing of them is
    // stored until the step is left; then all six are, the tray's as true. "Start farming" stores
    // the account and the engine configuration, then the chooser.
    const OPTIONS = ['keepAwake', 'autostart', 'minimizeToTray', 'autoUpdate', 'feed', 'notifyWindows'];
    const optionsStored = () => (fs.existsSync(settingsFile) ? OPTIONS.filter((k) => Object.hasOwn(settings(), k)) : []);
    for (let i = 0; i < 2; i += 1) await page.click('[data-action="next"]');
    assert.equal(await page.locator('#wizStep').getAttribute('data-step'), 'options');
    assert.equal(await page.isChecked('[name="minimizeToTray"]'), true);
    assert.deepEqual(optionsStored(), []);
    await page.click('[data-action="next"]');
    await page.waitForSelector('#wizStep[data-step="start"]');
    assert.deepEqual(
      Object.fromEntries(OPTIONS.map((k) => [k, settings()[k]])),
      { keepAwake: false, autostart: false, minimizeToTray: true, autoUpdate: true, feed: true, notifyWindows: true },
    );
    await shot(page, 'harness-start');
    await page.click('[data-action="finish"]');
    await page.waitForSelector('.home', { timeout: 30000 });
    const stored = settings();
    assert.equal(stored.wizardDone, true);
    assert.deepEqual(stored.accounts.map((a) => [a.bot, a.login, a.name]), [['main', 'user', 'Fake User']]);
    assert.ok(!fs.readFileSync(settingsFile, 'utf8').includes('"pass"'), 'the password is stored nowhere');
    const config = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/main.json'), 'utf8'));
    assert.equal(config.FarmingPreferences & 1, 0, 'no longer paused by default');

    // 4. The dashboard shows the game being farmed (fewest cards first).
    await page.click('.tool-card[data-tool="dash"]');
    await page.waitForFunction(() => document.querySelector('#dNow h2')?.textContent === 'Terraria', null, { timeout: 30000 });
    assert.equal(await page.locator('#dHead .pill').textContent(), 'Farming');
    assert.deepEqual(await page.locator('#dQueue .q-name b').allTextContents(), ['Portal 2', 'Stardew Valley']);
    assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), ['9', '3', '4 h 30 min']);
    await shot(page, 'harness-dash');

    // 5. Pause, Resume, Stop, Start.
    const pill = (s) => page.waitForFunction((x) => document.querySelector('#dHead .pill')?.textContent === x, s, { timeout: 30000 });
    await page.click('[data-action="pause"]');
    await pill('Paused');
    await page.click('[data-action="resume"]');
    await pill('Farming');
    await page.click('[data-action="stop"]');
    await pill('Stopped');
    // From now on a card falls every 1.5 s.
    await fakeEngine('/Fake/Config', { card_drop_ms: 1500 });
    await page.click('[data-action="start-bot"]');
    await pill('Farming');
    await page.waitForSelector('#dNow h2');

    // 6. Cards fall, the queue shrinks, and "All cards collected" comes once.
    await page.waitForFunction(() => document.querySelectorAll('#dQueue .q-row').length === 1, null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll('#dQueue .q-row').length === 0, null, { timeout: 30000 });
    await pill('Looking for games with drops…');
    assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), ['0', '0', '—']);
    // The engine's first scan after a sign-in gets three minutes.
    await context.clock.fastForward('03:10');
    await pill('All cards collected');
    await context.clock.fastForward('00:10');
    await page.waitForTimeout(1000);
    assert.deepEqual(commands('notify_toast'), [
      { title: 'Farming finished', body: 'Fake User: all available cards are collected.' },
    ]);
    // What reached the desktop's notifier, not only what the page sent.
    const system = await (await fetch(`${origin}/system`)).json();
    assert.deepEqual(system.notifications, [
      { title: 'Farming finished', body: 'Fake User: all available cards are collected.' },
    ]);
    await shot(page, 'harness-done');

    // 7. A second account through the QR road.
    await page.click('#accounts [data-action="add-account"]');
    await page.fill('[name="login"]', 'phone');
    await page.click('[data-action="signin-qr"]');
    await page.waitForSelector('.qr-code svg', { timeout: 60000 });
    assert.deepEqual(commands('engine_start').at(-1), { keepAwake: false, interactive: true });
    await shot(page, 'harness-qr');
    const scanned = await fakeEngine('/Fake/Bot/acc2/ScanQr', {});
    assert.ok(scanned.Success !== false, JSON.stringify(scanned));
    await page.waitForSelector('.signed', { timeout: 60000 });
    assert.equal(await page.locator('.signed b').textContent(), 'Signed in as Phone User');
    assert.deepEqual(commands('engine_start').at(-1), { keepAwake: false, interactive: false });
    for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
    await page.click('[data-action="finish"]');
    await page.waitForSelector('.home', { timeout: 30000 });
    assert.deepEqual(settings().accounts.map((a) => [a.bot, a.login]), [['main', 'user'], ['acc2', 'phone']]);
    await page.click('.tool-card[data-tool="dash"]');
    await page.waitForFunction(() => document.querySelector('#dNow h2')?.textContent === 'Hollow Knight', null, { timeout: 30000 });
    assert.equal(await page.locator('#dHead .d-tab').count(), 2);
    await shot(page, 'harness-two-accounts');
    assert.deepEqual(problems, []);
  });

  // A first start against the fake engine with `scenario`, up to the sign-in form.
  async function toSignIn(t, scenario) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-signin-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const file = path.join(home, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');
    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t,
      HARNESS,
      ['--port', '0', '--home', home, '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`, '--engine-sha512', sha512,
        '--service-origin', `http://127.0.0.1:${webPort}`, '--market-origin', `http://127.0.0.1:${webPort}`,
        '--telegram-origin', `http://127.0.0.1:${webPort}`],
      { FAKE_ENGINE_SCENARIO: file },
    );
    const origin = `http://127.0.0.1:${port}`;
    const asf = path.join(home, '.local/share/com.brinvale.qelvane/asf');
    const fakeEngine = async (route) => {
      const ipc = JSON.parse(fs.readFileSync(path.join(asf, 'config/IPC.config'), 'utf8'));
      return (await fetch(ipc.Kestrel.Endpoints.HTTP.Url + route)).json();
    };
    const log = () => fs.readFileSync(path.join(asf, 'log.txt'), 'utf8');
    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 760 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    const sent = [];
    page.on('request', (r) => {
      if (r.url() === `${origin}/invoke`) sent.push(r.postDataJSON());
    });
    await page.goto(origin);
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 60000 });
    await page.click('[data-action="next"]');
    return { page, log, fakeEngine, sent };
  }
  const count = (text, needle) => text.split(needle).length - 1;

  // The engine's own pace: it tries a wrong password 3 times, 10 s apart, and Steam limits the
  // account after 3 failures, so one typo left to the engine would block the corrected password.
  test('a wrong password: the bot is stopped at the first failure, and the right one then signs in', { timeout: 180000 }, async (t) => {
    const { page, log, fakeEngine } = await toSignIn(t, { ...SCENARIO, password_retry_ms: 10000, rate_limit_after: 3 });
    await page.fill('[name="login"]', 'user');
    await page.fill('[name="password"]', 'typo');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#signinForm .err', { timeout: 30000 });
    assert.equal(
      await page.textContent('#signinForm .err'),
      'Steam did not accept this login and password. Check them and try again.',
    );
    assert.equal((await fakeEngine('/Fake/State')).bots.main.KeepRunning, false);
    // Past the engine's pause before a second try: none came.
    await page.waitForTimeout(11000);
    assert.equal(count(log(), 'Unable to login to Steam: InvalidPassword'), 1, log());
    await shot(page, 'harness-wrong-password');

    await page.fill('[name="password"]', 'pass');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#codeForm[data-kind="email"]', { timeout: 30000 });
    await page.type('[name="code"]', 'ABCDE');
    await page.click('#codeForm [type="submit"]');
    await page.waitForSelector('.signed', { timeout: 30000 });
    assert.equal(count(log(), 'RateLimitExceeded'), 0, log());
  });

  test('QR on an engine release without it: said so, the bot left stopped and disabled, the engine headless; the password works', { timeout: 180000 }, async (t) => {
    const { page, fakeEngine, sent } = await toSignIn(t, { ...SCENARIO, qr_sign_in: false });
    await page.fill('[name="login"]', 'user');
    await page.click('[data-action="signin-qr"]');
    await page.waitForSelector('#signinForm .err', { timeout: 60000 });
    assert.equal(
      await page.textContent('#signinForm .err'),
      'This version of the farm engine cannot sign in with a QR code. Sign in with your login and password instead.',
    );
    const starts = sent.filter((c) => c.cmd === 'engine_start').map((c) => c.args.interactive);
    assert.deepEqual(starts.slice(-2), [true, false], 'interactive for the QR wish, then headless again');
    const state = await fakeEngine('/Fake/State');
    assert.equal(state.headless, true);
    assert.equal(state.bots.main.KeepRunning, false);
    assert.equal(state.bots.main.BotConfig.Enabled, false);
    await shot(page, 'harness-no-qr');

    await page.fill('[name="password"]', 'pass');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#codeForm[data-kind="email"]', { timeout: 30000 });
  });
});
