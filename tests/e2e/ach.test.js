// The achievements screen in Chromium with a scripted stand-in for the shell: the Steam commands
// answer fixed data, the engine's bot farms. Steam's image servers are cut off, as offline.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { noChromium, useChromium, openPage, scriptedShell, shot } from './support.js';

// Past 2^53: the engine's number reads rounded, its text twin exact.
const STEAM_ID = '76561198000000001';
const BOT = {
  BotName: 'main',
  SteamID: Number(STEAM_ID),
  s_SteamID: STEAM_ID,
  KeepRunning: true,
  IsConnectedAndLoggedOn: true,
  CardsFarmer: { Paused: false, CurrentGamesFarming: [], GamesToFarm: [] },
};
const accounts = [{ bot: 'main', login: 'alice', name: 'Alice', avatar: null }];
const ready = { wizardDone: true, accounts, current: 'main', tool: 'ach', lang: 'en', achWarned: true };

const ach = (id, more = {}) => ({
  id,
  name: `Name ${id}`,
  desc: `About ${id}`,
  icon: `${id}.jpg`,
  iconGray: `${id}_gray.jpg`,
  hidden: false,
  protected: false,
  achieved: false,
  unlocked: 0,
  percent: null,
  ...more,
});
const GAME = {
  appid: 620,
  game: 'Portal 2',
  steamid: STEAM_ID,
  achievements: [
    ach('x1', { achieved: true, unlocked: 1700000000, percent: 10.25 }),
    ach('x2'),
    ach('x3', { protected: true }),
    ach('x4', { hidden: true, desc: '' }),
    ach('x5', { icon: '', iconGray: '' }),
  ],
};
const STEAM = {
  ach_steam: { installed: true, user: STEAM_ID },
  ach_games: [
    { appid: 620, count: 5, name: 'Portal 2' },
    { appid: 367520, count: 63, name: 'Hollow Knight' },
    { appid: 440, count: 520, name: 'Team Fortress 2' },
  ],
  ach_load: GAME,
};

describe('achievements screen in Chromium', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  async function open(t, { settings = ready, commands = STEAM, viewport } = {}) {
    const opened = await openPage(chromium.browser, chromium.origin, {
      init: scriptedShell,
      initArg: { settings, bots: { main: BOT }, commands },
      viewport,
    });
    t.after(() => opened.context.close());
    return opened;
  }
  const calls = (page) => page.evaluate(() => window.__calls.map(([cmd, args]) => [cmd, args]));
  const rows = (page) => page.locator('#achMain .ach-row b').allTextContents();

  test('list search, the app-id form, rows, filters, ticks and a search box that keeps its caret', { timeout: 90000 }, async (t) => {
    const { page, problems } = await open(t);
    await page.waitForSelector('#achList .ach-game');
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), ['Hollow Knight', 'Portal 2', 'Team Fortress 2']);
    await page.click('#achSearch');
    await page.keyboard.type('tEAm');
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), ['Team Fortress 2']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'achSearch');
    await page.fill('#achSearch', '367520');
    assert.deepEqual(await page.locator('#achList .ach-game b').allTextContents(), ['Hollow Knight']);
    await page.fill('#achSearch', 'nothing like it');
    assert.equal(await page.locator('#achList .ach-empty').textContent(), '—');
    await page.fill('#achSearch', '');

    // The farming account is held for the load and released after it.
    await page.fill('#achIdForm [name="appid"]', '620');
    await page.press('#achIdForm [name="appid"]', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#achMain .ach-row').length === 5);
    const sent = (await calls(page)).filter(([cmd, a]) => cmd === 'ach_load' || (cmd === 'asf_request' && /Pause|Resume/.test(a.path)));
    assert.deepEqual(sent, [
      ['asf_request', { method: 'POST', path: '/Api/Bot/main/Pause', body: { Permanent: false, ResumeInSeconds: 0 } }],
      ['ach_load', { appid: 620, lang: 'en' }],
      ['asf_request', { method: 'POST', path: '/Api/Bot/main/Resume', body: null }],
    ]);
    assert.equal(await page.locator('#achMain .ach-note').textContent(), 'Farming of this account pauses for a few seconds while Steam opens the game.');
    assert.equal(await page.locator('#achList [data-ach-open="620"]').getAttribute('class'), 'ach-game is-on');

    const row = (id) => page.locator(`#achMain .ach-row:has([data-ach-id="${id}"])`);
    assert.match(await row('x1').textContent(), /10\.3% of players · Unlocked /);
    assert.equal(await row('x3').getAttribute('title'), "Set by the game's own servers, cannot be changed");
    assert.equal(await row('x3').locator('.ach-marks').first().textContent(), "Set by the game's own servers, cannot be changed");
    assert.equal(await row('x3').locator('.ach-marks svg.ach-lock').count(), 1, 'a drawn lock, not an emoji');
    assert.equal(await row('x4').locator('.muted').textContent(), 'Hidden achievement');
    assert.equal(await row('x5').locator('.ach-icon').textContent(), '★');

    await page.click('[data-ach-filter="locked"]');
    assert.deepEqual(await rows(page), ['Name x2', 'Name x3', 'Name x4', 'Name x5']);
    await page.click('[data-ach-filter="unlocked"]');
    assert.deepEqual(await rows(page), ['Name x1']);
    await page.click('[data-ach-filter="all"]');

    // Typing redraws the rows; the box keeps focus and caret.
    await page.click('#achFind');
    await page.keyboard.type('nme x');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('a');
    const find = await page.evaluate(() => {
      const el = document.activeElement;
      return [el.id, el.value, el.selectionStart];
    });
    assert.deepEqual(find, ['achFind', 'name x', 2]);
    assert.equal((await rows(page)).length, 5);
    await page.keyboard.press('End');
    await page.keyboard.type('4');
    assert.deepEqual(await rows(page), ['Name x4']);
    await page.fill('#achFind', '');

    await page.click('[data-ach="tick-locked"]');
    assert.equal(await page.locator('[data-ach="apply"]').textContent(), 'Apply (3)');
    assert.equal(await page.locator('#achMain [data-ach-id="x3"]').isChecked(), false);
    assert.equal(await page.locator('[data-ach="tick-locked"]').count(), 0);
    await shot(page, 'ach-ticked');
    await page.click('[data-ach="undo"]');
    assert.equal(await page.locator('[data-ach="apply"]').isDisabled(), true);
    assert.equal(await page.locator('[data-ach="undo"]').count(), 0);
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });

  test('Steam not installed: the list says so and a typed game fails without holding the farm', { timeout: 60000 }, async (t) => {
    const { page } = await open(t, { commands: { ...STEAM, ach_steam: { installed: false, user: null } } });
    await page.waitForFunction(() => document.querySelector('#achList .ach-empty')?.textContent === 'Steam is not installed on this PC.');
    await page.fill('#achIdForm [name="appid"]', '620');
    await page.click('#achIdForm [type="submit"]');
    await page.waitForSelector('#achMain .ach-err');
    assert.equal(await page.locator('#achMain .ach-err').textContent(), 'Steam is not installed on this PC.');
    const sent = (await calls(page)).filter(([cmd, a]) => cmd === 'ach_load' || cmd === 'ach_games' || /Pause/.test(a?.path ?? ''));
    assert.deepEqual(sent, []);
  });

  test('nobody signed in to Steam: the intro asks for it; a failing load names its error', { timeout: 60000 }, async (t) => {
    const { page } = await open(t, { commands: { ...STEAM, ach_steam: { installed: true, user: null }, ach_games: [] } });
    await page.waitForFunction(() => /store\.steampowered\.com\/app\/NUMBER/.test(document.querySelector('#achList')?.textContent));
    assert.equal(await page.locator('#achMain .hint').textContent(), 'Start Steam and sign in: achievements are changed through your own Steam client.');
    await page.fill('#achIdForm [name="appid"]', '620');
    await page.click('#achIdForm [type="submit"]');
    await page.waitForSelector('#achMain .ach-err');
    assert.equal(await page.locator('#achMain .ach-err').textContent(), 'Steam is not running or nobody is signed in.');
  });

  test('a letters link at start opens its panel without storing a tool; an invalid one is ignored', { timeout: 60000 }, async (t) => {
    const hash = 'AB'.repeat(20);
    const good = `qelvane://letters?w=${encodeURIComponent('Hi there')}&g=620:${hash}`;
    {
      const { page } = await open(t, { settings: { ...ready, tool: 'dash' }, commands: { ...STEAM, link_take: good } });
      await page.waitForSelector('#achMain .ach-letters');
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'ach');
      assert.equal(await page.locator('.ach-letters h1').textContent(), 'Letters for “Hi there”');
      assert.equal(
        await page.locator('.ach-letters .lead').textContent(),
        '1 achievements with the icons you chose, in 1 games. They will be unlocked on the account signed in to the Steam client.',
      );
      await page.waitForFunction(() => document.querySelector('.letters-games li b')?.textContent === 'Portal 2');
      assert.equal(await page.locator('.letters-games li > span').textContent(), 'Waiting');
      const stored = (await calls(page)).filter(([cmd, a]) => cmd === 'settings_set' && ('tool' in a.patch || 'achSeen' in a.patch));
      assert.deepEqual(stored, []);
    }
    {
      const { page } = await open(t, { settings: { ...ready, tool: 'dash' }, commands: { ...STEAM, link_take: `qelvane://letters?g=620:${hash.slice(2)}` } });
      await page.waitForFunction(() => window.__calls.some(([cmd]) => cmd === 'link_take'));
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#view').getAttribute('data-mode'), 'dash');
    }
  });

  test('without Steam images every picture keeps its box; narrow windows stack the columns', { timeout: 60000 }, async (t) => {
    const { page } = await open(t, { viewport: { width: 1180, height: 760 } });
    await page.click('#achList [data-ach-open="620"]');
    await page.waitForFunction(() => document.querySelectorAll('#achMain .ach-row').length === 5);
    const boxes = () =>
      page.evaluate(() =>
        ['.ach-cap', '.ach-art', '.ach-icon'].map((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return [sel, Math.round(r.width), Math.round(r.height)];
        }),
      );
    assert.deepEqual(await boxes(), [['.ach-cap', 92, 35], ['.ach-art', 184, 86], ['.ach-icon', 48, 48]]);
    assert.equal(await page.evaluate(() => Math.round(document.querySelector('.ach-side').getBoundingClientRect().width)), 300);
    await shot(page, 'ach-game');
    await page.setViewportSize({ width: 960, height: 700 });
    const layout = await page.evaluate(() => {
      const side = document.querySelector('.ach-side').getBoundingClientRect();
      const main = document.querySelector('.ach-main').getBoundingClientRect();
      return { stacked: side.bottom <= main.top, list: getComputedStyle(document.querySelector('#achList')).maxHeight };
    });
    assert.deepEqual(layout, { stacked: true, list: '320px' });
    assert.deepEqual(await boxes(), [['.ach-cap', 92, 35], ['.ach-art', 184, 86], ['.ach-icon', 48, 48]]);
  });
});
