// The page inside the program, with a scripted stand-in for the shell's global object: the engine
// boot and its chip, "Start farming", and polls of many accounts.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { noChromium, useChromium, openPage, shot, scriptedShell, logOut } from './support.js';
import { LANGS } from '../../ui/js/i18n.js';

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);
const chip = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('#engineChip');
    return { tone: c.dataset.tone, text: c.textContent, tip: c.title };
  });

const game = (id, cards = 3) => ({ AppID: id, GameName: `Game ${id}`, CardsRemaining: cards, HoursPlayed: id % 7 });
const farmingBot = (name, games, extra = {}) => ({
  BotName: name,
  KeepRunning: true,
  IsConnectedAndLoggedOn: true,
  IsPlayingPossible: true,
  RequiredInput: 0,
  Nickname: `Nick ${name}`,
  AvatarHash: null,
  CardsFarmer: { Paused: false, CurrentGamesFarming: games.slice(0, 1), GamesToFarm: games, TimeRemaining: '1.02:30:59' },
  ...extra,
});

describe('page with the shell object', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  // With `clock`, the page's timers stand still until a test runs them (support.js).
  const open = async (t, cfg, { clock = false } = {}) => {
    const opened = await openPage(chromium.browser, chromium.origin, { init: scriptedShell, initArg: cfg, clock });
    t.after(() => opened.context.close());
    return opened;
  };

  describe('engine boot', () => {
    test('an installed, current, running engine is left alone', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { settings: { keepAwake: true } });
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      assert.deepEqual(await chip(page), { tone: 'good', text: 'Farm engine ready', tip: '' });
      assert.deepEqual(await calls(page, 'engine_install'), []);
      assert.deepEqual(await calls(page, 'engine_start'), []);
      const awake = await page.evaluate(async () => (await import('/js/app.js')).state.engineAwake);
      assert.equal(awake, true);
      assert.deepEqual(problems, []);
    });

    test('install with progress, then start headless with the stored keep-awake flag', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, {
        info: { installed: false, upToDate: false, running: false },
        progress: [{ done: 0, total: 0 }],
        hold: true,
      });
      await page.waitForFunction(() => typeof window.__release === 'function');
      assert.deepEqual(await chip(page), { tone: 'busy', text: 'Downloading the farm engine… 0%', tip: '' });
      await page.evaluate(() => {
        window.__release();
        window.__release = null;
      });
      await page.waitForFunction(() => typeof window.__release === 'function');
      assert.equal((await chip(page)).text, 'Starting the farm engine…');
      await page.evaluate(() => window.__release());
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      assert.deepEqual(await calls(page, 'engine_start'), [{ keepAwake: false, interactive: false }]);
      assert.deepEqual(problems, []);
    });

    test('progress in whole percent', { timeout: 60000 }, async (t) => {
      const { page } = await open(t, {
        info: { installed: true, upToDate: false, running: true },
        progress: [{ done: 1, total: 3 }],
        hold: true,
      });
      await page.waitForFunction(() => typeof window.__release === 'function');
      assert.equal((await chip(page)).text, 'Downloading the farm engine… 33%');
    });

    const failures = [
      [
        'a failed download shows the download message',
        { info: { installed: false, upToDate: false, running: false }, failInstall: 'download_failed: timed out' },
        'Download failed. Check your internet connection and try again.',
      ],
      [
        'a failed start shows the raw text',
        { info: { installed: true, upToDate: true, running: false }, failStart: 'start_failed: Permission denied' },
        'start_failed: Permission denied',
      ],
      [
        'a checksum mismatch has its own message',
        { info: { installed: false, upToDate: false, running: false }, failInstall: 'checksum_mismatch' },
        'The downloaded file did not pass the safety check, so it was not used.',
      ],
    ];
    for (const [name, cfg, tip] of failures) {
      test(name, { timeout: 60000 }, async (t) => {
        const { page, problems } = await open(t, cfg);
        await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'bad');
        assert.deepEqual(await chip(page), { tone: 'bad', text: 'The farm engine could not startTry again', tip });
        await page.click('[data-action="next"]');
        assert.equal(await page.locator('#signinForm [type="submit"]').isDisabled(), true);
        await shot(page, 'engine-error');

        // "Try again" runs the whole boot again, from engine_info.
        await page.evaluate(() => {
          window.__engine.failInstall = null;
          window.__engine.failStart = null;
        });
        await page.click('#engineChip [data-action="engine-retry"]');
        await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
        assert.equal((await calls(page, 'engine_info')).length, 2);
        assert.equal(await page.locator('#signinForm [type="submit"]').isDisabled(), false);
        assert.deepEqual(problems.filter((p) => !/engine boot/.test(p)), []);
      });
    }
  });

  test('a boot that failed at start and succeeds on "Try again" starts the dashboard polling', { timeout: 60000 }, async (t) => {
    const { page, problems } = await open(t, {
      settings: { wizardDone: true, accounts: [{ bot: 'main', login: 'alice', name: 'Alice' }], current: 'main', tool: 'dash' },
      bots: { main: farmingBot('main', [game(620)]) },
      info: { installed: true, upToDate: true, running: false },
      failStart: 'start_failed: Permission denied',
    });
    await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'bad');
    assert.equal(await page.locator('#dHead .pill').textContent(), 'Stopped');
    await page.evaluate(() => (window.__engine.failStart = null));
    await page.click('#engineChip [data-action="engine-retry"]');
    await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming', null, { timeout: 20000 });
    assert.equal(await page.locator('#dNow h2').textContent(), 'Game 620');
    assert.deepEqual(problems.filter((p) => !/engine boot/.test(p)), []);
  });

  describe('Start farming', () => {
    const prepared = (page, account) =>
      page.evaluate(async (a) => {
        const app = await import('/js/app.js');
        app.openWizard(a, 4, { kind: 'ok', bot: { Nickname: 'Alice' } });
      }, account);
    const alice = { bot: 'main', login: 'alice', farmMode: 'chosen', order: 'new', chosenText: '620 730\n570', skipRefundable: true, level: 0 };

    test('keep-awake restart before the configuration, games queued once the engine knows the bot', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { bots: { main: farmingBot('main', [game(620)]) } });
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      await prepared(page, alice);
      await page.evaluate(async () => {
        const app = await import('/js/app.js');
        await app.saveSettings({ keepAwake: true });
      });
      await page.evaluate(() => window.__calls.splice(0));
      await page.click('[data-action="finish"]');
      await page.waitForSelector('.home');
      const order = await page.evaluate(() =>
        window.__calls
          .filter(([c, a]) => c !== 'asf_request' || a.method !== 'GET')
          .map(([c, a]) => (c === 'asf_request' ? `${a.method} ${a.path} ${JSON.stringify(a.body)}` : `${c} ${JSON.stringify(a)}`)),
      );
      assert.match(order[0], /^settings_set .*"wizardDone":true/);
      assert.deepEqual(order.slice(1, 6), [
        'set_autostart {"enabled":false}',
        'engine_start {"keepAwake":true,"interactive":false}',
        'POST /Api/Bot/main {"BotConfig":{"Enabled":true,"SteamLogin":"alice","RemoteCommunication":0,"FarmingOrders":[13],"FarmingPreferences":24,"OnlineStatus":1}}',
        'POST /Api/Command {"Command":"fqadd main 620,730,570"}',
        'POST /Api/Bot/main/Start null',
      ]);
      const s = await page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
      assert.deepEqual([s.wizardDone, s.current, s.accounts.length], [true, 'main', 1]);
      assert.deepEqual(problems, []);
    });

    test('an engine that does not know the bot is asked 20 times, 750 ms apart, then the games are queued anyway', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, {}, { clock: true });
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      await prepared(page, alice);
      // Each engine request with the page's time.
      await page.evaluate(() => {
        window.__sent = [];
        const push = window.__calls.push.bind(window.__calls);
        window.__calls.push = (call) => {
          if (call[0] === 'asf_request') window.__sent.push([Date.now(), call[1]]);
          return push(call);
        };
      });
      await page.click('[data-action="finish"]');
      const queued = () => page.evaluate(() => window.__sent.some(([, a]) => /^fqadd /.test(a.body?.Command ?? '')));
      for (let ran = 0; !(await queued()); ran += 50) {
        assert.ok(ran < 30000, 'the games were never queued');
        await page.clock.runFor(50);
      }
      const sent = await page.evaluate(() => window.__sent);
      const fqadd = sent.findIndex(([, a]) => a.body?.Command);
      const queuedAt = sent[fqadd][0];
      // The polls that start after the finish ask for the same bot.
      const looks = sent.slice(0, fqadd).filter(([, a]) => a.method === 'GET' && a.path === '/Api/Bot/main').map(([at]) => at);
      assert.equal(looks.length, 20);
      assert.deepEqual(looks.map((at) => at - looks[0]), Array.from({ length: 20 }, (_, i) => i * 750));
      assert.equal(queuedAt - looks[0], 20 * 750);
      assert.deepEqual(problems, []);
    });

    test('a refused configuration stops the finish with its text; a second press repeats it', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { refuse: { 'POST /Api/Bot/main': 'BotConfig is invalid!' } });
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      await prepared(page, { ...alice, farmMode: 'all' });
      await page.click('[data-action="finish"]');
      await page.waitForSelector('#startErr:not([hidden])');
      assert.equal(await page.locator('#startErr').textContent(), 'BotConfig is invalid!');
      assert.equal(await page.locator('[data-action="finish"]').textContent(), 'Start farming');
      assert.equal(await page.locator('[data-action="finish"]').isDisabled(), false);
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'wizard');
      await page.evaluate(() => (window.__engine.refuse = {}));
      await page.click('[data-action="finish"]');
      // The first press already stored the account, so it no longer counts as added.
      await page.waitForSelector('#view[data-mode="dash"]');
      assert.equal((await calls(page, 'settings_set')).filter((a) => a.patch.wizardDone).length, 2);
      assert.deepEqual(problems, []);
    });
  });

  describe('leaving the wizard and logging out', () => {
    const accounts = [
      { bot: 'main', login: 'alice', name: 'Alice' },
      { bot: 'acc2', login: 'bob', name: 'Bob' },
    ];
    const settings = { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en' };
    const bots = { main: farmingBot('main', [game(620)]), acc2: farmingBot('acc2', [game(730)]) };
    const engineWork = (page) =>
      page.evaluate(() =>
        window.__calls
          .filter(([c, a]) => c === 'asf_request' && a.method !== 'GET')
          .map(([, a]) => `${a.method} ${a.path}`),
      );

    test('"Back to the farm" from the Settings wizard of a saved account deletes nothing', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { settings, bots });
      await page.waitForSelector('#dNow h2');
      await page.click('#btnSettings');
      assert.equal(await page.locator('#wizStep').getAttribute('data-step'), 'what');
      await page.click('[data-action="to-dash"]');
      await page.waitForSelector('#dNow h2');
      await page.waitForTimeout(300);
      assert.deepEqual(await engineWork(page), []);
      assert.deepEqual(problems, []);
    });

    // The engine's part first, the settings patch that removes the account last.
    const order = (page, bot) =>
      page.evaluate(
        (b) =>
          window.__calls
            .filter(([c, a]) =>
              c === 'asf_request'
                ? a.method !== 'GET' && a.path.startsWith(`/Api/Bot/${b}`)
                : c === 'settings_set' && Array.isArray(a.patch.accounts) && !a.patch.accounts.some((x) => x.bot === b),
            )
            .map(([c, a]) => (c === 'settings_set' ? `settings ${a.patch.accounts.map((x) => x.bot)}` : `${a.method} ${a.path}`)),
        bot,
      );
    const stored = (page) => page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
    test('logging out one of two accounts stops and deletes its bot, then removes it from the settings', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { settings: { ...settings, current: 'acc2' }, bots });
      await page.waitForSelector('#dHead .d-tab');
      await page.click('#accounts [data-account="acc2"]');
      await page.click('#accounts .acct-menu [data-action="logout"]');
      assert.equal(await page.locator('#askTitle').textContent(), 'Log out of Nick acc2?');
      await page.click('#askYes');
      await page.waitForFunction(() => document.querySelectorAll('#accounts [data-account]').length === 1);
      const s = await stored(page);
      assert.deepEqual([s.accounts.map((a) => a.bot), s.current, s.wizardDone], [['main'], 'main', true]);
      assert.deepEqual(await order(page, 'acc2'), ['POST /Api/Bot/acc2/Stop', 'DELETE /Api/Bot/acc2', 'settings main']);
      assert.equal(await page.locator('#dHead h2').textContent(), 'Nick main');
      assert.equal(await page.locator('#dHead .d-tab').count(), 0);
      assert.deepEqual(problems, []);
    });

    const refusal = 'could not delete acc2.db: Permission denied';
    // [case, stored settings, the account logged out, the view it was in]
    const failures = [
      ['one of two accounts', { ...settings, current: 'acc2' }, 'acc2', 'dash'],
      ['the last account', { ...settings, accounts: [accounts[1]], current: 'acc2' }, 'acc2', 'dash'],
    ];
    for (const [name, start, bot, mode] of failures) {
      test(`${name}: when the settings cannot drop it, the account stays and its menu says why`, { timeout: 60000 }, async (t) => {
        const { page, problems } = await open(t, { settings: start, bots, removeError: refusal });
        await page.waitForSelector('#dNow h2');
        const before = await stored(page);
        await logOut(page, bot);
        await page.waitForSelector('#accounts .acct-menu .menu-err');
        assert.equal(
          await page.locator('#accounts .acct-menu .menu-err').textContent(),
          `Logging out did not finish, so the account stays on this PC: ${refusal}`,
        );
        await shot(page, `logout-failed-${bot}-${start.accounts.length}`);
        const rest = start.accounts.map((a) => a.bot).filter((b) => b !== bot);
        // Asked last, refused, and nothing of it stored.
        assert.deepEqual(await order(page, bot), [`POST /Api/Bot/${bot}/Stop`, `DELETE /Api/Bot/${bot}`, `settings ${rest}`]);
        assert.deepEqual(await stored(page), before);
        assert.equal(await page.locator('#view').getAttribute('data-mode'), mode);
        assert.equal(await page.locator(`#accounts [data-account="${bot}"]`).count(), 1);
        assert.equal(await page.locator('#dHead h2').textContent(), 'Nick acc2');
        // The polls go on for it: a poll is what shows the account's bot gone from the engine.
        const polls = (await calls(page, 'asf_request')).filter((a) => a.method === 'GET').length;
        await page.waitForFunction(
          (n) => window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'GET').length > n,
          polls,
          { timeout: 10000 },
        );
        // Escape closes the menu and its message; a second try, now allowed, removes the account.
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('#accounts .menu-err').count(), 0);
        await page.evaluate(() => (window.__engine.removeError = null));
        await logOut(page, bot);
        await page.waitForFunction((b) => !document.querySelector(`#accounts [data-account="${b}"]`), bot);
        assert.deepEqual((await stored(page)).accounts.map((a) => a.bot), rest);
        assert.deepEqual(problems, []);
      });
    }
  });

  describe('sign-in while the wizard closes', () => {
    const alice = { bot: 'main', login: 'alice', name: 'Alice', farmMode: 'all', order: 'fast', skipRefundable: true };
    const one = { wizardDone: true, accounts: [alice], current: 'main', tool: 'dash', lang: 'en' };
    const configs = (page, bot) =>
      page.evaluate(
        (b) => window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'POST' && a.path === `/Api/Bot/${b}`).map(([, a]) => a.body.BotConfig),
        bot,
      );
    const work = (page, bot) =>
      page.evaluate(
        (b) =>
          window.__calls
            .filter(([c, a]) => c === 'asf_request' && a.path.startsWith(`/Api/Bot/${b}`))
            .map(([, a]) => `${a.method} ${a.path}`),
        bot,
      );
    const ready = (page) => page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
    const signInWith = async (page, password) => {
      await page.fill('#signinForm [name="password"]', password);
      await page.click('#signinForm [type="submit"]');
    };

    test('"Start farming" ends a sign-in that still runs: it never stops the bot afterwards', { timeout: 90000 }, async (t) => {
      const stopped = { ...farmingBot('main', []), KeepRunning: false, IsConnectedAndLoggedOn: false };
      const { page, problems } = await open(t, { settings: one, bots: { main: stopped } }, { clock: true });
      await ready(page);
      await page.click('#btnSettings');
      await page.click('.wiz-rail [data-step="1"]');
      await signInWith(page, 'pw');
      await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'asf_request' && a.path === '/Api/Bot/main' && a.method === 'POST'));
      await page.click('.wiz-rail [data-step="4"]');
      await page.click('[data-action="finish"]');
      await page.waitForSelector('#view[data-mode="dash"]');
      const before = (await work(page, 'main')).length;
      // Past the sign-in's 45 s give-up.
      await page.clock.runFor(60000);
      const after = (await work(page, 'main')).slice(before);
      assert.deepEqual(after.filter((w) => !w.startsWith('GET')), [], 'nothing but polls after the finish');
      assert.deepEqual(problems, []);
    });

    // Nothing of the wizard is stored when it is left, so the saved account's own configuration (not
    // paused, enabled) goes back to its bot.
    const roads = [
      ['password', (page) => signInWith(page, 'pw'), '/Api/Bot/main'],
      ['QR code', (page) => page.click('[data-action="signin-qr"]'), '/Api/Bot/main/Input'],
    ];
    const exits = [
      ['"Back to the farm"', (page) => page.click('[data-action="to-dash"]')],
      [
        '"Add account" from the account menu',
        async (page) => {
          await page.click('#accounts [data-account="main"]');
          await page.click('#accounts .acct-menu [data-action="add-account"]');
        },
      ],
    ];
    const own = { Enabled: true, SteamLogin: 'alice', RemoteCommunication: 0, FarmingOrders: [3], FarmingPreferences: 16, OnlineStatus: 1 };
    for (const [road, begin, sent] of roads) {
      for (const [exit, leave] of exits) {
        test(`a ${road} relogin left through ${exit} gives the bot its own configuration back`, { timeout: 90000 }, async (t) => {
          const asking = farmingBot('main', [game(620)], { RequiredInput: 2 });
          const { page, problems } = await open(t, { settings: one, bots: { main: asking } }, { clock: true });
          await ready(page);
          await page.click('#dInput [data-action="relogin"]');
          await begin(page);
          await page.waitForFunction((p) => window.__calls.some(([c, a]) => c === 'asf_request' && a.path === p), sent);
          const during = (await configs(page, 'main')).at(-1);
          assert.ok(during.FarmingPreferences & 1 || during.Enabled === false, 'the sign-in saved its own configuration');
          await leave(page);
          await page.waitForFunction(
            () => {
              const last = window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'POST' && a.path === '/Api/Bot/main').at(-1);
              return last && last[1].body.BotConfig.FarmingPreferences === 16;
            },
            null,
            { timeout: 15000 },
          );
          assert.deepEqual((await configs(page, 'main')).at(-1), own);
          assert.deepEqual(problems, []);
        });
      }
    }

    test('logging out the last account ends an "Add account" sign-in and removes its bot', { timeout: 90000 }, async (t) => {
      const { page, problems } = await open(t, { settings: one, bots: { main: farmingBot('main', [game(620)]) } }, { clock: true });
      await ready(page);
      await page.click('#accounts [data-action="add-account"]');
      await page.fill('#signinForm [name="login"]', 'bob');
      await signInWith(page, 'pw');
      await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'asf_request' && a.method === 'POST' && a.path === '/Api/Bot/acc2'));
      await page.click('#accounts [data-account="main"]');
      await page.click('#accounts .acct-menu [data-action="logout"]');
      await page.click('#askYes');
      await page.waitForFunction(
        () => window.__calls.some(([c, a]) => c === 'asf_request' && a.method === 'DELETE' && a.path === '/Api/Bot/acc2'),
        null,
        { timeout: 15000 },
      );
      await page.waitForSelector('#signinForm');
      assert.deepEqual((await work(page, 'main')).filter((w) => !w.startsWith('GET')), ['POST /Api/Bot/main/Stop', 'DELETE /Api/Bot/main']);
      const acc2 = await work(page, 'acc2');
      assert.deepEqual(acc2.filter((w) => !w.startsWith('GET')).slice(-2), ['POST /Api/Bot/acc2/Stop', 'DELETE /Api/Bot/acc2']);
      // Past the sign-in's 30 s give-up: nothing more for acc2, and the fresh form shows no failure.
      await page.clock.runFor(40000);
      assert.deepEqual((await work(page, 'acc2')).slice(acc2.length), []);
      assert.equal(await page.locator('#signinForm .err').count(), 0);
      assert.equal(await page.locator('#signinForm [name="login"]').inputValue(), '');
      const draft = await page.evaluate(async () => (await import('/js/app.js')).state.draft.bot);
      assert.equal(draft, 'main');
      assert.deepEqual(problems, []);
    });
  });

  test('the Telegram token: filled back masked, shown on demand, and Enter connects', { timeout: 60000 }, async (t) => {
    const token = '123456:AAStoredSecret';
    const settings = {
      wizardDone: true,
      accounts: [{ bot: 'main', login: 'alice', name: 'Alice' }],
      current: 'main',
      lang: 'en',
      telegram: { token, chatId: 7 },
    };
    const { page, problems } = await open(t, { settings, bots: { main: farmingBot('main', []) }, commands: { telegram_link: 99 } });
    await page.waitForSelector('#dHead .pill');
    await page.click('#btnSettings');
    await page.click('.wiz-rail [data-action="goto"][data-step="3"]');
    await page.click('#wizStep [data-action="tg-open"]');
    await page.locator('#tg').waitFor({ state: 'visible' });
    const field = page.locator('#tgToken');
    const eye = (pressed) => page.getByRole('button', { name: 'Show the token', pressed });

    assert.equal(await field.inputValue(), token);
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await eye(false).count(), 1);
    await eye(false).click();
    assert.equal(await field.getAttribute('type'), 'text');
    assert.equal(await eye(true).count(), 1);
    await eye(true).click();
    assert.equal(await field.getAttribute('type'), 'password');
    // Shown when the dialog closed, masked again when it opens.
    await eye(false).click();
    await page.locator('#tg form[method="dialog"] button').click();
    await page.locator('#tg').waitFor({ state: 'hidden' });
    await page.click('#wizStep [data-action="tg-open"]');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await eye(false).count(), 1);

    await field.fill('777:NewSecret');
    await field.press('Enter');
    await page.waitForFunction(() => document.querySelector('#tgStatus').textContent === 'Connected. Notifications will come to this chat.');
    assert.deepEqual(await calls(page, 'telegram_link'), [{ token: '777:NewSecret' }]);
    assert.equal(await page.locator('#tg').isVisible(), true, 'Enter leaves the dialog open');
    const stored = await page.evaluate(async () => (await import('/js/app.js')).state.settings.telegram);
    assert.deepEqual(stored, { token: '777:NewSecret', chatId: 99 });
    assert.deepEqual(problems, []);
  });

  // A settings write refused by the store (a full disk): every control that stores a setting shows
  // what the store holds again, the page's own settings do not keep the refused value, and a line
  // near the control says why.
  describe('a refused settings write', () => {
    const REFUSAL = 'No space left on device';
    // The store refuses every write from now on, or takes them again.
    const refuseWrites = (page, on) =>
      page.evaluate((e) => (e ? (window.__engine.commands.settings_set = { error: e }) : delete window.__engine.commands.settings_set), on ? REFUSAL : null);
    const WHY = `This change could not be saved, so everything stays as it was: ${REFUSAL}`;
    const accounts = [
      { bot: 'main', login: 'alice', name: 'Alice', level: 7 },
      { bot: 'acc2', login: 'bob', name: 'Bob' },
    ];
    const settings = {
      wizardDone: true,
      accounts,
      current: 'main',
      tool: 'dash',
      lang: 'en',
      keepAwake: false,
      freeSeen: ['s55'],
      telegram: { token: '111:OldToken', chatId: 5 },
    };
    const cfg = {
      settings,
      bots: { main: farmingBot('main', [game(620)]), acc2: farmingBot('acc2', [game(730)]) },
      commands: { free_get: { v: 1, steam: [{ subid: 55, name: 'Soundtrack' }], keys: [] }, telegram_link: 9 },
      results: { 'POST /Api/Command addlicense': '<main> ID: sub/55 | Status: OK/NoDetail\n<acc2> ID: sub/55 | Status: OK/NoDetail' },
    };
    const inMemory = (page) => page.evaluate(async () => (await import('/js/app.js')).state.settings);
    const stored = (page) => page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
    const options = async (page) => {
      await page.click('#btnSettings');
      await page.click('.wiz-rail [data-action="goto"][data-step="3"]');
    };

    // [control, how the user changes it, the line that says why, what the page shows and holds then]
    const cases = [
      [
        'the auto-claim box',
        async (page) => {
          await page.waitForSelector('#dFree [data-free-auto]');
          await page.click('#dFree [data-free-auto]');
        },
        '#dFree .free-err',
        async (page) => {
          assert.equal(await page.isChecked('#dFree [data-free-auto]'), false);
          assert.equal((await inMemory(page)).freeAuto, undefined);
          assert.deepEqual(await calls(page, 'asf_request').then((a) => a.filter((r) => /addlicense/.test(r.body?.Command))), []);
        },
      ],
      [
        'the toggles of the options step, stored when it is left',
        async (page) => {
          await options(page);
          await page.locator('.toggle', { hasText: 'Keep running in the tray' }).click();
          await page.locator('.toggle', { hasText: 'Keep the PC awake' }).click();
          await page.click('[data-action="next"]');
        },
        '#wizStep .err',
        async (page) => {
          assert.equal(await page.locator('#wizStep').getAttribute('data-step'), 'options');
          assert.equal(await page.isChecked('[name="minimizeToTray"]'), true);
          assert.equal(await page.isChecked('[name="keepAwake"]'), false);
          const s = await inMemory(page);
          assert.deepEqual([s.minimizeToTray, s.keepAwake], [undefined, false]);
        },
      ],
      [
        'the language menu',
        async (page) => {
          await page.click('#langBtn');
          await page.click('#langList [data-lang="de"]');
        },
        '#langErr',
        async (page) => {
          assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
          assert.equal(await page.textContent('#langName'), 'English');
          assert.equal(await page.textContent('#dHead .pill'), 'Farming');
          assert.equal((await inMemory(page)).lang, 'en');
        },
      ],
      [
        'the Telegram token, connected',
        async (page) => {
          await options(page);
          await page.click('#wizStep [data-action="tg-open"]');
          await page.fill('#tgToken', '222:NewToken');
          await page.click('#tg [data-action="tg-link"]');
        },
        '#tgStatus.is-error',
        async (page) => {
          assert.equal(await page.inputValue('#tgToken'), '111:OldToken');
          assert.deepEqual((await inMemory(page)).telegram, settings.telegram);
          assert.equal(await page.textContent('#wizStep [data-action="tg-open"]'), 'Telegram: Connected');
        },
      ],
      [
        'the Telegram token, turned off',
        async (page) => {
          await options(page);
          await page.click('#wizStep [data-action="tg-open"]');
          await page.click('#tg [data-action="tg-off"]');
        },
        '#tgStatus.is-error',
        async (page) => {
          assert.equal(await page.inputValue('#tgToken'), '111:OldToken');
          assert.equal(await page.isVisible('#tgOff'), true);
          assert.deepEqual((await inMemory(page)).telegram, settings.telegram);
        },
      ],
      [
        'the level field',
        async (page) => {
          await page.fill('#dLevel [name="lvl"]', '33');
        },
        '#lvlErr',
        async (page) => {
          assert.equal(await page.inputValue('#dLevel [name="lvl"]'), '7');
          assert.equal(await page.textContent('#lvlA'), 'Level 7 → 10');
          assert.equal((await inMemory(page)).accounts[0].level, 7);
        },
      ],
      [
        'the tool switch',
        async (page) => {
          await page.click('#toolNav [data-tool="ach"]');
        },
        '#toolNav .tool-err',
        async (page) => {
          assert.equal(await page.getAttribute('#view', 'data-mode'), 'dash');
          await page.waitForSelector('#dHead .pill');
          const pressed = await page.$$eval('#toolNav [data-tool]', (b) => b.map((x) => [x.dataset.tool, x.getAttribute('aria-pressed')]));
          assert.deepEqual(pressed, [['dash', 'true'], ['ach', 'false']]);
          assert.equal(await page.locator('#toolNav [data-tool="ach"] .new').count(), 1);
          const s = await inMemory(page);
          assert.deepEqual([s.tool, s.achSeen], ['dash', undefined]);
        },
      ],
      [
        'the account tabs',
        async (page) => {
          await page.locator('#dHead .d-tab').nth(1).click();
        },
        '#accounts .acct-menu .menu-err',
        async (page) => {
          assert.equal(await page.textContent('#dHead h2'), 'Nick main');
          assert.equal(await page.getAttribute('#dHead .d-tab.is-on', 'data-bot'), 'main');
          assert.equal((await inMemory(page)).current, 'main');
        },
      ],
    ];
    for (const [name, change, why, shows] of cases) {
      test(`${name}: shows what is stored and says why`, { timeout: 60000 }, async (t) => {
        const { page, problems } = await open(t, cfg);
        await page.waitForSelector('#dHead .pill');
        const before = await stored(page);
        await refuseWrites(page, true);
        await change(page);
        await page.waitForSelector(`${why}:not([hidden])`);
        assert.equal(await page.textContent(why), WHY);
        await shows(page);
        await shot(page, `refused-${name.replace(/\W+/g, '-')}`);
        assert.deepEqual(await stored(page), before, 'nothing stored');
        assert.deepEqual(problems, []);
      });
    }

    test('the tool switch: its line goes at the next press elsewhere, and the next accepted switch stores the tool', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, cfg);
      await page.waitForSelector('#dHead .pill');
      await refuseWrites(page, true);
      await page.click('#toolNav [data-tool="ach"]');
      await page.waitForSelector('#toolNav .tool-err');
      // Polls redraw the frame; the line stays until the user turns elsewhere.
      await page.evaluate(async () => (await import('/js/app.js')).render());
      assert.equal(await page.locator('#toolNav .tool-err').count(), 1);
      await page.click('#dHead h2');
      assert.equal(await page.locator('#toolNav .tool-err').count(), 0);
      await refuseWrites(page, false);
      await page.click('#toolNav [data-tool="ach"]');
      await page.waitForFunction(() => !document.querySelector('#toolNav [data-tool="ach"] .new'));
      assert.equal(await page.getAttribute('#view', 'data-mode'), 'ach');
      const s = await stored(page);
      assert.deepEqual([s.tool, s.achSeen], ['ach', true]);
      assert.equal(await page.locator('#toolNav .tool-err').count(), 0);
      assert.deepEqual(problems, []);
    });

    test('the next accepted write stores the change and the line goes', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, cfg);
      await page.waitForSelector('#dFree [data-free-auto]');
      await refuseWrites(page, true);
      await page.click('#dFree [data-free-auto]');
      await page.waitForSelector('#dFree .free-err');
      await refuseWrites(page, false);
      await page.click('#dFree [data-free-auto]');
      await page.waitForSelector('#dFree .free-done');
      assert.equal(await page.locator('#dFree .free-err').count(), 0);
      assert.equal(await page.isChecked('#dFree [data-free-auto]'), true);
      assert.equal((await stored(page)).freeAuto, true);
      assert.deepEqual(problems, []);
    });
  });

  // While a dialog, the update overlay or an account menu is open, the keys stay in it: the focus
  // goes in when it opens, Tab and Shift+Tab go round inside, and it comes back where it was.
  describe('the keyboard stays in an open layer', () => {
    // The focused element: "body", or the first of the selectors that holds it, else its markup.
    const focusIn = (page, selectors) =>
      page.evaluate((sels) => {
        const a = document.activeElement;
        if (!a || a === document.body) return 'body';
        return sels.find((s) => a.closest(s)) ?? a.outerHTML.slice(0, 80);
      }, selectors);
    const described = (page) =>
      page.evaluate(() => {
        const a = document.activeElement;
        return `${a.tagName}#${a.id}.${a.className}[${a.dataset.action ?? a.dataset.account ?? a.textContent.trim().slice(0, 20)}]`;
      });
    // Tab and Shift+Tab a few times round; every focus stays inside and more than one control gets it.
    async function roundTrip(page, layer, name) {
      const seen = new Set();
      for (const key of [...Array(9).fill('Tab'), ...Array(9).fill('Shift+Tab')]) {
        await page.keyboard.press(key);
        assert.equal(await focusIn(page, [layer]), layer, `${name}: ${key} left it for ${await described(page)}`);
        seen.add(await described(page));
      }
      assert.ok(seen.size >= 2, `${name}: the focus moves between its controls: ${[...seen]}`);
    }

    test('the update overlay: nothing behind it gets the keys or the pointer until it goes', { timeout: 60000 }, async (t) => {
      const update = { current: '0.3.0', latest: '0.3.1', available: true };
      // The install fails; the page's clock holds the overlay up until the test lets it go.
      const { page, problems } = await open(
        t,
        { settings: { lang: 'en' }, commands: { update_check: update, update_install: { error: 'checksum' } } },
        { clock: true },
      );
      await page.waitForFunction(() => !document.querySelector('#updating').hidden && document.querySelector('#updPct').textContent === '');
      assert.equal(await focusIn(page, ['#updating']), '#updating');
      for (const key of [...Array(5).fill('Tab'), ...Array(5).fill('Shift+Tab'), 'Enter', ' ']) {
        await page.keyboard.press(key);
        assert.equal(await focusIn(page, ['#updating']), '#updating', `${key} left it for ${await described(page)}`);
      }
      // The footer is not under the overlay, yet its About button takes no click either.
      const about = await page.locator('#btnAbout').boundingBox();
      await page.mouse.click(about.x + about.width / 2, about.y + about.height / 2);
      assert.equal(await page.evaluate(() => document.querySelector('#about').open), false);
      assert.deepEqual(await calls(page, 'open_external'), []);
      // The window's own buttons stay for the pointer.
      assert.deepEqual(
        await page.evaluate(() => [...document.querySelectorAll('#titlebar > *, #view, .foot')].filter((el) => !el.inert).map((el) => el.id)),
        ['winCtl'],
      );

      // The overlay goes after the failure's pause, and with it the hold on the page.
      await page.clock.runFor(3500);
      await page.waitForSelector('#updating', { state: 'hidden' });
      assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0);
      await page.focus('#btnAbout');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#about[open]');
      assert.deepEqual(problems, []);
    });

    const accounts = [
      { bot: 'main', login: 'alice', name: 'Alice' },
      { bot: 'acc2', login: 'bob', name: 'Bob' },
    ];
    const cfg = {
      settings: { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en' },
      bots: { main: farmingBot('main', [game(620), game(730)]), acc2: farmingBot('acc2', []) },
    };
    // [layer, how to get there, the control that opens it, the open layer]
    const layers = [
      ['About', null, '#btnAbout', '#about'],
      ['the question before a skip', null, '#dQueue [data-action="skip"]', '#ask'],
      [
        'Telegram',
        async (page) => {
          await page.click('#btnSettings');
          await page.click('.wiz-rail [data-action="goto"][data-step="3"]');
        },
        '#wizStep [data-action="tg-open"]',
        '#tg',
      ],
      ['an account menu', null, '#accounts [data-account="acc2"]', '#accounts .acct-menu'],
    ];
    for (const [name, before, opener, layer] of layers) {
      test(`${name}: opened by the keyboard, it keeps it, and Escape gives the focus back`, { timeout: 60000 }, async (t) => {
        const { page, problems } = await open(t, cfg);
        await page.waitForSelector('#dQueue [data-action="skip"]');
        await before?.(page);
        await page.focus(opener);
        await page.keyboard.press('Enter');
        await page.waitForSelector(layer);
        assert.equal(await focusIn(page, [layer]), layer, 'the focus goes in');
        await roundTrip(page, layer, name);
        await page.keyboard.press('Escape');
        await page.waitForFunction((l) => !document.querySelector(l)?.checkVisibility(), layer);
        assert.equal(await focusIn(page, [opener]), opener, 'the focus comes back');
        assert.deepEqual(problems, []);
      });
    }
  });

  describe('polls', () => {
    const names = ['main', ...Array.from({ length: 9 }, (_, i) => `acc${i + 2}`)];
    const accounts = names.map((bot) => ({ bot, login: `login-${bot}`, name: bot }));
    const games = Array.from({ length: 40 }, (_, i) => game(1000 + i, 1 + (i % 4)));
    const bots = Object.fromEntries(names.map((n) => [n, farmingBot(n, games)]));
    const settings = { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en' };

    test('the engine is asked every 3 s, one request for all accounts', { timeout: 60000 }, async (t) => {
      const two = { ...settings, accounts: accounts.slice(0, 2) };
      const { page, problems } = await open(t, { settings: two, bots }, { clock: true });
      await page.waitForSelector('#dHead .pill');
      const polls = async () => (await calls(page, 'asf_request')).filter((a) => a.method === 'GET' && a.path === '/Api/Bot/main,acc2').length;
      const first = await polls();
      assert.equal(first, 1, 'the first poll at once');
      for (const [ms, want] of [[2999, 1], [1, 2], [2999, 2], [1, 3]]) {
        await page.clock.runFor(ms);
        assert.equal(await polls(), want, `${ms} ms later`);
      }
      assert.deepEqual(problems, []);
    });

    test('ten accounts, a long queue and a password asked: typing survives the polls', { timeout: 90000 }, async (t) => {
      bots.main = farmingBot('main', games, { RequiredInput: 2 });
      // The 3 s poll is held, so the requests counted below are the test's own.
      const { page, problems } = await open(t, { settings, bots }, { clock: true });
      await page.waitForSelector('#dQueue .q-row');
      assert.equal(await page.locator('#dHead .d-tab').count(), 10);
      assert.equal(await page.locator('#dQueue .q-row').count(), 30, 'at most 30 games');
      assert.equal(await page.locator('#dQueue .q-row [data-app="1000"]').count(), 0, 'never the game being farmed');
      assert.equal(await page.locator('#dNow h2').textContent(), 'Game 1000');
      assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), ['100', '40', '1 d 2 h']);
      assert.equal(await page.locator('#dInput').isVisible(), true);
      await page.fill('#dashPassword [name="password"]', 'half-typ');
      await page.focus('#dashPassword [name="password"]');
      const marked = await page.evaluate(() => {
        document.querySelector('#dInput form').dataset.probe = '1';
        return document.querySelector('#dInput').dataset.need;
      });
      assert.equal(marked, 'main:2');
      // Cards fall between polls: the figures follow, the attention panel stays as it is.
      await page.evaluate(() => {
        window.__engine.bots.main.CardsFarmer.GamesToFarm[0].CardsRemaining = 0;
        window.__engine.bots.main.CardsFarmer.GamesToFarm.shift();
        window.__engine.bots.main.CardsFarmer.CurrentGamesFarming = [window.__engine.bots.main.CardsFarmer.GamesToFarm[0]];
      });
      const polled = (await calls(page, 'asf_request')).length;
      await page.evaluate(async () => (await import('/js/app.js')).pollOnce());
      assert.equal((await calls(page, 'asf_request')).length, polled + 1, 'one request for all ten accounts');
      assert.equal(await page.locator('#dNow h2').textContent(), 'Game 1001');
      assert.equal(await page.locator('#dQueue .q-row').count(), 30);
      assert.equal(await page.locator('#dInput form').getAttribute('data-probe'), '1', 'not rebuilt');
      assert.equal(await page.inputValue('#dashPassword [name="password"]'), 'half-typ');
      assert.equal(await page.evaluate(() => document.activeElement?.name), 'password');
      await shot(page, 'dash-ten-accounts');

      // A change of the asked input kind rebuilds the panel.
      await page.evaluate(() => (window.__engine.bots.main.RequiredInput = 3));
      await page.evaluate(async () => (await import('/js/app.js')).pollOnce());
      assert.equal(await page.locator('#dInput #codeForm').getAttribute('data-kind'), 'email');
      assert.equal(await page.locator('#dInput [name="password"]').count(), 0);
      assert.deepEqual(problems, []);
    });

    test('answers from the dashboard: the password goes to the engine; a refused code is marked', { timeout: 90000 }, async (t) => {
      const one = { ...settings, accounts: accounts.slice(0, 1) };
      const { page, problems } = await open(t, { settings: one, bots: { main: farmingBot('main', games, { RequiredInput: 2 }) } });
      await page.waitForSelector('#dashPassword');
      await page.fill('#dashPassword [name="password"]', 'p@ss word');
      await page.evaluate(() => window.__calls.splice(0));
      await page.click('#dashPassword [type="submit"]');
      await page.waitForFunction(() => window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'GET').length);
      const posts = (await calls(page, 'asf_request')).filter((a) => a.method === 'POST');
      assert.deepEqual(posts, [
        { method: 'POST', path: '/Api/Bot/main/Input', body: { Type: 2, Value: 'p@ss word' } },
        { method: 'POST', path: '/Api/Bot/main/Start', body: null },
      ]);
      const s = await page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
      assert.ok(!JSON.stringify(s).includes('p@ss'));

      await page.evaluate(() => {
        window.__engine.bots.main.RequiredInput = 5;
        window.__engine.refuse['POST /Api/Bot/main/Input'] = 'Value is invalid!';
      });
      await page.evaluate(async () => (await import('/js/app.js')).pollOnce());
      await page.type('#dInput [name="code"]', ' ab1 2c');
      assert.equal(await page.inputValue('#dInput [name="code"]'), 'AB12C');
      await page.click('#dInput #codeForm [type="submit"]');
      await page.waitForSelector('#dInput .err');
      assert.equal(await page.locator('#dInput .err').textContent(), 'That code did not work. Wait for a fresh one and try again.');
      assert.equal(await page.locator('#dInput #codeForm').getAttribute('data-kind'), 'app');
      assert.deepEqual(problems, []);
    });

    test('"All cards collected" is announced once, after the last card', { timeout: 90000 }, async (t) => {
      const one = { ...settings, accounts: accounts.slice(0, 1) };
      const { page } = await open(t, { settings: one, bots: { main: farmingBot('main', [game(620, 1)]) } });
      await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming');
      await page.evaluate(async () => {
        const app = await import('/js/app.js');
        window.__engine.bots.main.CardsFarmer = { Paused: false, CurrentGamesFarming: [], GamesToFarm: [], TimeRemaining: '00:00:00' };
        app.state.loggedOnSince.main = Date.now() - 600000;
        await app.pollOnce();
        await app.pollOnce();
      });
      await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'All cards collected');
      assert.deepEqual(await calls(page, 'notify_toast'), [
        { title: 'Farming finished', body: 'Nick main: all available cards are collected.' },
      ]);
      assert.equal(await page.locator('#dQueue').textContent(), 'Up nextThe list appears after the first scan of your badges.');
      assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), ['0', '0', '—']);
    });

    test('hidden in the tray the polls and the notice go on, and the page draws when it is shown', { timeout: 90000 }, async (t) => {
      const one = { ...settings, accounts: accounts.slice(0, 1) };
      const { page, problems } = await open(t, { settings: one, bots: { main: farmingBot('main', [game(620, 1), game(630, 2)]) } });
      await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming');
      const figures = await page.locator('#dStats .stat b').allTextContents();
      const setVisibility = (state) =>
        page.evaluate((s) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
          document.dispatchEvent(new Event('visibilitychange'));
        }, state);
      await setVisibility('hidden');
      const polled = (await calls(page, 'asf_request')).length;
      await page.evaluate(async () => {
        const app = await import('/js/app.js');
        window.__engine.bots.main.CardsFarmer = { Paused: false, CurrentGamesFarming: [], GamesToFarm: [], TimeRemaining: '00:00:00' };
        app.state.loggedOnSince.main = Date.now() - 600000;
        await app.pollOnce();
        await app.pollOnce();
      });
      assert.ok((await calls(page, 'asf_request')).length >= polled + 2, 'each poll still asks the engine');
      assert.deepEqual(await calls(page, 'notify_toast'), [
        { title: 'Farming finished', body: 'Nick main: all available cards are collected.' },
      ]);
      assert.equal(await page.locator('#dHead .pill').textContent(), 'Farming', 'nothing drawn while hidden');
      assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), figures);

      await setVisibility('visible');
      assert.equal(await page.locator('#dHead .pill').textContent(), 'All cards collected');
      assert.deepEqual(await page.locator('#dStats .stat b').allTextContents(), ['0', '0', '—']);
      assert.equal(await page.locator('#dQueue').textContent(), 'Up nextThe list appears after the first scan of your badges.');
      assert.deepEqual(problems, []);
    });
  });

  describe('the engine refusing the program', () => {
    const long = 'Александра Константинопольская-Вишневецкая the Third';
    const accounts = [
      { bot: 'main', login: 'alice', name: long },
      { bot: 'acc2', login: 'bob', name: 'Bob' },
    ];
    const settings = { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en' };
    const bots = { main: farmingBot('main', [game(620)], { Nickname: long }), acc2: farmingBot('acc2', [game(730)]) };
    const note = (page) => page.evaluate(() => {
      const box = document.querySelector('#dEngine');
      return box.hidden ? null : box.textContent;
    });

    test('every request refused with engine_banned: the dashboard says why in every language, until one gets through', { timeout: 120000 }, async (t) => {
      const { page, problems } = await open(t, { settings, bots });
      await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming');
      assert.equal(await note(page), null);

      await page.evaluate(() => (window.__engine.relayError = 'engine_banned'));
      await page.waitForFunction(() => !document.querySelector('#dEngine').hidden, null, { timeout: 15000 });
      assert.match(await note(page), /^Something on this PC tried wrong passwords on the farm engine/);
      assert.equal(await page.locator('#dEngine [role="alert"]').count(), 1);
      assert.equal(await page.locator('#dHead .pill').textContent(), 'Stopped');
      // The chip is not the place: the engine runs, and its tooltip would go unread.
      assert.equal((await chip(page)).tone, 'good');

      for (const { code } of LANGS) {
        await page.click('#langBtn');
        await page.click(`#langList [data-lang="${code}"]`);
        await page.waitForFunction((c) => document.documentElement.lang === c, code);
        const table = (await import(`../../ui/js/locales/${code}.js`)).default;
        assert.equal(await note(page), table.engine.err_engine_banned, code);
        // The whole text is readable: nothing cut off or overflowing the panel.
        const fits = await page.evaluate(() => {
          const p = document.querySelector('#dEngine .engine-note');
          return p.scrollWidth <= p.clientWidth && p.scrollHeight <= p.clientHeight + 1;
        });
        assert.ok(fits, code);
        await shot(page, `engine-banned-${code}`);
      }

      await page.click('#langBtn');
      await page.click('#langList [data-lang="en"]');
      await page.waitForFunction(() => document.documentElement.lang === 'en');

      // The home chooser shows the same note where the account's state is.
      await page.evaluate(async () => {
        const app = await import('/js/app.js');
        app.state.mode = 'home';
        app.render();
      });
      assert.equal(await page.locator('.home .engine-note').count(), 1);
      await page.evaluate(async () => {
        const app = await import('/js/app.js');
        app.state.mode = 'dash';
        app.render();
      });

      await page.evaluate(() => (window.__engine.relayError = null));
      await page.waitForFunction(() => document.querySelector('#dEngine').hidden, null, { timeout: 15000 });
      assert.equal(await page.locator('#dEngine').innerHTML(), '');
      await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent !== 'Stopped', null, { timeout: 15000 });
      assert.deepEqual(problems, []);
    });
  });

  // The engine was restarted while a request other than a GET ran: it may have been carried out.
  describe('a request cut off by an engine restart', () => {
    const en = { wizardDone: true, accounts: [{ bot: 'main', login: 'alice', name: 'Alice' }], current: 'main', tool: 'dash', lang: 'en' };
    const free = { free_get: { v: 1, steam: [{ subid: 55, name: 'Soundtrack' }], keys: [] } };
    const asking = { ...farmingBot('main', []), KeepRunning: true, IsConnectedAndLoggedOn: false, RequiredInput: 3 };
    const signInAs = async (page) => {
      await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
      await page.click('[data-action="next"]');
      await page.fill('#signinForm [name="login"]', 'alice');
      await page.fill('#signinForm [name="password"]', 'pw');
      await page.click('#signinForm [type="submit"]');
    };
    const typeCode = async (page, form) => {
      await page.type(`${form} [name="code"]`, 'AB12C');
      await page.click(`${form} #codeForm [type="submit"]`);
    };
    // [what the user did, the request cut off, the page's start, what the user does, where the answer
    // is said, what comes before the text there, whether the page goes on asking the engine]
    const places = [
      [
        'a claim',
        'POST /Api/Command addlicense',
        {
          settings: { ...en, freeSeen: ['s55'] },
          bots: { main: farmingBot('main', [game(620)]) },
          commands: free,
          results: { 'POST /Api/Command addlicense': '<main> ID: sub/55 | Status: OK/NoDetail' },
        },
        (page) => page.click('#dFree [data-free-claim="55"]'),
        '#dFree .free-err',
        'Could not claim: ',
        true,
      ],
      [
        'a code typed on the dashboard',
        'POST /Api/Bot/main/Input',
        { settings: en, bots: { main: { ...farmingBot('main', [game(620)]), RequiredInput: 3 } } },
        (page) => typeCode(page, '#dInput'),
        '#dInput .err',
        '',
        true,
      ],
      ['the sign-in', 'POST /Api/Bot/main', { settings: { lang: 'en' }, bots: { main: asking } }, signInAs, '#signinForm .err', '', false],
      [
        'a code typed in the sign-in',
        'POST /Api/Bot/main/Input',
        { settings: { lang: 'en' }, bots: { main: asking } },
        async (page) => {
          await signInAs(page);
          await page.waitForSelector('#wizStep #codeForm[data-kind="email"]', { timeout: 15000 });
          await typeCode(page, '#wizStep');
        },
        '#wizStep .err',
        '',
        true,
      ],
      [
        '"Start farming"',
        'POST /Api/Bot/main',
        { bots: { main: farmingBot('main', [game(620)]) } },
        async (page) => {
          await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good');
          await page.evaluate(async () => {
            const app = await import('/js/app.js');
            app.openWizard({ bot: 'main', login: 'alice', farmMode: 'all', order: 'fast', skipRefundable: true }, 4, { kind: 'ok', bot: { Nickname: 'Alice' } });
          });
          await page.click('[data-action="finish"]');
        },
        '#startErr',
        '',
        false,
      ],
    ];
    const table = async (code) => (await import(`../../ui/js/locales/${code}.js`)).default;

    const looks = (page) => page.evaluate(() => window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'GET').length);

    for (const [name, request, cfg, act, where, before, polled] of places) {
      test(`${name}: said so, not as a refusal`, { timeout: 60000 }, async (t) => {
        const { page, problems } = await open(t, { ...cfg, relayErrors: { [request]: 'engine_restarted' } });
        await act(page);
        await page.waitForSelector(`${where}:not([hidden])`, { timeout: 15000 });
        const said = `${before}${(await table('en')).engine.err_engine_restarted}`;
        assert.equal(await page.textContent(where), said);
        // The engine's next answers change nothing of it.
        if (polled) {
          const seen = await looks(page);
          await page.waitForFunction((n) => window.__calls.filter(([c, a]) => c === 'asf_request' && a.method === 'GET').length > n + 1, seen, {
            timeout: 15000,
          });
          assert.equal(await page.textContent(where), said);
        }
        await shot(page, `engine-restarted-${name.replace(/\W+/g, '-')}`);
        assert.deepEqual(problems, []);
      });
    }

    test('a claim: the line fits in every language, and the next try claims', { timeout: 120000 }, async (t) => {
      const [, request, cfg] = places[0];
      const { page, problems } = await open(t, { ...cfg, relayErrors: { [request]: 'engine_restarted' } });
      for (const { code } of LANGS) {
        await page.click('#langBtn');
        await page.click(`#langList [data-lang="${code}"]`);
        await page.waitForFunction((c) => document.documentElement.lang === c, code);
        await page.click('#dFree [data-free-claim="55"]');
        const said = (await table(code)).engine.err_engine_restarted;
        await page.waitForFunction((s) => document.querySelector('#dFree .free-err')?.textContent.endsWith(s), said);
        const fits = await page.evaluate(() => {
          const p = document.querySelector('#dFree .free-err');
          const strip = document.querySelector('#dFree');
          return p.scrollWidth <= p.clientWidth && p.getBoundingClientRect().right <= strip.getBoundingClientRect().right;
        });
        assert.ok(fits, code);
        await shot(page, `engine-restarted-claim-${code}`);
      }
      await page.evaluate(() => (window.__engine.relayErrors = {}));
      await page.click('#dFree [data-free-claim="55"]');
      await page.waitForSelector('#dFree .free-done');
      assert.equal(await page.locator('#dFree .free-err').count(), 0);
      assert.equal((await calls(page, 'asf_request')).filter((a) => /^addlicense /.test(a.body?.Command ?? '')).length, LANGS.length + 1);
      assert.deepEqual(problems, []);
    });
  });

  // A failure line names the accounts that failed: a logout while the strip is not on screen drops
  // the account's failures, so a new account that takes its bot name is never named in them.
  describe('claim failures of accounts logged out since', () => {
    const alice = { bot: 'main', login: 'alice', name: 'Alice' };
    const bob = { bot: 'acc2', login: 'bob', name: 'Bob' };
    const line = (bot, status) => `<${bot}> ID: sub/55 | Status: ${status}`;
    // [case, accounts, the one logged out, the tool shown meanwhile]
    const cases = [
      ['one of two accounts, logged out while the achievements tool shows', [alice, bob], 'acc2', 'ach'],
      ['the last account, the wizard opening at its logout', [alice], 'main', 'dash'],
    ];
    for (const [name, accounts, gone, tool] of cases) {
      test(`${name}: no failure line names the new account with its bot name`, { timeout: 90000 }, async (t) => {
        const bots = Object.fromEntries(accounts.map((a) => [a.bot, farmingBot(a.bot, [game(620)])]));
        const { page, problems } = await open(t, {
          settings: { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en', freeSeen: ['s55'] },
          bots,
          commands: { free_get: { v: 1, steam: [{ subid: 55, name: 'Soundtrack' }], keys: [] } },
          results: { 'POST /Api/Command addlicense': accounts.map((a) => line(a.bot, a.bot === gone ? 'OK/RateLimited' : 'OK/NoDetail')).join('\n') },
        });
        await page.click('#dFree [data-free-claim="55"]');
        await page.waitForSelector('#dFree .free-err');
        assert.equal(await page.textContent('#dFree .free-err'), `Could not claim: Nick ${gone}: OK/RateLimited`);
        if (tool === 'ach') {
          await page.click('#toolNav [data-tool="ach"]');
          await page.waitForSelector('#view[data-mode="ach"]');
        }
        await logOut(page, gone);
        await page.waitForFunction((b) => !document.querySelector(`#accounts [data-account="${b}"]`), gone);
        // A new Steam account signs in and gets the same bot name.
        await page.evaluate((b) => (window.__engine.bots[b] = { ...window.__engine.bots[b], Nickname: 'Newcomer' }), gone);
        if (accounts.length > 1) await page.click('#accounts [data-action="add-account"]');
        await page.waitForSelector('#signinForm');
        await page.fill('#signinForm [name="login"]', 'newcomer');
        await page.fill('#signinForm [name="password"]', 'pw');
        await page.click('#signinForm [type="submit"]');
        await page.waitForSelector('.signed', { timeout: 15000 });
        assert.equal(await page.evaluate(async () => (await import('/js/app.js')).state.draft.bot), gone);
        for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
        await page.click('[data-action="finish"]');
        await page.click('.tool-card[data-tool="dash"]');
        await page.waitForSelector('#dFree [data-free-claim="55"]');
        assert.equal(await page.locator('#dFree .free-err').count(), 0);
        assert.doesNotMatch(await page.textContent('#dFree'), /Newcomer/);
        assert.deepEqual(problems, []);
      });
    }
  });
});
