// The Telegram dialog, the start-up update, About and the removal: the embedded page in Chromium
// with the harness's real command layer behind it. Telegram and update commands are answered by
// the test (stubCommands) until their native side is wired into the harness.
// Needs QELVANE_HARNESS, the path of the qelvane-harness program (ctest sets it).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, stubCommands, emitEvent, shot } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const skip = noChromium || (HARNESS ? false : 'QELVANE_HARNESS is not set');

const ACCOUNT = { bot: 'main', login: 'user', name: 'Fake User', farmMode: 'all', order: 'fast', level: 0 };
const FARMING = { wizardDone: true, accounts: [ACCOUNT], current: 'main' };

// A harness in a home of its own, optionally with stored settings and run from a copy of its
// program (which the removal deletes). Ended when the test ends, whatever the outcome.
async function startHarness(t, { settings, copy = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-misc-'));
  const home = path.join(root, 'home');
  const config = path.join(home, '.config/com.brinvale.qelvane');
  fs.mkdirSync(config, { recursive: true });
  if (settings) fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify(settings, null, 2));
  let program = HARNESS;
  if (copy) {
    program = path.join(root, 'bin dir', 'qelvane');
    fs.mkdirSync(path.dirname(program));
    fs.copyFileSync(HARNESS, program);
    fs.chmodSync(program, 0o755);
  }
  // The engine archive address points nowhere, so the engine boot never leaves the machine.
  const args = ['--port', '0', '--home', home, '--engine-url', 'http://127.0.0.1:9/engine.zip'];
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    fs.rmSync(root, { recursive: true, force: true });
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('the harness ended early: ' + out)));
  });
  const origin = `http://127.0.0.1:${port}`;
  const stored = () => JSON.parse(fs.readFileSync(path.join(config, 'settings.json'), 'utf8'));
  const system = async () => (await fetch(`${origin}/system`)).json();
  return { origin, home, program, exited, stored, system };
}

// The page with the given commands stubbed from its first call on; every command the page sends
// is recorded.
async function openStubbed(t, browser, origin, handlers = {}) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  t.after(() => context.close());
  await context.route((url) => url.origin !== origin, (route) => route.abort());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const sent = [];
  page.on('request', (r) => {
    if (r.url() === `${origin}/invoke`) sent.push(r.postDataJSON());
  });
  const commands = (name) => sent.filter((c) => c.cmd === name).map((c) => c.args);
  await stubCommands(page, handlers);
  await page.goto(origin);
  return { page, problems, commands };
}

const text = (page, selector) => page.locator(selector).textContent();

describe('Telegram, the start-up update, About and removal through the harness', { skip }, () => {
  const chromium = useChromium();

  test('Telegram: connect, test, a new token, the failures and turning off', { timeout: 120000 }, async (t) => {
    const h = await startHarness(t, { settings: FARMING });
    const chats = { '123456:AAAAAAAAAAAAAAAAAAAAAAAA': [42, 43], '777:BBBBBBBBBBBBBBBBBBBBBBBB': [77] };
    const linkFails = [];
    const sendFails = [];
    const { page, problems, commands } = await openStubbed(t, chromium.browser, h.origin, {
      update_check: () => ({ current: '0.3.0', latest: '0.3.0', available: false, notes: null }),
      telegram_link: ({ token }) => {
        if (linkFails.length) throw linkFails.shift();
        const ids = chats[token];
        if (!ids) throw 'bad_token';
        return ids.length > 1 ? ids.shift() : ids[0];
      },
      telegram_send: () => {
        if (sendFails.length) throw sendFails.shift();
        return null;
      },
    });
    const status = () => text(page, '#tgStatus');
    const waitStatus = (want) =>
      page.waitForFunction((w) => document.querySelector('#tgStatus')?.textContent === w, want, { timeout: 10000 });

    // The wizard's options step, reached from the dashboard's settings.
    await page.locator('#btnSettings').click();
    await page.locator('.wiz-rail [data-action="goto"][data-step="3"]').click();
    const option = page.locator('#wizStep [data-action="tg-open"]');
    assert.equal(await option.textContent(), 'Telegram: Set up');
    // A toggle changed on this step is stored only when the step is left.
    const autoUpdate = page.locator('#wizStep input[name="autoUpdate"]');
    await autoUpdate.setChecked(false, { force: true });
    await option.click();
    await page.locator('#tg').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#tgTitle'), 'Notifications in Telegram');
    assert.equal(await page.locator('#tgSteps li').count(), 4);
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgStatus').isHidden(), true);
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    await shot(page, 'misc-telegram');

    // An empty field asks nothing.
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Telegram does not accept this token. Copy it from BotFather again, the whole line.');
    assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), true);
    assert.deepEqual(commands('telegram_link'), []);

    // Connect stores the token as typed, trimmed, with its chat.
    await page.locator('#tgToken').fill('  123456:AAAAAAAAAAAAAAAAAAAAAAAA\n');
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Connected. Notifications will come to this chat.');
    assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), false);
    assert.deepEqual(h.stored().telegram, { token: '123456:AAAAAAAAAAAAAAAAAAAAAAAA', chatId: 42 });
    assert.equal(await page.locator('#tgOff').isVisible(), true);
    assert.equal(await option.textContent(), 'Telegram: Connected');
    assert.equal(await autoUpdate.isChecked(), false, 'the redrawn step keeps the unsaved toggle');
    assert.equal(h.stored().autoUpdate, undefined);

    // A test under the stored token uses the stored chat.
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('Test message sent. Check Telegram.');
    assert.equal(commands('telegram_link').length, 1);
    assert.deepEqual(commands('telegram_send'), [
      { token: '123456:AAAAAAAAAAAAAAAAAAAAAAAA', chatId: 42, text: 'QELVANE: test message. Notifications work.' },
    ]);

    // Connect looks the chat up again, whatever is stored.
    await page.locator('#tg [data-action="tg-link"]').click();
    await waitStatus('Connected. Notifications will come to this chat.');
    assert.equal(commands('telegram_link').length, 2);
    assert.equal(h.stored().telegram.chatId, 43);

    // A test under a new token looks its chat up first; the old chat is not used.
    await page.locator('#tgToken').fill('777:BBBBBBBBBBBBBBBBBBBBBBBB');
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('Test message sent. Check Telegram.');
    assert.deepEqual(commands('telegram_link').at(-1), { token: '777:BBBBBBBBBBBBBBBBBBBBBBBB' });
    assert.equal(commands('telegram_send').at(-1).chatId, 77);
    assert.deepEqual(h.stored().telegram, { token: '777:BBBBBBBBBBBBBBBBBBBBBBBB', chatId: 77 });

    // Failures: each its own text; a failed lookup leaves the stored record as it was.
    const failures = [
      ['tg-link', 'no_chat', null, 'The bot has no messages yet. Open your bot in Telegram, press Start, then press “Connect” again.'],
      ['tg-link', 'offline', null, 'No connection to Telegram. Check the internet and try again.'],
      ['tg-link', 'bad_token', null, 'Telegram does not accept this token. Copy it from BotFather again, the whole line.'],
      ['tg-link', 'Bad Request: chat not found', null, 'Telegram returned an error. Try again in a minute.'],
      ['tg-test', null, 'Forbidden: bot was blocked by the user', 'Telegram returned an error. Try again in a minute.'],
    ];
    for (const [button, linkError, sendError, want] of failures) {
      if (linkError) linkFails.push(linkError);
      if (sendError) sendFails.push(sendError);
      await page.locator('#tgStatus').evaluate((e) => (e.textContent = ''));
      await page.locator(`#tg [data-action="${button}"]`).click();
      await waitStatus(want);
      assert.equal(await page.locator('#tgStatus').evaluate((e) => e.classList.contains('is-error')), true, want);
      assert.deepEqual(h.stored().telegram, { token: '777:BBBBBBBBBBBBBBBBBBBBBBBB', chatId: 77 }, want);
    }
    // A lookup that worked is kept when the test message then fails.
    await page.locator('#tgToken').fill('123456:AAAAAAAAAAAAAAAAAAAAAAAA');
    sendFails.push('offline');
    await page.locator('#tg [data-action="tg-test"]').click();
    await waitStatus('No connection to Telegram. Check the internet and try again.');
    assert.deepEqual(h.stored().telegram, { token: '123456:AAAAAAAAAAAAAAAAAAAAAAAA', chatId: 43 });

    // Turning off deletes the record; the dialog opens empty afterwards.
    await page.locator('#tgOff').click();
    await waitStatus('Telegram notifications are off and the token is deleted from this PC.');
    assert.equal(h.stored().telegram, null);
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    assert.equal(await option.textContent(), 'Telegram: Set up');
    await page.locator('#tg form[method="dialog"] button').click();
    await page.locator('#tg').waitFor({ state: 'hidden' });
    await option.click();
    assert.equal(await page.locator('#tgToken').inputValue(), '');
    assert.equal(await page.locator('#tgOff').isHidden(), true);
    assert.equal(await page.locator('#tgStatus').isHidden(), true);
    assert.deepEqual(problems, []);
  });

  test('the start-up update: the overlay follows the download, and the new version takes over', { timeout: 60000 }, async (t) => {
    const h = await startHarness(t, { settings: FARMING });
    let page = null;
    const pct = (want) =>
      page.waitForFunction((w) => document.querySelector('#updPct')?.textContent === w, want, { timeout: 10000 });
    const opened = await openStubbed(t, chromium.browser, h.origin, {
      update_check: () => ({ current: '0.3.0', latest: '0.3.1', available: true, notes: 'Faster.' }),
      update_install: async () => {
        await emitEvent(h.origin, 'update-progress', { done: 2500, total: 10000 });
        await pct('25%');
        await emitEvent(h.origin, 'update-progress', { done: 10000, total: 10000 });
        await pct('100%');
        // Installed: the program ends before it answers.
        return new Promise(() => {});
      },
    });
    page = opened.page;
    await page.locator('#updating').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#updTitle'), 'Updating QELVANE to version 0.3.1');
    assert.equal(await text(page, '#updLead'), 'Downloading the new version. The program restarts by itself when it is done.');
    await pct('100%');
    assert.equal(await page.locator('#updBar').evaluate((e) => e.style.width), '100%');
    await shot(page, 'misc-update');
    // The start waits for the restart: no engine boot, no feed.
    await page.waitForTimeout(1500);
    assert.deepEqual(opened.commands('engine_info'), []);
    assert.deepEqual(opened.commands('feed_get'), []);
    assert.equal(await page.locator('#updating').isVisible(), true);
    assert.equal(await page.locator('#aboutVersion').textContent(), 'QELVANE version: 0.3.0');
    assert.deepEqual(opened.problems, []);
  });

  const failed = [
    ['folder_not_writable', "The program's folder is write-protected, so QELVANE cannot update itself. Get the new version from brinvale.com."],
    ['checksum', 'The update did not work this time. Starting the current version.'],
  ];
  for (const [error, lead] of failed) {
    test(`a failed update (${error}) says why, then the current version starts`, { timeout: 60000 }, async (t) => {
      const h = await startHarness(t, { settings: FARMING });
      let page = null;
      const opened = await openStubbed(t, chromium.browser, h.origin, {
        update_check: () => ({ current: '0.3.0', latest: '0.4.0', available: true, notes: null }),
        update_install: async () => {
          // No length announced: 0 % on a sliver of a bar.
          await emitEvent(h.origin, 'update-progress', { done: 4096, total: 0 });
          await page.waitForFunction(() => document.querySelector('#updPct')?.textContent === '0%');
          throw error;
        },
      });
      page = opened.page;
      await page.waitForFunction((w) => document.querySelector('#updLead')?.textContent === w, lead, { timeout: 10000 });
      assert.equal(await text(page, '#updPct'), '');
      assert.equal(await page.locator('#updBar').evaluate((e) => e.style.width), '3%');
      assert.deepEqual(opened.commands('engine_info'), [], 'the start waits while the reason shows');
      await page.locator('#updating').waitFor({ state: 'hidden', timeout: 15000 });
      for (let i = 0; i < 100 && !opened.commands('engine_info').length; i++) await page.waitForTimeout(100);
      assert.equal(opened.commands('engine_info').length > 0, true, 'the start went on');
      assert.deepEqual(opened.problems, []);
    });
  }

  const quiet = [
    [
      'no newer version, the check failed to reach the service',
      FARMING,
      { update_check: () => ({ current: '0.3.0', available: false, error: 'offline' }) },
      1,
      'QELVANE version: 0.3.0',
    ],
    ['the check itself fails', FARMING, { update_check: () => { throw 'unavailable'; } }, 1, ''],
    // The version then comes from the shell: the harness's own.
    ['automatic updates are off', { ...FARMING, autoUpdate: false }, {}, 0, 'QELVANE version: 0.3.0'],
  ];
  for (const [name, settings, handlers, checks, version] of quiet) {
    test(`no overlay when ${name}`, { timeout: 60000 }, async (t) => {
      const h = await startHarness(t, { settings });
      const { page, commands, problems } = await openStubbed(t, chromium.browser, h.origin, handlers);
      for (let i = 0; i < 100 && !commands('engine_info').length; i++) await page.waitForTimeout(100);
      assert.equal(commands('engine_info').length > 0, true, 'the start went on');
      assert.equal(commands('update_check').length, checks);
      assert.deepEqual(commands('update_install'), []);
      assert.equal(await page.locator('#updating').isHidden(), true);
      assert.equal(await text(page, '#aboutVersion'), version);
      await page.locator('#btnAbout').click();
      await page.locator('#about').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#aboutVersion').isVisible(), version !== '');
      assert.deepEqual(problems, []);
    });
  }

  test('About: versions, the engine source, the licences; the removal ends the program', { timeout: 120000 }, async (t) => {
    const h = await startHarness(t, { settings: FARMING, copy: true });
    const { page, commands, problems } = await openStubbed(t, chromium.browser, h.origin, {
      update_check: () => ({ current: '0.3.0', latest: '0.3.0', available: false, notes: null }),
    });
    const about = page.locator('#about');
    await page.locator('#btnAbout').click();
    await about.waitFor({ state: 'visible' });
    assert.equal(await text(page, '#aboutTitle'), 'About QELVANE');
    assert.equal(await text(page, '#aboutVersion'), 'QELVANE version: 0.3.0');
    assert.equal(await text(page, '#aboutEngine'), 'Engine version: ArchiSteamFarm 6.3.11.7');
    await shot(page, 'misc-about');

    // The engine's source opens in the browser, the licences in the file manager.
    await about.locator('[data-href]').click();
    await about.locator('[data-action="open-licenses"]').click();
    const licenses = path.join(h.home, '.local/share/com.brinvale.qelvane/licenses');
    let opened = [];
    for (let i = 0; i < 100 && opened.length < 2; i++) {
      opened = (await h.system()).opened;
      if (opened.length < 2) await page.waitForTimeout(100);
    }
    assert.deepEqual(opened, ['https://github.com/JustArchiNET/ArchiSteamFarm', licenses]);
    assert.equal(fs.readdirSync(licenses).length, 6);

    // The language switch rewrites the engine line.
    await page.locator('#about form[method="dialog"] button').click();
    await page.locator('#langBtn').click();
    await page.locator('[data-lang="de"]').click();
    await page.locator('#btnAbout').click();
    assert.equal(await text(page, '#aboutEngine'), 'Engine-Version: ArchiSteamFarm 6.3.11.7');
    await page.locator('#about form[method="dialog"] button').click();
    await page.locator('#langBtn').click();
    await page.locator('[data-lang="en"]').click();

    // "Cancel" removes nothing, and About stays closed.
    await page.locator('#btnAbout').click();
    await about.locator('[data-action="remove-pc"]').click();
    await page.locator('#ask').waitFor({ state: 'visible' });
    assert.equal(await about.isVisible(), false);
    assert.equal(await text(page, '#askTitle'), 'Remove QELVANE from this PC?');
    assert.equal(await text(page, '#askYes'), 'Remove');
    await page.locator('#ask button[value="no"]').click();
    await page.locator('#ask').waitFor({ state: 'hidden' });
    assert.equal(await about.isVisible(), false);
    assert.deepEqual(commands('remove_from_pc'), []);

    await page.locator('#btnAbout').click();
    await about.locator('[data-action="remove-pc"]').click();
    await page.locator('#askYes').click();
    assert.equal(await h.exited, 0);
    assert.deepEqual(commands('remove_from_pc'), [{ deleteExe: true }]);
    assert.equal(fs.existsSync(path.join(h.home, '.config/com.brinvale.qelvane')), false);
    assert.equal(fs.existsSync(path.join(h.home, '.local/share/com.brinvale.qelvane')), false);
    // The program file goes a few seconds after the end.
    for (let i = 0; i < 150 && fs.existsSync(h.program); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.existsSync(h.program), false);
    assert.deepEqual(problems, []);
  });
});
