import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';

import { useBridge, field, cardsByGame, nearSets } from '../../ui/js/farm.js';
import { api } from '../../ui/js/backend.js';
import { loadLang, setLang } from '../../ui/js/i18n.js';
import {
  state,
  saleNews,
  knownSets,
  loadSets,
  lookUpSets,
  usdText,
  dayText,
} from '../../ui/js/app.js';

// The panel repaints find no slot here.
globalThis.document ??= { querySelector: () => null };

const tag = (category, internal, name) => ({ category, internal_name: internal, localized_tag_name: name });
const card = (classid, app, game, extra = {}) => ({
  classid,
  market_fee_app: app,
  market_hash_name: `${app}-${game} Card`,
  tags: [tag('Game', `app_${app}`, game), tag('item_class', 'item_class_2', 'Trading Card'), tag('cardborder', 'cardborder_0', 'Normal')],
  ...extra,
});

// Two games of normal cards, a foil, a background, an emoticon and a card without the fee app.
const SNAKE = {
  descriptions: [
    card('11', 620, 'Portal 2'),
    card('12', 620, 'Portal 2'),
    card('21', 440, 'TF2'),
    card('90', 620, 'Portal 2', {
      tags: [tag('Game', 'app_620', 'Portal 2'), tag('item_class', 'item_class_2'), tag('cardborder', 'cardborder_1')],
    }),
    { classid: '91', market_fee_app: 620, tags: [tag('item_class', 'item_class_3'), tag('cardborder', 'cardborder_0')] },
    { classid: '92', market_fee_app: 620, tags: [tag('item_class', 'item_class_4')] },
    { ...card('31', 0, 'Celeste'), market_fee_app: undefined, market_hash_name: '504230-Celeste Card 1' },
  ],
  assets: [
    { classid: '11', amount: '1' },
    { classid: '11', amount: '2' },
    { classid: '12' },
    { classid: '21', amount: 'x' },
    { classid: '90', amount: '1' },
    { classid: '91', amount: '3' },
    { classid: '92', amount: '1' },
    { classid: '31', amount: '0' },
    { classid: '77', amount: '1' },
  ],
};

const EXPECTED = {
  440: { name: 'TF2', classes: { 21: 1 } },
  504230: { name: 'Celeste', classes: { 31: 1 } },
  620: { name: 'Portal 2', classes: { 11: 3, 12: 1 } },
};

const PASCAL_KEY = (k) => k.replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());
function pascal(v) {
  if (Array.isArray(v)) return v.map(pascal);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [PASCAL_KEY(k), pascal(x)]));
  return v;
}

function inventoryBridge(inv, bot = 'main') {
  const calls = [];
  useBridge({
    asf: async (method, path) => {
      calls.push(`${method} ${path}`);
      if (inv instanceof Error) return { Success: false, Message: inv.message, Result: null };
      return { Success: true, Message: 'OK', Result: inv === undefined ? {} : { [bot]: inv } };
    },
  });
  return calls;
}

describe('field', () => {
  const cases = [
    ['snake key', { market_fee_app: 5 }, 'market_fee_app', 5],
    ['PascalCase key', { MarketFeeApp: 5 }, 'market_fee_app', 5],
    ['classid becomes Classid', { Classid: '7' }, 'classid', '7'],
    ['null falls through to PascalCase', { classid: null, Classid: '7' }, 'classid', '7'],
    ['snake key wins over PascalCase', { tags: 1, Tags: 2 }, 'tags', 1],
    ['zero is a value', { amount: 0, Amount: 3 }, 'amount', 0],
    ['missing', {}, 'tags', undefined],
    ['not an object', null, 'tags', undefined],
    ['inherited keys are not read', {}, 'constructor', undefined],
  ];
  for (const [name, o, k, want] of cases) test(name, () => assert.equal(field(o, k), want));
});

describe('cardsByGame', () => {
  afterEach(() => useBridge(null));

  test('normal cards per game; foils, backgrounds, emoticons and unknown classes left out', async () => {
    const calls = inventoryBridge(SNAKE);
    const got = await cardsByGame('main');
    assert.deepEqual(got, EXPECTED);
    assert.deepEqual(Object.keys(got), ['440', '620', '504230'], 'ascending app ids');
    assert.deepEqual(calls, ['GET /Api/Bot/main/Inventory/753/6']);
  });

  test('a PascalCase answer gives the same map', async () => {
    inventoryBridge(pascal(SNAKE));
    assert.deepEqual(await cardsByGame('main'), EXPECTED);
  });

  const empties = [
    ['no entry for the bot', undefined],
    ['only foils, backgrounds and emoticons', { descriptions: SNAKE.descriptions.slice(3, 6), assets: SNAKE.assets }],
    ['no lists at all', { descriptions: 'x', assets: null }],
  ];
  for (const [name, inv] of empties) {
    test(`${name}: an empty map`, async () => {
      inventoryBridge(inv);
      assert.deepEqual(await cardsByGame('main'), {});
    });
  }

  test('a card without its app id anywhere is left out', async () => {
    inventoryBridge({
      descriptions: [{ ...card('1', 0, 'X'), market_hash_name: 'Card-1' }, { ...card('2', 'abc', 'Y'), market_hash_name: '' }],
      assets: [{ classid: '1' }, { classid: '2' }],
    });
    assert.deepEqual(await cardsByGame('main'), {});
  });

  test('the first asset of a game fixes its name; a later description replaces an earlier one', async () => {
    inventoryBridge({
      descriptions: [card('1', 620, 'Old'), card('1', 620, 'Portal 2'), card('2', 620, 'Other name')],
      assets: [{ classid: '1' }, { classid: '2' }],
    });
    assert.deepEqual(await cardsByGame('main'), { 620: { name: 'Portal 2', classes: { 1: 1, 2: 1 } } });
  });

  test('an engine refusal fails the read', async () => {
    inventoryBridge(new Error('Bot is not connected'));
    await assert.rejects(cardsByGame('main'), /Bot is not connected/);
  });
});

describe('nearSets', () => {
  const game = (n, name = '') => ({ name, classes: Object.fromEntries(Array.from({ length: n }, (_, i) => [`c${i}`, 1])) });

  test('rows: missing, rounded price, stale size, unknown size', () => {
    const rows = nearSets(
      { 10: game(5, 'Five of eight'), 20: game(9, 'Stale'), 30: game(2, 'Unknown'), 40: game(1, 'Odd price') },
      { 10: [8, 400], 20: [6, 300], 40: [3, 100] },
    );
    assert.deepEqual(rows, [
      { appid: 20, name: 'Stale', have: 6, size: 6, missing: 0, price: 0, full: true },
      { appid: 40, name: 'Odd price', have: 1, size: 3, missing: 2, price: 67, full: false },
      { appid: 10, name: 'Five of eight', have: 5, size: 8, missing: 3, price: 150, full: false },
      { appid: 30, name: 'Unknown', have: 2, size: 0, missing: Infinity, price: 0, full: false },
    ]);
  });

  test('order: missing, then price, then more cards; ties keep the map order', () => {
    const rows = nearSets(
      { 1: game(1), 2: game(3), 3: game(3), 4: game(1), 5: game(4), 6: game(3), 7: game(4) },
      { 2: [5, 75], 3: [5, 50], 6: [5, 50], 7: [6, 0] },
    );
    // 2 and 3 miss 2 at 30 and 20 cents; 6 ties with 3; 7 misses 2 for nothing; 5 has most cards unsized.
    assert.deepEqual(rows.map((r) => r.appid), [7, 3, 6, 2, 5, 1, 4]);
  });

  test('a size of 0, a missing price or a broken pair count as no size or price 0', () => {
    const rows = nearSets({ 1: game(2), 2: game(2), 3: game(2) }, { 1: [0, 100], 2: [4], 3: 'x' });
    assert.deepEqual(rows.map((r) => [r.appid, r.size, r.price, r.missing]), [
      [2, 4, 0, 2],
      [1, 0, 0, Infinity],
      [3, 0, 0, Infinity],
    ]);
  });

  test('30 rows by default, or the limit given', () => {
    const many = Object.fromEntries(Array.from({ length: 45 }, (_, i) => [String(i + 1), game(1)]));
    assert.equal(nearSets(many, {}).length, 30);
    assert.equal(nearSets(many, {}, 5).length, 5);
  });
});

describe('saleNews', () => {
  const TODAY = '2026-06-10';
  const sale = (name, start, end, kind = 'sale') => ({ kind, name, start, end });
  afterEach(() => {
    state.feed = null;
  });
  const cases = [
    ['no feed', null, null],
    ['ended yesterday', [sale('A', '2026-06-01', '2026-06-09')], null],
    ['ends today: on now', [sale('A', '2026-06-01', '2026-06-10')], { name: 'A', now: true, days: 0 }],
    ['starts today: on now', [sale('A', '2026-06-10', '2026-06-20')], { name: 'A', now: true, days: 0 }],
    ['starts tomorrow', [sale('A', '2026-06-11', '2026-06-20')], { name: 'A', now: false, days: 1 }],
    ['starts in exactly 30 days', [sale('A', '2026-07-10', '2026-07-20')], { name: 'A', now: false, days: 30 }],
    ['starts in 31 days', [sale('A', '2026-07-11', '2026-07-20')], null],
    [
      'two sales on now: the earlier start',
      [sale('Late', '2026-06-08', '2026-06-30'), sale('Early', '2026-06-05', '2026-06-12')],
      { name: 'Early', now: true, days: 0 },
    ],
    [
      'an ended sale does not hide a coming one',
      [sale('Old', '2026-05-01', '2026-05-05'), sale('Next', '2026-06-20', '2026-06-25')],
      { name: 'Next', now: false, days: 10 },
    ],
    ['only other kinds', [sale('Fest', '2026-06-01', '2026-06-20', 'fest')], null],
    ['dates that are no dates', [sale('Bad', 'soon', '2026-06-20'), sale('Bad2', '2026-06-01', null)], null],
  ];
  for (const [name, sales, want] of cases) {
    test(name, () => {
      state.feed = sales ? { sales } : null;
      const got = saleNews(TODAY);
      assert.deepEqual(got && { name: got.sale.name, now: got.now, days: got.days }, want);
    });
  }

  test('across a change of summer time the days are whole', () => {
    state.feed = { sales: [sale('A', '2026-11-05', '2026-11-09')] };
    assert.equal(saleNews('2026-10-20').days, 16);
  });
});

describe('texts of the panels', () => {
  afterEach(() => setLang('en'));
  const cases = [
    ['en', 150, '$1.50', '2026-06-05', 'June 5'],
    ['de', 150, '1,50 $', '2026-06-05', '5. Juni'],
    ['ru', 1999, '19,99 $', '2026-01-31', '31 января'],
  ];
  for (const [lang, cents, money, ymd, day] of cases) {
    test(`${lang}: US dollars and day names in the page language`, async () => {
      assert.equal(await loadLang(lang), true, lang);
      setLang(lang);
      // Narrow spaces and the like vary between ICU versions.
      assert.equal(usdText(cents).replace(/\s/g, ' '), money);
      assert.equal(dayText(ymd), day);
    });
  }
});

describe('knownSets', () => {
  afterEach(() => {
    state.feed = null;
    state.localSets = {};
  });
  test('local lookups over the feed', () => {
    state.feed = { sets: { 620: [9, 117], 440: [8, 100] } };
    state.localSets = { 620: [8, 90], 105600: [6, 50] };
    assert.deepEqual(knownSets(), { 440: [8, 100], 620: [8, 90], 105600: [6, 50] });
  });
  test('without a feed, or with a broken sets member, the local lookups alone', () => {
    state.localSets = { 1: [5, 5] };
    for (const feed of [null, { sets: [1, 2] }, { sets: 'x' }]) {
      state.feed = feed;
      assert.deepEqual(knownSets(), { 1: [5, 5] });
    }
  });
});

// The inventory read and the lookup runs, with the platform timers and Date under the test's hand.
describe('inventory reads and set lookups', () => {
  const flush = () => new Promise((r) => setImmediate(r));
  let lookups;
  let answers;
  const realCardSet = api.cardSet;

  beforeEach(() => {
    mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000_000 });
    state.settings = { accounts: [{ bot: 'main' }, { bot: 'acc2' }], current: 'main' };
    state.bots = { main: { IsConnectedAndLoggedOn: true }, acc2: { IsConnectedAndLoggedOn: false } };
    state.cards = {};
    state.localSets = {};
    state.feed = null;
    lookups = [];
    answers = {};
    api.cardSet = async (appid) => {
      lookups.push(appid);
      const a = answers[appid];
      if (typeof a === 'string') throw a;
      return a ?? { cards: 0, cents: 0, name: '', at: 0 };
    };
  });
  afterEach(async () => {
    // Lets a run still waiting finish, so the next test starts without one.
    for (let i = 0; i < 50; i += 1) {
      mock.timers.tick(3000);
      await flush();
    }
    mock.timers.reset();
    api.cardSet = realCardSet;
    useBridge(null);
    state.settings = {};
    state.bots = {};
    state.cards = {};
    state.localSets = {};
  });

  const gamesMap = (...ids) => Object.fromEntries(ids.map((id) => [String(id), { name: `G${id}`, classes: { [`${id}1`]: 1 } }]));

  test('one lookup every 3 s in app id order; 0 cards stores nothing, other failures skip', async () => {
    state.cards.main = { at: Date.now(), games: gamesMap(30, 10, 20, 40), err: false };
    state.localSets = { 40: [5, 5] };
    state.feed = { sets: { 10: [9, 90] } };
    answers = { 10: { cards: 8, cents: 120 }, 20: 'offline', 30: { cards: 0 } };
    const run = lookUpSets('main');
    await flush();
    assert.deepEqual(lookups, [10], 'the feed covering a game does not save its lookup');
    mock.timers.tick(2999);
    await flush();
    assert.deepEqual(lookups, [10]);
    mock.timers.tick(1);
    await flush();
    assert.deepEqual(lookups, [10, 20]);
    mock.timers.tick(3000);
    await flush();
    assert.deepEqual(lookups, [10, 20, 30]);
    // A run asked for meanwhile, for any account, is dropped.
    state.cards.acc2 = { at: Date.now(), games: gamesMap(99), err: false };
    await lookUpSets('acc2');
    mock.timers.tick(3000);
    await run;
    assert.deepEqual(lookups, [10, 20, 30]);
    assert.deepEqual(state.localSets, { 10: [8, 120], 40: [5, 5] });
    // The next run asks again for what is still unknown.
    const again = lookUpSets('main');
    await flush();
    mock.timers.tick(3000);
    await flush();
    mock.timers.tick(3000);
    await again;
    assert.deepEqual(lookups, [10, 20, 30, 20, 30]);
  });

  test('"rate" ends the run at once', async () => {
    state.cards.main = { at: Date.now(), games: gamesMap(1, 2, 3), err: false };
    answers = { 1: { cards: 5, cents: 10 }, 2: 'rate', 3: { cards: 6 } };
    const run = lookUpSets('main');
    await flush();
    mock.timers.tick(3000);
    await run;
    assert.deepEqual(lookups, [1, 2]);
    assert.deepEqual(state.localSets, { 1: [5, 10] });
  });

  test('at most 40 games per run, the lowest app ids', async () => {
    const ids = Array.from({ length: 45 }, (_, i) => 1000 - i);
    state.cards.main = { at: Date.now(), games: gamesMap(...ids), err: false };
    const run = lookUpSets('main');
    for (let i = 0; i < 45; i += 1) {
      await flush();
      mock.timers.tick(3000);
    }
    await run;
    assert.deepEqual(lookups, [...ids].sort((a, b) => a - b).slice(0, 40));
  });

  test('the 30-minute rule, the forced read, the connection check and the failed read', async () => {
    let inv = SNAKE;
    const calls = [];
    useBridge({
      asf: async (method, path) => {
        calls.push(path);
        return inv ? { Success: true, Message: 'OK', Result: { main: inv } } : { Success: false, Message: 'busy' };
      },
    });
    const warn = mock.method(console, 'warn', () => {});
    const t0 = Date.now();
    await loadSets('acc2');
    assert.deepEqual(calls, [], 'not connected: no read');
    assert.equal(state.cards.acc2, undefined);

    await loadSets('main');
    assert.deepEqual(state.cards.main, { at: t0, games: EXPECTED, err: false });
    mock.timers.tick(1_800_000 - 1);
    await loadSets('main');
    assert.equal(calls.length, 1, 'read less than 30 minutes ago');
    await loadSets('main', true);
    assert.equal(calls.length, 2, 'forced');

    inv = null;
    mock.timers.tick(1_800_000);
    await loadSets('main');
    assert.equal(calls.length, 3);
    assert.deepEqual(state.cards.main, { at: Date.now(), games: null, err: true });
    assert.equal(warn.mock.calls.at(-1).arguments[0], 'inventory');
    await loadSets('main');
    assert.equal(calls.length, 3, 'a failed read counts as a read');
    warn.mock.restore();
  });

  test('one read at a time for all accounts; a read finishing after a logout stores nothing', async () => {
    let release;
    const calls = [];
    useBridge({
      asf: async (method, path) => {
        calls.push(path);
        await new Promise((r) => (release = r));
        return { Success: true, Message: 'OK', Result: { main: SNAKE, acc2: SNAKE } };
      },
    });
    state.bots.acc2.IsConnectedAndLoggedOn = true;
    const first = loadSets('main');
    await flush();
    await loadSets('acc2', true);
    assert.equal(calls.length, 1);
    state.settings = { accounts: [{ bot: 'acc2' }], current: 'acc2' };
    release();
    await first;
    assert.equal(Object.hasOwn(state.cards, 'main'), false);
  });
});
