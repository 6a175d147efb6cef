import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { createFree, claimOutcome, packageId, worthText, EVERY, SECOND_LOOK } from '../../ui/js/free.js';
import { t } from '../../ui/js/i18n.js';
import { LICENSE_TEXTS, NO_ITEMS_TEXTS, fill } from './engine_texts.js';

const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const flush = () => new Promise((r) => setImmediate(r));

const STEAM = [
  { subid: 55, name: 'Soundtrack', kind: 'dlc', worth: 499, ends: 'in 3 days' },
  { subid: '66', name: 'Game', kind: 'game', worth: 'N/A', ends: '' },
];
const KEYS = [
  { id: 'a', name: 'Key A', kind: 'game', worth: '$10', url: 'https://example.test/a', ends: 'Friday' },
  { id: 'b', name: 'Key B', url: 'https://example.test/b' },
  { id: 'c', name: 'Key C', url: 'https://example.test/c' },
  { id: 'd', name: 'Key D', url: 'https://example.test/d' },
];

// What the engine answers when every asked bot gets the package: one line per bot.
const granted = (text) => {
  const [, bots, sub] = /^addlicense (\S+) (sub\/\d+)$/.exec(text);
  return bots
    .split(',')
    .map((b) => `<${b}> ID: ${sub} | Status: OK/NoDetail\n`)
    .join('\n');
};

// A strip over fakes: settings in memory, an engine whose answers the test sets, a clock whose
// timers are recorded, and a slot that keeps the painted markup.
function rig({ settings = {}, list = { v: 1, steam: STEAM, keys: KEYS }, bots = ['main', 'acc2'], names = {}, engine } = {}) {
  const r = {
    // The accounts the page knows: the connected ones unless the test says otherwise.
    settings: { accounts: bots.map((bot) => ({ bot })), ...structuredClone(settings) },
    list,
    bots,
    sent: [],
    told: [],
    opened: [],
    saves: [],
    timers: [],
    gets: 0,
    // Drawn by someone else before: a strip that should be hidden must hide it itself.
    slot: { hidden: false, innerHTML: '<p>stale</p>' },
    now: 1_700_000_123_456,
  };
  r.engine = engine ?? (async (text) => granted(text));
  const ctx = {
    t,
    esc,
    api: {
      freeGet: async () => {
        r.gets += 1;
        if (r.list instanceof Error) throw r.list;
        return r.list;
      },
    },
    get settings() {
      return r.settings;
    },
    saveSettings: async (patch) => {
      r.saves.push(structuredClone(patch));
      // The store refusing every write (a full disk): nothing of the patch is kept.
      if (r.refuse) throw r.refuse;
      await r.gate?.(patch);
      r.settings = { ...r.settings, ...structuredClone(patch) };
      return r.settings;
    },
    onlineBots: () => r.bots,
    accountName: (bot) => names[bot] ?? '',
    command: async (text) => {
      r.sent.push(text);
      return r.engine(text);
    },
    notify: async (title, body) => r.told.push([title, body]),
    openExternal: (url) => r.opened.push(url),
    clock: {
      now: () => r.now,
      setTimeout: (f, ms) => r.timers.push(['once', ms, f]) - 1,
      setInterval: (f, ms) => r.timers.push(['every', ms, f]) - 1,
      clearTimeout: (h) => (r.timers[h] = null),
      clearInterval: (h) => (r.timers[h] = null),
    },
    doc: { querySelector: (s) => (s === '#dFree' ? r.slot : null) },
  };
  r.free = createFree(ctx);
  return r;
}

describe('free strip: first look and announcements', () => {
  test('the first look announces nothing and remembers every key', async () => {
    const r = rig();
    await r.free.load();
    assert.deepEqual(r.told, []);
    assert.deepEqual(r.settings.freeSeen, ['s55', 's66', 'ka', 'kb', 'kc', 'kd']);
    assert.deepEqual(r.sent, []);
  });

  test('a later look announces only new keys, Steam items first, and remembers them', async () => {
    const r = rig({ settings: { freeSeen: ['s55', 'ka', 'old'] } });
    await r.free.load();
    assert.deepEqual(r.told, [
      ['Free on Steam', 'Game — free to keep right now'],
      ['Free on Steam', 'Key B — Steam key giveaway'],
      ['Free on Steam', 'Key C — Steam key giveaway'],
      ['Free on Steam', 'Key D — Steam key giveaway'],
    ]);
    assert.deepEqual(r.settings.freeSeen, ['s55', 'ka', 'old', 's66', 'kb', 'kc', 'kd']);
    // Nothing new: nothing announced, nothing written.
    r.told = [];
    r.saves = [];
    await r.free.load();
    assert.deepEqual(r.told, []);
    assert.deepEqual(r.saves, []);
  });

  test('the remembered keys keep the last 300', async () => {
    const old = Array.from({ length: 300 }, (_, i) => `k${i}`);
    const r = rig({ settings: { freeSeen: old }, list: { v: 1, steam: [{ subid: 1, name: 'X' }], keys: [] } });
    await r.free.load();
    assert.equal(r.settings.freeSeen.length, 300);
    assert.deepEqual(r.settings.freeSeen.slice(-2), ['k299', 's1']);
    assert.equal(r.settings.freeSeen[0], 'k1');
  });

  const keptLists = [
    ['a failed call', new Error('offline')],
    ['a null answer', null],
  ];
  for (const [name, answer] of keptLists) {
    test(`${name} keeps the last good list`, async () => {
      const r = rig();
      await r.free.load();
      r.list = answer;
      await r.free.load();
      r.free.paint();
      assert.equal(r.slot.hidden, false);
      assert.match(r.slot.innerHTML, /Soundtrack/);
    });
  }

  test('with the feed off the strip is hidden, and nothing is fetched, claimed or announced', async () => {
    const r = rig({ settings: { freeSeen: [], freeAuto: true } });
    await r.free.load();
    assert.equal(r.slot.hidden, false);
    r.settings.feed = false;
    r.told = [];
    r.sent = [];
    const gets = r.gets;
    await r.free.load();
    assert.equal(r.gets, gets);
    assert.equal(r.slot.hidden, true);
    assert.deepEqual([r.told, r.sent], [[], []]);
  });
});

describe('free strip: the feed switched off between loads', () => {
  // The options step switches the feed off in the settings; the strip's next load may be 30 minutes away.
  async function switchedOff(settings = {}) {
    const r = rig({ settings: { freeSeen: [], ...settings } });
    await r.free.load();
    assert.equal(r.slot.hidden, false);
    assert.match(r.slot.innerHTML, /data-free-claim="55"/);
    r.settings.feed = false;
    r.told = [];
    return r;
  }

  test('the next paint hides the strip, and coming back shows the last list again', async () => {
    const r = await switchedOff();
    r.free.paint();
    assert.equal(r.slot.hidden, true);
    assert.equal(r.slot.innerHTML, '');
    r.settings.feed = true;
    r.free.paint();
    assert.equal(r.slot.hidden, false);
    assert.match(r.slot.innerHTML, /Soundtrack/);
  });

  const claims = [
    ['a click on Claim', (r) => r.free.claim(STEAM[0], false)],
    ['an automatic claim', (r) => r.free.claim(STEAM[1], true)],
  ];
  for (const [name, run] of claims) {
    test(`${name} sends nothing`, async () => {
      const r = await switchedOff();
      await run(r);
      assert.deepEqual([r.sent, r.told, r.settings.freeClaimed], [[], [], undefined]);
    });
  }

  test('switched off while the list is on its way: nothing is announced, claimed or shown', async () => {
    const r = rig({ settings: { freeSeen: ['ka'], freeAuto: true } });
    r.free.paint();
    let answer;
    r.list = new Promise((resolve) => (answer = resolve));
    const loading = r.free.load();
    r.settings.feed = false;
    answer({ v: 1, steam: STEAM, keys: KEYS });
    await loading;
    assert.deepEqual([r.sent, r.told, r.saves], [[], [], []]);
    assert.equal(r.slot.hidden, true);
    r.settings.feed = true;
    r.free.paint();
    assert.equal(r.slot.hidden, true, 'the list that came while off is not kept');
  });
});

describe('free strip: claims', () => {
  test('automatic claiming: new Steam items are claimed on every connected account, not announced as new', async () => {
    const r = rig({ settings: { freeSeen: ['ka', 'kb', 'kc'], freeAuto: true, freeClaimed: { 66: 1 } } });
    await r.free.load();
    assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55']);
    assert.deepEqual(r.settings.freeClaimed, { 55: 1_700_000_123, 66: 1 });
    assert.deepEqual(r.told, [
      ['Free on Steam', 'Key D — Steam key giveaway'],
      ['Claimed a free game', 'Soundtrack: claimed on 2 account(s)'],
    ]);
    assert.match(r.slot.innerHTML, /✓ Claimed/);
  });

  test('a failed claim shows its error, stays unclaimed and is tried again at the next load', async () => {
    let fail = true;
    const r = rig({
      settings: { freeSeen: [], freeAuto: true },
      list: { v: 1, steam: [STEAM[0]], keys: [] },
      engine: async (text) => {
        if (fail) throw new Error('Bot is not connected');
        return granted(text);
      },
    });
    await r.free.load();
    assert.equal(r.settings.freeClaimed, undefined);
    assert.match(r.slot.innerHTML, /Could not claim: Bot is not connected/);
    assert.match(r.slot.innerHTML, /data-free-claim="55"/);
    fail = false;
    await r.free.load();
    assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55', 'addlicense main,acc2 sub/55']);
    assert.deepEqual(Object.keys(r.settings.freeClaimed), ['55']);
    assert.doesNotMatch(r.slot.innerHTML, /Could not claim/);
  });

  // The engine was restarted while the claim ran: Steam may or may not have granted it.
  const RESTARTED =
    'Could not claim: The farm engine was restarted while this was being done, so it is not known whether it was carried out. Check and try again if needed.';
  for (const [how, restarted] of [
    ['by hand', (r) => r.free.claim(STEAM[0], false)],
    ['automatically', (r) => r.free.load()],
  ]) {
    test(`a claim ${how} cut off by an engine restart is said so, not recorded, and the next pass asks again`, async () => {
      let cut = true;
      const r = rig({
        settings: { freeSeen: [], freeAuto: how === 'automatically' },
        list: { v: 1, steam: [STEAM[0]], keys: [] },
        engine: async (text) => {
          if (cut) throw 'engine_restarted';
          // Granted by the cut-off request after all: the engine says it is owned now.
          return text.split(' ')[1].split(',').map((b) => `<${b}> ID: sub/55 | Status: Fail/AlreadyPurchased`).join('\n');
        },
      });
      if (how === 'by hand') await r.free.load();
      await restarted(r);
      assert.equal(/<p class="free-err"[^>]*>([^<]*)<\/p>/.exec(r.slot.innerHTML)?.[1], esc(RESTARTED));
      assert.equal(r.settings.freeClaimed, undefined);
      assert.match(r.slot.innerHTML, /data-free-claim="55"/);
      cut = false;
      await r.free.load();
      if (how === 'by hand') await r.free.claim(STEAM[0], false);
      assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55', 'addlicense main,acc2 sub/55']);
      assert.deepEqual(r.settings.freeClaimed, { 55: 1_700_000_123 });
      assert.doesNotMatch(r.slot.innerHTML, /Could not claim/);
    });
  }

  test('no connected account: no claim, and the button is disabled', async () => {
    const r = rig({ settings: { freeSeen: [], freeAuto: true }, bots: [] });
    await r.free.load();
    assert.deepEqual(r.sent, []);
    assert.match(r.slot.innerHTML, /data-free-claim="55" disabled/);
  });

  test('a package being claimed is not claimed twice; by hand no announcement follows', async () => {
    let release;
    const r = rig({ engine: () => new Promise((ok) => (release = ok)) });
    await r.free.load();
    const first = r.free.claim(STEAM[0], false);
    await flush();
    assert.match(r.slot.innerHTML, /Claiming…/);
    await r.free.claim(STEAM[0], false);
    assert.equal(r.sent.length, 1);
    release(granted(r.sent[0]));
    await first;
    assert.deepEqual(r.told, []);
    assert.deepEqual(Object.keys(r.settings.freeClaimed), ['55']);
  });

  test('two claims finishing together both stay recorded', async () => {
    const releases = [];
    const r = rig({ engine: () => new Promise((ok) => releases.push(ok)) });
    await r.free.load();
    const both = [r.free.claim(STEAM[0], false), r.free.claim(STEAM[1], false)];
    await flush();
    releases.forEach((ok, i) => ok(granted(r.sent[i])));
    await Promise.all(both);
    assert.deepEqual(Object.keys(r.settings.freeClaimed).sort(), ['55', '66']);
  });

  const badIds = [undefined, 0, -3, 1.5, '12 sub/13', '7,app/8', '', 'abc', '01'];
  test('package ids that are not plain positive numbers are never sent to the engine', async () => {
    const r = rig({ list: { v: 1, steam: badIds.map((subid) => ({ subid, name: 'x' })), keys: [] } });
    await r.free.load();
    for (const subid of badIds) await r.free.claim({ subid, name: 'x' }, false);
    assert.deepEqual(r.sent, []);
    assert.deepEqual(badIds.map((subid) => packageId({ subid })), badIds.map(() => null));
    assert.deepEqual([packageId({ subid: 12 }), packageId({ subid: '12' })], ['12', '12']);
  });
});

describe("free strip: the engine's answer decides what was claimed", () => {
  const line = (bot, status, target = 'sub/55') => `<${bot}> ID: ${target} | Status: ${status}\n`;
  const OFFLINE = (bot) => `<${bot}> This bot instance is not connected!`;
  const UNKNOWN = "<ASF> Couldn't find any bot named main!";
  const NO_ANSWER = 'no answer for this account';

  // Every form of one bot's answer: the target asked for, the engine's text, then the outcome
  // ('got', 'owned' or the status its failure shows).
  const forms = [
    ['OK/NoDetail', 'sub/55', line('main', 'OK/NoDetail'), 'got'],
    ['Fail/AlreadyPurchased', 'sub/55', line('main', 'Fail/AlreadyPurchased'), 'owned'],
    ['OK/AlreadyPurchased', 'sub/55', line('main', 'OK/AlreadyPurchased'), 'owned'],
    ['OK/RateLimited', 'sub/55', line('main', 'OK/RateLimited'), 'OK/RateLimited'],
    ['OK/ContactSupport', 'sub/55', line('main', 'OK/ContactSupport'), 'OK/ContactSupport'],
    ['another OK/<detail>', 'sub/55', line('main', 'OK/RestrictedCountry'), 'OK/RestrictedCountry'],
    ['another Fail/<detail>', 'sub/55', line('main', 'Fail/InvalidPackage'), 'Fail/InvalidPackage'],
    ['another result', 'sub/55', line('main', 'AccessDenied/NoDetail'), 'AccessDenied/NoDetail'],
    ['an app line with Items', 'app/620', `<main> ID: app/620 | Status: OK | Items: app/620, sub/7`, 'got'],
    ['an app line without Items', 'app/620', line('main', 'OK', 'app/620'), 'OK'],
    ['an app line, failed', 'app/620', line('main', 'Fail', 'app/620'), 'Fail'],
    ['an app already owned', 'app/620', line('main', 'Fail/AlreadyPurchased', 'app/620'), 'owned'],
    ['an offline bot', 'sub/55', OFFLINE('main'), 'This bot instance is not connected!'],
    ['an <ASF> line for an unknown bot', 'sub/55', UNKNOWN, "Couldn't find any bot named main!"],
    ['no line at all', 'sub/55', '', NO_ANSWER],
    ['a line about another package', 'sub/55', line('main', 'OK/NoDetail', 'sub/550'), 'ID: sub/550 | Status: OK/NoDetail'],
    ['a package line granted in the form of an app line', 'sub/55', `<main> ID: sub/55 | Status: OK | Items: sub/55`, 'OK'],
    ['the engine in another language', 'sub/55', '<main> ID : sub/55 | Statut : OK/NoDetail', 'got'],
    ['another language, rate-limited', 'sub/55', '<main> ID : sub/55 | Statut : OK/RateLimited', 'OK/RateLimited'],
  ];
  const outcome = (answer, bots, target) => claimOutcome(answer, bots, target, NO_ANSWER);
  const verdict = ({ got, owned, failed }, bot) =>
    got.includes(bot) ? 'got' : owned.includes(bot) ? 'owned' : failed.find((f) => f.bot === bot)?.status;

  for (const [name, target, answer, want] of forms) {
    test(`one bot: ${name}`, () => {
      const result = outcome(answer, ['main'], target);
      assert.equal(verdict(result, 'main'), want);
      assert.equal(result.got.length + result.owned.length + result.failed.length, 1);
    });
  }

  test('mixed across bots: each bot is judged by its own line', () => {
    const bots = ['main', 'acc2', 'acc3', 'acc4', 'acc5', 'acc6'];
    const answer = [
      line('main', 'OK/NoDetail'),
      line('acc2', 'OK/RateLimited'),
      line('acc3', 'OK/AlreadyPurchased'),
      OFFLINE('acc4'),
      line('acc6', 'OK/ContactSupport'),
    ].join('\n');
    const result = outcome(answer, bots, 'sub/55');
    assert.deepEqual(result, {
      got: ['main'],
      owned: ['acc3'],
      failed: [
        { bot: 'acc2', status: 'OK/RateLimited' },
        { bot: 'acc4', status: 'This bot instance is not connected!' },
        { bot: 'acc5', status: NO_ANSWER },
        { bot: 'acc6', status: 'OK/ContactSupport' },
      ],
    });
  });

  test("the engine's <ASF> line is the reason of every bot the answer leaves out", () => {
    const answer = `${line('main', 'Fail/AlreadyPurchased')}\n<ASF> Couldn't find any bot named acc2!`;
    assert.deepEqual(outcome(answer, ['main', 'acc2'], 'sub/55'), {
      got: [],
      owned: ['main'],
      failed: [{ bot: 'acc2', status: "Couldn't find any bot named acc2!" }],
    });
  });

  // The bots asked and their names as the accounts list shows them.
  const NAMES = { main: 'Alice', acc2: 'bob_login', acc3: 'Carol' };
  // bots asked, the engine's text, then: stored in "freeClaimed", the error line, the notification's n.
  const claims = [
    ['one bot granted', ['main'], line('main', 'OK/NoDetail'), true, null, 1],
    ['one bot owning it already', ['main'], line('main', 'Fail/AlreadyPurchased'), true, null, 0],
    ['one bot rate-limited', ['main'], line('main', 'OK/RateLimited'), false, 'Could not claim: Alice: OK/RateLimited', 0],
    ['one bot offline', ['main'], OFFLINE('main'), false, 'Could not claim: Alice: This bot instance is not connected!', 0],
    ['no answer at all', ['main'], '', false, `Could not claim: Alice: ${NO_ANSWER}`, 0],
    ['granted on two', ['main', 'acc2'], `${line('main', 'OK/NoDetail')}\n${line('acc2', 'OK/NoDetail')}`, true, null, 2],
    ['granted and owned', ['main', 'acc2'], `${line('main', 'OK/NoDetail')}\n${line('acc2', 'OK/AlreadyPurchased')}`, true, null, 1],
    [
      'granted, rate-limited and left out',
      ['main', 'acc2', 'acc3'],
      `${line('main', 'OK/NoDetail')}\n${line('acc2', 'OK/RateLimited')}`,
      false,
      `Could not claim: bob_login: OK/RateLimited; Carol: ${NO_ANSWER}`,
      1,
    ],
    [
      'all unknown to the engine',
      ['main', 'acc2'],
      "<ASF> Couldn't find any bot named main,acc2!",
      false,
      "Could not claim: Alice: Couldn't find any bot named main,acc2!; bob_login: Couldn't find any bot named main,acc2!",
      0,
    ],
  ];
  for (const [name, bots, answer, stored, error, n] of claims) {
    test(`stored, announced and shown: ${name}`, async () => {
      const r = rig({
        settings: { freeSeen: [], freeAuto: true },
        list: { v: 1, steam: [STEAM[0]], keys: [] },
        bots,
        names: NAMES,
        engine: async () => answer,
      });
      await r.free.load();
      assert.deepEqual(r.sent, [`addlicense ${bots.join(',')} sub/55`]);
      assert.deepEqual(r.settings.freeClaimed, stored ? { 55: 1_700_000_123 } : undefined);
      const shown = /<p class="free-err"[^>]*>([^<]*)<\/p>/.exec(r.slot.innerHTML)?.[1] ?? null;
      assert.equal(shown, error === null ? null : esc(error));
      assert.match(r.slot.innerHTML, stored ? /✓ Claimed/ : /data-free-claim="55"/);
      assert.deepEqual(r.told, n ? [['Claimed a free game', `Soundtrack: claimed on ${n} account(s)`]] : []);
    });
  }

  test('an account without a name to show is named by its bot', async () => {
    const r = rig({ bots: ['acc9'], names: {}, engine: async () => OFFLINE('acc9') });
    await r.free.load();
    await r.free.claim(STEAM[0], false);
    assert.match(r.slot.innerHTML, /Could not claim: acc9: This bot instance is not connected!/);
  });

  test('an unfinished claim is tried again at each later load, once per load, until every bot has it', async () => {
    let answer = `${line('main', 'OK/NoDetail')}\n${line('acc2', 'OK/RateLimited')}`;
    const r = rig({
      settings: { freeSeen: [], freeAuto: true },
      list: { v: 1, steam: [STEAM[0]], keys: [] },
      engine: async () => answer,
    });
    await r.free.load();
    answer = `${line('main', 'Fail/AlreadyPurchased')}\n${OFFLINE('acc2')}`;
    await r.free.load();
    assert.equal(r.sent.length, 2);
    assert.equal(r.settings.freeClaimed, undefined);
    answer = `${line('main', 'Fail/AlreadyPurchased')}\n${line('acc2', 'OK/NoDetail')}`;
    await r.free.load();
    assert.deepEqual(Object.keys(r.settings.freeClaimed), ['55']);
    assert.doesNotMatch(r.slot.innerHTML, /Could not claim/);
    // Each account that got it was told once: main at the first load, acc2 at the last.
    assert.deepEqual(r.told.map(([, body]) => body), ['Soundtrack: claimed on 1 account(s)', 'Soundtrack: claimed on 1 account(s)']);
    await r.free.load();
    assert.equal(r.sent.length, 3);
  });

  test('a claim by hand that fails shows why and leaves the button', async () => {
    const r = rig({ bots: ['main'], names: NAMES, engine: async () => line('main', 'OK/ContactSupport') });
    await r.free.load();
    await r.free.claim(STEAM[0], false);
    assert.match(r.slot.innerHTML, /Could not claim: Alice: OK\/ContactSupport/);
    assert.match(r.slot.innerHTML, /data-free-claim="55"/);
    assert.equal(r.settings.freeClaimed, undefined);
    assert.deepEqual(r.told, []);
  });
});

describe("free strip: the engine's answer in each of its languages", () => {
  const NO_ANSWER = 'no answer for this account';
  const verdict = (answer, target) => {
    const { got, owned, failed } = claimOutcome(answer, ['main'], target, NO_ANSWER);
    return got.length ? 'got' : owned.length ? 'owned' : failed[0]?.status;
  };
  // The engine's answers: the target asked for, which text, its arguments, then the outcome.
  const answers = [
    ['a grant', 'sub/55', 0, ['sub/55', 'OK/NoDetail'], 'got'],
    ['a package owned before', 'sub/55', 0, ['sub/55', 'Fail/AlreadyPurchased'], 'owned'],
    ["the store's refusal", 'sub/55', 0, ['sub/55', 'OK/RateLimited'], 'OK/RateLimited'],
    ['an app granted with its items', 'app/620', 1, ['app/620', 'OK', 'app/620, sub/7'], 'got'],
    ['an app not granted', 'app/620', 0, ['app/620', 'Fail'], 'Fail'],
  ];
  test('every translation of the lines is read alike', () => {
    for (const [culture, ...texts] of LICENSE_TEXTS) {
      const seen = answers.map(([, target, which, args]) => verdict(`<main> ${fill(texts[which], ...args)}\n`, target));
      assert.deepEqual(seen, answers.map((a) => a[4]), culture);
    }
    // Items that say nothing was granted are no grant.
    for (const [culture, none] of NO_ITEMS_TEXTS) {
      const [, , withItems] = LICENSE_TEXTS.find(([c]) => c === culture);
      assert.equal(verdict(`<main> ${fill(withItems, 'app/620', 'OK', none)}`, 'app/620'), 'OK', culture);
    }
  });

  // A claim in the language whose separator is no "|": granted is recorded, owned before too, and
  // neither is sent again at the next load.
  for (const status of ['OK/NoDetail', 'Fail/AlreadyPurchased']) {
    test(`"ID: sub/55 ＋ Status: ${status}" is recorded as claimed`, async () => {
      const r = rig({
        settings: { freeSeen: [], freeAuto: true },
        list: { v: 1, steam: [STEAM[0]], keys: [] },
        bots: ['main'],
        engine: async () => `<main> ID: sub/55 ＋ Status: ${status}\n`,
      });
      await r.free.load();
      await r.free.load();
      assert.deepEqual(r.sent, ['addlicense main sub/55']);
      assert.deepEqual(r.settings.freeClaimed, { 55: 1_700_000_123 });
      assert.doesNotMatch(r.slot.innerHTML, /Could not claim/);
    });
  }
});

describe('free strip: the auto-claim box', () => {
  const box = (r) => /<input type="checkbox" data-free-auto( checked)?>/.exec(r.slot.innerHTML)?.[1] === ' checked';
  const line = (r) => /<p class="free-err"[^>]*>([^<]*)<\/p>/.exec(r.slot.innerHTML)?.[1] ?? null;
  const REFUSED = 'This change could not be saved, so everything stays as it was: No space left on device';

  test('a refused write shows the stored state again, says why and claims nothing; the next good write ticks it', async (t) => {
    t.mock.method(console, 'warn', () => {});
    const r = rig({ settings: { freeSeen: ['s55', 's66', 'ka', 'kb', 'kc', 'kd'] } });
    await r.free.load();
    r.refuse = 'No space left on device';
    await r.free.setAuto(true);
    assert.deepEqual(r.saves, [{ freeAuto: true }]);
    assert.equal(box(r), false);
    assert.equal(line(r), REFUSED);
    assert.deepEqual(r.sent, [], 'nothing claimed by a box that is not on');
    // Ticked by hand again and refused the same way: the markup would be the same, the box is
    // drawn again all the same.
    r.slot.innerHTML = '(the box as the user left it)';
    await r.free.setAuto(true);
    assert.equal(box(r), false);
    assert.equal(line(r), REFUSED);

    r.refuse = null;
    await r.free.setAuto(true);
    assert.equal(r.settings.freeAuto, true);
    assert.equal(box(r), true);
    assert.equal(line(r), null);
    assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55', 'addlicense main,acc2 sub/66']);
  });

  test('of two writes on their way, the later one decides: an older refusal says nothing', async (t) => {
    t.mock.method(console, 'warn', () => {});
    const r = rig();
    await r.free.load();
    let refuseFirst;
    r.gate = (patch) => (patch.freeAuto ? new Promise((_, no) => (refuseFirst = () => no('disk full'))) : null);
    const on = r.free.setAuto(true);
    await r.free.setAuto(false);
    refuseFirst();
    await on;
    assert.equal(r.settings.freeAuto, false);
    assert.equal(box(r), false);
    assert.equal(line(r), null);
  });

  // Ticked, then unticked at once: the two writes settle in the order given, each landing or
  // refused. A claim runs only when the setting, as stored once both have settled, is on.
  const orders = [
    ['the tick lands, then the untick', [['on', 'lands'], ['off', 'lands']], false],
    ['the untick lands before the tick', [['off', 'lands'], ['on', 'lands']], true],
    ['the tick lands, the untick is refused', [['on', 'lands'], ['off', 'refused']], true],
    ['the tick is refused, the untick lands', [['on', 'refused'], ['off', 'lands']], false],
  ];
  for (const [name, settle, claimed] of orders) {
    test(`ticked and unticked quickly, ${name}: ${claimed ? 'claimed' : 'nothing claimed'}`, async (t) => {
      t.mock.method(console, 'warn', () => {});
      const r = rig({ settings: { freeSeen: ['s55', 's66', 'ka', 'kb', 'kc', 'kd'] } });
      await r.free.load();
      const writes = {};
      r.gate = (patch) =>
        'freeAuto' in patch ? new Promise((land, refuse) => (writes[patch.freeAuto ? 'on' : 'off'] = { land, refuse })) : null;
      const on = r.free.setAuto(true);
      const off = r.free.setAuto(false);
      await flush();
      for (const [which, how] of settle) {
        if (how === 'lands') writes[which].land();
        else writes[which].refuse('disk full');
        await flush();
      }
      await Promise.all([on, off]);
      assert.equal(r.settings.freeAuto === true, claimed);
      assert.equal(box(r), claimed);
      assert.deepEqual(r.sent, claimed ? ['addlicense main,acc2 sub/55', 'addlicense main,acc2 sub/66'] : []);
    });
  }

  test('unticked while automatic claims run: the claims not yet sent are not sent', async () => {
    const releases = [];
    const r = rig({ settings: { freeSeen: ['s55', 's66', 'ka', 'kb', 'kc', 'kd'] }, engine: () => new Promise((ok) => releases.push(ok)) });
    await r.free.load();
    const on = r.free.setAuto(true);
    await flush();
    assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55']);
    await r.free.setAuto(false);
    releases[0](granted(r.sent[0]));
    await on;
    assert.deepEqual(r.sent, ['addlicense main,acc2 sub/55']);
    assert.deepEqual(Object.keys(r.settings.freeClaimed), ['55']);
  });
});

describe('free strip: failures of accounts logged out since', () => {
  const OFFLINE = (bot) => `<${bot}> This bot instance is not connected!`;
  const line = (r) => /<p class="free-err"[^>]*>([^<]*)<\/p>/.exec(r.slot.innerHTML)?.[1] ?? null;

  test('are no longer named, and do not come back with a new account of the same bot name', async () => {
    const r = rig({ names: { main: 'Alice', acc2: 'Bob' }, engine: async () => `${OFFLINE('main')}\n${OFFLINE('acc2')}` });
    await r.free.load();
    await r.free.claim(STEAM[0], false);
    assert.equal(line(r), 'Could not claim: Alice: This bot instance is not connected!; Bob: This bot instance is not connected!');
    r.settings = { ...r.settings, accounts: [{ bot: 'main' }] };
    r.free.paint();
    assert.equal(line(r), 'Could not claim: Alice: This bot instance is not connected!');
    r.settings = { ...r.settings, accounts: [] };
    r.free.paint();
    assert.equal(line(r), null);
    r.settings = { ...r.settings, accounts: [{ bot: 'main' }, { bot: 'acc2' }] };
    r.free.paint();
    assert.equal(line(r), null);
  });

  // The strip is not drawn while the achievements tool or the wizard shows: the logout itself drops
  // the account's failures, and a new account with its bot name signs in before the strip is back.
  // [case, bots asked, the logged-out bot, the accounts afterwards, the line then]
  const logouts = [
    ['one of two accounts', ['main', 'acc2'], 'acc2', ['main', 'acc2'], 'Could not claim: Alice: This bot instance is not connected!'],
    ['the last account', ['main'], 'main', ['main'], null],
  ];
  for (const [name, bots, gone, after, want] of logouts) {
    test(`${name} logged out while the strip is not drawn: no line names the new account`, async () => {
      const names = { main: 'Alice', acc2: 'Bob' };
      const r = rig({ bots, names, engine: async () => bots.map(OFFLINE).join('\n') });
      await r.free.load();
      await r.free.claim(STEAM[0], false);
      assert.match(line(r), new RegExp(names[gone]));
      const slot = r.slot;
      r.slot = null;
      r.settings = { ...r.settings, accounts: bots.filter((b) => b !== gone).map((bot) => ({ bot })) };
      r.free.forgetAccount(gone);
      names[gone] = 'Newcomer';
      r.settings = { ...r.settings, accounts: after.map((bot) => ({ bot })) };
      r.slot = slot;
      r.free.paint();
      assert.equal(line(r), want);
    });
  }

  // [the engine's answer once acc2 was logged out and its bot name taken, the line then]
  const onTheirWay = [
    ['both failed', `${OFFLINE('main')}\n${OFFLINE('acc2')}`, 'Could not claim: Alice: This bot instance is not connected!'],
    ['only the logged-out account failed', `<main> ID: sub/55 | Status: Fail/AlreadyPurchased\n${OFFLINE('acc2')}`, null],
  ];
  for (const [name, text, want] of onTheirWay) {
    test(`a claim on its way while its account is logged out, ${name}: the new account is not named`, async () => {
      const names = { main: 'Alice', acc2: 'Bob' };
      let answer;
      const r = rig({ names, engine: () => new Promise((ok) => (answer = ok)) });
      await r.free.load();
      const claiming = r.free.claim(STEAM[0], false);
      await flush();
      r.free.forgetAccount('acc2');
      names.acc2 = 'Newcomer';
      answer(text);
      await claiming;
      assert.equal(line(r), want);
    });
  }
});

describe('free strip: painting', () => {
  test('all Steam items, the first 3 giveaways, worth and parts', async () => {
    const r = rig({ settings: { freeClaimed: { 66: 5 } } });
    await r.free.load();
    const html = r.slot.innerHTML;
    assert.equal(r.slot.hidden, false);
    assert.match(html, /🎁 Free right now/);
    assert.match(html, /<input type="checkbox" data-free-auto>/);
    assert.match(html, /Free to keep on Steam · DLC · usually \$4\.99 · until in 3 days/);
    assert.match(html, /<small>Free to keep on Steam<\/small><\/div><span class="free-done">✓ Claimed/);
    assert.match(html, /Key giveaway on another site · usually \$10 · until Friday/);
    assert.deepEqual([...html.matchAll(/data-free-open="([^"]+)"/g)].map((m) => m[1]), [
      'https://example.test/a',
      'https://example.test/b',
      'https://example.test/c',
    ]);
  });

  const worths = [
    [499, '$4.99'],
    [100000, '$1000.00'],
    [0, ''],
    [-5, ''],
    ['N/A', ''],
    ['', ''],
    ['about $3', 'about $3'],
    [null, ''],
    [undefined, ''],
  ];
  for (const [w, want] of worths) test(`worth ${JSON.stringify(w)} shows "${want}"`, () => assert.equal(worthText(w), want));

  const hidden = [
    ['no list', null],
    ['both lists empty', { v: 1, steam: [], keys: [] }],
  ];
  for (const [name, list] of hidden) {
    test(`${name}: the strip is hidden`, async () => {
      const r = rig({ list });
      await r.free.load();
      r.free.paint();
      assert.equal(r.slot.hidden, true);
      assert.equal(r.slot.innerHTML, '');
    });
  }
});

describe('free strip: schedule', () => {
  test('start loads at once, once more after 2 minutes and every 30 minutes; a second start replaces the timers', async () => {
    const r = rig();
    r.free.start();
    await flush();
    assert.equal(r.gets, 1);
    assert.deepEqual(r.timers.map((x) => x.slice(0, 2)), [
      ['once', SECOND_LOOK],
      ['every', EVERY],
    ]);
    assert.equal(SECOND_LOOK, 120000);
    assert.equal(EVERY, 1800000);
    r.timers[0][2]();
    r.timers[1][2]();
    await flush();
    assert.equal(r.gets, 3);
    r.free.start();
    assert.deepEqual(r.timers.slice(0, 2), [null, null]);
    assert.equal(r.timers.filter(Boolean).length, 2);
  });
});
