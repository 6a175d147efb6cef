// Driver of bench/startup.sh: the program against the floor (bench/floor.c) and Chromium in app
// mode, paired in one run. Each round starts all three, in an order that turns from round to round,
// and takes for each: exec → first paint, CPU time of its processes up to the paint, and the PSS of
// all its processes (the program and its WebKit web and network processes; not the engine) at
// paint + 1.5 s. It prints the medians and each as a ratio to the floor, against the goals.
//
//   node bench/startup.mjs PROGRAM FLOOR ROUNDS STRIPPED_SIZE
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [bin, floorBin, roundsText, sizeText] = process.argv.slice(2);
const rounds = Number(roundsText);
const SETTLE_MS = 1500;
const PAINT_TIMEOUT_MS = 60000;
const GOAL_PAINT = 1.05;
const GOAL_PSS = 0.8;
const CLOCK_TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

// The floor's page, with a reporter for Chromium, which has no user scripts: it posts the paint to
// the loopback server below, which notes the time it arrives (same clock as the others' lines).
const TINY_PAGE =
  '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>floor</title></head>' +
  '<body><h1>Hello</h1><p>A tiny page.</p><script>(() => {' +
  "let sent = false; const send = () => { if (sent) return; sent = true; fetch('/paint', { method: 'POST' }); };" +
  "try { new PerformanceObserver((l) => { if (l.getEntries().some((e) => e.name === 'first-contentful-paint' || e.name === 'first-paint')) send(); })" +
  ".observe({ type: 'paint', buffered: true }); } catch (e) {}" +
  "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(send)));" +
  '})();</script></body></html>';

let paintWaiter = null;
const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/paint') {
    const at = process.hrtime.bigint();
    if (paintWaiter) paintWaiter(at);
    res.writeHead(204).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(TINY_PAGE);
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const pageUrl = `http://127.0.0.1:${server.address().port}/`;

// ---- processes ------------------------------------------------------------------------------

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// pid → {ppid, comm, cpu ticks} of every process now.
function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readText(`/proc/${name}/stat`);
    if (!stat) continue;
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    table.set(Number(name), {
      ppid: Number(fields[1]),
      comm: stat.slice(stat.indexOf('(') + 1, close),
      ticks: Number(fields[11]) + Number(fields[12]),
    });
  }
  return table;
}

// The process and all its descendants, less any subtree whose program lives in `skipUnder` (the
// engine, installed in the round's own home), plus processes naming `alsoMarker` on their command
// line (Chromium's crash handler leaves the tree).
function processTree(root, { skipUnder, alsoMarker } = {}) {
  const table = processTable();
  const children = new Map();
  for (const [pid, p] of table) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(pid);
  }
  const found = new Map();
  const queue = table.has(root) ? [root] : [];
  while (queue.length) {
    const pid = queue.shift();
    if (pid !== root && skipUnder) {
      let exe = '';
      try {
        exe = fs.readlinkSync(`/proc/${pid}/exe`);
      } catch {}
      if (exe.startsWith(skipUnder)) continue;
    }
    found.set(pid, table.get(pid));
    queue.push(...(children.get(pid) ?? []));
  }
  if (alsoMarker) {
    for (const [pid, p] of table) {
      if (found.has(pid)) continue;
      const cmdline = readText(`/proc/${pid}/cmdline`);
      if (cmdline && cmdline.includes(alsoMarker)) found.set(pid, p);
    }
  }
  return found;
}

// PSS and private memory of each process, in bytes; a process that is gone counts nothing.
function memoryOf(tree) {
  let pss = 0;
  const byKind = {};
  for (const [pid, p] of tree) {
    const rollup = readText(`/proc/${pid}/smaps_rollup`);
    if (!rollup) continue;
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0) * 1024;
    pss += kb('Pss');
    const kind = kindOf(p.comm);
    byKind[kind] = (byKind[kind] ?? 0) + kb('Private_Clean') + kb('Private_Dirty');
  }
  return { pss, byKind };
}

function kindOf(comm) {
  if (/WebKitWebProces/.test(comm)) return 'web';
  if (/WebKitNetworkPr/.test(comm)) return 'network';
  if (/^(bwrap|xdg-dbus-proxy)$/.test(comm)) return 'sandbox';
  return 'main';
}

const cpuOf = (tree) => [...tree.values()].reduce((sum, p) => sum + p.ticks, 0) / CLOCK_TICKS;

async function endTree(child, marker, skipUnder) {
  for (let i = 0; i < 3; i++) {
    const tree = processTree(child.pid, { alsoMarker: marker });
    for (const pid of tree.keys()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    if (tree.size === 0) break;
  }
  if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
  // What the root left behind (the web processes notice their parent's end themselves).
  for (let i = 0; i < 100; i++) {
    const left = [...processTable().entries()].filter(([pid]) => {
      const cmdline = readText(`/proc/${pid}/cmdline`) ?? '';
      return (marker && cmdline.includes(marker)) || (skipUnder && cmdline.includes(skipUnder));
    });
    if (left.length === 0) return;
    for (const [pid] of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await sleep(50);
  }
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The program holds its name on the session bus; the next start goes on only once the bus has
// dropped the killed one's, or it would hand over to it and end.
async function nameReleased() {
  const args = ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'com.brinvale.qelvane'];
  for (let i = 0; i < 100; i++) {
    const r = spawnSync('gdbus', args, { encoding: 'utf8' });
    if (r.status !== 0 || r.stdout.includes('false')) return;
    await sleep(50);
  }
}

// Nothing the programs do may leave the machine: proxies point at a closed loopback port.
function quietEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'no_proxy', 'NO_PROXY']) delete env[key];
  for (const key of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    env[key] = 'http://127.0.0.1:9';
  }
  return env;
}

// One start: exec → first paint, then memory at paint + SETTLE_MS, then the end of every process.
async function once(kind) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `qelvane-bench-${kind}-`));
  const env = quietEnv(home);
  let command;
  let args;
  let marker = null;
  if (kind === 'program') {
    env.QELVANE_MARK_FIRST_PAINT = '1';
    [command, args] = [bin, []];
  } else if (kind === 'floor') {
    [command, args] = [floorBin, []];
  } else {
    marker = path.join(home, 'profile');
    command = 'chromium';
    args = [`--app=${pageUrl}`, `--user-data-dir=${marker}`, '--window-size=1180,760', '--no-first-run',
      '--no-default-browser-check', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--password-store=basic'];
    if (process.getuid() === 0) args.push('--no-sandbox');
  }
  const start = process.hrtime.bigint();
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const painted = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${kind}: no first paint within ${PAINT_TIMEOUT_MS} ms`)),
        PAINT_TIMEOUT_MS);
      const done = (at) => {
        clearTimeout(timer);
        paintWaiter = null;
        resolve(at);
      };
      if (kind === 'chromium') {
        paintWaiter = done;
      } else {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const m = /first-paint (\d+)/.exec(out);
          if (m) done(BigInt(m[1]));
        });
      }
      child.once('exit', () => reject(new Error(`${kind} ended before its first paint`)));
    });
    const cpu = cpuOf(processTree(child.pid, { skipUnder: home, alsoMarker: marker }));
    await sleep(SETTLE_MS);
    const memory = memoryOf(processTree(child.pid, { skipUnder: home, alsoMarker: marker }));
    return { paint: Number(painted - start) / 1e6, cpu, ...memory };
  } finally {
    await endTree(child, marker, home);
    if (kind === 'program') await nameReleased();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// ---- figures --------------------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const MB = 1024 * 1024;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const verdict = (ratio, goal) => (ratio <= goal ? 'ok' : 'OVER GOAL');

const kinds = ['program', 'floor', 'chromium'];
const results = { program: [], floor: [], chromium: [] };
const loadBefore = load();
try {
  for (const kind of kinds) await once(kind); // warm the file cache; not counted
  for (let round = 0; round < rounds; round++) {
    const order = kinds.map((_, i) => kinds[(i + round) % kinds.length]);
    for (const kind of order) results[kind].push(await once(kind));
  }
} finally {
  server.close();
}

// Ratios to the floor of the same round, and their median.
const paired = (kind, key) => median(results[kind].map((r, i) => r[key] / results.floor[i][key]));
const line = (key, scale, unit, digits) =>
  kinds.map((k) => `${k} ${(median(results[k].map((r) => r[key])) / scale).toFixed(digits)} ${unit}`).join(', ');

console.log(`rounds: ${rounds} paired (order turned each round); load average ${loadBefore} before, ${load()} after; ${os.cpus().length} CPUs`);
console.log(`first paint, exec → paint (median): ${line('paint', 1, 'ms', 0)}`);
console.log(`  program/floor ${paired('program', 'paint').toFixed(2)}x  goal <= ${GOAL_PAINT}x: ${verdict(paired('program', 'paint'), GOAL_PAINT)}`);
console.log(`  chromium/floor ${paired('chromium', 'paint').toFixed(2)}x`);
console.log(`PSS of all processes at paint + ${SETTLE_MS / 1000} s (median): ${line('pss', MB, 'MB', 1)}`);
console.log(`  program/floor ${paired('program', 'pss').toFixed(2)}x  goal <= ${GOAL_PSS}x: ${verdict(paired('program', 'pss'), GOAL_PSS)}`);
console.log(`  chromium/floor ${paired('chromium', 'pss').toFixed(2)}x`);
for (const kind of ['program', 'floor']) {
  const parts = Object.keys(results[kind][0].byKind)
    .map((part) => `${part} ${(median(results[kind].map((r) => r.byKind[part] ?? 0)) / MB).toFixed(1)}`)
    .join(', ');
  console.log(`  ${kind} private MB by process (median): ${parts}`);
}
console.log(`CPU time up to the first paint (information, median): ${line('cpu', 1, 's', 2)}; program/floor ${paired('program', 'cpu').toFixed(2)}x`);
console.log(`binary: ${(Number(sizeText) / MB).toFixed(2)} MB stripped (information)`);
