// Outside text on every screen. Names, titles, answers and messages that come from the engine, Steam,
// the maker's service, Telegram, the update check and the settings file all carry markup that makes
// an element or an attribute wherever a view inserts them unescaped. A scripted shell feeds them to
// the page; a watcher that runs before the page's scripts records every such element or attribute,
// also one that a later redraw took away again, and every blocked inline script.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { noChromium, useChromium, openPage, scriptedShell, logOut } from './support.js';

// Breaks out of an element's content, a text area and an attribute in double or single quotes.
// `source` names where it came from, so that a finding says which text escaped.
const H = (source) =>
  `${source}"qvpwn-dq="1' qvpwn-sq='1</textarea><qv-mark qvpwn-el></qv-mark><img qvpwn-img src="x:" onerror="window.__qvRan=1">`;

// Runs in the page before its scripts.
function watchForInjection() {
  window.__injected = [];
  // Named by the element with an id that it went into.
  const inspect = (el, into) => {
    const where = into.closest?.('[id]') ? `#${into.closest('[id]').id}` : 'the document';
    if (el.localName === 'qv-mark') window.__injected.push(`<qv-mark> in ${where}`);
    for (const a of el.attributes) {
      if (a.name.startsWith('qvpwn')) window.__injected.push(`${a.name} on <${el.localName}> in ${where}`);
    }
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes' && r.attributeName.startsWith('qvpwn')) inspect(r.target, r.target);
      for (const node of r.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        inspect(node, r.target);
        node.querySelectorAll('*').forEach((el) => inspect(el, r.target));
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true });
  document.addEventListener('securitypolicyviolation', (e) => window.__injected.push(`blocked ${e.violatedDirective}: ${e.sample}`));
}

const STEAM_ID = '76561198000000001';
const OTHER_BOT = H('botname');
const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
const game = (id) => ({ AppID: id, GameName: H(`game${id}`), CardsRemaining: H('cards'), HoursPlayed: H('hours') });
const farmer = { Paused: false, CurrentGamesFarming: [game(620)], GamesToFarm: [game(620), game(730)], TimeRemaining: H('timespan') };
const achievement = (id, extra) => ({
  id,
  name: H(`name of ${id}`),
  desc: H(`about ${id}`),
  icon: H('icon'),
  iconGray: '',
  hidden: false,
  protected: false,
  achieved: false,
  unlocked: 0,
  percent: 12.5,
  ...extra,
});
const achievements = [achievement(H('achievement')), achievement('fixed', { protected: true, achieved: true, unlocked: 1700000000 })];
const LETTERS_WORD = '<qv-mark qvpwn-word>';
const REFUSED = 'This change could not be saved, so everything stays as it was: ';

const shell = {
  settings: {
    wizardDone: true,
    tool: 'dash',
    lang: 'en',
    current: 'main',
    achWarned: true,
    freeSeen: [],
    telegram: { token: H('token'), chatId: H('stored chat') },
    accounts: [
      {
        bot: 'main',
        login: H('login'),
        name: H('stored name'),
        avatar: H('stored avatar'),
        level: H('level'),
        farmMode: 'chosen',
        order: H('order'),
        chosenText: H('chosen games'),
        skipRefundable: true,
      },
      { bot: OTHER_BOT, login: H('login of the other'), name: H('name of the other'), avatar: null },
    ],
  },
  bots: {
    main: {
      BotName: 'main',
      SteamID: Number(STEAM_ID),
      s_SteamID: STEAM_ID,
      KeepRunning: true,
      IsConnectedAndLoggedOn: true,
      IsPlayingPossible: true,
      RequiredInput: 0,
      Nickname: H('nickname'),
      AvatarHash: H('avatar hash'),
      CardsFarmer: farmer,
    },
    [OTHER_BOT]: {
      KeepRunning: true,
      IsConnectedAndLoggedOn: true,
      IsPlayingPossible: true,
      RequiredInput: 2,
      Nickname: H('nickname of the other'),
      AvatarHash: null,
      CardsFarmer: farmer,
    },
  },
  results: {
    'GET /Api/Bot/main/Inventory/753/6': {
      main: {
        assets: [{ classid: '1', amount: 1 }],
        descriptions: [
          {
            classid: '1',
            market_fee_app: 620,
            tags: [
              { category: 'item_class', internal_name: 'item_class_2' },
              { category: 'cardborder', internal_name: 'cardborder_0' },
              { category: 'Game', localized_tag_name: H('inventory game') },
            ],
          },
        ],
      },
    },
    'POST /Api/Command owns': `<main> Owned: app/730 | ${H('owned game')}`,
    'POST /Api/Command addlicense': `<main> ID: sub/5 | Status: ${H('claim answer')}`,
  },
  commands: {
    update_check: { current: H('version'), latest: H('new version'), available: true, notes: H('notes') },
    update_install: { error: H('install failure') },
    feed_get: {
      sales: [{ kind: 'sale', name: H('sale'), start: day(-1), end: day(10), rewards: [H('reward'), 'stickers'] }],
      sets: { 620: [8, 400] },
    },
    free_get: {
      steam: [{ subid: 5, name: H('free item'), kind: 'dlc', worth: H('worth'), ends: H('ends') }],
      keys: [{ id: H('giveaway id'), name: H('giveaway'), kind: H('kind'), worth: 499, url: H('url'), ends: H('giveaway ends') }],
    },
    card_set: { cards: 8, cents: 400, name: H('market name'), at: 0 },
    telegram_link: H('chat id'),
    telegram_send: { error: H('telegram failure') },
    engine_log_tail: [`2026-01-01 10:00:00|ArchiSteamFarm-1|INFO|main|${H('log line')}`],
    ach_steam: { installed: true, user: STEAM_ID },
    ach_games: [{ appid: 620, count: 2, name: H('listed game') }],
    ach_load: { appid: 620, game: H('achievements game'), steamid: STEAM_ID, achievements },
    ach_apply: { appid: 620, game: H('applied game'), steamid: STEAM_ID, achievements, stored: { failed: [H('failed id')] } },
  },
};

describe('outside text on every screen', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  test('creates no element and no attribute anywhere', { timeout: 240000 }, async (t) => {
    const { page, context, problems } = await openPage(chromium.browser, chromium.origin, {
      init: [watchForInjection, scriptedShell],
      initArg: shell,
    });
    t.after(() => context.close());
    const text = (sel) => page.locator(sel).first().textContent();
    // Each screen is checked as it is left, so that a finding names it.
    const clean = async (screen) => {
      assert.deepEqual(await page.evaluate(() => window.__injected.splice(0)), [], screen);
      assert.equal(await page.evaluate(() => window.__qvRan), undefined, screen);
    };

    // The start-up update fails and says so over the page for a while; the overlay keeps its title.
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'update_install') && document.querySelector('#updating').hidden, null, {
      timeout: 30000,
    });
    assert.equal(await text('#updTitle'), `Updating QELVANE to version ${H('new version')}`);
    await clean('update overlay');

    // The dashboard with its strips and panels.
    await page.waitForFunction((w) => document.querySelector('#dNow h2')?.textContent === w, H('game620'));
    assert.equal(await text('#dHead h2'), H('nickname'));
    assert.deepEqual(await page.locator('#dHead .d-tab span').allTextContents(), [H('nickname'), H('nickname of the other')]);
    assert.equal(await text('#dQueue .q-name b'), H('game730'));
    assert.ok((await text('#dSale .sale-text b')).startsWith(`${H('sale')} is on until `));
    await page.waitForSelector('#dSets .set-row');
    assert.equal(await text('#dSets .set-name b'), H('inventory game'));
    const free = await page.locator('#dFree .free-name').allTextContents();
    assert.deepEqual(free, [
      `${H('free item')}Free to keep on Steam · DLC · usually ${H('worth')} · until ${H('ends')}`,
      `${H('giveaway')}Key giveaway on another site · usually $4.99 · until ${H('giveaway ends')}`,
    ]);
    await page.click('#accounts [data-account="main"]');
    assert.equal(await text('#accounts .acct-menu b'), H('nickname'));
    assert.equal(await text('#accounts .acct-menu .selectable'), H('login'));
    await page.keyboard.press('Escape');
    await page.click('#dQueue [data-action="skip"]');
    assert.equal(await text('#askText'), `Skip ${H('game730')}? It won't be farmed until you clear the skip list.`);
    await page.keyboard.press('Escape');
    await page.click('#dFree [data-free-claim="5"]');
    await page.waitForFunction(() => document.querySelector('#dFree .free-err'));
    assert.equal(await text('#dFree .free-err'), `Could not claim: ${H('nickname')}: ID: sub/5 | Status: ${H('claim answer')}; ${H('nickname of the other')}: no answer for this account`);
    await page.locator('#dHead .d-tab').nth(1).click();
    await page.waitForFunction((w) => document.querySelector('#dHead h2')?.textContent === w, H('nickname of the other'));
    assert.equal(await page.locator('#dashPassword').isVisible(), true);
    await page.locator('#dHead .d-tab').nth(0).click();
    // Refusals of the settings store, with its own text: a logout that could not drop the account,
    // a switch of the shown account, the auto-claim box, the tool switch.
    await page.evaluate((e) => (window.__engine.removeError = e), H('logout failure'));
    await logOut(page, 'main');
    await page.waitForSelector('#accounts .acct-menu .menu-err');
    assert.equal(await text('#accounts .menu-err'), `Logging out did not finish, so the account stays on this PC: ${H('logout failure')}`);
    await page.evaluate(() => (window.__engine.removeError = null));
    await page.keyboard.press('Escape');
    await page.evaluate((e) => (window.__engine.commands.settings_set = { error: e }), H('write failure'));
    await page.locator('#dHead .d-tab').nth(1).click();
    await page.waitForSelector('#accounts .acct-menu .menu-err');
    assert.equal(await text('#accounts .menu-err'), `${REFUSED}${H('write failure')}`);
    await page.keyboard.press('Escape');
    await page.click('#dFree [data-free-auto]');
    await page.waitForFunction((w) => document.querySelector('#dFree .free-err')?.textContent === w, `${REFUSED}${H('write failure')}`);
    await page.click('#toolNav [data-tool="ach"]');
    await page.waitForSelector('#toolNav .tool-err');
    assert.equal(await text('#toolNav .tool-err'), `${REFUSED}${H('write failure')}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => delete window.__engine.commands.settings_set);
    await clean('dashboard');

    // The wizard, opened from Settings for the shown account.
    await page.click('#btnSettings');
    assert.equal(await page.inputValue('#wizStep [name="chosenText"]'), H('chosen games'));
    await page.click('.wiz-rail [data-step="0"]');
    assert.equal(await page.locator('#wizStep [name="lvl"]').getAttribute('value'), H('level'));
    await page.click('.wiz-rail [data-step="1"]');
    assert.equal(await text('#wizStep .signed b'), `Signed in as ${H('nickname')}`);
    await page.click('[data-action="signin-reset"]');
    assert.equal(await page.locator('#signinForm [name="login"]').getAttribute('value'), H('login'));
    // A refused password, read from the engine's log.
    await page.evaluate(() => (window.__engine.bots.main.IsConnectedAndLoggedOn = false));
    await page.fill('#signinForm [name="password"]', 'secret');
    await page.click('#signinForm [type="submit"]');
    await page.waitForSelector('#wizStep .waiting');
    await page.evaluate(
      (a) => window.__engine.commands.engine_log_tail.push(`2026-01-01 10:00:01|ArchiSteamFarm-1|WARN|main|InvalidPassword ${a}`),
      H('refusal'),
    );
    await page.waitForSelector('#signinForm .err');
    await page.evaluate(() => (window.__engine.bots.main.IsConnectedAndLoggedOn = true));
    await page.evaluate(async (a) => {
      const app = await import('/js/app.js');
      app.openWizard(app.state.draft, 1, { kind: 'qr', url: a }, 4);
    }, H('challenge'));
    assert.ok((await text('#wizStep .qr-box .lead')).startsWith(`Signing in to ${H('login')}.`));
    await page.click('.wiz-rail [data-step="4"]');
    assert.equal(await text('#wizStep .summary dd'), H('nickname'));
    await page.evaluate((a) => (window.__engine.refuse['POST /Api/Bot/main'] = a), H('refused configuration'));
    await page.click('[data-action="finish"]');
    await page.waitForSelector('#startErr:not([hidden])');
    assert.equal(await text('#startErr'), H('refused configuration'));
    await page.evaluate(() => (window.__engine.refuse = {}));
    await page.click('.wiz-rail [data-step="3"]');
    assert.equal(await text('#wizStep [data-action="tg-open"]'), 'Telegram: Connected');
    await page.evaluate((e) => (window.__engine.commands.settings_set = { error: e }), H('options failure'));
    await page.click('#wizStep [data-action="next"]');
    await page.waitForSelector('#wizStep .err');
    assert.equal(await text('#wizStep .err'), `${REFUSED}${H('options failure')}`);
    await page.evaluate(() => delete window.__engine.commands.settings_set);
    await clean('wizard');

    // Telegram, About.
    await page.click('#wizStep [data-action="tg-open"]');
    assert.equal(await page.inputValue('#tgToken'), H('token'));
    await page.click('#tg [data-action="tg-link"]');
    await page.waitForFunction(() => document.querySelector('#tgStatus').textContent.startsWith('Connected.'));
    await page.click('#tg [data-action="tg-test"]');
    await page.waitForFunction(() => document.querySelector('#tgStatus').classList.contains('is-error'));
    await page.keyboard.press('Escape');
    await page.click('#btnAbout');
    assert.equal(await text('#aboutVersion'), `QELVANE version: ${H('version')}`);
    await page.keyboard.press('Escape');
    await clean('Telegram and About');

    // The tool chooser, then the achievements screen with a game, its changes and failures.
    await page.click('[data-action="to-dash"]');
    await page.evaluate(async () => {
      const app = await import('/js/app.js');
      app.state.mode = 'home';
      app.render();
    });
    await page.click('.tool-card[data-tool="ach"]');
    await page.waitForFunction(() => document.querySelectorAll('#achList .ach-game').length === 2);
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), [H('listed game'), H('owned game')].sort());
    await page.click('#achList [data-ach-open="620"]');
    await page.waitForSelector('#achMain .ach-row');
    assert.equal(await text('#achMain .ach-title h1'), H('achievements game'));
    assert.deepEqual(await page.locator('#achMain .ach-row b').allTextContents(), [H(`name of ${H('achievement')}`), H('name of fixed')]);
    await page.locator('#achMain .ach-row input').first().check();
    await page.click('#achMain [data-ach="apply"]');
    await page.waitForFunction(() => document.querySelector('#achMain .ach-note')?.textContent === 'Saved, but 1 could not be changed.');
    await page.evaluate((a) => (window.__engine.commands.ach_load = { error: a }), H('load failure'));
    await page.click('#achScreen [data-ach="reload"]');
    await page.waitForFunction((w) => document.querySelector('#achMain .ach-err')?.textContent === w, `Something went wrong: ${H('load failure')}`);
    const letters = `qelvane://letters?w=${encodeURIComponent(LETTERS_WORD)}&g=620:${'a'.repeat(40)}`;
    await page.evaluate(async (link) => (await import('/js/app.js')).handleLink(link), letters);
    await page.waitForSelector('#achMain .ach-letters');
    assert.equal(await text('#achMain .ach-letters h1'), `Letters for “${LETTERS_WORD}”`);
    await page.click('#achMain [data-ach="letters-go"]');
    await page.waitForFunction(() => document.querySelector('#achMain .ach-letters .err'));
    await clean('achievements');

    // The engine ends, and starting it again fails with its own text.
    await page.click('#toolNav [data-tool="dash"]');
    await page.evaluate((a) => Object.assign(window.__engine, { bots: {}, failStart: a, info: { ...window.__engine.info, running: false } }), H('start failure'));
    await page.waitForFunction(() => document.querySelector('#engineChip').dataset.tone === 'bad', null, { timeout: 15000 });
    await page.click('#engineChip [data-action="engine-retry"]');
    await page.waitForFunction((w) => document.querySelector('#engineChip').title === w, H('start failure'));
    await clean('engine failure');

    assert.deepEqual(problems, []);
  });
});
