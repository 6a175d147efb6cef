// The real program in its real WebKitGTK window, driven through WebKit's WebDriver as a user would
// meet it: the first start from empty per-user folders with an update offered whose download fails
// (its overlay keeping the keys meanwhile), the engine installed from the fake web,
// one account signed in with a password and one by QR code (with a long name in its menu), cards
// farmed to the end, the sets panel, the achievements screen against the fake Steam, a letters
// link from a second start, Settings, a language switch, the Telegram dialog from the keyboard and
// its token field, and the tray's quit item ending everything.
// Needs QELVANE_WINDOW_BINARY, FAKE_ENGINE_ZIP, FAKE_WEB, FAKE_STEAM_HOME, FAKE_STEAMCLIENT and
// QELVANE_WINDOW_SHOTS, and a display and session bus of its own (run.sh); a screenshot of the
// whole screen is kept at each step.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { publisherKey } from '../e2e/support.js';
import { Driver } from './webdriver.js';

const run = promisify(execFile);

const BINARY = process.env.QELVANE_WINDOW_BINARY;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const STEAM_HOME = process.env.FAKE_STEAM_HOME;
const STEAMCLIENT = process.env.FAKE_STEAMCLIENT && path.resolve(process.env.FAKE_STEAMCLIENT);
const SHOTS = process.env.QELVANE_WINDOW_SHOTS;
const needed = { BINARY, ZIP, WEB, STEAM_HOME, STEAMCLIENT, SHOTS };
const missing = Object.keys(needed).filter((k) => !needed[k]);
const skip =
  missing.length > 0
    ? `not set: ${missing.join(', ')}`
    : !process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS
      ? 'no display or session bus of its own'
      : false;

const STEAM_ID = '76561198000000001';
// The second account's login and name are long enough to run out of its menu if they could.
const PHONE_LOGIN = 'phone_user_konstantinopolsky';
const PHONE_NAME = 'Phone User Konstantinopolsky';
const ACTIVE_USER = `0x${(BigInt(STEAM_ID) & 0xffffffffn).toString(16).padStart(8, '0')}`;
const SCENARIO = {
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  reconnect_ms: 400,
  // No card falls until the dashboard has been seen farming (then one every 1.5 s).
  card_drop_ms: 3600000,
  // No public engine release carries QR sign-in yet; the QR road is tested on one that does.
  qr_sign_in: true,
  qr_renew_ms: 4000,
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'email',
      code: 'ABCDE',
      steam_id: Number(STEAM_ID),
      nickname: 'Fake User',
      games: [
        { app_id: 620, name: 'Portal 2', cards: 2, hours: 1.5 },
        { app_id: 105600, name: 'Terraria', cards: 1, hours: 0.2 },
      ],
      owned: [{ app_id: 400, name: 'Portal' }],
      inventory: [620, 620, 620, 105600].map((app_id, i) => ({
        app_id,
        game: app_id === 620 ? 'Portal 2' : 'Terraria',
        kind: 'card',
        index: i + 1,
        amount: 1,
      })),
    },
    {
      login: PHONE_LOGIN,
      password: 'unused',
      guard: 'app',
      code: 'ZZZZZ',
      steam_id: 76561198000000002,
      nickname: PHONE_NAME,
      qr: true,
      games: [{ app_id: 367520, name: 'Hollow Knight', cards: 2, hours: 3 }],
    },
  ],
};

// The fake web: the maker's feed and free list (empty) and one market page per game.
const marketOf = (appid, game, count, cents) => ({
  items: Array.from({ length: count }, (_, i) => ({ hash_name: `${appid}-Card ${i + 1}`, sell_price: cents, type: `${game} Trading Card` })),
  total_count: count,
});
const WEB_SCENARIO = {
  feed: { json: { v: 1, sales: [], sets: {} } },
  free: { json: { v: 1, steam: [], keys: [] } },
  market: { apps: { 620: marketOf(620, 'Portal 2', 8, 60), 105600: marketOf(105600, 'Terraria', 6, 10) } },
};

const hex = (n) => crypto.createHash('sha1').update(String(n)).digest('hex');
const icon = (appid, id, gray = false) => hex(gray ? `${appid}/${id}/gray` : `${appid}/${id}`);
const ach = (appid, id, more = {}) => ({
  id,
  name: id.toUpperCase(),
  desc: `About ${id}`,
  icon: `${icon(appid, id)}.jpg`,
  icon_gray: `${icon(appid, id, true)}.jpg`,
  ...more,
});
const PORTAL2 = { appid: 620, name: 'Portal 2', achievements: [ach(620, 'a1'), ach(620, 'a2'), ach(620, 'a3', { protected: true }), ach(620, 'a4')] };
const state = (achieved) => ({ achieved, unlocked: achieved ? 1700000000 : 0, percent: 25.5 });
const LIBRARY = { steamid: STEAM_ID, achievements: { a1: state(false), a2: state(true), a3: state(false), a4: state(false) } };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// WebDriver's codes of the keys used here.
const KEY = { tab: '\uE004', shift: '\uE008', enter: '\uE007', escape: '\uE00C' };

// A page script: the elements matching arguments[1] inside arguments[0] that are drawn beyond the
// box's padding edge or let their content spill visibly out of them.
const SPILLS = `
  const box = document.querySelector(arguments[0]);
  const style = getComputedStyle(box);
  const edge = box.getBoundingClientRect();
  const left = edge.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = edge.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  return [...box.querySelectorAll(arguments[1])]
    .filter((el) => {
      const r = el.getBoundingClientRect();
      const spills = getComputedStyle(el).overflowX === 'visible' && el.scrollWidth > el.clientWidth + 1;
      return r.left < left - 0.5 || r.right > right + 0.5 || spills;
    })
    .map((el) => el.tagName.toLowerCase() + (el.className ? '.' + el.className : ''));`;

async function until(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// The processes of this run (everything inherits the mark), but not the ones named.
function processesMarked(mark, except = []) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || except.includes(Number(entry))) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (!environ.includes(mark)) continue;
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      out.push({ pid: Number(entry), exe: fs.readlinkSync(`/proc/${entry}/exe`) });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
};

// The tray menu, as a tray host reaches it over D-Bus: the item with this label is clicked in the
// process's exported menu.
async function clickTray(pid, label) {
  const gdbus = (...args) => run('gdbus', ['call', '--session', '--timeout', '5', ...args], { timeout: 10000 });
  const bus = ['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus'];
  const { stdout } = await gdbus(...bus, '--method', 'org.freedesktop.DBus.ListNames');
  for (const name of stdout.match(/':[0-9.]+'/g) ?? []) {
    const unique = name.slice(1, -1);
    const owner = await gdbus(...bus, '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', unique).catch(() => null);
    if (!owner || Number(/uint32 (\d+)/.exec(owner.stdout)?.[1]) !== pid) continue;
    const menu = ['--dest', unique, '--object-path', '/org/ayatana/NotificationItem/main/Menu'];
    const layout = await gdbus(...menu, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]').catch(() => null);
    if (!layout) continue;
    for (const m of layout.stdout.matchAll(/<\((\d+), \{[^}]*'label': <'([^']*)'>/g)) {
      if (m[2] !== label) continue;
      // The quit item may end the process before it answers.
      await gdbus(...menu, '--method', 'com.canonical.dbusmenu.Event', '--', m[1], 'clicked', '<0>', '0').catch(() => {});
      return true;
    }
  }
  return false;
}

// The program's environment: HOME in the run's folder, the run's mark on every process, and
// anything that would leave the machine sent to a closed loopback port.
function programEnv(home, more) {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/^XDG_(CONFIG|DATA|CACHE)_HOME$/.test(key) || /_proxy$/i.test(key)) delete env[key];
  }
  Object.assign(env, {
    HOME: home,
    QELVANE_WINDOW_RUN: home,
    NO_AT_BRIDGE: '1',
    no_proxy: '127.0.0.1,localhost,::1',
    NO_PROXY: '127.0.0.1,localhost,::1',
    ...more,
  });
  for (const proxy of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) env[proxy] = 'http://127.0.0.1:9';
  return env;
}

// Ends whatever of the run still lives, but not the ones named.
async function endRun(mark, except) {
  for (let i = 0; i < 50; i += 1) {
    const left = processesMarked(mark, except);
    if (left.length === 0) return;
    for (const p of left) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    await sleep(100);
  }
}

describe('the real window', { skip }, () => {
  test('first start to quit through the tray', { timeout: 480000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-window-'));
    const mark = `QELVANE_WINDOW_RUN=${home}`;
    let driverPid = 0;
    // Whatever of this run still lives ends here, whatever the outcome.
    t.after(async () => {
      await endRun(mark, [process.pid, driverPid]);
      fs.rmSync(home, { recursive: true, force: true });
    });
    fs.rmSync(SHOTS, { recursive: true, force: true });
    fs.mkdirSync(SHOTS, { recursive: true });
    let shots = 0;
    let driver = null;
    const shot = async (name) => {
      shots += 1;
      // The compositor hands the frame to X a moment after the page drew it.
      if (driver?.session) await driver.painted().catch(() => {});
      await sleep(250);
      const file = path.join(SHOTS, `${String(shots).padStart(2, '0')}-${name}.png`);
      await run('import', ['-window', 'root', file], { timeout: 20000 });
    };
    t.diagnostic(`screenshots in ${SHOTS}`);

    // An update is offered at the first start, signed with the key the program is wired with; its
    // download goes to a port that takes the connection and says nothing until the test lets it
    // fail, so the update overlay stays up meanwhile.
    const held = new Set();
    const hold = net.createServer((socket) => {
      held.add(socket);
      socket.on('error', () => {});
    });
    await new Promise((r) => hold.listen(0, '127.0.0.1', r));
    const letUpdateFail = () => {
      hold.close();
      for (const socket of held) socket.destroy();
    };
    t.after(letUpdateFail);
    const updateKey = publisherKey();
    const update = updateKey.manifest('0.9.0', `https://127.0.0.1:${hold.address().port}/qelvane-0.9.0`, 'never served');

    // The fake web serves the engine archive, the feed, the free list, the market and the update's
    // manifest.
    const webScenario = path.join(home, 'web.json');
    fs.writeFileSync(webScenario, JSON.stringify({ ...WEB_SCENARIO, latest: { json: update } }));
    const web = spawn(WEB, ['--port', '0', '--root', path.dirname(ZIP), '--scenario', webScenario], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, QELVANE_WINDOW_RUN: home },
    });
    const webExited = new Promise((resolve) => web.on('exit', resolve));
    t.after(async () => {
      if (web.exitCode === null && web.signalCode === null) web.kill('SIGKILL');
      await webExited;
    });
    const webOrigin = await new Promise((resolve, reject) => {
      let out = '';
      web.stdout.on('data', (d) => {
        out += d;
        const m = /listening on (\d+)/.exec(out);
        if (m) resolve(`http://127.0.0.1:${m[1]}`);
      });
      web.on('exit', (code) => reject(new Error(`fake_web ended (${code}): ${out}`)));
    });

    // The fake Steam client on this PC, with Portal 2's schema.
    const description = path.join(home, 'steam.json');
    fs.writeFileSync(description, JSON.stringify({ registry: { active_user: ACTIVE_USER }, library: STEAMCLIENT, scenario: LIBRARY, games: [PORTAL2] }));
    const { record } = JSON.parse(execFileSync(STEAM_HOME, [home, description], { encoding: 'utf8' }));
    const libraryCalls = () =>
      fs.existsSync(record)
        ? fs
            .readFileSync(record, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
            .filter((r) => !r.call.startsWith('release'))
            .map((r) => [r.call, r.SteamAppId ?? r.id].filter((x) => x !== undefined).join(' '))
        : [];

    const engineScenario = path.join(home, 'engine.json');
    fs.writeFileSync(engineScenario, JSON.stringify(SCENARIO));
    const wiring = path.join(home, 'wiring.json');
    fs.writeFileSync(
      wiring,
      JSON.stringify({
        engine: { archive_url: `${webOrigin}/files/${path.basename(ZIP)}`, sha512: crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex') },
        extras: { service_origin: webOrigin, market_origin: webOrigin, telegram_origin: webOrigin },
        updater: { service_origin: webOrigin, public_key: updateKey.hex },
      }),
    );
    const env = programEnv(home, { QELVANE_AUTOMATION: '1', QELVANE_TEST_WIRING: wiring, FAKE_ENGINE_SCENARIO: engineScenario });

    driver = await Driver.start(env);
    driverPid = driver.child.pid;
    t.after(async () => {
      await driver.close();
      await driver.stop();
    });
    await driver.open(BINARY);
    try {
      const program = processesMarked(mark, [process.pid]).find((p) => p.exe === fs.realpathSync(BINARY));
      assert.ok(program, 'the driver started the program');
      const dataDir = path.join(home, '.local/share/com.brinvale.qelvane');
      const settingsFile = path.join(home, '.config/com.brinvale.qelvane/settings.json');
      const settings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
      const fakeEngine = async (route, body) => {
        const ipc = JSON.parse(fs.readFileSync(path.join(dataDir, 'asf/config/IPC.config'), 'utf8'));
        const res = await fetch(ipc.Kestrel.Endpoints.HTTP.Url + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
        return res.json();
      };
      const pill = (text) => driver.waitFor('return document.querySelector("#dHead .pill")?.textContent === arguments[0];', { args: [text], what: `the pill "${text}"` });
      // Errors of the page's own scripts, kept from the start on.
      await driver.exec('window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));');

      const focusedIn = (selector) => driver.exec('return !!document.activeElement?.closest(arguments[0]);', selector);
      const focusedName = () =>
        driver.exec('const a = document.activeElement; return a ? `${a.tagName} ${a.id} ${a.dataset.action ?? ""} ${a.textContent.trim().slice(0, 30)}` : "none";');

      // 1. The first start: the page, then the engine installed from the fake web.
      await driver.waitFor('return document.querySelector("#langName")?.textContent !== "";', { what: 'the page' });
      assert.equal(await driver.exec('return navigator.webdriver;'), true);
      await shot('first-start');
      // The update's overlay keeps the keys in WebKitGTK: what lies behind is inert, the focus is
      // on the overlay and stays there, and Enter reaches nothing behind it.
      await driver.waitFor('return !document.querySelector("#updating").hidden;', { what: 'the update overlay' });
      assert.equal(await driver.exec('return "inert" in HTMLElement.prototype;'), true, 'WebKit knows inert');
      assert.equal(await focusedIn('#updating'), true, `the focus is on the overlay, not on ${await focusedName()}`);
      for (const key of [KEY.tab, KEY.tab, KEY.tab, [KEY.shift, KEY.tab], [KEY.shift, KEY.tab], KEY.enter]) {
        await driver.press(key);
        assert.equal(await focusedIn('#updating'), true, `a key took the focus to ${await focusedName()}`);
      }
      assert.equal(await driver.exec('return !!document.querySelector("#btnAbout").closest("[inert]") && !document.querySelector("#about").open;'), true);
      await shot('update-overlay');
      await until(() => held.size > 0, 'the update download');
      letUpdateFail();
      await driver.waitFor('return document.querySelector("#updating").hidden;', { timeout: 60000, what: 'the update overlay gone' });
      assert.equal(await driver.exec('return document.querySelectorAll("[inert]").length;'), 0);
      await driver.waitFor('return document.querySelector("#engineChip")?.dataset.tone === "good";', { timeout: 90000, what: 'the engine' });
      assert.equal(await driver.text('#engineChip'), 'Farm engine ready');
      assert.ok(fs.existsSync(path.join(dataDir, 'asf/ArchiSteamFarm')));
      await shot('engine-ready');

      // 2. The password road, with an e-mail code.
      await driver.click('[data-action="next"]');
      await driver.type('[name="login"]', 'user');
      await driver.type('[name="password"]', 'pass');
      await shot('wizard-password');
      await driver.click('#signinForm [type="submit"]');
      await driver.waitFor('return !!document.querySelector("#codeForm[data-kind=\\"email\\"]");', { what: 'the code form' });
      await driver.type('[name="code"]', 'abcde');
      await shot('wizard-code');
      await driver.click('#codeForm [type="submit"]');
      await driver.waitFor('return !!document.querySelector(".signed");', { what: 'signed in' });
      assert.equal(await driver.text('.signed b'), 'Signed in as Fake User');
      await shot('signed-in');
      for (let i = 0; i < 3; i += 1) await driver.click('[data-action="next"]');
      await shot('wizard-last-step');
      await driver.click('[data-action="finish"]');
      await driver.waitFor('return !!document.querySelector(".home");', { what: 'the home screen' });
      assert.equal(settings().wizardDone, true);
      await shot('home');

      // 3. The dashboard farms, the sets panel fills from the inventory and the market.
      await driver.click('.tool-card[data-tool="dash"]');
      await pill('Farming');
      await driver.waitFor('return document.querySelectorAll("#dSets .set-row").length === 2;', { what: 'the sets panel' });
      assert.match(await driver.text('#dSets'), /Portal 2/);
      await shot('dashboard-farming');
      await fakeEngine('/Fake/Config', { card_drop_ms: 1500 });
      await driver.waitFor('return document.querySelectorAll("#dQueue .q-row").length === 0 && !document.querySelector("#dNow h2");', { timeout: 60000, what: 'every card' });
      // The engine's first scan after a sign-in gets three minutes: the page's clock moves on.
      await driver.exec('const now = Date.now.bind(Date); Date.now = () => now() + 200000;');
      await pill('All cards collected');
      assert.deepEqual(await driver.texts('#dStats .stat b'), ['0', '0', '—']);
      await shot('all-cards-collected');
      // The second account is to be seen farming too.
      await fakeEngine('/Fake/Config', { card_drop_ms: 3600000 });

      // 4. The achievements screen loads Portal 2 from the fake Steam and applies one change.
      await driver.click('#toolNav [data-tool="ach"]');
      await driver.waitFor('return !!document.querySelector("#achList [data-ach-open=\\"620\\"]");', { timeout: 60000, what: 'the games' });
      await shot('achievements-list');
      await driver.click('#achList [data-ach-open="620"]');
      await driver.waitFor('return document.querySelectorAll("#achMain .ach-row").length === 4;', { timeout: 60000, what: 'the achievements' });
      assert.equal(await driver.text('#achMain .ach-title p'), '1 of 4 unlocked');
      // The protected one's reason shows as the window system's tooltip.
      await driver.hover('#achMain .ach-row.is-locked');
      await sleep(1500);
      await shot('achievements-tooltip');
      await driver.click('#achMain [data-ach-id="a1"]');
      await driver.waitFor('return document.querySelector("#achMain [data-ach=\\"apply\\"]")?.textContent === "Apply (1)";', { what: 'the apply count' });
      await shot('achievements-game');
      await driver.click('#achMain [data-ach="apply"]');
      await driver.waitFor('return !!document.querySelector("#ask[open]");', { what: 'the warning' });
      await shot('achievements-warning');
      await driver.click('#askYes');
      await driver.waitFor('return document.querySelector("#achMain .ach-note")?.textContent === "Saved: 1 changes.";', { timeout: 60000, what: 'the saved note' });
      assert.equal(await driver.text('#achMain .ach-title p'), '2 of 4 unlocked');
      assert.deepEqual(libraryCalls(), ['request_stats 620', 'request_stats 620', 'set a1', 'store']);
      await shot('achievements-applied');

      // 5. A letters link given to a second start opens the letters panel in this window.
      const link = `qelvane://letters?w=HI&g=620:${icon(620, 'a4', true)}`;
      const second = await run(BINARY, [link], { env, timeout: 60000 }).then(
        () => 0,
        (e) => e.code ?? e.signal,
      );
      assert.equal(second, 0, 'the second start hands over and ends');
      await driver.waitFor('return !!document.querySelector("#achMain .ach-letters");', { what: 'the letters panel' });
      assert.equal(await driver.text('#achMain .ach-letters h1'), 'Letters for “HI”');
      await shot('letters');
      await driver.click('[data-ach="letters-go"]');
      await driver.waitFor('return !!document.querySelector("[data-ach=\\"letters-site\\"]");', { timeout: 60000, what: 'the letters done' });
      assert.deepEqual(libraryCalls().slice(4), ['request_stats 620', 'request_stats 620', 'set a4', 'store']);
      await shot('letters-done');
      await driver.click('[data-ach="letters-close"]');

      // 6. A second account by the QR road.
      await driver.click('#toolNav [data-tool="dash"]');
      await driver.click('#accounts [data-action="add-account"]');
      await driver.type('[name="login"]', PHONE_LOGIN);
      await driver.click('[data-action="signin-qr"]');
      await driver.waitFor('return !!document.querySelector(".qr-code svg");', { timeout: 60000, what: 'the QR code' });
      await shot('wizard-qr');
      const scanned = await fakeEngine('/Fake/Bot/acc2/ScanQr', {});
      assert.ok(scanned.Success !== false, JSON.stringify(scanned));
      await driver.waitFor('return document.querySelector(".signed b")?.textContent === arguments[0];', {
        args: [`Signed in as ${PHONE_NAME}`],
        timeout: 60000,
        what: 'the QR sign-in',
      });
      for (let i = 0; i < 3; i += 1) await driver.click('[data-action="next"]');
      await driver.click('[data-action="finish"]');
      await driver.waitFor('return !!document.querySelector(".home");', { what: 'the home screen' });
      assert.deepEqual(settings().accounts.map((a) => [a.bot, a.login]), [['main', 'user'], ['acc2', PHONE_LOGIN]]);
      await driver.click('.tool-card[data-tool="dash"]');
      await driver.waitFor('return document.querySelectorAll("#dHead .d-tab").length === 2;', { what: 'two account tabs' });
      await driver.waitFor('return document.querySelector("#dNow h2")?.textContent === "Hollow Knight";', { timeout: 60000, what: 'the second account farming' });
      await pill('Farming');
      await shot('two-accounts');
      // Its menu keeps the long name and login inside.
      await driver.click('#accounts [data-account="acc2"]');
      await driver.waitFor('return !!document.querySelector("#accounts .acct-menu .acct-head");', { what: 'the account menu' });
      assert.deepEqual(await driver.exec(SPILLS, '#accounts .acct-menu', '.acct-head *'), []);
      await shot('account-menu');
      await driver.click('#accounts [data-account="acc2"]');

      // 7. Settings, then the language switch redraws the page.
      await driver.click('#btnSettings');
      await driver.waitFor('return !!document.querySelector("#view .wiz #wizStep");', { what: 'the settings' });
      await shot('settings');
      const before = await driver.text('#view');
      await driver.click('#langBtn');
      await shot('language-list');
      await driver.click('#langList [data-lang="de"]');
      await driver.waitFor('return document.documentElement.lang === "de";', { what: 'German' });
      await driver.waitFor(`return document.querySelector("#view")?.textContent !== ${JSON.stringify(before)};`, {
        what: 'the page redrawn in German',
      });
      await shot('settings-de');
      assert.equal(settings().lang, 'de');
      // The Telegram dialog in German: the token masked, then shown, its end clear of the show button.
      await driver.click('[data-action="goto"][data-step="3"]');
      await driver.click('[data-action="tg-open"]');
      await driver.waitFor('return !!document.querySelector("#tg[open]");', { what: 'the Telegram dialog' });
      await driver.type('#tgToken', `123456789:${'AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsawQ'.repeat(3)}`);
      assert.equal(await driver.exec('return document.querySelector("#tgToken").type;'), 'password');
      await driver.click('#tgReveal');
      assert.equal(await driver.exec('return document.querySelector("#tgToken").type;'), 'text');
      const textEnd = await driver.exec(`
        const field = document.querySelector('#tgToken');
        const style = getComputedStyle(field);
        const right = field.getBoundingClientRect().right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
        return { right, eye: document.querySelector('#tgReveal').getBoundingClientRect().left };`);
      assert.ok(textEnd.right <= textEnd.eye, `the token's text runs to ${textEnd.right}, the button starts at ${textEnd.eye}`);
      await shot('telegram-token-de');
      await driver.click('#tg .dlg-bar form button');
      await driver.waitFor('return !document.querySelector("#tg[open]");', { what: 'the Telegram dialog closed' });
      // Opened from the keyboard, the dialog keeps it in WebKitGTK too: the focus goes in, Tab and
      // Shift+Tab go round inside, and Escape gives it back to the link that opened it.
      await driver.exec('document.querySelector(\'[data-action="tg-open"]\').focus();');
      await driver.press(KEY.enter);
      await driver.waitFor('return !!document.querySelector("#tg[open]");', { what: 'the Telegram dialog from the keyboard' });
      assert.equal(await focusedIn('#tg'), true, 'the focus goes into the dialog');
      const visited = new Set();
      for (const key of [...Array(8).fill(KEY.tab), ...Array(8).fill([KEY.shift, KEY.tab])]) {
        await driver.press(key);
        const where = await driver.exec('const a = document.activeElement; return a.closest("#tg") ? a.id || a.dataset.action || a.textContent.trim() : "outside: " + a.outerHTML.slice(0, 60);');
        assert.ok(!where.startsWith('outside'), `${Array.isArray(key) ? 'Shift+Tab' : 'Tab'} left the dialog: ${where}`);
        visited.add(where);
      }
      assert.ok(visited.size >= 4, `the focus goes round the dialog's controls: ${[...visited]}`);
      await shot('telegram-keyboard-de');
      await driver.press(KEY.escape);
      await driver.waitFor('return !document.querySelector("#tg[open]");', { what: 'the Telegram dialog closed by Escape' });
      assert.equal(await focusedIn('[data-action="tg-open"]'), true, 'the focus is back on the link');
      assert.deepEqual(await driver.exec('return window.__errors;'), []);

      // 8. The tray's quit item stops the engine and ends the program; nothing of the run is left.
      const engines = processesMarked(mark).filter((p) => p.exe === path.join(dataDir, 'asf/ArchiSteamFarm'));
      assert.equal(engines.length, 1, 'one engine runs');
      await until(() => clickTray(program.pid, 'Quit / Выход'), 'the tray menu');
      await until(() => !alive(program.pid), 'the program to end', 60000);
      await shot('after-quit');
      await until(() => !alive(engines[0].pid), 'the engine to end with the program', 15000);
      await until(() => processesMarked(mark, [process.pid, driverPid, web.pid]).length === 0, 'every process of the run to end', 15000).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(processesMarked(mark, [process.pid, driverPid, web.pid]))}`);
      });
    } catch (e) {
      // A failure keeps the screen and the page's text as they were.
      await shot('failure').catch(() => {});
      const text = await driver.exec('return document.body.innerText;').catch((x) => String(x));
      fs.writeFileSync(path.join(SHOTS, 'failure.txt'), text);
      throw e;
    }
  });

  test('a program not started for a test gives the driver no session', { timeout: 60000 }, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-window-'));
    const mark = `QELVANE_WINDOW_RUN=${home}`;
    const driver = await Driver.start(programEnv(home, {}));
    t.after(async () => {
      await driver.stop();
      await endRun(mark, [process.pid]);
      fs.rmSync(home, { recursive: true, force: true });
    });
    const opening = driver.open(BINARY).then(
      () => 'taken',
      (e) => `refused: ${e.message}`,
    );
    // The program starts and shows its page, but no session comes of it; a program that allows
    // automation hands its view over within a few seconds.
    await until(() => processesMarked(mark).some((p) => p.exe === fs.realpathSync(BINARY)), 'the program', 30000);
    const outcome = await Promise.race([opening, sleep(10000).then(() => 'no session')]);
    assert.notEqual(outcome, 'taken');
  });
});
