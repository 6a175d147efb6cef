// The sign-in's tick rules, driven by a scripted engine and a hand-wound clock.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { SignIn, INPUT, useBridge } from '../../ui/js/farm.js';

const BOT = 'main';
const line = (bot, msg) => `2026-01-01 10:00:00|ArchiSteamFarm-1|INFO|${bot}|${msg}`;

const short = (method, path) => `${method} ${path.replace(`/Api/Bot/${BOT}`, '') || '/'}`;

// The engine as the page sees it: one bot object (or none), the log, and every request made.
function engine() {
  const e = {
    bot: null,
    log: [line('ASF', 'IPC server ready')],
    requests: [],
    refuseInput: false,
    // The relay's failure of an input, e.g. "engine_restarted".
    cutInput: null,
    // Lets a test hold a bot query open.
    gate: null,
    // Lets a test hold one other request open: { short: 'POST /Stop', gate: promise }.
    stall: null,
    async asf(method, path, body) {
      e.requests.push([method, path, body]);
      if (e.stall && e.stall.short === short(method, path)) await e.stall.gate;
      if (method === 'GET' && path.startsWith('/Api/Bot/')) {
        if (e.gate) await e.gate;
        return { Success: true, Message: 'OK', Result: e.bot ? { [BOT]: structuredClone(e.bot) } : {} };
      }
      if (path.endsWith('/Input') && e.cutInput) throw e.cutInput;
      if (path.endsWith('/Input') && e.refuseInput) return { Success: false, Message: 'refused', Result: null };
      return { Success: true, Message: 'OK', Result: null };
    },
    async logTail() {
      return e.log.slice(-80);
    },
    // The requests other than bot queries, in short form.
    sent() {
      return e.requests
        .filter(([m, p]) => !(m === 'GET' && p === `/Api/Bot/${BOT}`))
        .map(([m, p, b]) => (b ? [short(m, p), b] : [short(m, p)]));
    },
  };
  useBridge(e);
  return e;
}

const START = 1_000_000;

function fakeClock() {
  let now = START;
  const timers = new Map();
  let next = 1;
  return {
    clock: {
      now: () => now,
      setTimeout: (fn, ms) => {
        const h = next++;
        timers.set(h, { fn, at: now + ms });
        return h;
      },
      clearTimeout: (h) => timers.delete(h),
      sleep: async (ms) => {
        now += ms;
      },
    },
    advance(ms) {
      now += ms;
    },
    // Time since the clock was made, which is when the tests begin their sign-ins.
    elapsed: () => now - START,
    // How long until the next timer fires.
    nextIn: () => Math.min(...[...timers.values()].map((x) => x.at)) - now,
    pending: () => timers.size,
    // Fires the next timer and waits until its tick (and any rescheduling) is done.
    async tick() {
      const [h, timer] = [...timers].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
      assert.ok(timer, 'a tick is scheduled');
      timers.delete(h);
      now = Math.max(now, timer.at);
      await timer.fn();
    },
  };
}

const bot = (extra = {}) => ({
  KeepRunning: true,
  IsConnectedAndLoggedOn: false,
  RequiredInput: 0,
  Nickname: null,
  ...extra,
});

function setup() {
  const e = engine();
  const c = fakeClock();
  const reports = [];
  const modes = [];
  const s = new SignIn((r) => reports.push(r), {
    toInteractive: async () => modes.push('interactive'),
    toHeadless: async () => modes.push('headless'),
  }, c.clock);
  const kinds = () => reports.map((r) => [r.kind, r.reason ?? r.url ?? ''].filter(Boolean).join(':'));
  return { e, c, s, reports, modes, kinds };
}

const account = { bot: BOT, login: 'alice', order: 'fast', farmMode: 'all', skipRefundable: true };
// What the engine is sent for `account` once its bot may start: enabled, and without the password.
const enabledConfig = [
  'POST /',
  {
    BotConfig: {
      Enabled: true,
      SteamLogin: 'alice',
      RemoteCommunication: 0,
      FarmingOrders: [3],
      FarmingPreferences: 17,
      OnlineStatus: 1,
    },
  },
];

afterEach(() => useBridge(null));

describe('password road', () => {
  test('begin: headless engine, paused enabled configuration without the password, then the loop', async () => {
    const { e, c, s, modes, kinds } = setup();
    await s.begin(account, 'hunter2');
    assert.deepEqual(modes, ['headless']);
    assert.deepEqual(e.sent(), [enabledConfig]);
    assert.ok(!JSON.stringify(e.requests).includes('hunter2'), 'the password is not in the configuration');
    assert.deepEqual(kinds(), ['connecting']);
    assert.equal(c.pending(), 1);
  });

  test('the password goes to the engine once when asked; asked again, nothing more is sent', async () => {
    const { e, c, s, kinds } = setup();
    await s.begin(account, 'hunter2');
    e.bot = bot({ RequiredInput: INPUT.Password });
    e.requests.length = 0;
    await c.tick();
    assert.deepEqual(e.sent(), [['POST /Input', { Type: 2, Value: 'hunter2' }], ['POST /Start']]);
    e.requests.length = 0;
    await c.tick();
    await c.tick();
    assert.deepEqual(e.sent(), []);
    assert.deepEqual(kinds(), ['connecting'], 'the same report twice is passed on once');
  });

  test('a refused password hand-over is tried again at the next tick', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.Password });
    e.refuseInput = true;
    await c.tick();
    e.refuseInput = false;
    e.requests.length = 0;
    await c.tick();
    assert.deepEqual(e.sent()[0], ['POST /Input', { Type: 2, Value: 'pw' }]);
  });

  const asks = [
    ['SteamGuard', INPUT.SteamGuard, 'email'],
    ['TwoFactor', INPUT.TwoFactor, 'app'],
    ['Parental', INPUT.Parental, 'parental'],
  ];
  for (const [name, input, kind] of asks) {
    test(`${name} asks for the ${kind} code box`, async () => {
      const { e, c, s, kinds } = setup();
      await s.begin(account, 'pw');
      e.bot = bot({ RequiredInput: input });
      await c.tick();
      assert.deepEqual(kinds(), ['connecting', kind]);
      assert.equal(c.pending(), 1, 'the loop goes on');
    });
  }

  test('a code is handed over trimmed; asked again afterwards the box says the code failed', async () => {
    const { e, c, s, kinds } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.SteamGuard });
    await c.tick();
    e.requests.length = 0;
    await s.submitCode(INPUT.SteamGuard, '  AB12C ');
    assert.deepEqual(e.sent(), [['POST /Input', { Type: 3, Value: 'AB12C' }], ['POST /Start']]);
    assert.equal(c.pending(), 1, 'still one chain');
    await c.tick();
    assert.deepEqual(kinds(), ['connecting', 'email', 'connecting', 'email:code']);
  });

  test('a refused code reaches the caller and the loop keeps running', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.TwoFactor });
    await c.tick();
    e.refuseInput = true;
    await assert.rejects(s.submitCode(INPUT.TwoFactor, 'XXXXX'), /refused/);
    assert.equal(c.pending(), 1);
  });

  // What the engine did with the code is not known: the box asked again does not say it failed,
  // until a code sent afterwards is asked for again.
  test('a code cut off by an engine restart: asked again, the box says so, not that the code failed', async () => {
    const { e, c, s, kinds } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.SteamGuard });
    await c.tick();
    e.cutInput = 'engine_restarted';
    await assert.rejects(s.submitCode(INPUT.SteamGuard, 'AB12C'), (err) => err === 'engine_restarted');
    await c.tick();
    await c.tick();
    assert.deepEqual(kinds(), ['connecting', 'email', 'email:engine_restarted']);
    e.cutInput = null;
    await s.submitCode(INPUT.SteamGuard, 'CD34E');
    await c.tick();
    assert.deepEqual(kinds().slice(3), ['connecting', 'email:code']);
  });

  test('a code refused after the sign-in was cancelled is not reported to the page', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.TwoFactor });
    await c.tick();
    e.refuseInput = true;
    let release;
    e.stall = { short: 'POST /Input', gate: new Promise((r) => (release = r)) };
    const submitting = s.submitCode(INPUT.TwoFactor, 'XXXXX');
    await new Promise((r) => setImmediate(r));
    s.cancel();
    release();
    await submitting;
    assert.equal(c.pending(), 0);
  });

  test('signed in: ok with the bot, the loop ends and the password is forgotten', async () => {
    const { e, c, s, reports } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ IsConnectedAndLoggedOn: true, Nickname: 'Alice' });
    await c.tick();
    assert.equal(reports.at(-1).kind, 'ok');
    assert.equal(reports.at(-1).bot.Nickname, 'Alice');
    assert.equal(c.pending(), 0);
    assert.equal(s.password, null);
  });

  const failures = [
    ['a wrong password', line(BOT, 'Unable to login to Steam: InvalidPassword/InvalidPassword'), 'password'],
    ['a rate limit', line(BOT, 'Unable to login to Steam: RateLimitExceeded'), 'rate'],
    ['a throttle', line(BOT, 'AccountLoginDeniedThrottle'), 'rate'],
  ];
  for (const [name, logLine, reason] of failures) {
    test(`${name} in the fresh log ends the sign-in and stops the bot`, async () => {
      const { e, c, s, kinds } = setup();
      await s.begin(account, 'pw');
      e.bot = bot();
      e.log.push(logLine);
      e.requests.length = 0;
      await c.tick();
      assert.deepEqual(kinds(), ['connecting', `error:${reason}`]);
      assert.deepEqual(e.sent(), [['POST /Stop']]);
      assert.equal(c.pending(), 0);
      assert.equal(s.password, null);
    });
  }

  test('failures of another bot or from before the attempt do not count', async () => {
    const { e, c, s, kinds } = setup();
    e.log.push(line(BOT, 'InvalidPassword'));
    await s.begin(account, 'pw');
    e.bot = bot();
    e.log.push(line('acc2', 'InvalidPassword'));
    await c.tick();
    assert.deepEqual(kinds(), ['connecting']);
    assert.equal(c.pending(), 1);
  });

  test('RequiredInput Login ends the sign-in as generic', async () => {
    const { e, c, s, kinds } = setup();
    await s.begin(account, 'pw');
    e.bot = bot({ RequiredInput: INPUT.Login });
    await c.tick();
    assert.deepEqual(kinds(), ['connecting', 'error:generic']);
    assert.equal(c.pending(), 0);
  });

  test('ticks come 1200 ms apart, each counted from the end of the one before', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    assert.equal(c.nextIn(), 1200);
    // A bot query that takes 5 s.
    const asf = e.asf;
    e.asf = async (...args) => {
      c.advance(5000);
      return asf(...args);
    };
    await c.tick();
    assert.equal(c.elapsed(), 1200 + 5000);
    assert.equal(c.nextIn(), 1200);
  });

  // The first tick comes when the test has moved the clock on to the given moment.
  const unknownBot = [
    ['exactly 30 s: not more than the limit yet', 30000, ['connecting'], 1],
    ['a moment more ends the sign-in as generic', 30001, ['connecting', 'error:generic'], 0],
  ];
  for (const [name, ms, want, pending] of unknownBot) {
    test(`a bot the engine does not know is given 30 s: ${name}`, async () => {
      const { c, s, kinds } = setup();
      await s.begin(account, 'pw');
      c.advance(ms);
      await c.tick();
      assert.deepEqual(kinds(), want);
      assert.equal(c.pending(), pending);
    });
  }

  // After the start and one more tick, the next tick comes at the given moment.
  const notRunning = [
    ['exactly 45 s: not more than the limit yet', [], 45000, null],
    ['then generic without a log reason', [], 45001, 'generic'],
    ['then the log reason when a code mismatch was logged', [line(BOT, 'TwoFactorCodeMismatch')], 45001, 'code'],
  ];
  for (const [name, lines, ms, reason] of notRunning) {
    test(`a stopped bot is started once and given 45 s: ${name}`, async () => {
      const { e, c, s, kinds } = setup();
      await s.begin(account, 'pw');
      e.bot = bot({ KeepRunning: false });
      e.log.push(...lines);
      e.requests.length = 0;
      await c.tick();
      await c.tick();
      assert.deepEqual(e.sent(), [['POST /Start']], 'started once only');
      c.advance(ms - c.elapsed());
      await c.tick();
      assert.deepEqual(kinds(), reason ? ['connecting', `error:${reason}`] : ['connecting']);
      assert.deepEqual(e.sent(), reason ? [['POST /Start'], ['POST /Stop']] : [['POST /Start']]);
    });
  }

  test('a failing start of the road rejects and leaves no loop', async () => {
    const { c, s } = setup();
    s.hooks.toHeadless = async () => {
      throw 'engine_timeout';
    };
    await assert.rejects(s.begin(account, 'pw'), /engine_timeout/);
    assert.equal(c.pending(), 0);
    assert.equal(s.password, null);
  });
});

describe('one tick chain', () => {
  test('the next tick is set only after the current one finished', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    let open;
    e.gate = new Promise((r) => (open = r));
    const running = c.tick();
    await new Promise((r) => setImmediate(r));
    assert.equal(c.pending(), 0, 'nothing scheduled while a tick runs');
    await s.submitPassword('pw2');
    assert.equal(c.pending(), 0, 'a submission joins the running chain');
    open();
    e.gate = null;
    await running;
    assert.equal(c.pending(), 1);
  });

  test('a tick that was running when its chain was cancelled schedules nothing and reports nothing', async () => {
    const { e, c, s, kinds } = setup();
    await s.begin(account, 'pw');
    let open;
    e.gate = new Promise((r) => (open = r));
    e.bot = bot({ RequiredInput: INPUT.SteamGuard });
    const running = c.tick();
    await new Promise((r) => setImmediate(r));
    s.cancel();
    open();
    e.gate = null;
    await running;
    assert.equal(c.pending(), 0);
    assert.deepEqual(kinds(), ['connecting']);
  });

  test('a new attempt replaces a running chain; the old tick dies quietly', async () => {
    const { e, c, s } = setup();
    await s.begin(account, 'pw');
    let open;
    e.gate = new Promise((r) => (open = r));
    const running = c.tick();
    await new Promise((r) => setImmediate(r));
    e.gate = null;
    await s.begin(account, 'pw');
    assert.equal(c.pending(), 1);
    open();
    await running;
    assert.equal(c.pending(), 1, 'still exactly one chain');
  });

  test('a tick that throws is logged and the loop goes on', async () => {
    const { c, s } = setup();
    await s.begin(account, 'pw');
    const warn = console.warn;
    const warned = [];
    console.warn = (...a) => warned.push(a);
    s.tick = async () => {
      throw new Error('tick failed');
    };
    try {
      await c.tick();
    } finally {
      console.warn = warn;
    }
    assert.equal(warned.length, 1);
    assert.equal(c.pending(), 1);
  });

  test('cancel during the start of a road keeps the loop from starting', async () => {
    const { c, s } = setup();
    let release;
    s.hooks.toHeadless = () => new Promise((r) => (release = r));
    const started = s.begin(account, 'pw');
    s.cancel();
    release();
    await started;
    assert.equal(c.pending(), 0);
  });
});

describe('QR road', () => {
  async function beginQr(known = 0) {
    const t = setup();
    let queries = 0;
    const asf = t.e.asf;
    // The engine knows the saved bot only after `known` queries.
    t.e.asf = async (method, path, body) => {
      if (method === 'GET' && path === `/Api/Bot/${BOT}` && queries++ < known) {
        t.e.requests.push([method, path, body]);
        return { Success: true, Message: 'OK', Result: {} };
      }
      return asf(method, path, body);
    };
    t.e.bot = bot({ KeepRunning: false });
    await t.s.beginQr(account);
    return t;
  }

  test('interactive engine, disabled paused configuration, QR wish, start', async () => {
    const { e, c, modes, kinds } = await beginQr(3);
    assert.deepEqual(modes, ['interactive']);
    const sent = e.sent();
    assert.equal(sent[0][1].BotConfig.Enabled, false);
    assert.equal(sent[0][1].BotConfig.FarmingPreferences, 17);
    assert.deepEqual(sent.slice(1), [['POST /Input', { Type: 8, Value: 'Y' }], ['POST /Start']]);
    assert.equal(e.requests.filter(([m]) => m === 'GET').length, 4, 'asked until the engine knew the bot');
    assert.equal(c.pending(), 1);
    assert.deepEqual(kinds(), ['connecting']);
  });

  // The engine's 400 answer to input kind 8 in a release without QR sign-in, in two languages.
  for (const message of ['Type || Value is invalid!', 'Type || Value ist ungültig!']) {
    test(`a release without QR sign-in (${message}): the bot stays disabled and stopped, the engine headless, error noqr`, async () => {
      const t = setup();
      const asf = t.e.asf;
      t.e.asf = async (method, path, body) => {
        if (path.endsWith('/Input') && body?.Type === INPUT.QrCodeLogin) {
          t.e.requests.push([method, path, body]);
          return { Success: false, Message: message, Result: null };
        }
        return asf(method, path, body);
      };
      t.e.bot = bot({ KeepRunning: false });
      const failure = await t.s.beginQr(account).then(() => null, (e) => e);
      assert.equal(failure?.message, 'noqr');
      assert.deepEqual(t.modes, ['interactive', 'headless']);
      const sent = t.e.sent();
      assert.equal(sent[0][1].BotConfig.Enabled, false);
      assert.deepEqual(sent.slice(1), [['POST /Input', { Type: 8, Value: 'Y' }], ['POST /Stop']]);
      assert.equal(t.c.pending(), 0, 'no loop left running');
      assert.equal(t.s.qr, false);
      // The password road works afterwards as it always did.
      await t.s.begin(account, 'pw');
      assert.deepEqual(t.e.sent().at(-1), enabledConfig);
      assert.deepEqual(t.modes.at(-1), 'headless');
    });
  }

  test('any other refusal of the QR wish stays a QR failure, the engine left as it is', async () => {
    const t = setup();
    t.e.refuseInput = true;
    t.e.bot = bot({ KeepRunning: false });
    const failure = await t.s.beginQr(account).then(() => null, (e) => e);
    assert.equal(failure?.message, 'refused');
    assert.deepEqual(t.modes, ['interactive']);
  });

  const lookups = [
    ['found at the fourth look, after three pauses of 500 ms', 3, 4, 1500],
    ['gives up after 20 looks, each followed by 500 ms, and goes on', 100, 20, 10000],
  ];
  for (const [name, known, looks, ms] of lookups) {
    test(`looking for the saved bot: ${name}`, async () => {
      const { e, c } = await beginQr(known);
      assert.equal(e.requests.filter(([m]) => m === 'GET').length, looks);
      assert.equal(c.elapsed(), ms);
      assert.deepEqual(e.sent().slice(-2), [['POST /Input', { Type: 8, Value: 'Y' }], ['POST /Start']]);
    });
  }

  test('a challenge is drawn; the same URL is not reported again, a renewed one is', async () => {
    const { e, c, kinds } = await beginQr();
    e.bot = bot({ RequiredInput: INPUT.QrCodeLogin, QrChallengeURL: 'https://s.team/q/1/1' });
    await c.tick();
    await c.tick();
    e.bot.QrChallengeURL = 'https://s.team/q/1/2';
    await c.tick();
    assert.deepEqual(kinds(), ['connecting', 'qr:https://s.team/q/1/1', 'qr:https://s.team/q/1/2']);
  });

  test('a bot that stops before any challenge is asked again, 3 challenges in all, then error qr', async () => {
    const { e, c, modes, kinds } = await beginQr();
    e.requests.length = 0;
    await c.tick();
    await c.tick();
    const ask = [['POST /Input', { Type: 8, Value: 'Y' }], ['POST /Start']];
    assert.deepEqual(e.sent(), [...ask, ...ask], 'the second and third challenge');
    e.requests.length = 0;
    await c.tick();
    assert.deepEqual(e.sent(), [['POST /Stop']]);
    assert.deepEqual(kinds(), ['connecting', 'error:qr']);
    assert.deepEqual(modes, ['interactive', 'headless']);
    assert.equal(c.pending(), 0);
  });

  test('a bot that stops after a challenge was shown ends the road at once', async () => {
    const { e, c, kinds } = await beginQr();
    e.bot = bot({ RequiredInput: INPUT.QrCodeLogin, QrChallengeURL: 'u1' });
    await c.tick();
    e.bot = bot({ KeepRunning: false });
    await c.tick();
    assert.deepEqual(kinds(), ['connecting', 'qr:u1', 'error:qr']);
  });

  test('once Steam issued the token: enabled again, headless, then the password road signs in', async () => {
    const { e, c, modes, reports } = await beginQr();
    e.bot = bot({ IsConnectedAndLoggedOn: true });
    e.requests.length = 0;
    await c.tick();
    assert.deepEqual(e.sent(), [enabledConfig]);
    assert.deepEqual(modes, ['interactive', 'headless']);
    await c.tick();
    assert.equal(reports.at(-1).kind, 'ok');
    assert.equal(c.pending(), 0);
  });

  test('after the token, a password request with none held asks the user; the answer is handed over', async () => {
    const { e, c, s, kinds } = await beginQr();
    e.bot = bot({ IsConnectedAndLoggedOn: true });
    await c.tick();
    e.bot = bot({ RequiredInput: INPUT.Password });
    await c.tick();
    assert.equal(kinds().at(-1), 'password');
    await s.submitPassword('late');
    e.requests.length = 0;
    await c.tick();
    assert.deepEqual(e.sent(), [['POST /Input', { Type: 2, Value: 'late' }], ['POST /Start']]);
  });

  test('cancelQr stops the loop and the bot and returns the engine to headless', async () => {
    const { e, c, s, modes } = await beginQr();
    e.requests.length = 0;
    await s.cancelQr();
    assert.deepEqual(e.sent(), [['POST /Stop']]);
    assert.deepEqual(modes, ['interactive', 'headless']);
    assert.equal(c.pending(), 0);
  });
});

describe('reports', () => {
  test('repeated reports are dropped, except ok', () => {
    const seen = [];
    const s = new SignIn((r) => seen.push(r.kind + (r.reason ?? '')), {});
    for (const [k, x] of [['connecting'], ['connecting'], ['email', { reason: '' }], ['email', { reason: 'code' }], ['ok'], ['ok']]) {
      s.emit(k, x);
    }
    assert.deepEqual(seen, ['connecting', 'email', 'emailcode', 'ok', 'ok']);
  });
});

describe('a give-up superseded while it stops the bot', () => {
  // Each road is brought to the tick that gives up.
  const roads = [
    [
      'the 30 s rule',
      async ({ s, c }) => {
        await s.begin(account, 'pw');
        c.advance(30001);
      },
    ],
    [
      'a wrong password',
      async ({ s, e }) => {
        await s.begin(account, 'pw');
        e.bot = bot();
        e.log.push(line(BOT, 'Unable to login to Steam: InvalidPassword'));
      },
    ],
    [
      'the QR give-up',
      async ({ s, e, c }) => {
        e.bot = bot({ KeepRunning: false });
        await s.beginQr(account);
        await c.tick();
        await c.tick();
      },
    ],
  ];
  // What the user does meanwhile ("Add account", "Back to the farm", or a new attempt), and how many
  // chains may be left afterwards.
  const users = [
    ['a cancel', (s) => s.cancel(), 0],
    ['a new attempt', (s) => s.begin({ ...account, login: 'bob' }, 'pw2'), 1],
  ];
  for (const [road, prepare] of roads) {
    for (const [what, supersede, chains] of users) {
      test(`${road}, then ${what} during the stop: no error reaches the page`, async () => {
        const t = setup();
        await prepare(t);
        let release;
        t.e.stall = { short: 'POST /Stop', gate: new Promise((r) => (release = r)) };
        const giving = t.c.tick();
        for (let i = 0; i < 50 && !t.e.sent().some(([x]) => x === 'POST /Stop'); i += 1) {
          await new Promise((r) => setImmediate(r));
        }
        assert.ok(t.e.sent().some(([x]) => x === 'POST /Stop'), 'the give-up is stopping the bot');
        const before = t.reports.length;
        const modes = t.modes.length;
        await supersede(t.s);
        const after = t.modes.length;
        release();
        t.e.stall = null;
        await giving;
        assert.deepEqual(
          t.kinds().slice(before).filter((k) => k.startsWith('error')),
          [],
          'the old attempt reports nothing',
        );
        assert.equal(t.modes.length, after, 'nor does it switch the engine after the new one did');
        assert.ok(after >= modes);
        assert.equal(t.c.pending(), chains);
      });
    }
  }
});
