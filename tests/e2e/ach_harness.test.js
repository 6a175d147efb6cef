// The achievements screen end to end: the page in Chromium, the harness's real command layer and
// the fake engine farming the account; the Steam side of the achievements commands answers from the
// test. A letters link handed over by a second start opens the screen, and "Unlock all" unlocks the
// chosen achievements while that account's farming is paused, then resumed.
// Needs QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, shot, startProgram, stubCommands } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const skip = noChromium || (HARNESS && ZIP && WEB ? false : 'QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB are not set');

const STEAM_ID = '76561198000000001';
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
      steam_id: Number(STEAM_ID),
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

// What the Steam client on this PC knows: per game its achievements, changed by applies.
function fakeSteam() {
  const ach = (appid, id, achieved, more = {}) => ({
    id,
    name: id.toUpperCase(),
    desc: `About ${id}`,
    icon: `${hex(`${appid}/${id}`)}.jpg`,
    iconGray: `${hex(`${appid}/${id}/gray`)}.jpg`,
    hidden: false,
    protected: false,
    achieved,
    unlocked: achieved ? 1700000000 : 0,
    percent: 25.5,
    ...more,
  });
  const games = {
    620: { name: 'Portal 2', list: [ach(620, 'a1', false), ach(620, 'a2', true), ach(620, 'a3', false, { protected: true }), ach(620, 'a4', false)] },
    105600: { name: 'Terraria', list: [ach(105600, 't1', false), ach(105600, 't2', false, { protected: true })] },
  };
  const answer = (appid) => {
    const g = games[appid];
    if (!g) throw 'schema';
    return { achievements: structuredClone(g.list), appid, game: g.name, steamid: STEAM_ID };
  };
  const apply = (appid, set, clear) => {
    const failed = [];
    for (const [ids, on] of [[set, true], [clear, false]]) {
      for (const id of ids) {
        const a = games[appid].list.find((x) => x.id === id);
        if (!a || a.protected) failed.push(id);
        else Object.assign(a, { achieved: on, unlocked: on ? 1800000000 : 0 });
      }
    }
    return { ...answer(appid), stored: failed.length ? { failed } : 1 };
  };
  const hashOf = (appid, id, gray = false) => {
    const a = games[appid].list.find((x) => x.id === id);
    return (gray ? a.iconGray : a.icon).replace(/\.jpg$/, '');
  };
  return { games, answer, apply, hashOf };
}

describe('achievements through the harness', { skip }, () => {
  const chromium = useChromium();

  test('the screen loads, ticks and applies; a letters link from a second start unlocks while farming waits', { timeout: 300000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-ach-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');
    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t,
      HARNESS,
      ['--port', '0', '--home', home, '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`, '--engine-sha512', sha512],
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

    const steam = fakeSteam();
    const jobs = [];
    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 760 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await stubCommands(page, {
      ach_steam: () => ({ installed: true, user: STEAM_ID }),
      ach_games: () => [{ appid: 620, count: 4, name: 'Portal 2' }],
      ach_load: async ({ appid }) => {
        jobs.push(['load', appid, await farmingPaused()]);
        return steam.answer(appid);
      },
      ach_apply: async ({ appid, set, clear }) => {
        jobs.push(['apply', appid, set, clear, await farmingPaused()]);
        return steam.apply(appid, set, clear);
      },
    });
    await page.goto(origin);

    // Signed in and farming, through the set-up.
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 120000 });
    await page.click('[data-action="next"]');
    await page.fill('[name="login"]', 'user');
    await page.fill('[name="password"]', 'pass');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#codeForm[data-kind="email"]', { timeout: 30000 });
    await page.type('[name="code"]', 'ABCDE');
    await page.click('#codeForm [type="submit"]');
    await page.waitForSelector('.signed', { timeout: 30000 });
    for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
    await page.click('[data-action="finish"]');
    await page.waitForSelector('.home', { timeout: 30000 });
    await page.click('.tool-card[data-tool="dash"]');
    await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming', null, { timeout: 30000 });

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

    // A letters link given to a second start: a4 to unlock, a2 unlocked already, t1 to unlock, the
    // protected t2 left alone and one icon that no achievement has.
    const link =
      `qelvane://letters?w=HI&g=620:${steam.hashOf(620, 'a4', true)}.${steam.hashOf(620, 'a2')}` +
      `,105600:${steam.hashOf(105600, 't1', true)}.${steam.hashOf(105600, 't2', true)}.${'f'.repeat(40)}`;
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
    assert.equal(steam.games[620].list.find((a) => a.id === 'a4').achieved, true);
    assert.equal(steam.games[105600].list.find((a) => a.id === 't2').achieved, false);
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
