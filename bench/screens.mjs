// Screenshots of every screen of the page in the real program's window, for checking a rendering
// setting before and after: the wizard from a first start (engine install from the fake web), the
// sign-in, the home, the farming dashboard with its sets panel, sale strip and free strip, the
// achievements screen, the settings, the language list and the dialogs. The program must be a test
// build (QELVANE_TESTS=ON); a script injected through its test hook walks the page and asks for
// each shot.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
//     node bench/screens.mjs PROGRAM BUILD_DIR OUT_DIR
// BUILD_DIR holds the fakes (tests/fakes/fake_web and the fake engine's ASF-linux-x64.zip).
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [bin, buildDir, outDir] = process.argv.slice(2);
const zip = path.join(buildDir, 'tests/fakes/ASF-linux-x64.zip');
const fakeWeb = path.join(buildDir, 'tests/fakes/fake_web');
fs.mkdirSync(outDir, { recursive: true });

// Runs in the page: each step waits for its screen, then asks for a shot and gives it time.
const WALK = String.raw`(async () => {
  const post = (args) => window.webkit.messageHandlers.qelvane.postMessage({ cmd: 'test:probe', args });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (s) => document.querySelector(s);
  const until = async (what, fn, ms = 120000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) if (fn()) return;
    throw new Error('waited in vain for ' + what);
  };
  const shot = async (name) => { await sleep(1500); post({ shot: name }); await sleep(1500); };
  const click = (s) => { const el = $(s); if (!el) throw new Error('no ' + s); el.click(); };
  const fill = (s, v) => { const el = $(s); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
  try {
    await sleep(300);
    await shot('01-wizard-start');
    await until('the engine', () => $('#engineChip')?.dataset.tone === 'good');
    await shot('02-wizard-engine-ready');
    click('[data-action="next"]');
    await until('the sign-in form', () => $('[name="login"]'));
    await shot('03-wizard-sign-in');
    fill('[name="login"]', 'user');
    fill('[name="password"]', 'pass');
    click('#signinForm [type="submit"]');
    await until('the code form', () => $('#codeForm[data-kind="email"]'), 30000);
    await shot('04-wizard-guard-code');
    fill('[name="code"]', 'ABCDE');
    click('#codeForm [type="submit"]');
    await until('the signed-in step', () => $('.signed'), 30000);
    await shot('05-wizard-signed-in');
    for (let i = 0; i < 3; i++) { click('[data-action="next"]'); await sleep(400); await shot('06-wizard-step-' + (i + 3)); }
    click('[data-action="finish"]');
    await until('the home', () => $('.home'), 30000);
    await shot('07-home');
    click('.tool-card[data-tool="dash"]');
    await until('farming', () => $('#dHead .pill')?.textContent === 'Farming', 30000);
    await sleep(3000);
    await shot('08-dashboard-and-sets');
    await until('the free strip', () => $('#dFree .free-head'), 30000);
    $('#dFree').scrollIntoView({ block: 'center' });
    await shot('08-free-strip');
    click('#toolNav [data-tool="ach"]');
    await sleep(4000);
    await shot('09-achievements');
    click('#btnSettings');
    await sleep(1000);
    await shot('10-settings');
    click('#langBtn');
    await shot('11-language-list');
    click('#langBtn');
    const tg = $('[data-action="tg-open"]');
    if (tg) { tg.click(); await shot('12-telegram-dialog'); $('#tg').close(); }
    $('#about').showModal();
    await shot('13-about-dialog');
    click('#about [data-action="remove-pc"]');
    await until('the question', () => $('#ask').open, 10000);
    await shot('14-ask-dialog');
    click('#ask button[value="no"]');
    post({ done: true });
  } catch (e) {
    post({ error: String(e) + ' ' + (e && e.stack) });
  }
})();`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-screens-'));
const children = [];
function start(file, args, env) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return child;
}
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
  await exited;
  clearTimeout(timer);
}

let failed = false;
try {
  // A sale on now and a free list, so that the dashboard shows its strips (and their emoji).
  const day = (n) => new Date(Date.now() + n * 86400000).toISOString().slice(0, 10);
  const webScenario = path.join(home, 'web.json');
  fs.writeFileSync(webScenario, JSON.stringify({
    feed: { json: { v: 1, sales: [{ kind: 'sale', name: 'Summer Sale', start: day(0), end: day(5), rewards: ['stickers'] }], sets: {} } },
    free: { json: {
      v: 1,
      steam: [{ subid: 12345, name: 'Free Weekend Game', worth: 1999, ends: day(5), kind: 'game' }],
      keys: [{ id: 'g1', name: 'Giveaway Game', url: 'https://example.com/give', worth: '$4.99' }],
    } },
  }));
  const web = start(fakeWeb, ['--port', '0', '--root', path.dirname(zip), '--scenario', webScenario]);
  const webPort = await new Promise((resolve, reject) => {
    let out = '';
    web.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    web.once('exit', () => reject(new Error('the fake web ended')));
  });
  const webOrigin = `http://127.0.0.1:${webPort}`;
  const sha512 = crypto.createHash('sha512').update(fs.readFileSync(zip)).digest('hex');
  const wiring = path.join(home, 'wiring.json');
  fs.writeFileSync(wiring, JSON.stringify({
    engine: { archive_url: `${webOrigin}/files/ASF-linux-x64.zip`, sha512 },
    extras: { service_origin: webOrigin, market_origin: webOrigin, telegram_origin: webOrigin },
    updater: { service_origin: webOrigin },
  }));
  const walk = path.join(home, 'walk.js');
  fs.writeFileSync(walk, WALK);
  const scenario = path.join(home, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({
    login_delay_ms: 200, scan_ms: 400, reload_ms: 200, reconnect_ms: 400, card_drop_ms: 600000,
    accounts: [{
      login: 'user', password: 'pass', guard: 'email', code: 'ABCDE', steam_id: 76561198000000001,
      nickname: 'Fake User', games: [
        { app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 },
        { app_id: 105600, name: 'Terraria', cards: 2, hours: 0.2 },
      ],
    }],
  }));
  const env = { HOME: home, QELVANE_TEST_WIRING: wiring, QELVANE_PAGE_SCRIPT: walk, FAKE_ENGINE_SCENARIO: scenario };
  for (const key of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY']) env[key] = 'http://127.0.0.1:9';
  env.no_proxy = env.NO_PROXY = '127.0.0.1';
  const program = start(bin, [], env);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the walk took over 10 minutes')), 600000);
    let out = '';
    program.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        const m = /^page-probe (.*)$/.exec(line);
        if (!m) continue;
        const said = JSON.parse(m[1]);
        if (said.shot) {
          const file = path.join(outDir, `${said.shot}.png`);
          execFileSync('import', ['-window', 'root', file]);
          console.log(file);
        } else if (said.done) {
          clearTimeout(timer);
          resolve();
        } else if (said.error) {
          clearTimeout(timer);
          execFileSync('import', ['-window', 'root', path.join(outDir, 'error.png')]);
          reject(new Error(said.error));
        }
      }
    });
    program.once('exit', (code) => reject(new Error(`the program ended (${code})`)));
  });
} catch (e) {
  failed = true;
  console.error(String(e.stack ?? e));
} finally {
  for (const child of children.reverse()) await end(child);
  fs.rmSync(home, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
