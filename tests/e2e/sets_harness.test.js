// The dashboard's sets panel, sale strip and free-games strip: the page in Chromium, the harness's
// command layer behind it and the fake engine with an inventory. The feed, the free-games list and
// the market lookups are answered by the test.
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

const cards = (app_id, game, indexes, kind = 'card') => indexes.map((index) => ({ app_id, game, kind, index, amount: 1 }));

const SCENARIO = {
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  card_drop_ms: 3600000,
  licenses: { 55: { status: 'OK', apps: [4321] } },
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'none',
      steam_id: 76561198000000001,
      nickname: 'Fake User',
      games: [{ app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 }],
      inventory: [
        ...cards(620, 'Portal 2', [1, 2, 3, 4, 5]),
        ...cards(105600, 'Terraria', [1, 2]),
        ...cards(413150, 'Stardew Valley', [1]),
        ...cards(620, 'Portal 2', [6], 'foil'),
        ...cards(620, 'Portal 2', [1], 'background'),
      ],
    },
  ],
};

const DAY = 86400000;
const ymd = (ms) => new Date(ms).toISOString().slice(0, 10);
const dayName = (day) => new Intl.DateTimeFormat('en', { day: 'numeric', month: 'long' }).format(new Date(`${day}T12:00:00`));

// Waits for a condition of the test's own side (files, recorded commands).
async function until(check, what) {
  for (let i = 0; i < 150; i += 1) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('sets, sale and free games on the dashboard through the harness', { skip }, () => {
  const chromium = useChromium();

  test('the sets panel fills from the inventory and the lookups; the sale shows; a free game is claimed', { timeout: 300000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-sets-'));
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
    const settings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    const engineRequests = async () => {
      const ipc = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/IPC.config'), 'utf8'));
      const res = await fetch(`${ipc.Kestrel.Endpoints.HTTP.Url}/Fake/State`);
      return (await res.json()).requests;
    };

    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 900 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    const sent = [];
    page.on('request', (r) => {
      if (r.url() === `${origin}/invoke`) sent.push(r.postDataJSON());
    });
    const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);

    const now = Date.now();
    const feed = {
      v: 1,
      sales: [
        { kind: 'sale', name: 'Steam Summer Sale', start: ymd(now - 2 * DAY), end: ymd(now + 5 * DAY), rewards: ['stickers'] },
        { kind: 'sale', name: 'Steam Autumn Sale', start: ymd(now + 20 * DAY), end: ymd(now + 27 * DAY), rewards: [] },
      ],
      sets: { 620: [8, 400] },
    };
    const market = {
      620: { cards: 8, cents: 480, name: 'Portal 2', at: 1 },
      105600: { cards: 6, cents: 300, name: 'Terraria', at: 1 },
    };
    await stubCommands(page, {
      feed_get: () => feed,
      card_set: ({ appid }) => {
        if (!market[appid]) throw 'offline';
        return market[appid];
      },
      free_get: () => ({
        v: 1,
        steam: [{ subid: 55, name: 'Demo Soundtrack', kind: 'dlc', worth: 499, ends: 'in 3 days' }],
        keys: [{ id: 'g1', name: 'Key Giveaway', kind: 'game', worth: 'N/A', url: 'https://example.test/giveaway', ends: '' }],
      }),
    });
    await page.goto(origin);

    // Install, sign in (no Steam Guard on this account), finish the wizard, open the dashboard.
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 60000 });
    await page.click('[data-action="next"]');
    await page.fill('[name="login"]', 'user');
    await page.fill('[name="password"]', 'pass');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('.signed', { timeout: 30000 });
    for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
    await page.click('[data-action="finish"]');
    await page.waitForSelector('.home', { timeout: 30000 });
    await page.click('.tool-card[data-tool="dash"]');
    await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming', null, { timeout: 30000 });

    // 1. The sets panel: the inventory's normal cards per game, sized by the lookups (3 s apart).
    const rows = () =>
      page.$$eval('#dSets .set-row', (els) =>
        els.map((el) => [el.querySelector('b').textContent, el.querySelector('small').textContent, el.querySelector('.pill').textContent]),
      );
    await page.waitForFunction(
      () => document.querySelectorAll('#dSets .set-row').length === 3 && document.querySelector('#dSets').textContent.includes('$2.00'),
      null,
      { timeout: 60000 },
    );
    assert.deepEqual(await rows(), [
      ['Portal 2', '3 missing · about $1.80', '5/8'],
      ['Terraria', '4 missing · about $2.00', '2/6'],
      ['Stardew Valley', '1 cards · finding the set size…', '1/?'],
    ]);
    assert.equal(
      await page.getAttribute('#dSets .set-row', 'data-href'),
      'https://steamcommunity.com/my/gamecards/620/',
    );
    assert.equal(await page.textContent('#dSets .set-note'), 'Prices: Steam Community Market, USD, approximate.');
    // The app id as a number, in ascending order; the last lookup failed and is skipped.
    await until(() => commands('card_set').length >= 3, 'three lookups');
    assert.deepEqual(commands('card_set'), [{ appid: 620 }, { appid: 105600 }, { appid: 413150 }]);
    const inventoryReads = async () =>
      (await engineRequests()).filter((r) => r.method === 'GET' && r.path === '/Api/Bot/main/Inventory/753/6').length;
    assert.equal(await inventoryReads(), 1, 'polls every 3 s read the inventory once');

    // 2. The sale strip: the sale on now, not the one coming later.
    assert.equal(await page.isVisible('#dSale'), true);
    assert.equal(
      await page.textContent('#dSale .sale-text'),
      `Steam Summer Sale is on until ${dayName(feed.sales[0].end)}. ` +
        'Browse your discovery queue every day for free stickers; the event badge is in the Points Shop.',
    );
    assert.equal(
      await page.getAttribute('#dSale [data-href]', 'data-href'),
      'https://store.steampowered.com/explore/',
    );
    await shot(page, 'sets-harness-dash');

    // 3. The free strip: the first look announces nothing; the claim button is open once the
    // account is connected.
    await page.waitForSelector('#dFree:not([hidden]) .free-row');
    await page.waitForSelector('#dFree [data-free-claim="55"]:not([disabled])', { timeout: 30000 });
    await page.click('#dFree [data-free-claim="55"]');
    await page.waitForSelector('#dFree .free-done', { timeout: 30000 });
    assert.equal(await page.textContent('#dFree .free-done'), '✓ Claimed');
    const claims = (await engineRequests()).filter((r) => JSON.stringify(r.body ?? '').includes('addlicense'));
    assert.equal(claims.length, 1);
    assert.match(JSON.stringify(claims[0].body), /addlicense main sub\/55/);
    const stored = settings();
    assert.ok(Number.isInteger(stored.freeClaimed['55']), JSON.stringify(stored.freeClaimed));
    assert.deepEqual(stored.freeSeen, ['s55', 'kg1']);
    assert.deepEqual(commands('notify_toast'), [], 'nothing announced: the first look, then a claim by hand');

    await page.click('#dFree [data-free-open]');
    await page.check('#dFree [data-free-auto]');
    await until(() => settings().freeAuto === true, 'the auto-claim setting');
    const system = await (await fetch(`${origin}/system`)).json();
    assert.deepEqual(system.opened, ['https://example.test/giveaway']);
    await shot(page, 'sets-harness-free');

    // 4. ↻ reads the inventory again at once and looks up the game still without a size.
    await page.click('#dSets [data-action="sets-reload"]');
    await page.waitForFunction(() => document.querySelectorAll('#dSets .set-row').length === 3, null, { timeout: 30000 });
    assert.equal(await inventoryReads(), 2);
    await until(() => commands('card_set').length >= 4, 'the lookup after the new read');
    assert.deepEqual(commands('card_set').slice(3), [{ appid: 413150 }]);
    assert.deepEqual(problems, []);
  });
});
