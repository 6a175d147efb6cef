// The set-up wizard, the Steam sign-in and the farming dashboard in Chromium: once against the
// in-memory demo backend, once against a scripted stand-in for the shell's global object.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { noChromium, useChromium, openPage, shot } from './support.js';

const text = (page, sel) => page.locator(sel).first().textContent();
const stored = (page) => page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
const mode = (page) => page.locator('#view').getAttribute('data-mode');
const ready = (page) =>
  page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'good', null, { timeout: 30000 });

describe('farming pages in Chromium', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  describe('demo mode', () => {
    const open = async (t, query = '?fast', { clock = false } = {}) => {
      const opened = await openPage(chromium.browser, chromium.origin, { path: `/index.html${query}`, clock });
      t.after(() => opened.context.close());
      return opened;
    };

    // From a fresh page to the signed-in card of the demo's first account.
    async function signIn(page, login = 'alice') {
      await ready(page);
      if ((await page.locator('#wizStep').getAttribute('data-step')) === 'intro') await page.click('[data-action="next"]');
      await page.fill('[name="login"]', login);
      await page.fill('[name="password"]', 'secret');
      await page.click('#signinForm [type="submit"]');
      await page.waitForSelector('#codeForm', { timeout: 15000 });
      await page.type('[name="code"]', 'ab 12c');
      await page.click('#codeForm [type="submit"]');
      await page.waitForSelector('.signed', { timeout: 15000 });
    }

    // Moves the page's held clock on in small steps until `until` holds in the page, so that the
    // demo's timed steps happen only when the test lets them, however slow the machine is.
    async function stepUntil(page, until, arg) {
      for (let step = 0; step < 400; step += 1) {
        if (await page.evaluate(until, arg)) return;
        await page.clock.runFor(50);
      }
      assert.fail(`the page never got there: ${until}`);
    }

    // The demo renews a QR challenge after 3.5 s and takes it as scanned after 7 s of the page's
    // time: the clock stands still from the click on, and the QR shows after a few steps.
    async function startQr(page) {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.click('[data-action="signin-qr"]');
      await stepUntil(page, () => !!document.querySelector('.qr-code svg'));
    }

    async function toDashboard(page) {
      await signIn(page);
      for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
      await page.click('[data-action="finish"]');
      await page.waitForSelector('.home', { timeout: 45000 });
      await page.click('.tool-card[data-tool="dash"]');
      await page.waitForSelector('#dNow h2', { timeout: 45000 });
    }

    test('engine chip and the wizard from the intro to "Start farming"', { timeout: 180000 }, async (t) => {
      // The demo's clock stands still until the checks of the download phase are done.
      const { page, problems } = await open(t, '?fast', { clock: true });
      // The engine installs while the intro shows; the sign-in buttons wait for it.
      await page.waitForFunction(() => /Downloading the farm engine… \d+%/.test(document.querySelector('#engineChip').textContent));
      assert.equal(await page.locator('#engineChip').getAttribute('data-tone'), 'busy');
      await page.click('[data-action="next"]');
      assert.equal(await page.locator('#signinForm [type="submit"]').isDisabled(), true);
      assert.equal(await page.locator('[data-action="signin-qr"]').isDisabled(), true);
      assert.match(await text(page, '#signinForm .wait'), /farm engine/);
      // What is typed survives the redraws that the engine phases cause.
      await page.fill('[name="login"]', 'alice');
      await page.fill('[name="password"]', 'secret');
      await page.clock.resume();
      await ready(page);
      assert.equal(await page.inputValue('[name="login"]'), 'alice');
      assert.equal(await page.inputValue('[name="password"]'), 'secret');
      assert.equal(await page.locator('#signinForm [type="submit"]').isDisabled(), false);
      assert.equal(await text(page, '#engineChip'), 'Farm engine ready');
      assert.equal(await page.locator('[data-action="next"]').isDisabled(), true, 'Next waits for the sign-in');

      // The rail leads back to reached steps only.
      assert.deepEqual(
        await page.locator('.rail-step').evaluateAll((els) => els.map((e) => [e.className, e.disabled])),
        [
          ['rail-step is-done', false],
          ['rail-step is-on', false],
          ['rail-step', true],
          ['rail-step', true],
          ['rail-step', true],
        ],
      );
      await page.click('.rail-step[data-step="0"]');
      await page.fill('[name="lvl"]', '12');
      assert.equal(await text(page, '#calcOut'), 'Next slot at level 20: about 16 badges (1600 XP) away.');
      await page.fill('[name="lvl"]', '');
      assert.equal(await text(page, '#calcOut'), 'Next slot at level 10: about 10 badges (1000 XP) away.');
      await page.fill('[name="lvl"]', '9');
      await shot(page, 'wizard-intro');
      await page.click('[data-action="next"]');

      await signIn(page);
      assert.equal(await text(page, '.signed b'), 'Signed in as Demo farmer');
      await shot(page, 'wizard-signed-in');
      await page.click('[data-action="next"]');

      // What to farm: a chosen list without ids holds Next back.
      await page.check('[name="farmMode"][value="chosen"]');
      assert.equal(await page.locator('[data-action="next"]').isDisabled(), true);
      assert.equal(await text(page, '#chosenCount'), '0 games recognised');
      await page.fill('[name="chosenText"]', 'https://store.steampowered.com/app/620/Portal_2/\n105600, 620');
      assert.equal(await text(page, '#chosenCount'), '2 games recognised');
      assert.equal(await page.locator('[data-action="next"]').isDisabled(), false);
      await page.check('[name="order"][value="most"]');
      assert.equal(await page.inputValue('[name="chosenText"]'), 'https://store.steampowered.com/app/620/Portal_2/\n105600, 620');
      await page.uncheck('[name="skipRefundable"]');
      const before = await stored(page);
      assert.equal(before.accounts, undefined, 'nothing of the what step is stored yet');
      await shot(page, 'wizard-what');
      await page.click('[data-action="next"]');

      // Options: stored only when left forward, all six keys.
      await page.locator('.toggle', { hasText: 'Keep the PC awake' }).click();
      await page.click('[data-action="back"]');
      assert.equal((await stored(page)).keepAwake, undefined, 'Back stores nothing');
      await page.click('[data-action="next"]');
      assert.equal(await page.locator('[name="keepAwake"]').isChecked(), true, 'the in-memory choice is kept');
      await page.locator('.toggle', { hasText: 'Keep running in the tray' }).click();
      await shot(page, 'wizard-options');
      await page.click('[data-action="next"]');
      const options = await stored(page);
      assert.deepEqual(
        ['keepAwake', 'autostart', 'minimizeToTray', 'autoUpdate', 'feed', 'notifyWindows'].map((k) => options[k]),
        [true, false, false, true, true, true],
      );

      assert.deepEqual(await page.locator('.summary dd').allTextContents(), [
        'Demo farmer',
        '2 chosen games',
        'Most cards first',
      ]);
      await shot(page, 'wizard-start');
      // The demo farms the two chosen games in about four seconds of the page's time, a card every
      // 0.7 s, and the dashboard learns of them from its polls every 3 s: on a loaded machine the
      // queue was drawn only after the first game was done. The clock moves only as the test lets it.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.click('[data-action="finish"]');
      await stepUntil(page, () => !!document.querySelector('.home'));
      const done = await stored(page);
      assert.equal(done.wizardDone, true);
      assert.equal(done.current, 'main');
      assert.deepEqual(
        done.accounts.map((a) => [a.bot, a.login, a.name, a.level, a.farmMode, a.order, a.skipRefundable]),
        [['main', 'alice', 'Demo farmer', 9, 'chosen', 'most', false]],
      );
      assert.ok(!JSON.stringify(done).includes('secret'), 'the password is stored nowhere');
      await page.click('.tool-card[data-tool="dash"]');
      // Only the chosen games are farmed: they were queued after the configuration was saved.
      await stepUntil(page, () => document.querySelectorAll('#dQueue .q-row').length === 1);
      assert.deepEqual(
        [await text(page, '#dNow h2'), ...(await page.locator('#dQueue .q-row').allTextContents())].map((s) =>
          /Portal 2|Terraria/.exec(s)?.[0] ?? s,
        ),
        ['Portal 2', 'Terraria'],
      );
      assert.deepEqual(problems, []);
    });

    test('a wrong password and a taken login show their errors; the corrected password goes into its field', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t);
      await ready(page);
      await page.click('[data-action="next"]');
      await page.fill('[name="login"]', 'alice');
      await page.fill('[name="password"]', 'wrong');
      await page.click('#signinForm [type="submit"]');
      await page.waitForSelector('#signinForm .err', { timeout: 45000 });
      assert.equal(await text(page, '#signinForm .err'), 'Steam did not accept this login and password. Check them and try again.');
      assert.equal(await page.inputValue('[name="login"]'), 'alice');
      // The corrected password is typed straight into its field, over whatever the field holds.
      assert.deepEqual(
        await page.evaluate(() => {
          const el = document.activeElement;
          return { name: el?.name, selected: el?.selectionStart === 0 && el?.selectionEnd === el?.value.length };
        }),
        { name: 'password', selected: true },
      );
      await page.keyboard.type('secret');
      assert.equal(await page.inputValue('[name="password"]'), 'secret');

      await page.fill('[name="login"]', '');
      await page.click('[data-action="signin-qr"]');
      assert.match(await text(page, '#signinForm .err'), /^Enter your Steam login first/);
      assert.equal(await page.evaluate(() => document.activeElement?.name), 'login');

      await page.evaluate(async () => {
        const { state } = await import('/js/app.js');
        state.settings.accounts = [{ bot: 'acc9', login: 'Alice' }];
      });
      await page.fill('[name="login"]', 'ALICE');
      await page.click('[data-action="signin-qr"]');
      assert.equal(await text(page, '#signinForm .err'), 'This account is already added on this PC.');
      assert.deepEqual(problems, []);
    });

    test('switching the feed off in the settings hides the free strip at once', { timeout: 180000 }, async (t) => {
      const { page, problems } = await open(t);
      await toDashboard(page);
      await page.waitForSelector('#dFree:not([hidden]) [data-free-claim="987654"]:not([disabled])', { timeout: 45000 });
      await page.click('#btnSettings');
      await page.click('[data-action="next"]');
      await page.locator('.toggle', { hasText: 'free games' }).click();
      await page.click('[data-action="next"]');
      assert.equal((await stored(page)).feed, false);
      await page.click('[data-action="finish"]');
      await page.waitForSelector('#dNow', { timeout: 45000 });
      const strip = () => page.locator('#dFree').evaluate((el) => [el.hidden, el.querySelectorAll('[data-free-claim]').length]);
      assert.deepEqual(await strip(), [true, 0]);
      // A poll (every 3 s) repaints the strip; it stays away.
      await page.waitForTimeout(3500);
      assert.deepEqual(await strip(), [true, 0]);
      assert.deepEqual(problems, []);
    });

    test('dashboard: pause, resume, stop, start, farm next, skip and the level panel', { timeout: 180000 }, async (t) => {
      const { page, problems } = await open(t, '?fast', { clock: true });
      await page.clock.resume();
      // The queue is drawn anew when the demo's figures move; a loaded machine can take longer to
      // click a row's button than the demo takes to move them, so its clock stands still meanwhile.
      const hold = async () => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await toDashboard(page);
      const pill = () => text(page, '#dHead .pill');
      const buttons = () => page.locator('#dHead .d-actions button').allTextContents();
      await page.waitForFunction(() => document.querySelector('#dHead .pill').textContent === 'Farming');
      assert.deepEqual(await buttons(), ['Pause', 'Stop']);
      await shot(page, 'dash-demo');

      await page.click('[data-action="pause"]');
      await page.waitForFunction(() => document.querySelector('#dHead .pill').textContent === 'Paused');
      assert.deepEqual(await buttons(), ['Resume', 'Stop']);
      await page.click('[data-action="resume"]');
      await page.waitForFunction(() => document.querySelector('#dHead .pill').textContent === 'Farming');
      await page.click('[data-action="stop"]');
      await page.waitForFunction(() => document.querySelector('#dHead .pill').textContent === 'Stopped');
      assert.deepEqual(await buttons(), ['Start']);
      assert.equal(await text(page, '#dNow'), '♦Now farmingNo game is being farmed right now.');
      await page.click('[data-action="start-bot"]');
      await page.waitForFunction(() => document.querySelector('#dHead .pill').textContent === 'Farming', null, { timeout: 45000 });
      assert.equal(await pill(), 'Farming');

      // The queue never holds the game being farmed.
      await page.waitForSelector('#dQueue .q-row');
      const now = await text(page, '#dNow h2');
      const queued = await page.locator('#dQueue .q-name b').allTextContents();
      assert.ok(!queued.includes(now));
      const pick = queued.at(-1);
      await hold();
      await page.locator('#dQueue .q-row', { hasText: pick }).locator('[data-action="farm-next"]').click();
      await page.clock.resume();
      await page.waitForFunction((n) => document.querySelector('#dNow h2')?.textContent === n, pick, { timeout: 45000 });

      await hold();
      const skip = (await page.locator('#dQueue .q-name b').allTextContents())[0];
      await page.locator('#dQueue .q-row', { hasText: skip }).locator('[data-action="skip"]').click();
      await page.locator('#ask').waitFor({ state: 'visible' });
      assert.equal(await text(page, '#askText'), `Skip ${skip}? It won't be farmed until you clear the skip list.`);
      await page.keyboard.press('Escape');
      assert.ok((await page.locator('#dQueue .q-name b').allTextContents()).includes(skip), 'no means nothing');
      await page.locator('#dQueue .q-row', { hasText: skip }).locator('[data-action="skip"]').click();
      await page.click('#askYes');
      await page.clock.resume();
      await page.waitForFunction((n) => ![...document.querySelectorAll('#dQueue .q-name b')].some((b) => b.textContent === n), skip);

      // Figures follow the engine.
      const figures = await page.locator('#dStats .stat span').allTextContents();
      assert.deepEqual(figures, ['Cards left', 'Games left', 'Time left (estimate)']);
      assert.match(await text(page, '#dStats .stat b'), /^\d+$/);

      await page.fill('#dLevel [name="lvl"]', '23');
      assert.equal(await text(page, '#lvlA'), 'Level 23 → 30');
      assert.equal(await text(page, '#lvlB'), '21 badges · 2100 XP to go');
      assert.equal(await page.evaluate(() => document.querySelector('#lvlBar').style.width), '30%');
      await page.waitForFunction(async () => (await (await import('/js/backend.js')).api.settingsGet()).accounts[0].level === 23);
      assert.deepEqual(problems, []);
    });

    test('a second account through the QR road, then tabs and switching', { timeout: 180000 }, async (t) => {
      const { page, problems } = await open(t, '?fast', { clock: true });
      await page.clock.resume();
      await toDashboard(page);
      await page.click('#accounts [data-action="add-account"]');
      assert.equal(await mode(page), 'wizard');
      assert.equal(await page.locator('#wizStep').getAttribute('data-step'), 'signin');
      assert.equal(await page.evaluate(() => document.activeElement?.name), 'login');
      assert.equal(await page.locator('.rail-back').count(), 1);
      await page.fill('[name="login"]', 'bob');
      await startQr(page);
      assert.match(await text(page, '.qr-box .lead'), /^Signing in to bob\./);
      const first = await page.locator('.qr-code svg').innerHTML();
      await shot(page, 'wizard-qr');
      // The demo renews its challenge; the drawn code follows, still before the sign-in.
      await stepUntil(page, (s) => {
        const svg = document.querySelector('.qr-code svg');
        return !!svg && svg.innerHTML !== s;
      }, first);
      await page.clock.resume();
      await page.waitForSelector('.signed', { timeout: 45000 });
      assert.equal(await text(page, '.signed b'), 'Signed in as Demo farmer 2');
      for (let i = 0; i < 3; i += 1) await page.click('[data-action="next"]');
      await page.click('[data-action="finish"]');
      await page.waitForSelector('.home', { timeout: 30000 });
      const s = await stored(page);
      assert.deepEqual(s.accounts.map((a) => [a.bot, a.login]), [['main', 'alice'], ['acc2', 'bob']]);
      assert.equal(s.current, 'acc2');
      await page.click('.tool-card[data-tool="dash"]');
      await page.waitForSelector('#dHead .d-tab');
      assert.deepEqual(await page.locator('#dHead .d-tab span').allTextContents(), ['Demo farmer', 'Demo farmer 2']);
      assert.equal(await page.locator('#dHead .d-tab.is-on').getAttribute('data-bot'), 'acc2');
      await page.click('#dHead .d-tab[data-bot="main"]');
      await page.waitForFunction(() => document.querySelector('#dHead h2')?.textContent === 'Demo farmer');
      assert.equal((await stored(page)).current, 'main');
      await shot(page, 'dash-two-accounts');
      assert.deepEqual(problems, []);
    });

    test('"Back to the farm" from an added account removes its bot; cancel of the QR road', { timeout: 180000 }, async (t) => {
      const { page, problems } = await open(t, '?fast', { clock: true });
      await page.clock.resume();
      await toDashboard(page);
      await page.click('#accounts [data-action="add-account"]');
      await page.fill('[name="login"]', 'carol');
      // The cancel comes before the demo would take the code as scanned.
      await startQr(page);
      await page.click('[data-action="qr-cancel"]');
      await page.clock.resume();
      await page.waitForSelector('#signinForm');
      assert.equal(await page.inputValue('[name="login"]'), 'carol');
      await page.click('[data-action="to-dash"]');
      assert.equal(await mode(page), 'dash');
      const bots = () =>
        page.evaluate(async () => {
          const { api } = await import('/js/backend.js');
          const r = await api.asf('GET', '/Api/Bot/main,acc2');
          return Object.keys(r.Result ?? {});
        });
      await page.waitForFunction(async () => {
        const { api } = await import('/js/backend.js');
        const r = await api.asf('GET', '/Api/Bot/acc2');
        return r.Success === false;
      });
      assert.deepEqual(await bots(), ['main']);
      assert.deepEqual(problems, []);
    });

    test('logging out the only account shows the leaving spinner, then an empty form for "main"', { timeout: 180000 }, async (t) => {
      const { page, problems } = await open(t, '?fast', { clock: true });
      await page.clock.resume();
      await toDashboard(page);
      await page.click('#accounts [data-account="main"]');
      await page.click('#accounts .acct-menu [data-action="logout"]');
      assert.equal(await text(page, '#askTitle'), 'Log out of Demo farmer?');
      // The demo's stop and delete wait on the page's clock: the spinner stays until it runs again.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.click('#askYes');
      await page.waitForSelector('#wizStep .waiting');
      assert.equal(await text(page, '#wizStep .waiting'), 'Logging out and removing the sign-in from this PC…');
      await page.clock.resume();
      await page.waitForSelector('#signinForm');
      assert.equal(await page.inputValue('[name="login"]'), '');
      const s = await stored(page);
      assert.deepEqual([s.accounts, s.current, s.wizardDone], [[], '', false]);
      const draft = await page.evaluate(async () => (await import('/js/app.js')).state.draft.bot);
      assert.equal(draft, 'main');
      assert.equal(await page.locator('#accounts').isVisible(), false);
      assert.deepEqual(problems, []);
    });
  });
});
