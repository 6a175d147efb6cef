import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import en from '../../ui/js/locales/en.js';
import { api } from '../../ui/js/backend.js';
import {
  migrateSettings,
  newAccount,
  state,
  esc,
  avatarUrl,
  capsule,
  accountOf,
  cur,
  nameOf,
  repeatEvery,
  saveSettings,
  setUnstored,
} from '../../ui/js/app.js';

describe('migrateSettings', () => {
  const legacy = {
    login: 'alice',
    account: { name: 'Alice', avatar: 'ab12' },
    level: 17,
    farmMode: 'chosen',
    order: 'most',
    chosenText: '620',
    skipRefundable: false,
    lang: 'de',
  };
  const moved = {
    bot: 'main',
    login: 'alice',
    name: 'Alice',
    avatar: 'ab12',
    level: 17,
    farmMode: 'chosen',
    order: 'most',
    chosenText: '620',
    skipRefundable: false,
  };
  const cleared = { login: null, account: null, farmMode: null, order: null, chosenText: null, skipRefundable: null };

  test('a finished set-up moves the account into the list, clears the flat keys and keeps level', () => {
    const m = migrateSettings({ ...legacy, wizardDone: true });
    assert.deepEqual(m.patch, { accounts: [moved], current: 'main', ...cleared });
    assert.equal(m.draft, null);
    assert.ok(!('level' in m.patch), 'the flat level key stays as it is');
  });

  test('an unfinished set-up stores an empty list and continues the wizard with the account', () => {
    const m = migrateSettings(legacy);
    assert.deepEqual(m.patch, { accounts: [], current: 'main', ...cleared });
    assert.deepEqual(m.draft, moved);
  });

  test('missing legacy values take their defaults', () => {
    const m = migrateSettings({ login: 'bob', wizardDone: true });
    assert.deepEqual(m.patch.accounts, [
      {
        bot: 'main',
        login: 'bob',
        name: '',
        avatar: null,
        level: 0,
        farmMode: 'all',
        order: 'fast',
        chosenText: '',
        skipRefundable: true,
      },
    ]);
  });

  const untouched = [
    ['an accounts key is present', { login: 'alice', accounts: [] }],
    ['an accounts key is present even as null', { login: 'alice', accounts: null }],
    ['no login', { wizardDone: true, level: 3 }],
    ['an empty login', { login: '' }],
    ['nothing stored', {}],
    ['no object at all', null],
  ];
  for (const [name, settings] of untouched) {
    test(`nothing happens when ${name}`, () => assert.equal(migrateSettings(settings), null));
  }
});

describe('accounts', () => {
  const withAccounts = (accounts, extra = {}) => {
    state.settings = { accounts, ...extra };
    state.draft = null;
    state.bots = {};
  };

  test('a new account takes the first free bot name and the defaults', () => {
    withAccounts([{ bot: 'main' }, { bot: 'acc3' }]);
    assert.deepEqual(newAccount(), {
      bot: 'acc2',
      login: '',
      level: 0,
      farmMode: 'all',
      order: 'fast',
      chosenText: '',
      skipRefundable: true,
    });
    withAccounts([]);
    assert.equal(newAccount().bot, 'main');
  });

  test('current account: the stored one, else the first, else none', () => {
    withAccounts([{ bot: 'main' }, { bot: 'acc2' }], { current: 'acc2' });
    assert.equal(cur().bot, 'acc2');
    withAccounts([{ bot: 'main' }, { bot: 'acc2' }], { current: 'gone' });
    assert.equal(cur().bot, 'main');
    withAccounts([]);
    assert.equal(cur(), null);
  });

  test('names: Steam nickname, else stored name, else login; the prepared account counts too', () => {
    withAccounts([{ bot: 'main', login: 'alice', name: 'Al' }, { bot: 'acc2', login: 'bob' }]);
    state.bots = { main: { Nickname: 'Steamy' }, acc2: null };
    state.draft = { bot: 'acc3', login: 'carol' };
    assert.deepEqual(['main', 'acc2', 'acc3', 'acc4'].map(nameOf), ['Steamy', 'bob', 'carol', '']);
    assert.equal(accountOf('acc3'), state.draft);
    assert.equal(nameOf('constructor'), '');
  });
});

describe('a refused settings write', () => {
  const OPTIONS = { keepAwake: false, autostart: false, minimizeToTray: false, autoUpdate: true, feed: true, notifyWindows: true };
  // [case, what the store holds, toggles changed in memory, the refused patch, the page's settings after]
  const cases = [
    ['a toggle with nothing stored under it goes away again', { lang: 'en' }, [['minimizeToTray', false]], OPTIONS, { lang: 'en' }],
    [
      'toggles go back to their stored values',
      { keepAwake: false, feed: true, lang: 'en' },
      [['keepAwake', true], ['feed', false], ['keepAwake', false], ['keepAwake', true]],
      OPTIONS,
      { keepAwake: false, feed: true, lang: 'en' },
    ],
    ['a refusal of other keys keeps the toggles the user set', { lang: 'en' }, [['feed', false]], { freeAuto: true }, { lang: 'en', feed: false }],
    ['keys not changed in memory keep what the store answered', { lang: 'de', freeAuto: false }, [], { lang: 'fr', freeAuto: true }, { lang: 'de', freeAuto: false }],
  ];
  for (const [name, stored, changes, patch, want] of cases) {
    test(name, async (t) => {
      let refuse = false;
      t.mock.method(api, 'settingsSet', async (p) => {
        if (refuse) throw 'No space left on device';
        return { ...structuredClone(stored), ...p };
      });
      await saveSettings({});
      for (const [key, value] of changes) setUnstored(key, value);
      refuse = true;
      await assert.rejects(saveSettings(patch), (e) => e === 'No space left on device');
      assert.deepEqual(state.settings, want);
    });
  }

  test("an accepted write replaces the toggles with the store's answer, and a later refusal keeps that", async (t) => {
    let refuse = false;
    let store = { feed: true };
    t.mock.method(api, 'settingsSet', async (p) => {
      if (refuse) throw 'disk full';
      store = { ...store, ...p };
      return structuredClone(store);
    });
    await saveSettings({});
    setUnstored('feed', false);
    await saveSettings({ lang: 'en' });
    assert.deepEqual(state.settings, { feed: true, lang: 'en' });
    refuse = true;
    await assert.rejects(saveSettings({ feed: false, lang: 'de' }));
    assert.deepEqual(state.settings, { feed: true, lang: 'en' });
  });
});

describe('escaping and image addresses', () => {
  test('esc replaces the five special characters and reads null as empty', () => {
    assert.equal(esc(`<img src="x" onerror='a&b'>`), '&lt;img src=&quot;x&quot; onerror=&#39;a&amp;b&#39;&gt;');
    assert.equal(esc(null), '');
    assert.equal(esc(undefined), '');
    assert.equal(esc(0), '0');
  });

  test('an avatar hash is URL-encoded; no hash shows the program logo', () => {
    assert.equal(avatarUrl('ab/c?d#e'), 'https://avatars.akamai.steamstatic.com/ab%2Fc%3Fd%23e_full.jpg');
    assert.equal(avatarUrl(null), 'img/logo.png');
    assert.equal(avatarUrl(''), 'img/logo.png');
  });

  test('a header image address takes the app id as a number', () => {
    assert.equal(capsule('0620'), 'https://shared.akamai.steamstatic.com/store_item_assets/steam/apps/620/header.jpg');
  });
});

describe('the document before the modules run', () => {
  // The window shows the document's own markup until app.js has loaded and drawn; the engine chip
  // already tells what is going on then.
  test('the engine chip says the engine is being checked', () => {
    const html = fs.readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
    const chip = /<div id="engineChip"[^>]*data-tone="busy"[^>]*>([\s\S]*?)<\/div>/.exec(html);
    assert.ok(chip, 'the chip starts busy');
    assert.match(chip[1], /<span data-i18n="engine\.checking">([^<]*)<\/span>/);
    assert.equal(/<span data-i18n="engine\.checking">([^<]*)<\/span>/.exec(chip[1])[1], en.engine.checking);
  });

  // The header's text is Latin: with that face at hand for the first layout, WebKit draws it
  // without asking fontconfig for fallbacks. A preload that misses the face the style sheet asks
  // for (another file, or no CORS mode, which fonts are fetched in) is fetched twice and helps
  // nothing.
  test('the document preloads the Latin face of the style sheet, in the mode fonts are fetched in', () => {
    const html = fs.readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
    const css = fs.readFileSync(new URL('../../ui/css/tokens.css', import.meta.url), 'utf8');
    const preloads = [...html.matchAll(/<link\b[^>]*\brel="preload"[^>]*>/g)].map((m) => m[0]);
    assert.equal(preloads.length, 1);
    const [link] = preloads;
    assert.match(link, /\bas="font"/);
    assert.match(link, /\btype="font\/woff2"/);
    assert.match(link, /\scrossorigin(\s|>|=)/);
    const preloaded = new URL(/\bhref="([^"]+)"/.exec(link)[1], 'app://localhost/index.html').pathname;
    const latin = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)]
      .map((m) => m[1])
      .find((face) => /unicode-range:\s*U\+0000-00FF/.test(face));
    assert.ok(latin, 'a face for U+0000-00FF');
    const src = new URL(/url\('([^']+)'\)/.exec(latin)[1], 'app://localhost/css/tokens.css').pathname;
    assert.equal(preloaded, src);
    // Before the style sheets, so the fetch starts with theirs.
    assert.ok(html.indexOf(link) < html.indexOf('rel="stylesheet"'));
  });
});

describe('repeatEvery', () => {
  // A clock whose timers fire `late` ms after they are due, rounded up to whole seconds when
  // `align` is set, as a hidden page's timers do.
  function lateClock({ late = 0, align = false } = {}) {
    const c = { t: 0, timers: [], fired: [] };
    c.now = () => c.t;
    c.setTimeout = (f, ms) => {
      let at = c.t + ms + late;
      if (align) at = Math.ceil(at / 1000) * 1000;
      const timer = { at, f };
      c.timers.push(timer);
      return timer;
    };
    c.clearTimeout = (timer) => (c.timers = c.timers.filter((x) => x !== timer));
    c.runUntil = (end) => {
      for (;;) {
        c.timers.sort((a, b) => a.at - b.at);
        const next = c.timers[0];
        if (!next || next.at > end) break;
        c.timers.shift();
        c.t = next.at;
        next.f();
      }
      c.t = end;
    };
    return c;
  }

  const cases = [
    { name: 'on time', clock: {}, calls: 20 },
    { name: 'always 900 ms late', clock: { late: 900 }, calls: 19 },
    { name: 'rounded up to whole seconds', clock: { late: 5, align: true }, calls: 19 },
  ];
  for (const c of cases) {
    test(`keeps its period when timers fire ${c.name}`, () => {
      const clock = lateClock(c.clock);
      clock.t = 250;
      const at = [];
      repeatEvery(3000, () => at.push(clock.t), clock);
      clock.runUntil(250 + 60000);
      assert.equal(at.length, c.calls);
      const gaps = at.slice(1).map((t, i) => t - at[i]);
      assert.ok(gaps.every((g) => g >= 2000 && g <= 4000), `gaps ${gaps}`);
      assert.ok(at.at(-1) - at[0] <= 3000 * (at.length - 1) + 1000, 'lateness does not add up');
    });
  }

  test('a long stall restarts the grid instead of calling in a burst; stop ends it', () => {
    const clock = lateClock();
    const at = [];
    const stop = repeatEvery(3000, () => at.push(clock.t), clock);
    clock.runUntil(6000);
    assert.deepEqual(at, [3000, 6000]);
    // The machine sleeps for a minute with the next timer pending.
    clock.timers[0].at = 66000;
    clock.runUntil(72000);
    assert.deepEqual(at, [3000, 6000, 66000, 69000, 72000]);
    stop();
    clock.runUntil(100000);
    assert.equal(at.length, 5);
    assert.equal(clock.timers.length, 0);
  });

  test('a function that throws does not stop the repeats', () => {
    const clock = lateClock();
    let n = 0;
    repeatEvery(
      1000,
      () => {
        n += 1;
        throw new Error('boom');
      },
      clock,
    );
    for (let t = 1000; t <= 3000; t += 1000) assert.throws(() => clock.runUntil(t), /boom/);
    assert.equal(n, 3);
  });
});
