// Faults while an account farms: the page in Chromium, the harness's command layer behind it, the
// fake engine as the farming engine (killed from outside by its pid; its files made undeletable).
// Needs QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, shot, startProgram, signInAndFarm, logOut } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const skip = noChromium || (HARNESS && ZIP && WEB ? false : 'QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB are not set');

const SCENARIO = {
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  card_drop_ms: 3600000,
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'none',
      steam_id: 76561198000000001,
      nickname: 'Fake User',
      games: [{ app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 }],
    },
  ],
};

// The pids of the processes running `program`, whoever started them.
function processesOf(program) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === program) pids.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

describe('faults while farming', { skip }, () => {
  const chromium = useChromium();

  // The harness with the fake engine, one account signed in through the page and farming. The
  // engine and the programs are ended when the test ends, whatever the outcome.
  async function farming(t) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-faults-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');
    const webPort = await startProgram(t, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t,
      HARNESS,
      ['--port', '0', '--home', home, '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`,
        '--engine-sha512', sha512, '--engine-ready-ms', '100', '--engine-stop-ms', '50'],
      { FAKE_ENGINE_SCENARIO: scenario },
    );
    const origin = `http://127.0.0.1:${port}`;
    const engineFile = path.join(home, '.local/share/com.brinvale.qelvane/asf/ArchiSteamFarm');
    // Whatever happens below, no engine of this test outlives it.
    t.after(() => processesOf(engineFile).forEach((pid) => process.kill(pid, 'SIGKILL')));
    const invoke = async (cmd, args = {}) => (await fetch(`${origin}/invoke`, { method: 'POST', body: JSON.stringify({ cmd, args }) })).json();

    const context = await chromium.browser.newContext({ viewport: { width: 1180, height: 760 } });
    t.after(() => context.close());
    await context.route((url) => url.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(origin);
    await signInAndFarm(page);
    return { home, origin, engineFile, invoke, page, problems };
  }

  test('the chip shows the end, engine_info says not running, "Try again" starts it and farming goes on', { timeout: 300000 }, async (t) => {
    const { origin, engineFile, invoke, page, problems } = await farming(t);
    const chip = () => page.evaluate(() => {
      const c = document.querySelector('#engineChip');
      return { tone: c.dataset.tone, text: c.textContent, title: c.title };
    });
    assert.equal((await chip()).tone, 'good');

    const [first] = processesOf(engineFile);
    assert.ok(first, 'the engine runs');
    process.kill(first, 'SIGKILL');

    // The next polls fail: the account reads as stopped and the chip turns to its error phase.
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'bad', null, { timeout: 30000 });
    const shown = await chip();
    assert.match(shown.text, /Try again/, 'the chip offers "Try again"');
    assert.equal(shown.title, 'engine_not_running');
    await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Stopped', null, { timeout: 30000 });
    await shot(page, 'harness-engine-killed');
    assert.equal((await invoke('engine_info')).ok.running, false, 'engine_info reports the engine as not running');
    assert.deepEqual(await invoke('asf_request', { method: 'GET', path: '/Api/ASF' }), { error: 'engine_not_running' });

    // "Try again" starts a new engine, and the saved account farms again.
    await page.click('[data-action="engine-retry"]');
    await page.waitForFunction(() => document.querySelector('#engineChip')?.dataset.tone === 'good', null, { timeout: 60000 });
    assert.equal((await invoke('engine_info')).ok.running, true);
    const again = processesOf(engineFile);
    assert.equal(again.length, 1);
    assert.notEqual(again[0], first);
    await page.waitForFunction(() => document.querySelector('#dHead .pill')?.textContent === 'Farming', null, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelector('#dNow h2')?.textContent === 'Portal 2', null, { timeout: 30000 });
    await shot(page, 'harness-engine-restarted');
    assert.deepEqual(problems, []);

    // Leaving stops the new engine too.
    await fetch(`${origin}/shutdown`, { method: 'POST', body: '{}' });
    for (let i = 0; i < 200 && processesOf(engineFile).length; i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(processesOf(engineFile), [], 'no engine left after the exit');
  });

  // The settings store deletes the engine files of an account that a patch removes, and refuses
  // the patch when it cannot; the page asks the engine to let the bot go first.
  test('a logout removes the account\'s engine files; one that cannot be deleted keeps the account and says why', { timeout: 300000 }, async (t) => {
    const { home, page, problems } = await farming(t);
    const config = path.join(home, '.local/share/com.brinvale.qelvane/asf/config');
    const settingsFile = path.join(home, '.config/com.brinvale.qelvane/settings.json');
    const accounts = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')).accounts.map((a) => a.bot);
    const files = () => fs.readdirSync(config).filter((f) => f.startsWith('main.')).sort();
    assert.deepEqual(files(), ['main.db', 'main.json']);

    // An engine folder whose bot files nothing can reach: a plain file in the config folder's place
    // (the tests run as root, so a file's mode would not stop a deletion).
    const away = `${config}.away`;
    fs.renameSync(config, away);
    fs.writeFileSync(config, 'not a folder');
    await logOut(page, 'main');
    await page.waitForSelector('#accounts .acct-menu .menu-err', { timeout: 30000 });
    assert.match(
      await page.textContent('#accounts .acct-menu .menu-err'),
      /^Logging out did not finish, so the account stays on this PC: \S/,
    );
    await shot(page, 'harness-logout-failed');
    assert.deepEqual(accounts(), ['main']);
    assert.equal(await page.locator('#view').getAttribute('data-mode'), 'dash');

    fs.rmSync(config);
    fs.renameSync(away, config);
    assert.deepEqual(files(), ['main.db', 'main.json']);
    await page.keyboard.press('Escape');
    await logOut(page, 'main');
    await page.waitForSelector('#signinForm', { timeout: 30000 });
    assert.deepEqual(accounts(), []);
    assert.deepEqual(files(), []);
    assert.deepEqual(problems, []);
  });
});
