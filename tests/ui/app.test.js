import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import en from '../../ui/js/locales/en.js';
import { migrateSettings, newAccount, state, esc, avatarUrl, capsule, accountOf, cur, nameOf } from '../../ui/js/app.js';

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
});
