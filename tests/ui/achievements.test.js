// The achievements screen: the engine's "owns" answer, letters links, the hold around Steam jobs and
// the screen's own rules, driven through the controller a mount returns (no DOM needed).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  mountAchievements,
  parseOwned,
  parseLetters,
  lettersHits,
  aroundSteam,
  accountBot,
  errorText,
} from '../../ui/js/achievements.js';
import { LANGS, loadLang, setLang, t } from '../../ui/js/i18n.js';
import { esc } from '../../ui/js/app.js';
import { OWNED_TEXTS, OVERVIEW_TEXTS, fill } from './engine_texts.js';

const hash = (c, n = 40) => c.repeat(n);
const H = (i) => i.toString(16).padStart(40, '0');

describe('parseOwned', () => {
  const cases = [
    ['engine words, a colon and app/620', '<main> Уже имеется: app/620 | Portal 2', [{ appid: 620, name: 'Portal 2' }]],
    ['a bare id after a space', '<main> Owned already: 105600 | Terraria  ', [{ appid: 105600, name: 'Terraria' }]],
    ['a bare id at the line start', '440 | Team Fortress 2', [{ appid: 440, name: 'Team Fortress 2' }]],
    ['a package line', '<main> Owned already: sub/12345 | Some Pack', []],
    ['a package line whose name holds a game', '<main> Owned already: sub/5 | Bundle app/10 | Extra', []],
    ['a name holding a package and the separator', '<main> Owned already: app/1005 | Starter sub/5 | Deluxe', [{ appid: 1005, name: 'Starter sub/5 | Deluxe' }]],
    ['a name ending in a package', '<main> Egnet allerede: app/1006 == Pack (sub/77)', [{ appid: 1006, name: 'Pack (sub/77)' }]],
    ['a bare id and a name holding a package', '<main> Owned already: 1007 | Pack sub/8', [{ appid: 1007, name: 'Pack sub/8' }]],
    ['a summary without " | "', '<main> Found games: 3.', []],
    ['an id of 11 digits', '<main> Owned: app/12345678901 | Too Long', []],
    ['nothing after " | "', '<main> Owned: app/620 | ', []],
    ['digits glued to a word', '<main> Owned: x620 | Portal 2', []],
    ['carriage returns', 'a: app/10 | One\r\nb: app/20 | Two\r\n', [{ appid: 10, name: 'One' }, { appid: 20, name: 'Two' }]],
    ['the first match of a line counts', '<m> Owned: app/1 | A | 2 | B', [{ appid: 1, name: 'A | 2 | B' }]],
    ['not text', null, []],
  ];
  for (const [name, text, want] of cases) {
    test(name, () => assert.deepEqual(parseOwned(text), want));
  }

  // Names as Steam has them: punctuation first, a colon, the separator itself, right-to-left text.
  const GAMES = [
    [620, 'Portal 2'],
    [238460, "'Splosion Man"],
    [380, 'Half-Life 2: Episode One'],
    [1172470, 'Apex Legends™ | Season 2'],
    [1005, 'Starter sub/5 | Deluxe'],
    [12345, 'מבוך'],
  ];

  test("every translation's owned-game line gives the game's id and name", () => {
    for (const [culture, text] of OWNED_TEXTS) {
      const answer = GAMES.map(([id, name]) => `<main> ${fill(text, `app/${id}`, name)}`).join('\n');
      assert.deepEqual(parseOwned(answer), GAMES.map(([appid, name]) => ({ appid, name })), culture);
    }
  });

  // The whole answer: the bot's lines, a line for what it does not own, then the engine's own line
  // per game, whose words may follow the name.
  test("the engine's count of owners adds nothing, in any language", () => {
    for (const [culture, overview] of OVERVIEW_TEXTS) {
      const answer = [
        '<main> Owned already: app/620 | Portal 2',
        '<main> Owned already: app/400 | Portal',
        '',
        `<ASF> ${fill(overview, 1, 1, 'app/620 | Portal 2')}`,
        `<ASF> ${fill(overview, 1, 1, 'app/400 | Portal')}`,
      ].join('\r\n');
      assert.deepEqual(parseOwned(answer), [{ appid: 620, name: 'Portal 2' }, { appid: 400, name: 'Portal' }], culture);
    }
  });

  test('what is no owned game stays unread in any form', () => {
    const refused = [
      '<main> ID: sub/12345 == Some Pack',
      '<main> 已擁有：sub/7 | Portal Bundle',
      '<main> 所有している: app/620',
      '<main> 未擁有：regex/.*',
      '<main> app/12345678901 == Too Long',
      '<main> ＋x620 == Portal 2',
      '<ASF> 1/1 個 Bot 已擁有遊戲 app/620 | Portal 2。',
    ];
    assert.deepEqual(parseOwned(refused.join('\n')), []);
  });
});

describe('parseLetters', () => {
  const link = (g, w = 'HI', head = 'qelvane://letters') => `${head}?w=${encodeURIComponent(w)}&g=${g}`;
  const games = (n, per = 1) =>
    Array.from({ length: n }, (_, i) => `${i + 1}:${Array.from({ length: per }, (_, j) => H(i * 100 + j)).join('.')}`).join(',');

  test('a valid link gives the word and each game with its distinct hashes in lower case', () => {
    const upper = hash('A');
    assert.deepEqual(parseLetters(link(`620:${upper}.${hash('b')}.${upper.toLowerCase()},440:${hash('c')}`)), {
      word: 'HI',
      games: [
        { appid: 620, hashes: [hash('a'), hash('b')] },
        { appid: 440, hashes: [hash('c')] },
      ],
    });
  });

  const accepted = [
    ['21 games', link(games(21))],
    ['the same hash twice in a part counts once (3 × 7 distinct)', link(`${games(3, 7)}.${H(200)}`)],
    ['upper-case scheme and host', link(games(1), 'x', 'QELVANE://LETTERS')],
    ['the host empty and the path "/letters"', link(games(1), 'x', 'qelvane:///letters')],
    ['the path in upper case', link(games(1), 'x', 'qelvane:///LETTERS')],
  ];
  for (const [name, text] of accepted) test(`accepted: ${name}`, () => assert.ok(parseLetters(text), text));

  const rejected = [
    ['22 games', link(games(22))],
    ['3 games with 8 hashes each (24)', link(games(3, 8))],
    ['a hash of 39 digits', link(`620:${hash('a', 39)}`)],
    ['a hash of 41 digits', link(`620:${hash('a', 41)}`)],
    ['a part without a colon', link(`620:${hash('a')},440${hash('b')}`)],
    ['an app id of 11 digits', link(`12345678901:${hash('a')}`)],
    ['an empty part', link(`620:${hash('a')},`)],
    ['an empty g', link('')],
    ['no g at all', 'qelvane://letters?w=HI'],
    ['another host', link(games(1), 'x', 'qelvane://other')],
    ['another scheme', link(games(1), 'x', 'https://letters')],
    ['not a link', 'letters'],
    ['nothing', null],
  ];
  for (const [name, text] of rejected) test(`rejected: ${name}`, () => assert.equal(parseLetters(text), null));

  test('the word is decoded and cut to 21 characters; the same game twice stays two entries', () => {
    const r = parseLetters(link(`7:${hash('a')},7:${hash('b')}`, 'ÄBCDEFGHIJKLMNOPQRSTUVWXYZ1234'));
    assert.equal(r.word, 'ÄBCDEFGHIJKLMNOPQRSTU');
    assert.deepEqual(r.games.map((g) => g.appid), [7, 7]);
    assert.equal(parseLetters(`qelvane://letters?g=7:${hash('a')}`).word, '');
  });
});

describe('the letters hit rule', () => {
  const ach = (id, icon, iconGray, more = {}) => ({ id, icon, iconGray, achieved: false, protected: false, ...more });
  const cases = [
    ['a grey icon file that is the hash plus ".jpg"', [ach('a', 'x.jpg', `${hash('a')}.jpg`)], [hash('a')], { set: ['a'], have: 0, missing: 0 }],
    ['the icon in upper case with its extension', [ach('a', `${hash('A')}.JPG`, 'y.jpg')], [hash('a')], { set: ['a'], have: 0, missing: 0 }],
    ['an already unlocked hit is counted, not sent', [ach('a', hash('a'), 'g', { achieved: true })], [hash('a')], { set: [], have: 1, missing: 0 }],
    ['a protected locked hit is neither sent nor counted', [ach('a', hash('a'), 'g', { protected: true })], [hash('a')], { set: [], have: 0, missing: 0 }],
    ['a hash no icon carries', [ach('a', 'x.jpg', 'y.jpg')], [hash('a'), hash('b')], { set: [], have: 0, missing: 2 }],
    ['only the hash itself, not a longer name', [ach('a', `${hash('a')}0.jpg`, 'y')], [hash('a')], { set: [], have: 0, missing: 1 }],
    ['no achievements', null, [hash('a')], { set: [], have: 0, missing: 1 }],
  ];
  for (const [name, list, hashes, want] of cases) test(name, () => assert.deepEqual(lettersHits(list, hashes), want));
});

// A Steam side and an engine side that record the order of everything asked.
function rig({ steam = { installed: true, user: '76561198000000001' }, bot = {}, load, applyAnswer } = {}) {
  const log = [];
  const bots = {
    main: { SteamID: 76561198000000001, s_SteamID: '76561198000000001', KeepRunning: true, IsConnectedAndLoggedOn: true, CardsFarmer: { Paused: false }, ...bot },
  };
  const api = {
    achSteam: async () => {
      if (steam instanceof Error) throw steam;
      return steam;
    },
    achGames: async () => [],
    achLoad: async (appid, lang) => {
      log.push(['load', appid, lang]);
      return load ? load(appid) : { game: 'Game', achievements: [] };
    },
    achApply: async (appid, set, clear) => {
      log.push(['apply', appid, set, clear]);
      return applyAnswer ? applyAnswer(appid, set, clear) : { game: 'Game', achievements: [], stored: 1 };
    },
  };
  const hold = async (name) => log.push(['hold', name]);
  const release = async (name) => log.push(['release', name]);
  return { log, bots, api, hold, release };
}

describe("the Steam client's account among the bots", () => {
  // As the engine sends them: ids past 2^53 that JSON.parse rounds to the same number.
  const engine = (fields) =>
    JSON.parse(`{"main":{"SteamID":76561198000000001${fields.main ?? ''}},"acc2":{"SteamID":76561198000000002${fields.acc2 ?? ''}}}`);
  const both = { main: ',"s_SteamID":"76561198000000001"', acc2: ',"s_SteamID":"76561198000000002"' };
  const cases = [
    ['the exact text tells two close ids apart', both, '76561198000000002', 'acc2'],
    ['and the other one', both, '76561198000000001', 'main'],
    ['an id no bot has', both, '76561198000000003', null],
    ['a rounded number alone never matches', {}, '76561198000000001', null],
    ['an id sent as text', { acc2: ',"SteamID":"76561198000000002"' }, '76561198000000002', 'acc2'],
    ['a bot not signed in', { main: ',"s_SteamID":"0"', acc2: ',"s_SteamID":"0"' }, '0', null],
    ['no user', both, null, null],
  ];
  for (const [name, fields, user, want] of cases) {
    test(name, () => assert.equal(accountBot(engine(fields), user)?.name ?? null, want));
  }
  test('a small id that fits a number still matches', () => {
    assert.equal(accountBot({ main: { SteamID: 42 } }, '42')?.name, 'main');
  });
});

describe('farming held around a Steam job', () => {
  const job = (r, fail) => async () => {
    r.log.push(['job']);
    if (fail) throw fail;
    return 'answer';
  };
  const cases = [
    ['farming: held, job, released', {}, null, [['hold', 'main'], ['job'], ['release', 'main']], 'answer'],
    ['farming and the job fails: released all the same', {}, 'owned', [['hold', 'main'], ['job'], ['release', 'main']], 'owned'],
    ['the account paused by the user: not held', { bot: { CardsFarmer: { Paused: true } } }, null, [['job']], 'answer'],
    ['the account not running: not held', { bot: { KeepRunning: false } }, null, [['job']], 'answer'],
    ['another account in Steam: not held', { steam: { installed: true, user: '76561198000000099' } }, null, [['job']], 'answer'],
    ['Steam not installed: nothing runs', { steam: { installed: false, user: null } }, null, [], 'noSteam'],
    ['nobody signed in: nothing runs', { steam: { installed: true, user: null } }, null, [], 'steam'],
    ['Steam not answering counts as not installed', { steam: new Error('x') }, null, [], 'noSteam'],
  ];
  for (const [name, opts, fail, steps, outcome] of cases) {
    test(name, async () => {
      const r = rig(opts);
      const ctx = { api: r.api, bots: () => r.bots, hold: r.hold, release: r.release };
      const got = await aroundSteam(ctx, job(r, fail)).catch((e) => e);
      assert.equal(got, outcome);
      assert.deepEqual(r.log, steps);
    });
  }

  test('a failing release does not hide the answer', async () => {
    const r = rig();
    const ctx = { api: r.api, bots: () => r.bots, hold: r.hold, release: async () => Promise.reject(new Error('down')) };
    const warn = console.warn;
    console.warn = () => {};
    try {
      assert.equal(await aroundSteam(ctx, async () => 'answer'), 'answer');
    } finally {
      console.warn = warn;
    }
  });
});

// A mount on a view without a DOM: the controller's state and HTML are what the tests read.
function mount(r, extra = {}) {
  const saved = [];
  const asked = [];
  const ctx = {
    view: { innerHTML: '' },
    t,
    esc,
    api: r.api,
    lang: 'en',
    settings: {},
    saveSettings: async (patch) => {
      saved.push(patch);
      Object.assign(ctx.settings, patch);
    },
    ask: async (...args) => {
      asked.push(args);
      return extra.answer ?? true;
    },
    bots: r.bots,
    hold: r.hold,
    release: r.release,
    ownedGames: async () => '',
    wait: async () => {},
    letters: null,
    lettersClose: () => {},
    ...extra.ctx,
  };
  const screen = mountAchievements(ctx);
  return { screen, ctx, saved, asked };
}

const game = (...list) => () => ({
  game: 'Game',
  achievements: list.map(([id, achieved, more = {}]) => ({
    id,
    name: id.toUpperCase(),
    desc: '',
    icon: `${id}.jpg`,
    iconGray: `${id}_g.jpg`,
    hidden: false,
    protected: false,
    achieved,
    unlocked: achieved ? 1700000000 : 0,
    percent: 12.34,
    ...more,
  })),
});

describe('the screen', () => {
  test('ticking and ticking back leaves no change and the apply button disabled', async () => {
    const r = rig({ load: game(['a', false], ['b', true]) });
    const { screen } = mount(r);
    await screen.openGame(620);
    screen.toggle('a');
    screen.toggle('b');
    assert.deepEqual([...screen.state.changes], [['a', true], ['b', false]]);
    screen.toggle('a');
    screen.toggle('b');
    assert.equal(screen.state.changes.size, 0);
    assert.match(screen.mainHtml(), /data-ach="apply" disabled>Apply \(0\)/);
  });

  test('ticks on protected or unknown achievements do nothing; "Tick all locked" leaves protected ones', async () => {
    const r = rig({ load: game(['a', false], ['p', false, { protected: true }], ['u', true]) });
    const { screen } = mount(r);
    await screen.openGame(620);
    screen.toggle('p');
    screen.toggle('nope');
    assert.equal(screen.state.changes.size, 0);
    screen.toggle('u');
    screen.tickAllLocked();
    assert.deepEqual([...screen.state.changes], [['a', true]]);
    assert.doesNotMatch(screen.mainHtml(), /Tick all locked/, 'nothing changeable is left unwanted');
  });

  test('apply: the first asks, "no" sends nothing, later applies do not ask; a refused id is reported', async () => {
    const r = rig({
      load: game(['a', false], ['b', false], ['c', true]),
      applyAnswer: (appid, set, clear) => ({ ...game(['a', true], ['b', false], ['c', false])(), stored: { failed: ['b'] } }),
    });
    const first = mount(r, { answer: false });
    await first.screen.openGame(620);
    first.screen.toggle('a');
    await first.screen.apply();
    assert.equal(r.log.filter(([k]) => k === 'apply').length, 0);
    assert.equal(first.asked.length, 1);
    assert.deepEqual(first.saved, []);

    const { screen, asked, saved } = mount(r);
    await screen.openGame(620);
    for (const id of ['a', 'b', 'c']) screen.toggle(id);
    await screen.apply();
    assert.deepEqual(r.log.filter(([k]) => k === 'apply'), [['apply', 620, ['a', 'b'], ['c']]]);
    assert.deepEqual(saved, [{ achWarned: true }]);
    assert.equal(screen.state.note, 'Saved, but 1 could not be changed.');
    assert.equal(screen.state.changes.size, 0);
    screen.toggle('c');
    await screen.apply();
    assert.equal(asked.length, 1, 'asked only before the first change');
    assert.equal(screen.state.note, 'Saved, but 1 could not be changed.');
  });

  test('a saved apply says how many changes went; a failed one keeps them', async () => {
    let refuse = true;
    const r = rig({
      load: game(['a', false], ['b', false]),
      applyAnswer: () => {
        if (refuse) throw 'timeout';
        return { ...game(['a', true], ['b', true])(), stored: 1 };
      },
    });
    const { screen } = mount(r, { ctx: { settings: { achWarned: true } } });
    await screen.openGame(620);
    screen.tickAllLocked();
    await screen.apply();
    assert.equal(screen.state.err, 'Steam did not answer in time. Try again.');
    assert.equal(screen.state.changes.size, 2);
    refuse = false;
    await screen.apply();
    assert.equal(screen.state.note, 'Saved: 2 changes.');
    assert.equal(screen.state.err, null);
  });

  test('a load holds the farming before it and releases it after, also when it fails', async () => {
    for (const fail of [null, 'schema']) {
      const r = rig({
        load: () => {
          if (fail) throw fail;
          return game(['a', false])();
        },
      });
      const { screen } = mount(r);
      await screen.openGame(620);
      assert.deepEqual(r.log, [['hold', 'main'], ['load', 620, 'en'], ['release', 'main']]);
      assert.equal(screen.state.err, fail ? 'Steam has no achievement list for this game.' : null);
      assert.equal(screen.state.note, 'Farming of this account pauses for a few seconds while Steam opens the game.');
    }
  });

  test('a superseded mount drops the answer but still releases the farming', async () => {
    let answer;
    const r = rig({ load: () => new Promise((resolve) => (answer = resolve)) });
    const first = mount(r);
    const opening = first.screen.openGame(620);
    await new Promise((resolve) => setImmediate(resolve));
    const second = mount(r);
    answer(game(['a', false])());
    await opening;
    assert.deepEqual(r.log, [['hold', 'main'], ['load', 620, 'en'], ['release', 'main']]);
    assert.equal(first.screen.state.data, null);
    first.screen.toggle('a');
    assert.equal(first.screen.state.changes.size, 0, 'the old mount answers nothing');
    assert.equal(second.screen.state.appid, null);
  });

  test('Steam jobs run one after another, and a late answer for the previous game is dropped', async () => {
    const answers = {};
    const r = rig({ load: (appid) => new Promise((resolve) => (answers[appid] = resolve)) });
    const { screen } = mount(r);
    const a = screen.openGame(1);
    const b = screen.openGame(2);
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    await settle();
    assert.equal(answers[2], undefined, 'the second load waits for the first');
    answers[1]({ game: 'One', achievements: [] });
    await a;
    await settle();
    answers[2]({ game: 'Two', achievements: [] });
    await b;
    assert.deepEqual(r.log, [
      ['hold', 'main'], ['load', 1, 'en'], ['release', 'main'],
      ['hold', 'main'], ['load', 2, 'en'], ['release', 'main'],
    ]);
    assert.equal(screen.state.appid, 2);
    assert.equal(screen.state.data.game, 'Two');
  });

  test('the owned games merge once the account is online; entries keep their own name and count', async () => {
    const r = rig({ bot: { IsConnectedAndLoggedOn: false } });
    r.api.achGames = async () => [{ appid: 620, name: 'Portal 2 (local)', count: 51 }];
    let tries = 0;
    const { screen } = mount(r, {
      ctx: {
        ownedGames: async (name) => {
          assert.equal(name, 'main');
          return '<main> Owned: app/620 | Portal 2\n<main> Owned: app/105600 | Terraria\n<main> Owned: sub/1 | Pack';
        },
        wait: async () => {
          tries += 1;
          if (tries === 3) r.bots.main.IsConnectedAndLoggedOn = true;
        },
      },
    });
    await screen.started;
    assert.equal(screen.state.ownedState, 'ok');
    assert.deepEqual(screen.state.games, [
      { appid: 620, name: 'Portal 2 (local)', count: 51 },
      { appid: 105600, name: 'Terraria', count: null },
    ]);
    assert.equal(tries, 3);
  });

  test('without an online account the list stays local after 60 tries 2 s apart', async () => {
    const r = rig({ steam: { installed: true, user: '1' } });
    const waits = [];
    const { screen } = mount(r, { ctx: { wait: async (ms) => waits.push(ms) } });
    await screen.started;
    assert.equal(screen.state.ownedState, 'local');
    assert.deepEqual(waits, Array(60).fill(2000));
    assert.match(screen.listHtml(), /Only games run on this PC are listed/);
  });

  test('a newer list load supersedes the older merge', async () => {
    const r = rig();
    let calls = 0;
    let second = null;
    const { screen } = mount(r, {
      ctx: {
        wait: async () => {
          calls += 1;
          if (calls === 1) second = screen.loadGames();
        },
        ownedGames: async () => (calls >= 2 ? '<main> Owned: app/5 | Five' : ''),
      },
    });
    await screen.started;
    await second;
    assert.equal(screen.state.ownedState, 'ok');
    assert.deepEqual(screen.state.games.map((g) => g.appid), [5]);
  });

  test('the letters job unlocks the hits of every game and goes on after a failing one', async () => {
    const g1 = game(['a', false, { iconGray: `${hash('a')}.jpg` }], ['b', true, { icon: `${hash('b')}.jpg` }], ['c', false]);
    const r = rig({
      load: (appid) => {
        if (appid === 2) throw 'owned';
        return g1();
      },
      applyAnswer: () => ({ ...g1(), stored: 1 }),
    });
    const letters = { word: 'AB', games: [{ appid: 1, hashes: [hash('a'), hash('b'), hash('f')] }, { appid: 2, hashes: [hash('c')] }] };
    const { screen, asked } = mount(r, { ctx: { letters } });
    assert.match(screen.mainHtml(), /Letters for “AB”/);
    await screen.unlockAll();
    assert.equal(asked.length, 1);
    assert.deepEqual(r.log, [
      ['hold', 'main'], ['load', 1, 'en'], ['release', 'main'],
      ['hold', 'main'], ['apply', 1, ['a'], []], ['release', 'main'],
      ['hold', 'main'], ['load', 2, 'en'], ['release', 'main'],
    ]);
    assert.deepEqual(screen.state.letters.status, { 0: { have: 1, missing: 1, done: 1 }, 1: { err: 'This game is not on the account signed in to Steam.' } });
    assert.equal(screen.state.letters.done, true);
    const html = screen.mainHtml();
    assert.match(html, /1 unlocked · 1 already unlocked · 1 not found in this game/);
    assert.match(html, /Open the site&#39;s tool/);
  });
});

test('error codes read as texts in every language; unknown codes are named', async () => {
  try {
    for (const { code } of LANGS) {
      assert.equal(await loadLang(code), true, code);
      setLang(code);
      for (const c of ['noSteam', 'steam', 'owned', 'timeout', 'schema', 'load']) {
        assert.notEqual(errorText(t, c), `ach.${c}`, `${code}: ${c}`);
        assert.doesNotMatch(errorText(t, c), /^ach\./, `${code}: ${c}`);
      }
    }
    setLang('en');
    assert.equal(errorText(t, 'stats:3'), 'Something went wrong: stats:3');
    assert.equal(errorText(t, new Error('helper')), 'Something went wrong: helper');
  } finally {
    setLang('en');
  }
});

test('without a view nothing is drawn and nothing fails', () => {
  assert.equal(mountAchievements({ t, esc }), null);
  assert.equal(mountAchievements(), null);
});
