// The real page in Debian's Chromium, served by a tiny loopback server under the program's content
// security policy: once in demo mode (no shell object), once with a scripted stand-in for the shell's
// global object, which is how the page runs inside the program.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { noChromium, useChromium, openPage, shot } from './support.js';

let chromium;

async function open(t, { shell, settings } = {}) {
  // Nothing leaves the machine: Steam's image servers and opened links are cut off here.
  const opened = await openPage(chromium.browser, chromium.origin, {
    init: shell ? fakeShell : undefined,
    initArg: settings ?? {},
    loadErrors: true,
  });
  t.after(() => opened.context.close());
  return opened;
}

// Runs in the page before its scripts: records every call the page makes to the shell.
function fakeShell(stored) {
  let settings = structuredClone(stored);
  let maximized = false;
  const resized = [];
  const calls = [];
  const win = [];
  const answers = {
    settings_get: () => structuredClone(settings),
    settings_set: ({ patch }) => {
      settings = { ...settings, ...structuredClone(patch) };
      return structuredClone(settings);
    },
    engine_info: () => ({ installed: true, upToDate: true, version: '6.3.11.7', running: true, headless: true }),
    engine_log_tail: () => [],
  };
  window.__calls = calls;
  window.__win = win;
  window.__QELVANE__ = Object.freeze({
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return Promise.resolve(answers[cmd] ? answers[cmd](args) : null);
    },
    listen: () => Promise.resolve(() => {}),
    window: Object.freeze({
      minimize: () => Promise.resolve(win.push('min')),
      toggleMaximize: () => {
        win.push('max');
        maximized = !maximized;
        for (const cb of resized) cb({ payload: {} });
        return Promise.resolve();
      },
      close: () => Promise.resolve(win.push('close')),
      startDragging: () => Promise.resolve(win.push('drag')),
      isMaximized: () => Promise.resolve(maximized),
      onResized: (cb) => {
        resized.push(cb);
        return Promise.resolve(() => {});
      },
    }),
    app: Object.freeze({ getVersion: () => Promise.resolve('0.3.0') }),
  });
}

const text = (page, sel) => page.locator(sel).textContent();

describe('page in Chromium', { skip: noChromium }, () => {
  chromium = useChromium({ serve: true });

  describe('demo mode', () => {
    test('starts without a console error and draws the title bar, footer and the wizard mode', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t);
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      assert.equal(await text(page, '.brand b'), 'QELVANE');
      assert.equal(await page.locator('#demoBadge').isVisible(), true);
      assert.equal(await text(page, '#demoBadge'), 'Demo mode — no real Steam connection');
      assert.equal(await page.locator('#winCtl').isVisible(), false, 'no window buttons outside the program');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-app')), false);
      // The demo engine boots on its own clock, so a loaded machine may see any of its phases.
      const chip = await page.locator('#engineChip').evaluate((el) => ({ text: el.textContent.trim(), tone: el.dataset.tone }));
      if (chip.tone === 'good') {
        assert.equal(chip.text, 'Farm engine ready');
      } else {
        assert.equal(chip.tone, 'busy');
        assert.match(chip.text, /^(Checking the farm engine…|Downloading the farm engine… \d+%|Starting the farm engine…)$/);
      }
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'wizard');
      for (const hidden of ['#toolNav', '#accounts', '#btnSettings', '#updating']) {
        assert.equal(await page.locator(hidden).isVisible(), false, hidden);
      }
      assert.equal(await text(page, '#langName'), 'English');
      assert.match(await text(page, '.foot'), /Powered by ArchiSteamFarm.*· Apache-2\.0.*brinvale\.com/s);
      assert.equal(await text(page, '#aboutEngine'), 'Engine version: ArchiSteamFarm 6.3.11.7');
      const font = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].some((f) => f.family.includes('Montserrat') && f.status === 'loaded');
      });
      assert.equal(font, true, 'the Montserrat font is served and used');
      // The page fetches nothing itself and runs no inline script.
      const geometry = await page.evaluate(() => ({
        top: document.querySelector('#titlebar').getBoundingClientRect().height,
        foot: document.querySelector('.foot').getBoundingClientRect().height,
        scroll: document.scrollingElement.scrollHeight <= window.innerHeight,
      }));
      assert.deepEqual(geometry, { top: 52, foot: 32, scroll: true });
      await shot(page, 'demo-start');
      assert.deepEqual(problems, []);
    });

    test('the language menu opens, closes and switches the page', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t);
      await page.click('#langBtn');
      assert.equal(await page.locator('#langList').isVisible(), true);
      assert.equal(await page.locator('#langBtn').getAttribute('aria-expanded'), 'true');
      const options = await page.locator('#langList [data-lang]').evaluateAll((els) =>
        els.map((e) => [e.dataset.lang, e.getAttribute('aria-selected'), e.textContent]),
      );
      assert.equal(options.length, 8);
      assert.deepEqual(options[0], ['en', 'true', 'EnglishEN']);
      assert.ok(options.slice(1).every(([, sel]) => sel === 'false'));
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#langList').isVisible(), false);
      await page.click('#langBtn');
      await page.mouse.click(600, 400);
      assert.equal(await page.locator('#langList').isVisible(), false, 'a press outside closes the menu');

      const english = await text(page, '#demoBadge');
      await page.click('#langBtn');
      await page.click('#langList [data-lang="de"]');
      // The table comes first.
      await page.waitForFunction(() => document.documentElement.lang === 'de');
      assert.equal(await page.locator('#langList').isVisible(), false);
      assert.equal(await text(page, '#langName'), 'Deutsch');
      assert.notEqual(await text(page, '#demoBadge'), english);
      const stored = await page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
      assert.equal(stored.lang, 'de');
      await shot(page, 'demo-de');

      await page.click('#langBtn');
      await page.click('#langList [data-lang="ru"]');
      // The table comes first.
      await page.waitForFunction(() => document.documentElement.lang === 'ru');
      assert.equal(await text(page, '#langName'), 'Русский');
      await shot(page, 'demo-ru');
      assert.deepEqual(problems, []);
    });

    test('the language list answers the keys of a list box', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t);
      const codes = await page.locator('#langList [data-lang]').evaluateAll((els) => els.map((e) => e.dataset.lang));
      const focused = () =>
        page.evaluate(() => document.activeElement?.dataset.lang ?? document.activeElement?.id ?? null);
      const state = async () => [await focused(), await page.locator('#langList').isVisible(), await page.locator('html').getAttribute('lang')];
      // Only the button is a tab stop; the arrows move within the list.
      assert.deepEqual(await page.locator('#langList [data-lang]').evaluateAll((els) => els.map((e) => e.tabIndex)), codes.map(() => -1));

      await page.focus('#langBtn');
      await page.keyboard.press('Enter');
      assert.deepEqual(await state(), ['en', true, 'en'], 'the list opens on the current language');
      const keys = [
        ['ArrowUp', codes[0], 'no step above the first'],
        ['ArrowDown', codes[1]],
        ['ArrowDown', codes[2]],
        ['ArrowUp', codes[1]],
        ['End', codes.at(-1)],
        ['ArrowDown', codes.at(-1), 'no step below the last'],
        ['Home', codes[0]],
      ];
      for (const [key, want, why] of keys) {
        await page.keyboard.press(key);
        assert.equal(await focused(), want, why ?? key);
      }
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Escape');
      assert.deepEqual(await state(), ['langBtn', false, 'en'], 'Escape closes, chooses nothing, and the button has the focus');

      // From the closed button the arrows open the list; Enter chooses.
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await state(), ['en', true, 'en']);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.documentElement.lang === 'de');
      assert.deepEqual(await state(), ['langBtn', false, 'de']);
      assert.equal(await text(page, '#langName'), 'Deutsch');
      const stored = await page.evaluate(async () => (await import('/js/backend.js')).api.settingsGet());
      assert.equal(stored.lang, 'de');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), 'de', 'the list opens on the language now chosen');
      assert.deepEqual(problems, []);
    });

    test('the question dialog answers at once; Escape and Cancel say no', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t);
      const asked = () =>
        page.evaluate(() => {
          window.__answer = undefined;
          import('/js/app.js').then(({ ask }) => ask('Skip it?', 'Really <b>skip</b>?', 'Skip').then((v) => (window.__answer = v)));
        });
      const answer = () => page.waitForFunction(() => window.__answer !== undefined).then(() => page.evaluate(() => window.__answer));

      await asked();
      await page.locator('#ask').waitFor({ state: 'visible' });
      assert.equal(await text(page, '#askTitle'), 'Skip it?');
      assert.equal(await text(page, '#askText'), 'Really <b>skip</b>?', 'the question is text, not markup');
      assert.equal(await text(page, '#askYes'), 'Skip');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'askYes');
      assert.equal(await page.locator('#askYes').getAttribute('class'), 'btn btn-primary', 'only the removal looks dangerous');
      await shot(page, 'demo-ask');
      await page.keyboard.press('Escape');
      assert.equal(await answer(), false);
      assert.equal(await page.evaluate(() => document.querySelector('#ask').open), false);

      await asked();
      await page.locator('#ask').waitFor({ state: 'visible' });
      await page.keyboard.press('Enter');
      assert.equal(await answer(), true, 'Enter takes the focused yes');

      await asked();
      await page.click('#askYes');
      assert.equal(await answer(), true);

      await asked();
      await page.click('#ask button[value="no"]');
      assert.equal(await answer(), false);
      assert.equal(await page.evaluate(() => document.querySelector('#ask').open), false);
      assert.deepEqual(problems, []);
    });

    test('About opens; links open through the bridge; broken images are hidden', { timeout: 60000 }, async (t) => {
      const { page, context, problems } = await open(t);
      await page.click('#btnAbout');
      assert.equal(await page.locator('#about').isVisible(), true);
      assert.match(await text(page, '#about'), /ArchiSteamFarm 6\.3\.11\.7/);
      await shot(page, 'demo-about');
      // The demo opens links in a new window; its request is cut off by the route above.
      const opened = context.waitForEvent('request', (r) => r.url().startsWith('https://github.com/'));
      await page.click('#about [data-href]');
      await opened;
      await page.click('#about form button');
      assert.equal(await page.locator('#about').isVisible(), false);

      await page.evaluate(() => {
        document.querySelector('#view').insertAdjacentHTML('beforeend', '<img id="gone" src="img/nothing-here.png" alt="">');
      });
      await page.waitForFunction(() => document.querySelector('#gone').style.visibility === 'hidden');
      assert.deepEqual(
        problems.filter((p) => !/Failed to load resource/.test(p)),
        [],
      );
    });
  });

  describe('inside the program', () => {
    const accounts = [
      { bot: 'main', login: 'alice', name: 'Alice', avatar: null, level: 3 },
      { bot: 'acc2', login: 'bob', name: 'Bob', avatar: 'a/b c' },
    ];
    const ready = { wizardDone: true, accounts, current: 'main', tool: 'dash', lang: 'en' };
    // Steam's avatar server is cut off in these tests.
    const real = (problems) => problems.filter((p) => !/Failed to load resource/.test(p));
    const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);

    test('window buttons, dragging and double-click maximise', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { shell: true, settings: ready });
      assert.equal(await page.locator('#winCtl').isVisible(), true);
      assert.equal(await page.locator('#demoBadge').isVisible(), false);
      assert.equal(await page.evaluate(() => document.documentElement.className), 'is-app');
      const win = () => page.evaluate(() => window.__win.splice(0));

      await page.click('[data-win="min"]');
      await page.click('[data-win="max"]');
      await page.waitForFunction(() => document.documentElement.classList.contains('is-max'));
      await page.click('[data-win="max"]');
      await page.waitForFunction(() => !document.documentElement.classList.contains('is-max'));
      await page.click('[data-win="close"]');
      assert.deepEqual(await win(), ['min', 'max', 'max', 'close']);

      await page.dblclick('.brand b');
      assert.deepEqual(await win(), ['drag', 'max'], 'a press drags, a double press maximises');
      await page.dblclick('#langBtn');
      await page.dblclick('#engineChip');
      assert.deepEqual(await win(), ['drag', 'max'], 'the language button is no drag handle');
      await page.keyboard.press('Escape');

      const prevented = await page.evaluate(() => {
        const menu = (el) => !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
        document.querySelector('#view').insertAdjacentHTML('beforeend', '<input id="field">');
        return [menu(document.querySelector('#view')), menu(document.querySelector('#field'))];
      });
      assert.deepEqual(prevented, [true, false], 'the context menu stays only in fields');
      await shot(page, 'app-dash');

      // The smallest window still holds the whole title bar on one line.
      await page.setViewportSize({ width: 980, height: 660 });
      const fit = await page.evaluate(() => ({
        overflow: document.scrollingElement.scrollWidth > window.innerWidth,
        close: Math.round(document.querySelector('[data-win="close"]').getBoundingClientRect().right),
        bar: Math.round(document.querySelector('#titlebar').getBoundingClientRect().height),
      }));
      assert.deepEqual(fit, { overflow: false, close: 979, bar: 52 });
      await shot(page, 'app-dash-980');
      assert.deepEqual(real(problems), []);
    });

    test('a start with the achievements tool stored shows its screen', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { shell: true, settings: { ...ready, tool: 'ach', achSeen: true } });
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'ach');
      await page.waitForSelector('#view #achScreen #achMain .ach-intro');
      assert.equal(await page.locator('#toolNav [data-tool="ach"]').getAttribute('aria-pressed'), 'true');
      assert.deepEqual(real(problems), []);
    });

    test('settings with a legacy account migrate at start', { timeout: 60000 }, async (t) => {
      const legacy = { login: 'carol', account: { name: 'Carol', avatar: null }, level: 9, wizardDone: true, order: 'most' };
      const { page, problems } = await open(t, { shell: true, settings: legacy });
      const [patch] = (await calls(page, 'settings_set')).map((a) => a.patch);
      assert.deepEqual(patch.accounts.map((a) => [a.bot, a.login, a.name, a.order]), [['main', 'carol', 'Carol', 'most']]);
      assert.equal(patch.login, null);
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'dash');
      assert.equal(await page.locator('#accounts [data-account]').count(), 1);
      assert.deepEqual(real(problems), []);
    });

    test('tool switch, account avatars and their menu', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { shell: true, settings: ready });
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'dash');
      assert.equal(await page.locator('#btnSettings').isVisible(), true);
      assert.equal(await page.locator('#toolNav [data-tool]').count(), 2);
      assert.equal(await page.locator('#toolNav [data-tool="dash"]').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#toolNav [data-tool="ach"] .new').count(), 1);

      await page.click('#toolNav [data-tool="ach"]');
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'ach');
      assert.equal(await page.locator('#view #dHead').count(), 0, 'the dashboard is not left on display');
      assert.equal(await text(page, '#view #achMain h1'), 'Achievements for your profile');
      await page.waitForFunction(() => !document.querySelector('#toolNav [data-tool="ach"] .new'));
      assert.deepEqual((await calls(page, 'settings_set')).at(-1), { patch: { tool: 'ach', achSeen: true } });
      assert.equal(await page.locator('#btnSettings').isVisible(), false);
      await page.click('#toolNav [data-tool="dash"]');
      assert.deepEqual((await calls(page, 'settings_set')).at(-1), { patch: { tool: 'dash' } });

      const avatars = await page.locator('#accounts [data-account]').evaluateAll((els) =>
        els.map((e) => [e.dataset.account, e.className, e.querySelector('img').getAttribute('src')]),
      );
      assert.deepEqual(avatars, [
        ['main', 'avatar is-current', 'img/logo.png'],
        ['acc2', 'avatar', 'https://avatars.akamai.steamstatic.com/a%2Fb%20c_full.jpg'],
      ]);
      assert.equal(await page.locator('#accounts [data-action="add-account"]').count(), 1);

      await page.click('#accounts [data-account="acc2"]');
      const menu = page.locator('#accounts .acct-menu');
      assert.match(await menu.textContent(), /Bob.*bob · not connected/s);
      assert.equal(await page.locator('#accounts [data-account="acc2"]').getAttribute('aria-expanded'), 'true');
      assert.equal(await menu.locator('[data-action="logout"]').getAttribute('data-bot'), 'acc2');
      await page.keyboard.press('Escape');
      assert.equal(await menu.count(), 0);
      await page.click('#accounts [data-account="acc2"]');
      await page.click('#accounts [data-account="acc2"]');
      assert.equal(await menu.count(), 0, 'a second click closes it');
      await page.click('#accounts [data-account="main"]');
      await page.mouse.click(600, 400);
      assert.equal(await menu.count(), 0, 'a press outside closes it');

      const redraws = await page.evaluate(async () => {
        const app = await import('/js/app.js');
        const node = () => document.querySelector('[data-account="main"]');
        const before = node();
        app.renderAccounts();
        const unchanged = before === node();
        app.renderAccounts(true);
        return [unchanged, before === node()];
      });
      assert.deepEqual(redraws, [true, false], 'only a change or a forced call redraws the avatars');
      assert.deepEqual(real(problems), []);
    });

    test('every wizard step fits the default window and none shifts the layout', { timeout: 240000 }, async (t) => {
      // The program's window is 1180 x 760; a step that needs a scroll bar, or a scroll bar that
      // comes and goes between steps, moves everything sideways.
      const { page, problems } = await open(t, { shell: true, settings: ready });
      await page.evaluate(() => document.fonts.ready);
      await page.click('#btnSettings');
      for (const lang of ['en', 'ru', 'de', 'tr', 'fr', 'uk', 'es', 'pt']) {
        if (lang !== 'en') {
          await page.click('#langBtn');
          await page.click(`#langList [data-lang="${lang}"]`);
          await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        }
        const seen = [];
        for (let step = 0; step < 5; step++) {
          await page.click(`.rail-step[data-step="${step}"]`);
          await page.waitForFunction((s) => document.querySelector('.rail-step.is-on')?.dataset.step === String(s), step);
          seen.push(
            await page.evaluate(() => {
              const view = document.querySelector('#view');
              const card = view.querySelector('.wiz-step').getBoundingClientRect();
              return { overflow: view.scrollHeight - view.clientHeight, left: card.left, width: card.width };
            }),
          );
        }
        seen.forEach((s, step) => assert.ok(s.overflow <= 0, `${lang} step ${step} overflows by ${s.overflow} px`));
        assert.deepEqual(new Set(seen.map((s) => `${s.left}/${s.width}`)).size, 1, `${lang}: ${JSON.stringify(seen)}`);
      }
      assert.deepEqual(real(problems), []);
    });

    test('the removal question starts on Cancel: Enter alone removes nothing', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { shell: true, settings: ready });
      const question = async () => {
        await page.click('#btnAbout');
        await page.click('#about [data-action="remove-pc"]');
        await page.locator('#ask').waitFor({ state: 'visible' });
      };
      await question();
      assert.equal(await text(page, '#askTitle'), 'Remove QELVANE from this PC?');
      assert.equal(await page.locator('#askYes').getAttribute('class'), 'btn btn-danger');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('value')), 'no');
      await shot(page, 'demo-remove-ask');
      await page.keyboard.press('Enter');
      await page.locator('#ask').waitFor({ state: 'hidden' });
      assert.deepEqual(await calls(page, 'remove_from_pc'), []);

      // A question asked after it is back to the normal look and focus.
      const skip = page.evaluate(async () => (await import('/js/app.js')).ask('Skip it?', 'Really?', 'Skip'));
      await page.locator('#ask').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#askYes').getAttribute('class'), 'btn btn-primary');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'askYes');
      await page.keyboard.press('Escape');
      assert.equal(await skip, false);

      await question();
      await page.click('#askYes');
      await page.waitForFunction(() => window.__calls.some(([c]) => c === 'remove_from_pc'));
      assert.deepEqual(await calls(page, 'remove_from_pc'), [{ deleteExe: true }]);
      assert.deepEqual(real(problems), []);
    });

    test('actions, links, Settings and field delegation', { timeout: 60000 }, async (t) => {
      const { page, problems } = await open(t, { shell: true, settings: ready });
      await page.evaluate(() => {
        document.querySelector('#view').insertAdjacentHTML(
          'beforeend',
          `<div data-href="https://example.org/outer"><button type="button" id="inner" data-action="open-licenses">i</button></div>
           <button type="button" id="both" data-href="https://example.org/both" data-action="open-licenses">b</button>
           <ul><li id="item" tabindex="0" data-href="https://example.org/item">row</li></ul>
           <input id="code" name="code">
           <form id="dashPassword"><input name="password" value="x"><button id="send">s</button></form>`,
        );
      });
      await page.click('#inner');
      await page.click('#both');
      await page.focus('#item');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'open_external').length === 2);
      assert.equal((await calls(page, 'open_licenses')).length, 1, 'the nearest marked element wins');
      assert.deepEqual(await calls(page, 'open_external'), [
        { url: 'https://example.org/both' },
        { url: 'https://example.org/item' },
      ]);

      await page.fill('#code', '');
      await page.type('#code', 'ab 12c');
      assert.equal(await page.inputValue('#code'), 'AB12C');
      const url = page.url();
      await page.click('#send');
      assert.equal(page.url(), url, 'page forms never navigate');

      await page.click('#btnSettings');
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'wizard');
      const wizard = await page.evaluate(async () => {
        const { state, accountsList } = await import('/js/app.js');
        return {
          step: state.step,
          maxStep: state.maxStep,
          signin: state.signin.kind,
          bot: state.draft.bot,
          copy: state.draft !== accountsList()[0],
        };
      });
      assert.deepEqual(wizard, { step: 2, maxStep: 4, signin: 'form', bot: 'main', copy: true });
      assert.equal(await page.locator('#toolNav').isVisible(), false);
      assert.equal(await page.locator('#btnSettings').isVisible(), false);
      assert.deepEqual(real(problems), []);
    });
  });
});
