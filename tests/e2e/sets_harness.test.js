// The dashboard's sets panel, sale strip and free-games strip: the page in Chromium, the harness's
// command layer behind it, the fake engine with an inventory and the fake web over HTTPS with the
// maker's feed, the free-games list and the market search.
// Needs QELVANE_HARNESS, FAKE_ENGINE_ZIP, FAKE_WEB and FAKE_MAKE_TLS (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, shot, startProgram, startFakeWeb, signInAndFarm, until } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const TLS = process.env.FAKE_MAKE_TLS;
const skip =
  noChromium || (HARNESS && ZIP && WEB && TLS ? false : 'QELVANE_HARNESS, FAKE_ENGINE_ZIP, FAKE_WEB and FAKE_MAKE_TLS are not set');

const cards = (app_id, game, indexes, kind = 'card') => indexes.map((index) => ({ app_id, game, kind, index, amount: 1 }));

// One app's market search: `count` cards of `cents` each under the app's prefix, and an item of
// another app that the sum must leave out.
const marketOf = (appid, game, count, cents, extra = {}) => ({
  items: [
    { hash_name: `${appid + 1}-Stray Card`, sell_price: 9999, type: 'Other Game Trading Card' },
    ...Array.from({ length: count }, (_, i) => ({ hash_name: `${appid}-Card ${i + 1}`, sell_price: cents, type: `${game} Trading Card` })),
  ],
  total_count: count,
  ...extra,
});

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


describe('sets, sale and free games on the dashboard through the harness', { skip }, () => {
  const chromium = useChromium();

  test('the sets panel fills from the inventory and the lookups; the sale shows; a free game is claimed', { timeout: 300000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-sets-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');

    const now = Date.now();
    const feed = {
      v: 1,
      sales: [
        { kind: 'sale', name: 'Steam Summer Sale', start: ymd(now - 2 * DAY), end: ymd(now + 5 * DAY), rewards: ['stickers'] },
        { kind: 'sale', name: 'Steam Autumn Sale', start: ymd(now + 20 * DAY), end: ymd(now + 27 * DAY), rewards: [] },
      ],
      sets: { 620: [8, 400] },
    };
    const free = {
      v: 1,
      steam: [{ subid: 55, name: 'Demo Soundtrack', kind: 'dlc', worth: 499, ends: 'in 3 days' }],
      keys: [{ id: 'g1', name: 'Key Giveaway', kind: 'game', worth: 'N/A', url: 'https://example.test/giveaway', ends: '' }],
    };
    // Portal 2: one page; Terraria: three pages of a 26-card set; Stardew Valley: the second page
    // is refused for too many requests, so its lookup fails.
    const market = {
      apps: {
        620: marketOf(620, 'Portal 2', 8, 60),
        105600: marketOf(105600, 'Terraria', 26, 10),
        413150: marketOf(413150, 'Stardew Valley', 12, 5, { pages: { 10: { status: 429, raw: '' } } }),
      },
    };
    const web = await startFakeWeb(t, { scenario: { feed: { json: feed }, free: { json: free }, market } });

    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t,
      HARNESS,
      [
        '--port', '0', '--home', home,
        '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`, '--engine-sha512', sha512,
        '--service-origin', web.origin, '--market-origin', web.origin, '--telegram-origin', web.origin,
        '--ca-file', web.caFile, '--market-pause-ms', '50',
      ],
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

    await page.goto(origin);

    // Install, sign in (no Steam Guard on this account), finish the wizard, open the dashboard.
    await signInAndFarm(page);

    // 1. The sets panel: the inventory's normal cards per game, sized by the market lookups.
    const rows = () =>
      page.$$eval('#dSets .set-row', (els) =>
        els.map((el) => [el.querySelector('b').textContent, el.querySelector('small').textContent, el.querySelector('.pill').textContent]),
      );
    await page.waitForFunction(
      () => document.querySelectorAll('#dSets .set-row').length === 3 && document.querySelector('#dSets').textContent.includes('$2.40'),
      null,
      { timeout: 60000 },
    );
    assert.deepEqual(await rows(), [
      ['Portal 2', '3 missing · about $1.80', '5/8'],
      ['Terraria', '24 missing · about $2.40', '2/26'],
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
    // On the market: one lookup at a time, its pages in order and no page after a refusal.
    const searches = async () =>
      (await web.requests())
        .filter((r) => r.path === '/market/search/render/')
        .map((r) => {
          const q = new URLSearchParams(r.query);
          return [q.get('category_753_Game[]'), q.get('start')];
        });
    await until(async () => (await searches()).length >= 6, 'the last market page');
    assert.deepEqual(await searches(), [
      ['tag_app_620', '0'],
      ['tag_app_105600', '0'],
      ['tag_app_105600', '10'],
      ['tag_app_105600', '20'],
      ['tag_app_413150', '0'],
      ['tag_app_413150', '10'],
    ]);
    const seen = await web.requests();
    assert.equal(
      seen.find((r) => r.path === '/market/search/render/').query,
      'norender=1&appid=753&count=10&start=0&sort_column=price&sort_dir=asc&category_753_Game%5B%5D=tag_app_620' +
        '&category_753_item_class%5B%5D=tag_item_class_2&category_753_cardborder%5B%5D=tag_cardborder_0',
    );
    assert.deepEqual([...new Set(seen.map((r) => r.user_agent))], ['QELVANE/0.3.0']);
    assert.deepEqual(
      seen.filter((r) => r.path.startsWith('/api/')).map((r) => r.path).sort(),
      ['/api/qelvane/feed', '/api/qelvane/free', '/api/qelvane/latest'],
      'the feed, the free list and the update manifest are read once each',
    );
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
    // The store refuses the auto-claim box (a plain file where the configuration folder goes; the
    // tests run as root, so a folder's mode would not stop the write): the box shows what is
    // stored again, the page does not keep the refused value, and the strip says why.
    const configDir = path.dirname(settingsFile);
    fs.renameSync(configDir, `${configDir}.away`);
    fs.writeFileSync(configDir, 'not a folder');
    const refused = page.waitForResponse((r) => r.url() === `${origin}/invoke` && r.request().postDataJSON()?.cmd === 'settings_set');
    await page.click('#dFree [data-free-auto]');
    assert.match(await (await refused).text(), /"error"/);
    // A moment for the page to take the answer in.
    await page.waitForTimeout(300);
    assert.equal(await page.isChecked('#dFree [data-free-auto]'), false, 'the box shows the stored state');
    await page.waitForSelector('#dFree .free-err');
    assert.match(await page.textContent('#dFree .free-err'), /^This change could not be saved, so everything stays as it was: \S/);
    assert.equal(await page.evaluate(async () => (await import('/js/app.js')).state.settings.freeAuto), undefined);
    await shot(page, 'sets-harness-free-refused');
    fs.rmSync(configDir);
    fs.renameSync(`${configDir}.away`, configDir);
    assert.equal(settings().freeAuto, undefined);
    await page.check('#dFree [data-free-auto]');
    await until(() => settings().freeAuto === true, 'the auto-claim setting');
    await page.waitForFunction(() => !document.querySelector('#dFree .free-err'));
    const system = await (await fetch(`${origin}/system`)).json();
    assert.deepEqual(system.opened, ['https://example.test/giveaway']);
    await shot(page, 'sets-harness-free');

    // 4. ↻ reads the inventory again at once and looks up the game still without a size.
    await page.click('#dSets [data-action="sets-reload"]');
    await page.waitForFunction(() => document.querySelectorAll('#dSets .set-row').length === 3, null, { timeout: 30000 });
    assert.equal(await inventoryReads(), 2);
    await until(() => commands('card_set').length >= 4, 'the lookup after the new read');
    assert.deepEqual(commands('card_set').slice(3), [{ appid: 413150 }]);
    // The two sizes found are kept for a day: only the failed game goes to the market again.
    await until(async () => (await searches()).length >= 8, 'the second lookup on the market');
    assert.deepEqual((await searches()).slice(6), [
      ['tag_app_413150', '0'],
      ['tag_app_413150', '10'],
    ]);
    assert.deepEqual(problems, []);
  });
});
