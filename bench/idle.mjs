// The program at rest: hidden in the tray while the dashboard keeps polling a signed-in, farming
// account. Measured from outside through /proc, over the program and its WebKit processes (the
// engine child is left out): CPU % (every thread's run time from schedstat, to the nanosecond:
// the tick counts of /proc/PID/stat move in steps of 1/100 s, several per cent of a minute's idle
// CPU) and wake-ups per second (voluntary + involuntary context switches of every thread). With
// --hour (or --minutes N) it also samples every process's PSS, RSS and private memory once a
// minute and says whether any of them grew.
//
//   node bench/idle.mjs [--bin build/rel/qelvane] [--fakes build/rel/tests/fakes] [--floor FLOOR]
//                       [--settle 20] [--measure 60] [--hour | --minutes N] [--threads] [--log FILE]
// (--floor: bench/floor.c's program with --tray --same --engine, measured the same way in the
// same window as the program, so that both meet the same load on a shared machine: hidden, with
// the program's WebKit settings, sending every 3 s on the dashboard's grid the request the
// dashboard sends while hidden (GET /Api/Bot/main, the one bot query of a poll) to the same fake
// engine over one kept-alive connection and handing the answer to its page: the least a hidden
// WebKitGTK page that polls the engine costs. The goals are the program's CPU and wake-ups at most
// 1.05x the floor's; the absolute figures are printed for information: the floor itself needs
// more than 0.2 % CPU and 5 wake-ups a second.)
// Both polls are counted over the window, with their gaps, to show the 3 s cadence (the engine's
// request log names each request's peer port, which tells the floor's from the program's), and the
// requests the program's page sent to the engine in the window are listed.
// (--log: the program's output, e.g. with QELVANE_PROBE_PAGE=1 every command the page sends)
//
// The program must be a test build (QELVANE_TESTS=ON) for its wiring file; a Release build
// measures what users get. Without DISPLAY and a session bus the script runs itself again under
// dbus-run-session and xvfb-run.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ABSOLUTE_CPU = 0.2; // percent of one core; information only, the floor is above it
const ABSOLUTE_WAKEUPS = 5; // per second; likewise
const GOAL_FLOOR = 1.05; // CPU and wake-ups, program / polling floor
const POLL_SECONDS = 3;
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

function options(argv) {
  const o = { settle: 20, measure: 60, minutes: 0, threads: false };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[(i += 1)];
    };
    if (a === '--bin') o.bin = value();
    else if (a === '--fakes') o.fakes = value();
    else if (a === '--settle') o.settle = Number(value());
    else if (a === '--measure') o.measure = Number(value());
    else if (a === '--minutes') o.minutes = Number(value());
    else if (a === '--hour') o.minutes = 60;
    else if (a === '--threads') o.threads = true;
    else if (a === '--log') o.log = value();
    else if (a === '--floor') o.floor = path.resolve(value());
    else throw new Error(`unknown option ${a}`);
  }
  o.bin = path.resolve(o.bin ?? path.join(root, 'build/rel/qelvane'));
  o.fakes = path.resolve(o.fakes ?? path.join(path.dirname(o.bin), 'tests/fakes'));
  for (const name of ['fake_engine', 'fake_web', 'fake_tray_host']) {
    const file = [path.join(o.fakes, name), path.join(o.fakes, name, name)].find((f) => fs.existsSync(f) && fs.statSync(f).isFile());
    if (!file) throw new Error(`no ${name} under ${o.fakes} (build the test fakes, or give --fakes)`);
    o[name] = file;
  }
  if (!fs.existsSync(o.bin)) throw new Error(`no program at ${o.bin}`);
  return o;
}

// ---------------------------------------------------------------- /proc

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
};

// Fields after the command name, which may hold spaces and parentheses.
function statFields(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (!text) return null;
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

function children() {
  const byParent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const f = statFields(entry);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(entry));
  }
  return byParent;
}

const exeName = (pid) => {
  try {
    // A binary rebuilt under a running program reads as "name (deleted)".
    return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)).replace(/ \(deleted\)$/, '');
  } catch {
    return (read(`/proc/${pid}/comm`) ?? '?').trim();
  }
};

// The program and everything under it, but the engine and what it starts.
function processTree(top, engineName) {
  const byParent = children();
  const out = [];
  const walk = (pid) => {
    const name = exeName(pid);
    if (pid !== top && name === engineName) return;
    out.push({ pid, name });
    for (const c of byParent.get(pid) ?? []) walk(c);
  };
  if (read(`/proc/${top}/stat`)) walk(top);
  return out;
}

// Per thread: context switches, and nanoseconds on a CPU (the first field of schedstat).
function threadStats(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const status = read(`/proc/${pid}/task/${tid}/status`);
    const sched = read(`/proc/${pid}/task/${tid}/schedstat`);
    if (!status || !sched) continue;
    const v = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)?.[1] ?? 0);
    const n = Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)?.[1] ?? 0);
    const name = /Name:\s+(.*)/.exec(status)?.[1] ?? '?';
    out.set(tid, { name, switches: v + n, cpuNs: Number(sched.split(' ')[0]) });
  }
  return out;
}

function memory(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`);
  if (!text) return null;
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  return { pss: kb('Pss'), rss: kb('Rss'), private: kb('Private_Clean') + kb('Private_Dirty') };
}

// ---------------------------------------------------------------- helpers

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

function getJson(port, route) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: route, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch {
          resolve(null);
        }
      });
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
  });
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });

function visibleWindows(pid) {
  const r = xdotool('search', '--onlyvisible', '--pid', String(pid));
  return r.status === 0 ? r.stdout.split('\n').filter(Boolean) : [];
}

function geometry(win) {
  const r = xdotool('getwindowgeometry', '--shell', win);
  const g = Object.fromEntries(r.stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: Number(g.X), y: Number(g.Y), w: Number(g.WIDTH), h: Number(g.HEIGHT) };
}

// ---------------------------------------------------------------- the world

const BOT = 'main';
const CARDS = 100000; // far more than an hour drops

function makeHome(o, webPort, scenario) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-idle-'));
  const config = path.join(home, '.config/com.brinvale.qelvane');
  const engine = path.join(home, '.local/share/com.brinvale.qelvane/asf');
  fs.mkdirSync(config, { recursive: true });
  fs.mkdirSync(path.join(engine, 'config'), { recursive: true });
  fs.writeFileSync(
    path.join(config, 'settings.json'),
    JSON.stringify({
      wizardDone: true,
      accounts: [{ bot: BOT, login: 'user', name: BOT }],
      current: BOT,
      tool: 'dash',
      lang: 'en',
      minimizeToTray: true,
    }),
  );
  fs.copyFileSync(o.fake_engine, path.join(engine, 'ArchiSteamFarm'));
  fs.chmodSync(path.join(engine, 'ArchiSteamFarm'), 0o755);
  fs.writeFileSync(path.join(engine, '.qelvane-engine'), '6.3.11.7');
  fs.writeFileSync(
    path.join(engine, 'config', `${BOT}.json`),
    JSON.stringify({ Enabled: true, SteamLogin: 'user', RemoteCommunication: 0, FarmingOrders: [], FarmingPreferences: 0, OnlineStatus: 1 }),
  );
  // A stored sign-in: the bot comes online without a password, as after a first sign-in.
  fs.writeFileSync(path.join(engine, 'config', `${BOT}.db`), JSON.stringify({ SteamLogin: 'user', RefreshToken: 'bench' }));
  fs.writeFileSync(
    path.join(engine, 'fake_engine.json'),
    JSON.stringify({
      idle_exit_ms: -1,
      tick_ms: 200,
      card_drop_ms: 20 * 60 * 1000,
      accounts: [
        {
          login: 'user',
          password: 'pass',
          guard: 'none',
          token_valid: true,
          nickname: 'Bench',
          games: [
            { app_id: 620, name: 'Portal 2', cards: CARDS, hours: 1.5, set_size: 8 },
            { app_id: 730, name: 'Counter-Strike 2', cards: CARDS, hours: 0.2, set_size: 5 },
            { app_id: 440, name: 'Team Fortress 2', cards: CARDS, hours: 3, set_size: 6 },
          ],
          inventory: [{ app_id: 620, game: 'Portal 2', kind: 'card', index: 1, amount: 1 }],
        },
      ],
    }),
  );
  const market = {
    items: Array.from({ length: 8 }, (_, i) => ({ hash_name: `620-Card ${i + 1}`, sell_price: 12 + i, type: 'Portal 2 Trading Card' })),
  };
  fs.writeFileSync(
    scenario,
    JSON.stringify({
      feed: { status: 200, json: { v: 1, sales: [], sets: {} } },
      free: { status: 200, json: { v: 1, steam: [], keys: [] } },
      latest: { status: 404, json: {} },
      market,
    }),
  );
  const origin = `http://127.0.0.1:${webPort}`;
  const wiring = path.join(home, 'wiring.json');
  fs.writeFileSync(
    wiring,
    JSON.stringify({
      engine: { archive_url: `${origin}/status/404` },
      extras: { service_origin: origin, market_origin: origin, telegram_origin: origin },
      updater: { service_origin: origin },
    }),
  );
  return { home, engine, wiring };
}

function startWeb(o, scenario) {
  const child = spawn(o.fake_web, ['--port', '0', '--scenario', scenario], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('fake_web ended before it listened')));
  });
  return { child, port };
}

function programEnv(home, wiring) {
  const env = { ...process.env, HOME: home, QELVANE_TEST_WIRING: wiring, NO_AT_BRIDGE: '1' };
  for (const key of Object.keys(env)) {
    if (/^(XDG_(CONFIG|DATA|CACHE)_HOME|.*_proxy|.*_PROXY)$/.test(key)) delete env[key];
  }
  // Nothing leaves the machine: what is not wired to the fakes meets a closed loopback port.
  for (const key of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    env[key] = 'http://127.0.0.1:9';
  }
  env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';
  return env;
}

// ---------------------------------------------------------------- measures

// Context switches and CPU time per thread, sampled every second so that a thread that ends within
// the window still counts up to its last sample; a thread born within it counts from zero.
// `ticks` (name -> function) are asked after each sample for the polls seen so far; the times at
// which a count grew give those polls' gaps, to the second.
async function measure(pids, seconds, ticks) {
  const first = new Map();
  const last = new Map();
  const take = (initial) => {
    for (const { pid, name } of pids) {
      for (const [tid, t] of threadStats(pid)) {
        const key = `${pid}/${tid}`;
        const thread = Number(tid) === pid ? `${t.name} (main)` : t.name;
        if (!first.has(key)) {
          first.set(key, { pid, process: name, thread, switches: initial ? t.switches : 0, cpuNs: initial ? t.cpuNs : 0 });
        }
        last.set(key, t);
      }
    }
  };
  take(true);
  const t0 = process.hrtime.bigint();
  const end = Date.now() + seconds * 1000;
  const polls = Object.fromEntries(Object.keys(ticks).map((k) => [k, []]));
  const counts = {};
  for (const [k, tick] of Object.entries(ticks)) counts[k] = await tick();
  while (Date.now() < end) {
    await sleep(Math.min(1000, end - Date.now()));
    take(false);
    for (const [k, tick] of Object.entries(ticks)) {
      const now = await tick();
      for (let i = counts[k]; i < now; i += 1) polls[k].push(Number(process.hrtime.bigint() - t0) / 1e9);
      counts[k] = Math.max(counts[k], now);
    }
  }
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const perProcess = pids.map(({ pid, name }) => ({ pid, name, cpu: 0, wakeups: 0 }));
  const threads = [];
  for (const [key, f] of first) {
    const n = last.get(key).switches - f.switches;
    const p = perProcess.find((x) => x.pid === f.pid);
    p.wakeups += n / elapsed;
    p.cpu += (100 * (last.get(key).cpuNs - f.cpuNs)) / 1e9 / elapsed;
    threads.push({ ...f, rate: n / elapsed, cpu: (100 * (last.get(key).cpuNs - f.cpuNs)) / 1e9 / elapsed });
  }
  threads.sort((a, b) => b.rate - a.rate);
  return { elapsed, perProcess, threads, polls };
}

// The part of a measure that belongs to these processes.
function part(result, pids, polls) {
  const ours = new Set(pids.map((p) => p.pid));
  return {
    elapsed: result.elapsed,
    perProcess: result.perProcess.filter((p) => ours.has(p.pid)),
    threads: result.threads.filter((t) => ours.has(t.pid)),
    polls,
  };
}

// Local ports of the connections `pid` holds to 127.0.0.1:`port`: the engine's request log names
// each request's peer port, which tells the floor's polls from the program's.
function connectionPorts(pid, port) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return [];
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const peer = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const out = [];
  for (const line of (read(`/proc/${pid}/net/tcp`) ?? '').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length >= 10 && f[2] === peer && inodes.has(f[9])) out.push(parseInt(f[1].split(':')[1], 16));
  }
  return out;
}

// The polls over the window: how many, and their gaps (median and range).
function cadence(times, elapsed) {
  const gaps = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
  const expected = elapsed / POLL_SECONDS;
  const kept = times.length >= Math.floor(expected) - 1 && times.length <= Math.ceil(expected) + 1;
  const gapText = gaps.length
    ? `gaps median ${gaps[Math.floor(gaps.length / 2)].toFixed(1)} s, ${gaps[0].toFixed(1)}–${gaps.at(-1).toFixed(1)} s`
    : 'no gaps';
  return `${times.length} polls in ${elapsed.toFixed(1)} s (${expected.toFixed(1)} at one per ${POLL_SECONDS} s; ${gapText}): ` +
    `${kept ? `${POLL_SECONDS} s cadence kept` : `NOT A ${POLL_SECONDS} s CADENCE`}`;
}

function report({ elapsed, perProcess, threads }, polls, showThreads) {
  polls = polls.length;
  const cpu = perProcess.reduce((s, p) => s + p.cpu, 0);
  const wake = perProcess.reduce((s, p) => s + p.wakeups, 0);
  console.log(`window ${elapsed.toFixed(1)} s, ${polls} engine requests of the dashboard's polls in it, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
  for (const p of perProcess) {
    console.log(`  ${p.name.padEnd(22)} pid ${String(p.pid).padEnd(8)} CPU ${p.cpu.toFixed(3).padStart(7)} %   wake-ups ${p.wakeups.toFixed(2).padStart(7)} /s`);
  }
  const above = (over) => (over ? 'above' : 'within');
  console.log(`CPU:      ${cpu.toFixed(3)} %  (information: ${above(cpu > ABSOLUTE_CPU)} the absolute ${ABSOLUTE_CPU} %)`);
  console.log(`wake-ups: ${wake.toFixed(2)} /s (information: ${above(wake > ABSOLUTE_WAKEUPS)} the absolute ${ABSOLUTE_WAKEUPS} /s)`);
  const shown = showThreads ? threads : threads.slice(0, 8);
  console.log(showThreads ? 'threads:' : 'busiest threads:');
  for (const t of shown.filter((x) => x.rate > 0)) {
    console.log(`  ${t.process.padEnd(22)} ${t.thread.padEnd(22)} ${t.rate.toFixed(2).padStart(7)} /s ${t.cpu.toFixed(3).padStart(7)} %`);
  }
  return { cpu, wake };
}

// PSS, RSS and private memory of every process once a minute; a process grew when the last
// quarter's mean of its RSS or private memory is above the first quarter's by more than 2 MB and
// 3 % (warm-up: the first five minutes are not counted). PSS is shown but not judged: it rises on
// its own when another process that shared the same library pages ends.
async function growth(top, engineName, minutes) {
  const samples = new Map();
  for (let m = 0; m <= minutes; m += 1) {
    if (m > 0) await sleep(60 * 1000);
    for (const { pid, name } of processTree(top, engineName)) {
      const mem = memory(pid);
      if (!mem) continue;
      const key = `${name} ${pid}`;
      if (!samples.has(key)) samples.set(key, []);
      samples.get(key).push({ m, ...mem });
    }
    const mb = (x) => (x / 1024).toFixed(1);
    const line = [...samples].map(([k, s]) => `${k} ${mb(s.at(-1).pss)}/${mb(s.at(-1).rss)}/${mb(s.at(-1).private)}`);
    console.log(`minute ${m}: PSS/RSS/private MB ${line.join(', ')}`);
  }
  let grew = false;
  for (const [key, s] of samples) {
    const usable = s.filter((x) => x.m >= Math.min(5, Math.floor(minutes / 4)));
    const q = Math.max(1, Math.floor(usable.length / 4));
    const mean = (xs, k) => xs.reduce((a, x) => a + x[k], 0) / xs.length;
    for (const k of ['pss', 'rss', 'private']) {
      const a = mean(usable.slice(0, q), k);
      const b = mean(usable.slice(-q), k);
      const up = k !== 'pss' && b - a > 2048 && b > a * 1.03;
      grew ||= up;
      const verdict = k === 'pss' ? '(not judged)' : up ? 'GREW' : 'flat';
      console.log(`  ${key.padEnd(30)} ${k.padEnd(7)} ${(a / 1024).toFixed(1)} -> ${(b / 1024).toFixed(1)} MB ${verdict}`);
    }
  }
  console.log(`growth over ${minutes} min: ${grew ? 'SOME PROCESS GREW' : 'none'}`);
  return !grew;
}

// ---------------------------------------------------------------- run

// The polling floor, hidden, polling the program's engine with the program's password, which it
// takes from its environment (a command line is open to every local user). Without the
// accessibility bridge, as the program runs here. Measured in the same window as the program, so
// that both meet the same load on the machine.
async function startFloor(o, engine) {
  const child = spawn(o.floor, ['--tray', '--same', '--engine', String(engine.port)], {
    env: { ...process.env, NO_AT_BRIDGE: '1', FLOOR_ENGINE_PASSWORD: engine.password },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr.on('data', (d) => {
    for (const line of String(d).split('\n')) if (line.startsWith('engine request failed')) console.log(`floor: ${line}`);
  });
  const floor = { child, sent: 0, answers: 0, ports: new Set() };
  floor.notePorts = () => {
    for (const p of connectionPorts(child.pid, engine.port)) floor.ports.add(p);
  };
  floor.stop = async () => {
    for (const p of processTree(child.pid, '')) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
  };
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the floor did not paint within 30 s')), 30000);
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const lines = out.split('\n');
        out = lines.pop();
        for (const l of lines) {
          if (l.startsWith('poll ')) floor.sent += 1;
          // Its polls are counted by the engine's answers it got.
          if (l.startsWith('answer ')) floor.answers += 1;
          if (l.startsWith('first-paint')) {
            clearTimeout(timer);
            resolve();
          }
        }
      });
      child.once('exit', () => reject(new Error('the floor ended before its first paint')));
    });
  } catch (e) {
    await floor.stop();
    throw e;
  }
  return floor;
}

async function main(o) {
  const started = [];
  let home = null;
  let program = null;
  let floor = null;
  const seen = new Set();
  const stopAll = async () => {
    if (floor) await floor.stop();
    if (program && program.exitCode === null && program.signalCode === null) {
      // The normal exit path stops the engine too.
      program.kill('SIGTERM');
      const ended = await Promise.race([new Promise((r) => program.once('exit', () => r(true))), sleep(15000).then(() => false)]);
      if (!ended) program.kill('SIGKILL');
    }
    for (const pid of seen) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    for (const c of started) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    if (home) fs.rmSync(home, { recursive: true, force: true });
  };
  const onSignal = () => stopAll().finally(() => process.exit(130));
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  try {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-idle-web-'));
    fs.writeFileSync(path.join(tmp, 'web.json'), '{}');
    const web = startWeb(o, path.join(tmp, 'web.json'));
    started.push(web.child);
    const webPort = await web.port;
    // The fake web reads its scenario at each request: it is written once the port is known.
    const world = makeHome(o, webPort, path.join(tmp, 'web.json'));
    home = world.home;
    process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

    // A desktop with a tray: without one the window's close minimises the window instead of
    // hiding it.
    const tray = spawn(o.fake_tray_host, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    started.push(tray);
    await new Promise((resolve, reject) => {
      tray.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      tray.on('exit', () => reject(new Error('fake_tray_host ended before it owned the watcher name')));
    });

    const out = o.log ? fs.openSync(o.log, 'w') : 'ignore';
    program = spawn(o.bin, [], { env: programEnv(home, world.wiring), stdio: ['ignore', out, out] });
    if (o.log) fs.closeSync(out);
    started.push(program);
    const engineName = 'ArchiSteamFarm';
    const track = () => {
      for (const p of processTree(program.pid, '')) if (p.pid !== program.pid) seen.add(p.pid);
    };

    const win = await until('the window', () => visibleWindows(program.pid)[0], 60000);
    const ipc = path.join(world.engine, 'config/IPC.config');
    const port = await until(
      'the engine',
      () => {
        track();
        const text = read(ipc);
        const m = text && /127\.0\.0\.1:(\d+)/.exec(text);
        return m ? Number(m[1]) : null;
      },
      90000,
    );
    const botPolls = (state) => (state?.requests ?? []).filter((r) => r.method === 'GET' && r.path.startsWith('/Api/Bot/')).length;
    // What the page asked the engine in the window: by method and path, and whether authorized.
    const asked = (before, after, skip) => {
      const counts = new Map();
      for (const r of (after?.requests ?? []).slice((before?.requests ?? []).length)) {
        if (skip?.has(r.peer)) continue;
        const key = `${r.method} ${r.path}${r.authorized ? '' : ' (refused)'}`;
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
      return [...counts].map(([k, n]) => `${k} x${n}`).join(', ') || 'nothing';
    };
    await until(
      'the account farming and the dashboard polling',
      async () => {
        track();
        const s = await getJson(port, '/Fake/State');
        const bot = s?.bots?.[BOT];
        return bot?.CardsFarmer?.CurrentGamesFarming?.length > 0 && botPolls(s) >= 3;
      },
      120000,
    );

    // The window's own close button (top right of the page's title bar), with minimize-to-tray on.
    const g = geometry(win);
    xdotool('mousemove', String(g.x + g.w - 23), String(g.y + 26), 'click', '1');
    await until('the window to hide', () => visibleWindows(program.pid).length === 0, 20000);
    xdotool('mousemove', '0', '0');
    console.log(`hidden to the tray; settling ${o.settle} s`);
    await sleep(o.settle * 1000);
    if (o.floor) {
      const password = JSON.parse(read(path.join(world.engine, 'config/ASF.json')) ?? '{}').IPCPassword;
      if (!password) throw new Error("no IPCPassword in the engine's ASF.json");
      floor = await startFloor(o, { port, password });
      console.log(`polling floor hidden; settling ${o.settle} s`);
      await sleep(o.settle * 1000);
      floor.notePorts();
    }
    track();

    const pids = processTree(program.pid, engineName);
    const floorPids = floor ? processTree(floor.child.pid, '') : [];
    console.log(`measuring ${[...pids, ...floorPids].map((p) => `${p.name} ${p.pid}`).join(', ')}`);
    // The program's polls: the bot queries that did not come over the floor's connection.
    const programPolls = (state) => {
      floor?.notePorts();
      return (state?.requests ?? []).filter((r) => r.method === 'GET' && r.path.startsWith('/Api/Bot/') && !floor?.ports.has(r.peer)).length;
    };
    const before = await getJson(port, '/Fake/State');
    const sentBefore = floor?.sent ?? 0;
    const both = await measure([...pids, ...floorPids], o.measure, {
      program: async () => programPolls(await getJson(port, '/Fake/State')),
      ...(floor ? { floor: async () => floor.answers } : {}),
    });
    const after = await getJson(port, '/Fake/State');
    const result = part(both, pids, both.polls.program);
    const figures = report(result, result.polls, o.threads);
    console.log(`program's polls: ${cadence(result.polls, result.elapsed)}`);
    console.log(`the page's requests to the engine in the window: ${asked(before, after, floor?.ports)}`);
    if (result.polls.length === 0) console.log('WARNING: the dashboard did not poll while hidden');
    let againstFloor = true;
    if (floor) {
      const f = part(both, floorPids, both.polls.floor);
      const sent = floor.sent - sentBefore;
      await floor.stop();
      floor = null;
      const cpu = f.perProcess.reduce((a, p) => a + p.cpu, 0);
      const wake = f.perProcess.reduce((a, p) => a + p.wakeups, 0);
      console.log(`polling floor in the same window, the same request to the same engine every 3 s: CPU ${cpu.toFixed(3)} %, ` +
        `wake-ups ${wake.toFixed(2)} /s (${f.perProcess.map((p) => `${p.name} ${p.cpu.toFixed(3)} % ${p.wakeups.toFixed(2)}/s`).join(', ')})`);
      console.log(`floor's polls answered by the engine: ${cadence(f.polls, f.elapsed)}`);
      if (f.polls.length < sent - 1) console.log(`WARNING: the floor sent ${sent} polls but got ${f.polls.length} answers`);
      const busiest = f.threads.filter((t) => t.rate > 0).slice(0, 8);
      console.log(`floor's busiest threads: ${busiest.map((t) => `${t.process}/${t.thread} ${t.rate.toFixed(2)}/s ${t.cpu.toFixed(3)} %`).join(', ')}`);
      const verdict = (r) => (r <= GOAL_FLOOR ? 'ok' : 'OVER GOAL');
      const cpuRatio = figures.cpu / cpu;
      const wakeRatio = figures.wake / wake;
      console.log(`program / polling floor: CPU ${cpuRatio.toFixed(2)}x goal <= ${GOAL_FLOOR}x: ${verdict(cpuRatio)}; ` +
        `wake-ups ${wakeRatio.toFixed(2)}x goal <= ${GOAL_FLOOR}x: ${verdict(wakeRatio)}`);
      againstFloor = cpuRatio <= GOAL_FLOOR && wakeRatio <= GOAL_FLOOR;
    } else {
      console.log('no --floor: nothing to judge the figures against');
    }
    if (visibleWindows(program.pid).length) console.log('WARNING: the window came back');

    let flat = true;
    if (o.minutes > 0) {
      track();
      flat = await growth(program.pid, engineName, o.minutes);
      // The engine keeps only its last 1000 requests: a full log can no longer grow.
      const a = (await getJson(port, '/Fake/State'))?.requests?.length ?? 0;
      await sleep(7000);
      const b = (await getJson(port, '/Fake/State'))?.requests?.length ?? 0;
      console.log(`still polling at the end: ${b > a ? 'yes' : a >= 1000 ? 'cannot tell (the engine log is full)' : 'NO'}`);
    }
    track();
    return againstFloor && flat;
  } finally {
    await stopAll();
  }
}

async function outer() {
  if (process.env.DISPLAY && process.env.DBUS_SESSION_BUS_ADDRESS) {
    const ok = await main(options(process.argv.slice(2)));
    process.exitCode = ok ? 0 : 1;
    return;
  }
  const child = spawn(
    'dbus-run-session',
    ['--', 'xvfb-run', '-a', '-s', '-screen 0 1280x800x24 -noreset', process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)],
    { stdio: 'inherit', detached: true },
  );
  // The whole group: the inner run ends the program, and the X server goes with it.
  const forward = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {}
  };
  process.on('SIGINT', forward);
  process.on('SIGTERM', forward);
  child.on('exit', (code, sig) => (process.exitCode = code ?? (sig ? 1 : 0)));
}

await outer();
