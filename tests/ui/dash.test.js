// The dashboard's bookkeeping in app.js: polls, news and notifications, duplicate logins.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { api } from '../../ui/js/backend.js';
import { useBridge, WAKE } from '../../ui/js/farm.js';
import {
  state,
  takenLogin,
  watchForNews,
  notifyText,
  pollOnce,
  saveAccount,
  rememberAccount,
  hoursText,
  bootEngine,
  bannedNote,
  engineErrorText,
} from '../../ui/js/app.js';
import { loadLang, setLang } from '../../ui/js/i18n.js';

// app.js draws into the document only when the elements exist; none do here.
globalThis.document ??= { querySelector: () => null, querySelectorAll: () => [] };

const sent = [];
const original = { notifyToast: api.notifyToast, telegramSend: api.telegramSend, settingsSet: api.settingsSet };

beforeEach(() => {
  sent.length = 0;
  api.notifyToast = async (title, body) => sent.push(['toast', title, body]);
  api.telegramSend = async (token, chatId, text) => sent.push(['telegram', token, chatId, text]);
  api.settingsSet = async (patch) => ({ ...state.settings, ...patch });
  Object.assign(state, {
    settings: {
      accounts: [
        { bot: 'main', login: 'alice', name: 'Alice' },
        { bot: 'acc2', login: 'Bob', name: 'Bob' },
      ],
      current: 'main',
    },
    mode: 'dash',
    draft: null,
    bots: {},
    loggedOnSince: {},
    wake: {},
    seen: {},
  });
});

afterEach(() => {
  Object.assign(api, original);
  useBridge(null);
});

describe('duplicate logins', () => {
  const cases = [
    ['the same login', 'alice', null, true],
    ['another letter case', 'BOB', null, true],
    ['a new login', 'carol', null, false],
    ["the prepared account's own login", 'alice', { bot: 'main' }, false],
    ['a saved login while another bot is prepared', 'alice', { bot: 'acc3' }, true],
  ];
  for (const [name, login, draft, want] of cases) {
    test(name, () => {
      state.draft = draft;
      assert.equal(takenLogin(login), want);
    });
  }
});

const running = (extra = {}, farmer = {}) => ({
  KeepRunning: true,
  IsConnectedAndLoggedOn: true,
  IsPlayingPossible: true,
  RequiredInput: 0,
  Nickname: 'Alice Steam',
  CardsFarmer: { Paused: false, CurrentGamesFarming: [], GamesToFarm: [], ...farmer },
  ...extra,
});
const farming = running({}, { GamesToFarm: [{ AppID: 620, CardsRemaining: 1 }] });
const done = running();
const asking = (n) => running({ RequiredInput: n });

describe('news', () => {
  // Each step: the bot object the poll saw; the notifications it should give.
  const look = async (bot, b) => {
    state.bots[bot] = b;
    watchForNews(bot, b);
    await new Promise((r) => setImmediate(r));
    return sent.splice(0).map(([, title, body]) => `${title} | ${body}`);
  };

  test('the first look after the start announces nothing, even an account that needs input', async () => {
    assert.deepEqual(await look('main', asking(3)), []);
    assert.deepEqual(await look('main', asking(3)), []);
  });

  test('"done" once per farming run that this page saw', async () => {
    assert.deepEqual(await look('main', farming), []);
    state.loggedOnSince.main = Date.now();
    assert.deepEqual(await look('main', done), [], 'scanning right after the last card keeps the run');
    state.loggedOnSince.main = Date.now() - 10 * 60_000;
    assert.deepEqual(await look('main', done), ['Farming finished | Alice Steam: all available cards are collected.']);
    assert.deepEqual(await look('main', done), []);
  });

  test('an account already done when the page started is not announced', async () => {
    assert.deepEqual(await look('main', done), []);
    assert.deepEqual(await look('main', done), []);
  });

  test('"input" once per change from no input to input', async () => {
    await look('main', farming);
    assert.deepEqual(await look('main', asking(5)), [
      'Steam needs you | Alice Steam: Steam asks for the password or a Steam Guard code. Open QELVANE.',
    ]);
    assert.deepEqual(await look('main', asking(3)), [], 'a change of kind is no new announcement');
    await look('main', farming);
    assert.equal((await look('main', asking(2))).length, 1);
  });

  test('not for the account that the wizard is signing in; yes for another one', async () => {
    state.mode = 'wizard';
    state.draft = { bot: 'acc2', login: 'Bob' };
    await look('acc2', null);
    await look('main', farming);
    assert.deepEqual(await look('acc2', asking(3)), []);
    assert.equal((await look('main', asking(3))).length, 1);
  });

  test('a failed poll (no bot objects) announces nothing', async () => {
    await look('main', farming);
    assert.deepEqual(await look('main', null), []);
    assert.equal(state.seen.main.status, 'stopped');
  });
});

describe('delivery channels', () => {
  const linked = { token: '1:abc', chatId: 42 };
  const cases = [
    ['toast only by default', {}, ['toast']],
    ['toast and Telegram', { telegram: linked }, ['toast', 'telegram']],
    ['Telegram only when toasts are off', { notifyWindows: false, telegram: linked }, ['telegram']],
    ['nothing with neither', { notifyWindows: false }, []],
    ['a Telegram record without a chat is not linked', { telegram: { token: 'x', chatId: null } }, ['toast']],
  ];
  for (const [name, settings, want] of cases) {
    test(name, async () => {
      state.settings = settings;
      await notifyText('T', 'B');
      assert.deepEqual(sent.map(([c]) => c), want);
    });
  }

  test('the Telegram text is title, line break, body; failures are only logged', async () => {
    state.settings = { telegram: { token: 'tok', chatId: 7 } };
    api.notifyToast = async () => {
      throw 'no notification service';
    };
    const warn = console.warn;
    console.warn = () => {};
    try {
      await notifyText('Title', 'Body');
    } finally {
      console.warn = warn;
    }
    assert.deepEqual(sent, [['telegram', 'tok', 7, 'Title\nBody']]);
  });
});

describe('poll', () => {
  function engine(result) {
    const calls = [];
    useBridge({
      asf: async (method, path, body) => {
        calls.push([method, path, body]);
        if (method === 'GET') return typeof result === 'function' ? result() : result;
        return { Success: true, Message: 'OK', Result: null };
      },
      logTail: async () => [],
    });
    return calls;
  }

  test('one request for all accounts; a missing bot reads as none', async () => {
    const calls = engine({ Success: true, Message: 'OK', Result: { main: farming } });
    state.loggedOnSince.acc2 = 123;
    await pollOnce();
    // On the dashboard the shown account, now seen connected, gets its first inventory read.
    assert.deepEqual(calls, [
      ['GET', '/Api/Bot/main,acc2', null],
      ['GET', '/Api/Bot/main/Inventory/753/6', null],
    ]);
    assert.equal(state.bots.main.Nickname, 'Alice Steam');
    assert.equal(state.bots.acc2, null);
    assert.ok(state.loggedOnSince.main > 0);
    assert.equal(state.loggedOnSince.acc2, 0);
  });

  test('the signed-in moment is kept while the bot stays signed in', async () => {
    engine({ Success: true, Message: 'OK', Result: { main: farming } });
    state.loggedOnSince.main = 5;
    await pollOnce();
    assert.equal(state.loggedOnSince.main, 5);
  });

  test('a failed query gives every account no bot object and empty wake records', async () => {
    engine({ Success: false, Message: 'down', Result: null });
    state.wake.main = { cards: true, blocked: true };
    await pollOnce();
    assert.deepEqual([state.bots.main, state.bots.acc2], [null, null]);
    assert.deepEqual(state.wake.main, {});
  });

  test('a due nudge sends a short hold and a resume', async () => {
    const calls = engine({ Success: true, Message: 'OK', Result: { main: done } });
    state.wake.main = { cards: true, blocked: true, free: Date.now() - WAKE.after - 1000 };
    await pollOnce();
    await new Promise((r) => setImmediate(r));
    const posts = calls.filter(([m]) => m === 'POST');
    assert.deepEqual(posts, [
      ['POST', '/Api/Bot/main/Pause', { Permanent: false, ResumeInSeconds: 0 }],
      ['POST', '/Api/Bot/main/Resume', null],
    ]);
    assert.equal(state.wake.main.tries, 1);
  });

  test('new names and avatars are stored one account at a time', async () => {
    engine({
      Success: true,
      Message: 'OK',
      Result: { main: { ...farming, AvatarHash: 'aa' }, acc2: { ...farming, Nickname: 'Bobby', AvatarHash: 'bb' } },
    });
    await pollOnce();
    assert.deepEqual(
      state.settings.accounts.map((a) => [a.bot, a.name, a.avatar]),
      [
        ['main', 'Alice Steam', 'aa'],
        ['acc2', 'Bobby', 'bb'],
      ],
    );
  });
});

describe('account patches', () => {
  // The native store: a patch is merged into what it holds, and the merged copy comes back a moment
  // later, so that writes started together overlap.
  let store;
  beforeEach(() => {
    store = structuredClone(state.settings);
    api.settingsSet = async (patch) => {
      await new Promise((r) => setImmediate(r));
      store = { ...store, ...structuredClone(patch) };
      return structuredClone(store);
    };
  });
  const signedIn = (Nickname, AvatarHash) => ({ ...running(), Nickname, AvatarHash });

  const cases = [
    [
      'a typed level against a poll storing a new name and avatar',
      () => [saveAccount('main', { level: 42 }), rememberAccount('main', signedIn('Alicia', 'a1'))],
      { main: { level: 42, name: 'Alicia', avatar: 'a1' } },
    ],
    [
      'two accounts renamed by the same poll and a level typed meanwhile',
      () => [
        rememberAccount('main', signedIn('Alicia', 'a1')),
        saveAccount('acc2', { level: 9 }),
        rememberAccount('acc2', signedIn('Bobby', 'b2')),
      ],
      { main: { name: 'Alicia', avatar: 'a1' }, acc2: { level: 9, name: 'Bobby', avatar: 'b2' } },
    ],
    [
      'the same key typed twice: the later value stays',
      () => [saveAccount('main', { level: 1 }), saveAccount('main', { level: 12 })],
      { main: { level: 12 } },
    ],
  ];
  for (const [name, run, want] of cases) {
    test(name, async () => {
      await Promise.all(run());
      for (const [bot, fields] of Object.entries(want)) {
        const saved = store.accounts.find((a) => a.bot === bot);
        for (const [key, value] of Object.entries(fields)) assert.equal(saved[key], value, `${bot}.${key}`);
      }
      assert.deepEqual(state.settings, store, 'the page holds what the store holds');
      assert.deepEqual(store.accounts.map((a) => a.bot), ['main', 'acc2'], 'the list keeps its order');
    });
  }

  test('a failed patch does not stop the ones after it', async () => {
    const set = api.settingsSet;
    let first = true;
    api.settingsSet = async (patch) => {
      if (first) {
        first = false;
        throw 'disk full';
      }
      return set(patch);
    };
    const [a, b] = [saveAccount('main', { level: 3 }), saveAccount('acc2', { level: 4 })];
    await assert.rejects(a, (e) => e === 'disk full');
    await b;
    assert.deepEqual(store.accounts.map((x) => x.level), [undefined, 4]);
  });
});

describe('hours played', () => {
  afterEach(() => setLang('en'));

  test('are written with the decimal sign of the page language', async () => {
    const cases = [
      ['en', 1.5, '1.5 h played'],
      ['en', 0, '0.0 h played'],
      ['en', undefined, '0.0 h played'],
      ['de', 1.5, '1,5 Std. gespielt'],
      ['ru', 1.5, '1,5 ч в игре'],
      ['pt', 1.5, '1,5 h jogadas'],
      ['fr', 12.25, '12,3 h de jeu'],
      ['es', 7, '7,0 h jugadas'],
      ['uk', 0.2, '0,2 год у грі'],
      ['tr', 3.04, '3,0 sa oynandı'],
    ];
    for (const [code, hours, expected] of cases) {
      assert.equal(await loadLang(code), true, code);
      setLang(code);
      assert.equal(hoursText({ HoursPlayed: hours }), expected, `${code} ${hours}`);
    }
  });
});

describe('an engine that ended on its own', () => {
  const saved = { engineInfo: api.engineInfo, engineStart: api.engineStart, engineInstall: api.engineInstall };
  afterEach(() => Object.assign(api, saved));

  // [case, what engine_info says after the failed poll, the chip's phase afterwards]
  const cases = [
    ['killed: the chip offers "Try again"', { installed: true, upToDate: true, running: false }, 'error'],
    ['a failed request while it still runs: the chip stays ready', { installed: true, upToDate: true, running: true }, 'ready'],
    ['engine_info itself failing: the chip stays ready', null, 'ready'],
  ];
  for (const [name, after, phase] of cases) {
    test(name, async () => {
      let info = { installed: true, upToDate: true, running: true };
      let starts = 0;
      api.engineInfo = async () => {
        if (info === null) throw 'engine lock poisoned';
        return info;
      };
      api.engineStart = async () => {
        starts += 1;
        info = { installed: true, upToDate: true, running: true };
      };
      api.engineInstall = async () => assert.fail('no install');
      useBridge({ asf: async () => { throw 'engine_not_running'; } });
      // The boot is shared by the whole page: a case after the first reuses it.
      await bootEngine();
      assert.equal(state.engine.phase, 'ready');

      info = after;
      await pollOnce();
      assert.equal(state.engine.phase, phase);
      assert.deepEqual(state.bots, { main: null, acc2: null });
      if (phase !== 'error') return;
      assert.equal(state.engine.err, 'engine_not_running');
      // "Try again" boots anew, and the boot starts the engine.
      await bootEngine();
      assert.equal(starts, 1);
      assert.equal(state.engine.phase, 'ready');
    });
  }
});

describe('the engine refusing this program', () => {
  const saved = { engineInfo: api.engineInfo };
  afterEach(() => {
    Object.assign(api, saved);
    state.engineBanned = false;
  });

  test('polls refused with engine_banned say why, and the first poll that gets through clears it', async () => {
    api.engineInfo = async () => ({ installed: true, upToDate: true, running: true });
    // Each poll's answer: a relay failure (thrown) or the engine's bots.
    const steps = [
      ['engine_banned', true],
      // The relay's own restart in between: the ban is not over for that.
      ['engine_not_running', true],
      ['engine_banned', true],
      [{ main: running() }, false],
      ['engine_timeout', false],
    ];
    for (const [answer, banned] of steps) {
      useBridge({
        asf: async () => {
          if (typeof answer === 'string') throw answer;
          return { Success: true, Message: 'OK', Result: answer };
        },
      });
      await pollOnce();
      assert.equal(state.engineBanned, banned, JSON.stringify(answer));
      assert.equal(bannedNote() !== '', banned);
    }
  });

  test("the note is the code's own text, escaped, in the page language", async () => {
    state.engineBanned = true;
    assert.match(bannedNote(), /^<p class="engine-note" role="alert">Something on this PC tried wrong passwords/);
    assert.equal(engineErrorText('engine_banned'), engineErrorText('engine_banned: 403'));
    assert.equal(engineErrorText('engine_not_running'), 'engine_not_running');
    assert.equal(await loadLang('de'), true);
    setLang('de');
    try {
      assert.match(bannedNote(), /falsche Passwörter/);
    } finally {
      setLang('en');
    }
  });
});
