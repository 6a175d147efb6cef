// The achievements screen end to end: the page in Chromium, the harness's real command layer with
// the real program as the achievements child, the fake Steam client library in a fake Steam install
// laid out by fake_steam_home, and the fake engine farming the account. A letters link handed over
// by a second start opens the screen, and "Unlock all" unlocks the chosen achievements in the fake
// library while that account's farming is paused, then resumed.
// Needs QELVANE_HARNESS, QELVANE_PROGRAM, FAKE_STEAM_HOME, FAKE_ENGINE_ZIP and FAKE_WEB (the ctest
// entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, shot, startProgram, signInAndFarm } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const PROGRAM = process.env.QELVANE_PROGRAM;
const STEAM_HOME = process.env.FAKE_STEAM_HOME;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const skip =
  noChromium ||
  (HARNESS && PROGRAM && STEAM_HOME && ZIP && WEB
    ? false
    : 'QELVANE_HARNESS, QELVANE_PROGRAM, FAKE_STEAM_HOME, FAKE_ENGINE_ZIP and FAKE_WEB are not set');

const STEAM_ID = '76561198000000001';
// The same account as Steam's registry file names it: the id's low 32 bits.
const ACTIVE_USER = `0x${(BigInt(STEAM_ID) & 0xffffffffn).toString(16).padStart(8, '0')}`;
const SCENARIO = {
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  reconnect_ms: 400,
  card_drop_ms: 600000,
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'email',
      code: 'ABCDE',
      // Written as the exact number below: a JavaScript number would round it.
      steam_id: 'STEAM_ID',
      nickname: 'Fake User',
      games: [
        { app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 },
        { app_id: 105600, name: 'Terraria', cards: 2, hours: 0.2 },
      ],
      owned: [{ app_id: 400, name: 'Portal' }],
    },
  ],
};

const hex = (n) => crypto.createHash('sha1').update(String(n)).digest('hex');
const icon = (appid, id, gray = false) => hex(gray ? `${appid}/${id}/gray` : `${appid}/${id}`);

// The Steam client on this PC: the games' schema files and what the client library reports.
const ach = (appid, id, more = {}) => ({
  id,
  name: id.toUpperCase(),
  desc: `About ${id}`,
  icon: `${icon(appid, id)}.jpg`,
  icon_gray: `${icon(appid, id, true)}.jpg`,
  ...more,
});
const PORTAL2 = { appid: 620, name: 'Portal 2', achievements: [ach(620, 'a1'), ach(620, 'a2'), ach(620, 'a3', { protected: true }), ach(620, 'a4')] };
const TERRARIA = { appid: 105600, name: 'Terraria', achievements: [ach(105600, 't1'), ach(105600, 't2', { protected: true })] };
const state = (achieved) => ({ achieved, unlocked: achieved ? 1700000000 : 0, percent: 25.5 });
const LIBRARY = {
  steamid: STEAM_ID,
  achievements: { a1: state(false), a2: state(true), a3: state(false), a4: state(false), t1: state(false), t2: state(false) },
};

// Lays the fake Steam out under `home` with the given games; gives the library's record file.
function layOutSteam(home, games) {
  const description = path.join(home, 'steam.json');
  fs.writeFileSync(description, JSON.stringify({ registry: { active_user: ACTIVE_USER }, scenario: LIBRARY, games }));
  return JSON.parse(execFileSync(STEAM_HOME, [home, description], { encoding: 'utf8' })).record;
}

// The library's calls since it was laid out, as "request_stats APPID", "set ID", "store", …
function libraryCalls(record) {
  if (!fs.existsSync(record)) return [];
  return fs
    .readFileSync(record, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => !r.call.startsWith('release'))
    .map((r) => [r.call, r.SteamAppId ?? r.id].filter((x) => x !== undefined).join(' '));
}

describe('achievements through the harness', { skip }, () => {
  const chromium = useChromium();

  test('the screen loads, ticks and applies; a letters link from a second start unlocks while farming waits', { timeout: 300000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-ach-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO).replace('"STEAM_ID"', STEAM_ID));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');
    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    // Steam has only Portal 2's schema so far.
    let record = layOutSteam(home, [PORTAL2]);
    const port = await startProgram(
      t,
      HARNESS,
      [
        '--port', '0', '--home', home,
        '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`, '--engine-sha512', sha512,
        '--achievements-program', PROGRAM,
      ],
      { FAKE_ENGINE_SCENARIO: scenario },
    );
    const origin = `http://127.0.0.1:${port}`;
    const dataDir = path.join(home, '.local/share/com.brinvale.qelvane');
    const settingsFile = path.join(home, '.config/com.brinvale.qelvane/settings.json');
    const fakeEngine = async (route) => {
      const ipc = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/IPC.config'), 'utf8'));
      return (await fetch(ipc.Kestrel.Endpoints.HTTP.Url + route)).json();
    };
    // The account's farming as the engine has it, through the real command layer.
    const farmingPaused = async () => {
      const res = await fetch(`${origin}/invoke`, {
        method: 'POST',
        body: JSON.stringify({ cmd: 'asf_request', args: { method: 'GET', path: '/Api/Bot/main', body: null } }),
      });
      const { ok } = await res.json();
      return ok.Result.main.CardsFarmer.Paused;
    };

    const jobs = [];
    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 760 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    // Each Steam job goes to the real command layer; the account's farming is looked at before the
    // job starts and again before the page has its answer, i.e. before it can resume farming.
    await page.route(
      (url) => url.pathname === '/invoke',
      async (route) => {
        const { cmd, args } = route.request().postDataJSON() ?? {};
        if (cmd !== 'ach_load' && cmd !== 'ach_apply') return route.fallback();
        const before = await farmingPaused();
        const response = await route.fetch({ timeout: 120000 });
        const paused = before && (await farmingPaused());
        jobs.push(cmd === 'ach_load' ? ['load', args.appid, paused] : ['apply', args.appid, args.set, args.clear, paused]);
        // The page may be gone by now.
        await route.fulfill({ response }).catch(() => {});
      },
    );
    await page.goto(origin);

    // Signed in and farming, through the set-up.
    await signInAndFarm(page, { emailCode: 'ABCDE' });

    // The list: the game Steam stores, merged with the account's owned games from the engine.
    await page.click('#toolNav [data-tool="ach"]');
    await page.waitForFunction(() => document.querySelectorAll('#achList .ach-game').length === 3 && !document.querySelector('#achList .ach-owned'), null, { timeout: 60000 });
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), ['Portal', 'Portal 2', 'Terraria']);
    assert.equal(await page.locator('#achList [data-ach-open="620"] small').textContent(), '4 achievements');
    assert.equal(await page.locator('#achList [data-ach-open="105600"] small').count(), 0, 'an owned-only game has no count');
    await page.fill('#achSearch', 'terr');
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), ['Terraria']);
    await page.fill('#achSearch', '');

    // A game opens with its achievements; farming waits while Steam is asked.
    await page.click('#achList [data-ach-open="620"]');
    await page.waitForFunction(() => document.querySelectorAll('#achMain .ach-row').length === 4, null, { timeout: 30000 });
    assert.equal(await page.locator('#achMain .ach-title p').textContent(), '1 of 4 unlocked');
    assert.equal(await page.locator('#achMain [data-ach-id="a3"]').isDisabled(), true, 'protected');
    assert.equal(await page.locator('#achMain [data-ach="apply"]').isDisabled(), true);
    await page.click('#achMain [data-ach-id="a1"]');
    await page.waitForFunction(() => document.querySelector('#achMain [data-ach="apply"]')?.textContent === 'Apply (1)');
    await shot(page, 'harness-ach-game');
    await page.click('#achMain [data-ach="apply"]');
    await page.waitForSelector('#ask[open]');
    assert.equal(await page.locator('#askTitle').textContent(), 'Before the first change');
    await page.click('#askYes');
    await page.waitForFunction(() => document.querySelector('#achMain .ach-note')?.textContent === 'Saved: 1 changes.', null, { timeout: 30000 });
    assert.equal(await page.locator('#achMain .ach-title p').textContent(), '2 of 4 unlocked');
    assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).achWarned, true);
    assert.deepEqual(jobs, [
      ['load', 620, true],
      ['apply', 620, ['a1'], [], true],
    ]);
    assert.deepEqual(libraryCalls(record), ['request_stats 620', 'request_stats 620', 'set a1', 'store']);

    // Steam has Terraria's schema by now, as the real client writes one when a game is first asked
    // about; the library starts a fresh record.
    record = layOutSteam(home, [PORTAL2, TERRARIA]);

    // A letters link given to a second start: a4 to unlock, a2 unlocked already, t1 to unlock, the
    // protected t2 left alone and one icon that no achievement has.
    const link =
      `qelvane://letters?w=HI&g=620:${icon(620, 'a4', true)}.${icon(620, 'a2')}` +
      `,105600:${icon(105600, 't1', true)}.${icon(105600, 't2', true)}.${'f'.repeat(40)}`;
    const handed = await fetch(`${origin}/second-instance`, {
      method: 'POST',
      body: JSON.stringify({ args: ['qelvane', link], cwd: '/' }),
    });
    assert.equal(handed.status, 200);
    await page.waitForSelector('#achMain .ach-letters', { timeout: 30000 });
    assert.equal(await page.locator('#achMain .ach-letters h1').textContent(), 'Letters for “HI”');
    // The lines take the games' names once the list has merged the owned games.
    await page.waitForFunction(() => [...document.querySelectorAll('.letters-games li b')].map((b) => b.textContent).join() === 'Portal 2,Terraria', null, { timeout: 60000 });
    await shot(page, 'harness-ach-letters');
    await page.click('[data-ach="letters-go"]');
    await page.waitForSelector('[data-ach="letters-site"]', { timeout: 60000 });
    assert.deepEqual(await page.locator('.letters-games li > span').allTextContents(), [
      '1 unlocked · 1 already unlocked',
      '1 unlocked · 1 not found in this game',
    ]);
    assert.equal(await page.locator('#ask[open]').count(), 0, 'warned once already');
    assert.deepEqual(jobs.slice(2), [
      ['load', 620, true],
      ['apply', 620, ['a4'], [], true],
      ['load', 105600, true],
      ['apply', 105600, ['t1'], [], true],
    ]);
    // The library was asked to unlock a4 and t1 and nothing else, each stored.
    assert.deepEqual(libraryCalls(record), [
      'request_stats 620',
      'request_stats 620',
      'set a4',
      'store',
      'request_stats 105600',
      'request_stats 105600',
      'set t1',
      'store',
    ]);
    await shot(page, 'harness-ach-letters-done');

    // Every hold was the short kind, each one resumed, and the account farms again.
    const { requests } = await fakeEngine('/Fake/State');
    const holds = requests.filter((r) => r.method === 'POST' && /^\/Api\/Bot\/main\/(Pause|Resume)$/.test(r.path));
    assert.deepEqual(
      holds.map((r) => r.path.split('/').at(-1)),
      Array.from({ length: 6 }, () => ['Pause', 'Resume']).flat(),
    );
    for (const r of holds.filter((x) => x.path.endsWith('/Pause'))) assert.deepEqual(r.body, { Permanent: false, ResumeInSeconds: 0 });
    assert.equal(await farmingPaused(), false);

    // Closing the panel brings the intro back and forgets the link.
    await page.click('[data-ach="letters-close"]');
    await page.waitForSelector('#achMain .ach-intro');
    assert.deepEqual(await page.evaluate(() => document.querySelector('#achMain h1').textContent), 'Achievements for your profile');
    assert.deepEqual(problems, []);
  });
});
