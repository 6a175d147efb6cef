import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  useBridge,
  asf,
  getBots,
  getBot,
  saveBot,
  sendInput,
  startBot,
  stopBot,
  deleteBot,
  pauseFarming,
  holdFarming,
  resumeFarming,
  readInventory,
  command,
  farmNext,
  queueGames,
  skipGame,
  botConfig,
  markLog,
  failureSince,
  parseAppIds,
  spanMinutes,
  nextBotName,
  FIRST_BOT,
  INPUT,
  ORDERS,
  PREF,
  watchBan,
} from '../../ui/js/farm.js';

// A bridge whose engine answers come from a script; every request is recorded.
function scripted(answer = () => ({ Success: true, Message: 'OK', Result: null }), log = []) {
  const calls = [];
  const logCalls = [];
  useBridge({
    asf: async (method, path, body) => {
      calls.push({ method, path, body });
      return answer(method, path, body);
    },
    logTail: async (lines) => {
      logCalls.push(lines);
      if (log instanceof Error) throw log;
      return log;
    },
  });
  return { calls, logCalls };
}

afterEach(() => {
  useBridge(null);
  watchBan(null);
});

describe('envelope unwrapping', () => {
  const cases = [
    ['success returns Result', { Success: true, Message: 'OK', Result: { a: 1 } }, { value: { a: 1 } }],
    ['success with null Result', { Success: true, Message: 'OK', Result: null }, { value: null }],
    ['success without Result', { Success: true }, { value: null }],
    ['refusal with message', { Success: false, Message: 'Bot not found' }, { error: 'Bot not found' }],
    ['refusal with empty message', { Success: false, Message: '' }, { error: 'asf_error' }],
    ['Success that is not true', { Success: 'true', Message: 'x', Result: 1 }, { error: 'x' }],
    ['missing answer', null, { error: 'asf_error' }],
    ['message that is not text', { Success: false, Message: 42 }, { error: 'asf_error' }],
  ];
  for (const [name, answer, want] of cases) {
    test(name, async () => {
      scripted(() => answer);
      if ('value' in want) assert.deepEqual(await asf('GET', '/Api/ASF'), want.value);
      else await assert.rejects(asf('GET', '/Api/ASF'), (e) => e instanceof Error && e.message === want.error);
    });
  }

  test('a failed command passes its code text on unchanged', async () => {
    useBridge({ asf: () => Promise.reject('engine_not_running') });
    await assert.rejects(asf('GET', '/Api/ASF'), (e) => e === 'engine_not_running');
  });

  test('a request without a body sends null', async () => {
    const { calls } = scripted();
    await asf('GET', '/Api/ASF');
    assert.deepEqual(calls, [{ method: 'GET', path: '/Api/ASF', body: null }]);
  });
});

describe('the engine refusing this program', () => {
  // What the relay gives, then what the page is told: true (refused), false (reached) or nothing.
  const cases = [
    ['engine_banned', () => Promise.reject('engine_banned'), [true]],
    ['engine_banned with a detail', () => Promise.reject('engine_banned: 403'), [true]],
    ['engine_banned as an error object', () => Promise.reject(new Error('engine_banned')), [true]],
    ['another failure of the relay', () => Promise.reject('engine_not_running'), []],
    ['a code that only starts like it', () => Promise.reject('engine_banned_not'), []],
    ['an answer of the engine', () => ({ Success: true, Message: 'OK', Result: null }), [false]],
    ['a refusal of the engine', () => ({ Success: false, Message: 'Bot not found' }), [false]],
  ];
  for (const [name, answer, told] of cases) {
    test(name, async () => {
      const seen = [];
      watchBan((banned) => seen.push(banned));
      useBridge({ asf: answer });
      await asf('GET', '/Api/ASF').catch(() => {});
      assert.deepEqual(seen, told);
    });
  }

  test('the failure still reaches the caller, and the quiet requests see it too', async () => {
    const seen = [];
    watchBan((banned) => seen.push(banned));
    useBridge({ asf: () => Promise.reject('engine_banned') });
    await assert.rejects(asf('GET', '/Api/ASF'), (e) => e === 'engine_banned');
    assert.deepEqual(await getBots(['main']), {});
    assert.equal(await stopBot('main'), null);
    assert.deepEqual(seen, [true, true, true]);
  });
});

describe('bot query', () => {
  test('an empty list makes no request', async () => {
    const { calls } = scripted();
    assert.deepEqual(await getBots([]), {});
    assert.deepEqual(await getBots(undefined), {});
    assert.equal(calls.length, 0);
  });

  test('all names go into one GET, each URL-encoded, commas plain', async () => {
    const { calls } = scripted(() => ({ Success: true, Result: { main: { KeepRunning: true } } }));
    assert.deepEqual(await getBots(['main', 'acc2']), { main: { KeepRunning: true } });
    await getBots(['a b', 'c/d']);
    assert.deepEqual(
      calls.map((c) => [c.method, c.path, c.body]),
      [
        ['GET', '/Api/Bot/main,acc2', null],
        ['GET', '/Api/Bot/a%20b,c%2Fd', null],
      ],
    );
  });

  const failures = [
    ['native failure', () => Promise.reject('http_500')],
    ['engine refusal', () => ({ Success: false, Message: 'Bot not found' })],
    ['null Result', () => ({ Success: true, Result: null })],
    ['Result that is no object', () => ({ Success: true, Result: [1, 2] })],
  ];
  for (const [name, answer] of failures) {
    test(`${name} yields an empty object`, async () => {
      scripted(answer);
      assert.deepEqual(await getBots(['main']), {});
      assert.equal(await getBot('main'), null);
    });
  }

  test('getBot answers only the bot asked for', async () => {
    scripted(() => ({ Success: true, Result: { main: { Nickname: 'A' } } }));
    assert.deepEqual(await getBot('main'), { Nickname: 'A' });
    assert.equal(await getBot('acc2'), null);
    // Inherited object members are no bots.
    assert.equal(await getBot('constructor'), null);
  });
});

describe('bot and command requests', () => {
  const table = [
    [() => saveBot('main', { Enabled: true }), 'POST', '/Api/Bot/main', { BotConfig: { Enabled: true } }],
    [() => sendInput('acc2', INPUT.SteamGuard, 'AB12C'), 'POST', '/Api/Bot/acc2/Input', { Type: 3, Value: 'AB12C' }],
    [() => startBot('main'), 'POST', '/Api/Bot/main/Start', null],
    [() => stopBot('main'), 'POST', '/Api/Bot/main/Stop', null],
    [() => deleteBot('main'), 'DELETE', '/Api/Bot/main', null],
    [() => pauseFarming('main'), 'POST', '/Api/Bot/main/Pause', { Permanent: true, ResumeInSeconds: 0 }],
    [() => holdFarming('main'), 'POST', '/Api/Bot/main/Pause', { Permanent: false, ResumeInSeconds: 0 }],
    [() => resumeFarming('main'), 'POST', '/Api/Bot/main/Resume', null],
    [() => readInventory('acc3'), 'GET', '/Api/Bot/acc3/Inventory/753/6', null],
    [() => command('owns main regex/.*'), 'POST', '/Api/Command', { Command: 'owns main regex/.*' }],
    [() => farmNext('main', 620), 'POST', '/Api/Command', { Command: 'fqadd main 620' }],
    [() => skipGame('acc2', 105600), 'POST', '/Api/Command', { Command: 'fbadd acc2 105600' }],
    [() => queueGames('main', [620, 105600, 440]), 'POST', '/Api/Command', { Command: 'fqadd main 620,105600,440' }],
  ];
  for (const [run, method, path, body] of table) {
    test(`${method} ${path} ${JSON.stringify(body)}`, async () => {
      const { calls } = scripted();
      await run();
      assert.deepEqual(calls, [{ method, path, body }]);
    });
  }

  test('queueGames with no ids sends nothing', async () => {
    const { calls } = scripted();
    assert.equal(await queueGames('main', []), null);
    assert.equal(calls.length, 0);
  });

  test('command answers the engine text', async () => {
    scripted(() => ({ Success: true, Message: 'OK', Result: '<main> Done!' }));
    assert.equal(await farmNext('main', 620), '<main> Done!');
  });

  test('quiet operations turn both kinds of failure into null', async () => {
    for (const answer of [() => ({ Success: false, Message: 'already running' }), () => Promise.reject('offline')]) {
      scripted(answer);
      for (const op of [startBot, stopBot, deleteBot, pauseFarming, holdFarming, resumeFarming]) {
        assert.equal(await op('main'), null);
      }
    }
  });

  test('raising operations pass the refusal on', async () => {
    scripted(() => ({ Success: false, Message: 'nope' }));
    for (const run of [() => saveBot('main', {}), () => sendInput('main', 2, 'x'), () => command('x'), () => readInventory('main')]) {
      await assert.rejects(run(), /nope/);
    }
  });
});

describe('botConfig', () => {
  const cases = [
    ['defaults', { login: 'alice' }, false, [3], 16],
    ['order any farms in Steam order', { login: 'a', order: 'any' }, false, [], 16],
    ['order null counts as fast', { login: 'a', order: null }, false, [3], 16],
    ['most', { login: 'a', order: 'most' }, false, [4], 16],
    ['new', { login: 'a', order: 'new' }, false, [13], 16],
    ['an unknown order has no value', { login: 'a', order: 'toString' }, false, [], 16],
    ['chosen, refundable, paused', { login: 'a', farmMode: 'chosen', skipRefundable: false }, true, [3], 9],
    ['paused only', { login: 'a' }, true, [3], 17],
    ['chosen keeps skipping refundable', { login: 'a', farmMode: 'chosen' }, false, [3], 24],
  ];
  for (const [name, account, paused, orders, prefs] of cases) {
    test(name, () => {
      const cfg = botConfig(account, paused);
      assert.deepEqual(cfg.FarmingOrders, orders);
      assert.equal(cfg.FarmingPreferences, prefs);
    });
  }

  test('keys, their order and fixed values; never a password', () => {
    const cfg = botConfig({ login: 'alice', password: 'secret', order: 'fast' });
    assert.deepEqual(Object.keys(cfg), [
      'Enabled',
      'SteamLogin',
      'RemoteCommunication',
      'FarmingOrders',
      'FarmingPreferences',
      'OnlineStatus',
    ]);
    assert.deepEqual(cfg, {
      Enabled: true,
      SteamLogin: 'alice',
      RemoteCommunication: 0,
      FarmingOrders: [3],
      FarmingPreferences: 16,
      OnlineStatus: 1,
    });
    assert.ok(!JSON.stringify(cfg).includes('secret'));
  });

  test('the shared enumerations hold the engine values', () => {
    assert.deepEqual({ ...INPUT }, { None: 0, Login: 1, Password: 2, SteamGuard: 3, Parental: 4, TwoFactor: 5, QrCodeLogin: 8 });
    assert.deepEqual({ ...ORDERS }, { fast: 3, most: 4, new: 13, any: 0 });
    assert.deepEqual({ ...PREF }, { PausedByDefault: 1, PriorityQueueOnly: 8, SkipRefundable: 16 });
  });
});

describe('bot names', () => {
  const cases = [
    [[], 'main'],
    [[{ bot: 'main' }], 'acc2'],
    [[{ bot: 'main' }, { bot: 'acc3' }], 'acc2'],
    [[{ bot: 'main' }, { bot: 'acc2' }, { bot: 'acc3' }], 'acc4'],
    [[{ bot: 'acc2' }], 'main'],
    [null, 'main'],
  ];
  for (const [accounts, want] of cases) {
    test(`${JSON.stringify(accounts)} → ${want}`, () => assert.equal(nextBotName(accounts), want));
  }

  test('counts up without limit', () => {
    const many = [{ bot: FIRST_BOT }, ...Array.from({ length: 120 }, (_, i) => ({ bot: `acc${i + 2}` }))];
    assert.equal(nextBotName(many), 'acc122');
  });
});

describe('engine log', () => {
  const L = (bot, msg, level = 'INFO') => `2026-01-01 10:00:00|ArchiSteamFarm-1|${level}|${bot}|${msg}`;

  test('markLog is the last line, or empty', async () => {
    scripted(undefined, [L('ASF', 'a'), L('main', 'b')]);
    assert.equal(await markLog(), L('main', 'b'));
    scripted(undefined, []);
    assert.equal(await markLog(), '');
    scripted(undefined, new Error('gone'));
    assert.equal(await markLog(), '');
  });

  const mark = L('main', 'OnConnected() Logging in...');
  const cases = [
    ['empty mark examines every line', [L('main', 'InvalidPassword'), L('ASF', 'x')], '', 'password'],
    ['nothing found', [L('main', 'Connected')], '', null],
    ['only lines after the mark', [L('main', 'InvalidPassword'), mark, L('main', 'ok')], mark, null],
    [
      'a mark seen twice counts from the later one',
      [mark, L('main', 'RateLimitExceeded'), mark, L('main', 'fine')],
      mark,
      null,
    ],
    ['a mark no longer in the log counts from the start', [L('main', 'TwoFactorCodeMismatch')], 'gone', 'code'],
    ['lines of another bot never count', [L('acc2', 'InvalidPassword'), L('main2', 'InvalidPassword')], '', null],
    ['password wins over rate', [L('main', 'RateLimitExceeded'), L('main', 'InvalidPassword')], '', 'password'],
    ['rate wins over code', [L('main', 'InvalidLoginAuthCode'), L('main', 'AccountLoginDeniedThrottle')], '', 'rate'],
    ['e-mail verification counts as rate', [L('main', 'AccountLogonDeniedVerifiedEmailRequired')], '', 'rate'],
    ['e-mail code mismatch', [L('main', 'InvalidLoginAuthCode')], '', 'code'],
    ['the bot name must sit between bars', ['main InvalidPassword', L('xmain', 'InvalidPassword')], '', null],
    [
      'bars inside a message and the WARN level change nothing',
      [
        L('ASF', 'Update() Local version: 1.0 | Remote version: 1.0'),
        L('main', 'OnLoggedOn() Unable to login to Steam: RateLimitExceeded/RateLimitExceeded', 'WARN'),
      ],
      '',
      'rate',
    ],
  ];
  for (const [name, lines, m, want] of cases) {
    test(name, async () => {
      const { logCalls } = scripted(undefined, lines);
      assert.equal(await failureSince(m, 'main'), want);
      assert.deepEqual(logCalls, [80]);
    });
  }

  test('an unreadable log gives no reason', async () => {
    scripted(undefined, new Error('engine folder'));
    assert.equal(await failureSince('', 'main'), null);
  });
});

describe('parseAppIds', () => {
  const cases = [
    [
      'store link, bare id, duplicate, ten digits, word',
      'https://store.steampowered.com/app/620/Portal_2/\n105600, 620; 1234567890 abc',
      [620, 105600],
    ],
    ['nothing', '', []],
    ['missing text', undefined, []],
    ['separators in runs', ' 10 ,, ;\t20;30 ', [10, 20, 30]],
    ['nine digits is the longest bare id', '123456789 1234567890', [123456789]],
    ['a link id may be longer', 'https://x/app/1234567890/', [1234567890]],
    ['the first /app/ digits of a link', 'https://x/app/abc/app/77/app/88', [77]],
    ['leading zeros', '0042', [42]],
    ['a link and a bare id of the same game', 'https://store.steampowered.com/app/440 440', [440]],
    ['a number with a sign is no id', '-5 +7 3.5', []],
  ];
  for (const [name, text, want] of cases) {
    test(name, () => assert.deepEqual(parseAppIds(text), want));
  }
});

describe('spanMinutes', () => {
  const cases = [
    ['1.02:30:59', 1590],
    ['00:45:00', 45],
    ['', 0],
    ['5:7', 0],
    [undefined, 0],
    ['12:00:00.1234567', 720],
    ['3.00:00:00', 4320],
    ['x00:45:00', 0],
    [42, 0],
  ];
  for (const [text, want] of cases) {
    test(`${JSON.stringify(text)} → ${want}`, () => assert.equal(spanMinutes(text), want));
  }
});
