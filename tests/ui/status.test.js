import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { botStatus, wakeStep, isWaking, WAKE, xpForLevel, nextSlot } from '../../ui/js/farm.js';
import { fmtMinutes } from '../../ui/js/app.js';

const NOW = 10_000_000;
const game = (id, cards = 2) => ({ AppID: id, GameName: `Game ${id}`, CardsRemaining: cards, HoursPlayed: 1 });
// A running, signed-in bot that can play, unpaused, with nothing to farm.
const idle = (extra = {}, farmer = {}) => ({
  KeepRunning: true,
  IsConnectedAndLoggedOn: true,
  IsPlayingPossible: true,
  RequiredInput: 0,
  CardsFarmer: { Paused: false, CurrentGamesFarming: [], GamesToFarm: [], ...farmer },
  ...extra,
});

describe('botStatus', () => {
  const cases = [
    ['1 no bot object', null, {}, 'stopped'],
    ['2 input asked, even while not running', idle({ RequiredInput: 3, KeepRunning: false }), {}, 'input'],
    ['2 input asked beats everything after it', idle({ RequiredInput: 2, IsConnectedAndLoggedOn: false }), {}, 'input'],
    ['3 not running', idle({ KeepRunning: false }), {}, 'stopped'],
    ['4 not signed in', idle({ IsConnectedAndLoggedOn: false }), {}, 'connecting'],
    ['5 the user plays', idle({ IsPlayingPossible: false }, { Paused: true }), {}, 'playing'],
    ['6 paused', idle({}, { Paused: true, GamesToFarm: [game(1)] }), {}, 'paused'],
    ['7 a game is being farmed', idle({}, { CurrentGamesFarming: [game(1)] }), {}, 'farming'],
    ['8 games left to farm', idle({}, { GamesToFarm: [game(1)] }), {}, 'farming'],
    ['9 signed in 2 minutes ago, nothing listed', idle(), { loggedOnSince: NOW - 120_000 }, 'scanning'],
    ['9 ends at 3 minutes', idle(), { loggedOnSince: NOW - 180_000 }, 'done'],
    ['10 a wake episode is open', idle(), { loggedOnSince: NOW - 3_600_000, waking: true }, 'scanning'],
    ['11 otherwise done', idle(), { loggedOnSince: NOW - 3_600_000 }, 'done'],
    ['11 never signed-in moment counts as long ago', idle(), { loggedOnSince: 0 }, 'done'],
    ['a missing CardsFarmer counts as empty', { KeepRunning: true, IsConnectedAndLoggedOn: true }, {}, 'done'],
  ];
  for (const [name, b, opts, want] of cases) {
    test(name, () => assert.equal(botStatus(b, opts, NOW), want));
  }
});

describe('wake rule', () => {
  const MIN = 60_000;
  const farming = idle({}, { GamesToFarm: [game(620)] });
  const playing = idle({ IsPlayingPossible: false }, { GamesToFarm: [game(620)] });
  const playingEmpty = idle({ IsPlayingPossible: false });
  const empty = idle();

  // Polls every 3 s from t to t + 140 min: played on from t to t + 40 min, then the engine lists
  // nothing. Returns the nudge moments (in minutes after t) and when the record emptied.
  function timeline(afterPlay = empty) {
    const t = 1_000_000;
    let w = {};
    const kicks = [];
    let emptied = null;
    const statuses = new Set();
    for (let at = t; at <= t + 140 * MIN; at += 3000) {
      const b = at < t + 40 * MIN ? (at < t + MIN ? playing : playingEmpty) : afterPlay;
      w = wakeStep(w, b, at);
      if (w.kick) kicks.push((at - t) / MIN);
      if (at >= t + 40 * MIN && emptied === null && !Object.keys(w).length) emptied = (at - t) / MIN;
      statuses.add(botStatus(b, { loggedOnSince: t - 10 * MIN, waking: isWaking(w) }, at));
    }
    return { kicks, emptied, statuses };
  }

  test('six nudges 2 minutes after the play and then every 15 minutes; the record empties at +132', () => {
    const { kicks, emptied, statuses } = timeline();
    assert.deepEqual(kicks, [42, 57, 72, 87, 102, 117]);
    assert.equal(emptied, 132);
    assert.deepEqual([...statuses], ['playing', 'scanning', 'done']);
  });

  test('games that come back end the episode without a nudge', () => {
    let w = wakeStep({}, playing, 0);
    assert.deepEqual(w, { cards: true, blocked: true });
    w = wakeStep(w, empty, 1000);
    assert.equal(isWaking(w), true);
    w = wakeStep(w, farming, 2000);
    assert.deepEqual(w, { cards: true });
    assert.deepEqual(wakeStep(w, empty, 3000 + WAKE.after), {}, 'idle without a play: really finished');
  });

  test('sign-outs and input requests keep the episode but never nudge', () => {
    const open = { cards: true, blocked: true, free: 0, kicked: 0, tries: 2, kick: true };
    for (const b of [idle({ IsConnectedAndLoggedOn: false }), idle({ RequiredInput: 5 })]) {
      assert.deepEqual(wakeStep(open, b, 99 * MIN), { ...open, kick: false });
    }
  });

  test('the user stopping or pausing the bot empties the record; a resume does not reopen it', () => {
    const open = { cards: true, blocked: true, free: 0 };
    for (const b of [null, idle({ KeepRunning: false }), idle({}, { Paused: true })]) {
      assert.deepEqual(wakeStep(open, b, 5 * MIN), {});
    }
    assert.deepEqual(wakeStep(wakeStep(open, idle({}, { Paused: true }), 5 * MIN), empty, 10 * MIN), {});
  });

  test('a play on an account with nothing to farm opens no episode', () => {
    const w = wakeStep(wakeStep({}, playingEmpty, 0), empty, 10 * MIN);
    assert.deepEqual(w, {});
  });

  test('cards seen at any moment of the play count', () => {
    let w = wakeStep({}, playingEmpty, 0);
    w = wakeStep(w, playing, 1000);
    w = wakeStep(w, playingEmpty, 2000);
    assert.deepEqual(w, { cards: true, blocked: true });
  });
});

describe('showcase slots', () => {
  const worked = [
    [0, 10, 1000, 10, 0],
    [9, 10, 100, 1, 0.9],
    [10, 20, 2000, 20, 0],
    [12.7, 20, 1600, 16, 0.2],
    [5000, 5010, 501000, 5010, 0],
    ['', 10, 1000, 10, 0],
    [-5, 10, 1000, 10, 0],
    ['abc', 10, 1000, 10, 0],
    ['23', 30, 2100, 21, 0.3],
    [6000, 5010, 501000, 5010, 0],
    [null, 10, 1000, 10, 0],
  ];
  for (const [arg, next, xp, badges, progress] of worked) {
    test(`nextSlot(${JSON.stringify(arg)})`, () => {
      const r = nextSlot(arg);
      assert.deepEqual({ next: r.next, xp: r.xp, badges: r.badges }, { next, xp, badges });
      assert.ok(Math.abs(r.progress - progress) < 1e-9, `progress ${r.progress}`);
    });
  }

  test('xpForLevel: 100 XP a level up to 10, 200 up to 20, …', () => {
    assert.deepEqual([0, 1, 10, 11, 20, 25].map(xpForLevel), [0, 100, 1000, 1200, 3000, 4500]);
  });

  test('the level shown is the clamped whole level', () => {
    assert.deepEqual([-5, 12.7, 6000, '7'].map((v) => nextSlot(v).level), [0, 12, 5000, 7]);
  });
});

describe('fmtMinutes', () => {
  const cases = [
    [1590, '1 d 2 h'],
    [61, '1 h 1 min'],
    [45, '45 min'],
    [60, '1 h 0 min'],
    [1440, '1 d 0 h'],
    [0, '—'],
    [-3, '—'],
    [undefined, '—'],
  ];
  for (const [m, want] of cases) test(`${m} → ${want}`, () => assert.equal(fmtMinutes(m), want));
});
