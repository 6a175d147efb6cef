import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';

import { createBridge, createDemo, DEMO_WRONG_PASSWORD } from '../../ui/js/backend.js';
import * as farm from '../../ui/js/farm.js';

// A stand-in for the shell's global object; it records the order of everything it is asked.
function fakeShell(answers = {}) {
  const trace = [];
  const listeners = new Map();
  const host = {
    trace,
    listeners,
    emit(event, e) {
      for (const cb of listeners.get(event) || []) cb(e);
    },
    invoke: async (cmd, args) => {
      trace.push(['invoke', cmd, args]);
      const a = answers[cmd];
      return typeof a === 'function' ? a(args, host) : a ?? null;
    },
    listen: async (event, cb) => {
      trace.push(['listen', event]);
      listeners.set(event, [...(listeners.get(event) || []), cb]);
      return () => {
        trace.push(['unlisten', event]);
        listeners.set(
          event,
          listeners.get(event).filter((x) => x !== cb),
        );
      };
    },
    app: { getVersion: async () => '0.3.0' },
    window: {},
  };
  return host;
}

describe('native bridge', () => {
  test('with the global object present the page is not in demo mode and asks the shell', async () => {
    const host = fakeShell({ engine_info: { installed: true, running: false } });
    globalThis.window = { __QELVANE__: host };
    try {
      const mod = await import('../../ui/js/backend.js?with-shell');
      assert.equal(mod.isDemo, false);
      assert.equal(mod.appWindow, host.window);
      assert.deepEqual(await mod.api.engineInfo(), { installed: true, running: false });
      assert.equal(await mod.api.appVersion(), '0.3.0');
      assert.deepEqual(host.trace, [['invoke', 'engine_info', {}]]);
    } finally {
      delete globalThis.window;
    }
  });

  test('without it the demo answers', async () => {
    const mod = await import('../../ui/js/backend.js?no-shell');
    assert.equal(mod.isDemo, true);
    assert.equal(mod.appWindow, null);
    assert.equal((await mod.api.engineInfo()).version, '6.3.11.7');
  });

  const argTable = [
    ['engineStart()', (api) => api.engineStart(), 'engine_start', { keepAwake: false, interactive: false }],
    ['engineStart(1, "")', (api) => api.engineStart(1, ''), 'engine_start', { keepAwake: true, interactive: false }],
    ['removeFromPc()', (api) => api.removeFromPc(), 'remove_from_pc', { deleteExe: false }],
    ['asf without body', (api) => api.asf('GET', '/Api/ASF'), 'asf_request', { method: 'GET', path: '/Api/ASF', body: null }],
    ['asf with body', (api) => api.asf('POST', '/Api/Command', { Command: 'x' }), 'asf_request', { method: 'POST', path: '/Api/Command', body: { Command: 'x' } }],
    ['logTail', (api) => api.logTail(80), 'engine_log_tail', { lines: 80 }],
    ['settingsSet', (api) => api.settingsSet({ lang: 'de' }), 'settings_set', { patch: { lang: 'de' } }],
    ['telegramSend', (api) => api.telegramSend('1:x', 5, 'hi'), 'telegram_send', { token: '1:x', chatId: 5, text: 'hi' }],
    ['cardSet', (api) => api.cardSet(620), 'card_set', { appid: 620 }],
    ['achApply', (api) => api.achApply(620, ['A'], [], 'en'), 'ach_apply', { appid: 620, set: ['A'], clear: [], lang: 'en' }],
    ['linkTake', (api) => api.linkTake(), 'link_take', {}],
  ];
  for (const [name, run, cmd, args] of argTable) {
    test(`${name} sends ${cmd} ${JSON.stringify(args)}`, async () => {
      const host = fakeShell();
      await run(createBridge(host));
      assert.deepEqual(host.trace, [['invoke', cmd, args]]);
    });
  }

  for (const [method, event, cmd] of [
    ['engineInstall', 'engine-progress', 'engine_install'],
    ['updateInstall', 'update-progress', 'update_install'],
  ]) {
    test(`${method} listens before it asks and passes every payload on`, async () => {
      const seen = [];
      const host = fakeShell({
        [cmd]: (args, h) => {
          h.emit(event, { done: 1, total: 4 });
          h.emit(event, { event, id: 3, payload: { done: 4, total: 4 } });
          return null;
        },
      });
      assert.equal(await createBridge(host)[method]((p) => seen.push(p)), null);
      assert.deepEqual(seen, [
        { done: 1, total: 4 },
        { done: 4, total: 4 },
      ]);
      assert.deepEqual(host.trace, [['listen', event], ['invoke', cmd, {}], ['unlisten', event]]);
    });

    test(`${method} stops listening when the command fails, and the failure reaches the caller`, async () => {
      const host = fakeShell({ [cmd]: () => Promise.reject('checksum_mismatch') });
      await assert.rejects(createBridge(host)[method](() => {}), (e) => e === 'checksum_mismatch');
      assert.deepEqual(host.trace.at(-1), ['unlisten', event]);
      assert.equal(host.listeners.get(event).length, 0);
    });
  }

  test('a failing unlisten does not hide the command outcome', async () => {
    const host = fakeShell({ engine_install: 'done' });
    host.listen = async () => () => {
      throw new Error('gone');
    };
    const warn = console.warn;
    console.warn = () => {};
    try {
      assert.equal(await createBridge(host).engineInstall(), 'done');
    } finally {
      console.warn = warn;
    }
  });

  test('onLink hands the link text to the callback and stays registered', async () => {
    const host = fakeShell();
    const links = [];
    const unlisten = await createBridge(host).onLink((l) => links.push(l));
    host.emit('qelvane-link', { payload: 'qelvane://letters?w=A' });
    host.emit('qelvane-link', 'qelvane://second');
    assert.deepEqual(links, ['qelvane://letters?w=A', 'qelvane://second']);
    assert.equal(typeof unlisten, 'function');
  });
});

// The demo runs a hundred times faster here; its timings keep their proportions.
const SCALE = 0.01;
const quietConsole = { log() {} };
const demos = [];
function demo(params = {}, extra = {}) {
  const d = createDemo({ scale: SCALE, params, console: quietConsole, ...extra });
  demos.push(d);
  return d;
}
after(async () => {
  for (const d of demos) await d.engineStop();
});

async function until(check, what, ms = 3000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function running(params, extra) {
  const d = demo(params, extra);
  await d.engineInstall();
  await d.engineStart(false, false);
  farm.useBridge(d);
  return d;
}

describe('demo engine', () => {
  test('install reports 13 steps up to the archive size, then start runs the engine', async () => {
    const d = demo();
    assert.deepEqual(await d.engineInfo(), {
      installed: false,
      upToDate: false,
      version: '6.3.11.7',
      running: false,
      headless: true,
    });
    await assert.rejects(d.engineStart(), (e) => e === 'engine_not_installed');
    const steps = [];
    await d.engineInstall((p) => steps.push(p));
    assert.equal(steps.length, 13);
    assert.deepEqual(steps[0], { done: 0, total: 20510469 });
    assert.deepEqual(steps.at(-1), { done: 20510469, total: 20510469 });
    assert.ok(steps.every((s, i) => !i || s.done > steps[i - 1].done));
    await assert.rejects(d.asf('GET', '/Api/ASF'), (e) => e === 'engine_not_running');
    await d.engineStart(true, true);
    const info = await d.engineInfo();
    assert.equal(info.running, true);
    assert.equal(info.headless, false);
    assert.equal(info.upToDate, true);
    await assert.rejects(d.engineInstall(), (e) => e === 'engine_running');
    assert.equal((await d.asf('GET', '/Api/ASF')).Success, true);
    await d.engineStop();
    assert.equal((await d.engineInfo()).headless, true);
  });

  test('paths are checked like the native relay', async () => {
    const d = demo();
    for (const p of ['/Api', '/api/ASF', '/Api/Bot/a..b', '']) {
      await assert.rejects(d.asf('GET', p), (e) => e === 'bad_path', p);
    }
    await d.engineInstall();
    await d.engineStart();
    assert.deepEqual(await d.asf('GET', '/Api/Nothing'), { Success: false, Message: 'unknown', Result: null });
    assert.equal((await d.asf('POST', '/Api/Bot/ghost/Start')).Message, 'Bot not found');
  });
});

describe('demo sign-in', () => {
  const account = (login) => ({ bot: 'main', login, order: 'fast', farmMode: 'all' });

  for (const [login, kind] of [
    ['alice', farm.INPUT.SteamGuard],
    ['alice_app', farm.INPUT.TwoFactor],
  ]) {
    test(`password then ${kind === 3 ? 'e-mail' : 'mobile'} code signs ${login} in`, async () => {
      await running();
      await farm.saveBot('main', farm.botConfig(account(login), true));
      let b = await until(async () => (await farm.getBot('main'))?.RequiredInput === 2 && farm.getBot('main'), 'password ask');
      await farm.sendInput('main', farm.INPUT.Password, 'secret');
      b = await until(async () => {
        const x = await farm.getBot('main');
        return x?.RequiredInput === kind && x;
      }, 'code ask');
      assert.equal(b.IsConnectedAndLoggedOn, false);
      await assert.rejects(farm.sendInput('main', kind, 'AB12'), /invalid/);
      await farm.sendInput('main', kind, 'AB12C');
      b = await until(async () => {
        const x = await farm.getBot('main');
        return x?.IsConnectedAndLoggedOn && x;
      }, 'sign-in');
      assert.equal(b.Nickname, 'Demo farmer');
      assert.equal(b.RequiredInput, 0);
      assert.equal(b.CardsFarmer.Paused, true, 'saved with the paused option');
      assert.ok(b.CardsFarmer.GamesToFarm.length > 0);
      assert.ok(!JSON.stringify(b).includes('secret'));
    });
  }

  test('the wrong demo password logs InvalidPassword for this bot and stops it', async () => {
    await running();
    const mark = await farm.markLog();
    await farm.saveBot('main', farm.botConfig(account('alice'), true));
    await until(async () => (await farm.getBot('main'))?.RequiredInput === 2, 'password ask');
    await farm.sendInput('main', farm.INPUT.Password, DEMO_WRONG_PASSWORD);
    await until(async () => (await farm.getBot('main'))?.KeepRunning === false, 'stop');
    assert.equal(await farm.failureSince(mark, 'main'), 'password');
    assert.equal(await farm.failureSince(mark, 'acc2'), null);
  });

  test('QR wish: a challenge that renews, then signed in; the token survives a reload', async () => {
    // The demo's delayed steps wait for the test: on a loaded machine a poll could miss the short
    // time in which the renewed challenge shows.
    const steps = [];
    const d = await running({}, { timer: (fn, ms) => steps.push({ fn, ms }) });
    const step = (ms) => {
      const i = steps.findIndex((s) => s.ms === ms);
      assert.ok(i >= 0, `a ${ms} ms step is due`);
      steps.splice(i, 1)[0].fn();
    };
    await d.engineStart(false, true);
    await farm.saveBot('main', { ...farm.botConfig(account('qr'), true), Enabled: false });
    await until(() => farm.getBot('main'), 'bot known');
    assert.equal((await farm.getBot('main')).KeepRunning, false, 'a disabled bot is not started');
    await farm.sendInput('main', farm.INPUT.QrCodeLogin, 'Y');
    await farm.startBot('main');
    step(900);
    const first = await farm.getBot('main');
    assert.equal(first.RequiredInput, farm.INPUT.QrCodeLogin);
    assert.match(first.QrChallengeURL, /^https:\/\/s\.team\/q\//);
    step(3500);
    const renewed = (await farm.getBot('main')).QrChallengeURL;
    assert.ok(renewed && renewed !== first.QrChallengeURL, 'the challenge renews');
    step(7000);
    assert.equal((await farm.getBot('main')).IsConnectedAndLoggedOn, true);
    await farm.saveBot('main', farm.botConfig(account('qr'), true));
    await d.engineStart(false, false);
    const b = await until(async () => {
      for (const s of steps.splice(0)) s.fn();
      const x = await farm.getBot('main');
      return x?.IsConnectedAndLoggedOn && x;
    }, 'sign-in with the stored token');
    assert.equal(b.RequiredInput, 0);
  });
});

describe('demo farming', () => {
  async function farmingBot(params, config = {}) {
    const d = await running(params);
    await farm.saveBot('main', { ...farm.botConfig({ login: 'alice' }), ...config });
    await until(async () => (await farm.getBot('main'))?.RequiredInput === 2, 'password ask');
    await farm.sendInput('main', 2, 'secret');
    await until(async () => (await farm.getBot('main'))?.RequiredInput === 3, 'code ask');
    await farm.sendInput('main', 3, 'ABCDE');
    const b = await until(async () => {
      const x = await farm.getBot('main');
      return x?.IsConnectedAndLoggedOn && x;
    }, 'sign-in');
    return { d, b };
  }
  const total = (b) => b.CardsFarmer.GamesToFarm.reduce((n, g) => n + g.CardsRemaining, 0);

  test('with "fast" every tick takes a card; time left follows the cards', async () => {
    const { b } = await farmingBot({ fast: true });
    const before = total(b);
    assert.equal(farm.spanMinutes(b.CardsFarmer.TimeRemaining), before * 30);
    const later = await until(async () => {
      const x = await farm.getBot('main');
      return total(x) <= before - 2 && x;
    }, 'cards dropping');
    assert.deepEqual(later.CardsFarmer.CurrentGamesFarming, later.CardsFarmer.GamesToFarm.slice(0, 1));
  });

  test('fqadd puts a game first, fbadd takes it off, pause and resume', async () => {
    const { b } = await farmingBot({}, {});
    const last = b.CardsFarmer.GamesToFarm.at(-1).AppID;
    await farm.farmNext('main', last);
    let x = await farm.getBot('main');
    assert.equal(x.CardsFarmer.GamesToFarm[0].AppID, last);
    assert.equal(x.CardsFarmer.CurrentGamesFarming[0].AppID, last);
    await farm.skipGame('main', last);
    x = await farm.getBot('main');
    assert.ok(!x.CardsFarmer.GamesToFarm.some((g) => g.AppID === last));
    await farm.pauseFarming('main');
    x = await farm.getBot('main');
    assert.equal(x.CardsFarmer.Paused, true);
    assert.deepEqual(x.CardsFarmer.CurrentGamesFarming, []);
    await farm.resumeFarming('main');
    assert.equal((await farm.getBot('main')).CardsFarmer.Paused, false);
    await assert.rejects(farm.farmNext('ghost', 1), /Bot not found/);
  });

  test('the priority queue only farms queued games', async () => {
    await farmingBot({}, { FarmingPreferences: farm.PREF.PriorityQueueOnly });
    assert.deepEqual((await farm.getBot('main')).CardsFarmer.GamesToFarm, []);
    await farm.queueGames('main', [620, 105600]);
    const ids = (await farm.getBot('main')).CardsFarmer.GamesToFarm.map((g) => g.AppID);
    assert.deepEqual(ids.sort(), [105600, 620].sort());
  });

  test('owns, inventory, stop and delete', async () => {
    await farmingBot({});
    const owns = await farm.command('owns main regex/.*');
    assert.equal(owns.split('\n').filter((l) => l.includes(' | ')).length, 3);
    const inv = await farm.readInventory('main');
    const games = new Set(inv.main.descriptions.map((d) => d.market_hash_name.split('-')[0]));
    assert.ok(games.size >= 6);
    assert.equal(await farm.stopBot('main'), null);
    assert.equal((await farm.getBot('main')).KeepRunning, false);
    await farm.deleteBot('main');
    assert.equal(await farm.getBot('main'), null);
  });

  test('addlicense: granted once, then already owned; unknown names left out, or one <ASF> line', async () => {
    await farmingBot({});
    const cases = [
      ['main sub/77', '<main> ID: sub/77 | Status: OK/NoDetail'],
      ['main sub/77', '<main> ID: sub/77 | Status: Fail/AlreadyPurchased'],
      ['main,ghost sub/78', '<main> ID: sub/78 | Status: OK/NoDetail'],
      ['ghost,spook sub/79', "<ASF> Couldn't find any bot named ghost,spook!"],
    ];
    for (const [args, answer] of cases) assert.equal(await farm.command(`addlicense ${args}`), answer, args);
    await farm.stopBot('main');
    assert.equal(await farm.command('addlicense main sub/80'), '<main> This bot instance is not connected!');
  });
});

describe('demo commands', () => {
  test('settings merge shallowly and refuse password keys', async () => {
    const d = demo();
    assert.deepEqual(await d.settingsGet(), {});
    assert.deepEqual(await d.settingsSet({ accounts: [{ bot: 'main' }], lang: 'en' }), {
      accounts: [{ bot: 'main' }],
      lang: 'en',
    });
    assert.deepEqual(await d.settingsSet({ accounts: [], telegram: null }), { accounts: [], lang: 'en', telegram: null });
    await assert.rejects(d.settingsSet({ lang: 'de', myPassword: 'x' }), (e) => e === 'refusing to store a password');
    const got = await d.settingsGet();
    assert.equal(got.lang, 'en');
    got.lang = 'changed';
    assert.equal((await d.settingsGet()).lang, 'en', 'answers are copies');
  });

  test('the log tail is the last 40 lines, newest last, however many are asked for', async () => {
    const d = demo();
    for (let i = 0; i < 45; i += 1) await d.removeFromPc(i % 2 === 0);
    const all = await d.logTail(1000);
    assert.equal(all.length, 40);
    assert.match(all.at(-1), /\|INFO\|ASF\|.*program file too: true/);
    for (const asked of [undefined, 5, 80]) assert.deepEqual(await d.logTail(asked), all, `asked for ${asked}`);
  });

  const tokens = [
    ['123456:ABCDEFGHIJKLMNOPQRSTUVWXYZ', 1],
    ['  42:abcdefghij_klmnopqrs-t  ', 1],
    ['42:short', 'bad_token'],
    ['abc:ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'bad_token'],
    ['', 'bad_token'],
  ];
  for (const [token, want] of tokens) {
    test(`telegramLink ${JSON.stringify(token)}`, async () => {
      const d = demo();
      if (want === 1) assert.equal(await d.telegramLink(token), 1);
      else await assert.rejects(d.telegramLink(token), (e) => e === want);
    });
  }

  test('update: version 0.2.1; "update" offers 0.3.0; install reports 11 steps and fails with demo', async () => {
    assert.deepEqual(await demo().updateCheck(), { current: '0.2.1', latest: '0.2.1', available: false, notes: '' });
    const d = demo({ update: true });
    assert.equal((await d.updateCheck()).available, true);
    assert.equal(await d.appVersion(), '0.2.1');
    const steps = [];
    await assert.rejects(d.updateInstall((p) => steps.push(p)), (e) => e === 'demo');
    assert.equal(steps.length, 11);
    assert.deepEqual(steps.at(-1), { done: 13000000, total: 13000000 });
  });

  test('feed dates follow "sale"; "nofeed" and "nofree" empty them', async () => {
    const day = 86400000;
    const fixed = Date.UTC(2026, 5, 10, 12);
    const iso = (ms) => new Date(ms).toISOString().slice(0, 10);
    const sale = (f) => f.sales.find((s) => s.kind === 'sale');
    const plain = await demo({}, { now: () => fixed }).feedGet();
    assert.equal(plain.v, 1);
    assert.deepEqual([sale(plain).start, sale(plain).end], [iso(fixed + 9 * day), iso(fixed + 23 * day)]);
    assert.equal(Object.keys(plain.sets).length, 6);
    const on = await demo({ sale: true }, { now: () => fixed }).feedGet();
    assert.deepEqual([sale(on).start, sale(on).end], [iso(fixed - 2 * day), iso(fixed + 5 * day)]);
    assert.equal(await demo({ nofeed: true }).feedGet(), null);
    assert.deepEqual(await demo({ nofree: true }).freeGet(), { v: 1, steam: [], keys: [] });
    const free = await demo().freeGet();
    assert.equal(free.steam.length + free.keys.length, 2);
  });

  test('card sets come from the feed table, else 7 cards at 140 cents', async () => {
    const d = demo();
    const feed = await d.feedGet();
    const [id, [cards, cents]] = Object.entries(feed.sets)[0];
    assert.deepEqual((({ cards, cents, name }) => ({ cards, cents, name }))(await d.cardSet(Number(id))), {
      cards,
      cents,
      name: '',
    });
    assert.equal((await d.cardSet(1)).cards, 7);
    assert.equal((await d.cardSet(1)).cents, 140);
  });

  test('openExternal refuses anything but https', async () => {
    await assert.rejects(demo().openExternal('javascript:alert(1)'), (e) => e === 'only https links');
    await assert.rejects(demo().openExternal('http://x.org'), (e) => e === 'only https links');
  });

  test('letters link names two demo games whose grey icons carry the hashes', async () => {
    const d = demo({ letters: true });
    const link = await d.linkTake();
    assert.match(link, /^qelvane:\/\/letters\?w=\w+&g=\d+:[0-9a-f]{40}(\.[0-9a-f]{40})*,\d+:[0-9a-f]{40}$/);
    const [first] = new URL(link).searchParams.get('g').split(',');
    const [appid, hashes] = first.split(':');
    const game = await d.achLoad(Number(appid), 'en');
    for (const h of hashes.split('.')) assert.ok(game.achievements.some((a) => a.iconGray === `${h}.jpg`));
    assert.equal(await demo().linkTake(), null);
  });

  test('achievements: two games, apply skips protected ones and reports them', async () => {
    const d = demo();
    assert.deepEqual(await d.achSteam(), { installed: true, user: '76561198000000001' });
    assert.equal((await demo({ nosteam: true }).achSteam()).user, null);
    const games = await d.achGames('en');
    assert.deepEqual(
      games.map((g) => g.count),
      games.map((g) => (g.appid === 400 ? 6 : 4)),
    );
    const load = await d.achLoad(400, 'en');
    const locked = load.achievements.find((a) => !a.achieved && !a.protected);
    const prot = load.achievements.find((a) => a.protected);
    assert.ok(load.achievements.some((a) => a.hidden));
    const ok = await d.achApply(400, [locked.id], [], 'en');
    assert.equal(ok.stored, 1);
    assert.equal(ok.achievements.find((a) => a.id === locked.id).achieved, true);
    const partly = await d.achApply(400, [prot.id], [locked.id], 'en');
    assert.deepEqual(partly.stored, { failed: [prot.id], result: 1 });
    assert.equal(partly.achievements.find((a) => a.id === prot.id).achieved, prot.achieved);
    await assert.rejects(d.achLoad(1, 'en'), (e) => e === 'schema');
  });
});
