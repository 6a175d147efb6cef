// Driver of bench/startup.sh: the program against three floors, paired in one run: the same-page
// floor (bench/floor.c built as page_floor, with --same: the program's own page, its demo backend
// and the program's WebKit settings, all but the native shell), which the goals are judged
// against; and for information the tiny-page floor with WebKit's default settings, the same with
// the program's WebKit settings (--same), and Chromium in app mode. Each round starts them all, in
// an order that turns from round to round, and takes for each: exec → first contentful pixels on
// the screen (bench/paintwatch.c, the same measure for every program), CPU time of its processes
// up to then, the main process's threads and mapped libraries then, and the memory of all its
// processes (the program and its WebKit web and network processes; not the engine) at paint +
// 1.5 s: private dirty, the judged figure, and USS and PSS for information. USS counts a file page
// as private whenever no other process maps it, which on a shared machine changes from round to
// round; dirty pages are private whatever else runs. It prints each figure's paired ratios to the
// floors, median and spread, against the goals.
//
//   node bench/startup.mjs PROGRAM FLOOR PAGE_FLOOR PAINTWATCH ROUNDS STRIPPED_SIZE [BASELINE]
// BASELINE, another build of the program (say, before a change), joins the rounds and the ratios.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [bin, floorBin, pageFloorBin, watchBin, roundsText, sizeText, baselineBin] = process.argv.slice(2);
const rounds = Number(roundsText);
const SETTLE_MS = 1500;
const PAINT_TIMEOUT_MS = 60000;
// Paired ratios, program / same-page floor, medians: what the native shell adds.
const GOALS = [
  { key: 'paint', name: 'first paint', goal: 1.03 },
  { key: 'dirty', name: 'private dirty', goal: 1.07 },
];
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

// Private dirty, USS and PSS of the processes, in bytes, and private dirty by kind of process; a
// process that is gone counts nothing.
function memoryOf(tree) {
  let [dirty, uss, pss] = [0, 0, 0];
  const dirtyByKind = {};
  for (const [pid, p] of tree) {
    const rollup = readText(`/proc/${pid}/smaps_rollup`);
    if (!rollup) continue;
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0) * 1024;
    const kind = kindOf(p.comm);
    dirty += kb('Private_Dirty');
    uss += kb('Private_Clean') + kb('Private_Dirty');
    pss += kb('Pss');
    dirtyByKind[kind] = (dirtyByKind[kind] ?? 0) + kb('Private_Dirty');
  }
  return { dirty, uss, pss, dirtyByKind };
}

function kindOf(comm) {
  if (/WebKitWebProces/.test(comm)) return 'web';
  if (/WebKitNetworkPr/.test(comm)) return 'network';
  if (/^(bwrap|xdg-dbus-proxy)$/.test(comm)) return 'sandbox';
  return 'main';
}

// The main process's threads and the shared libraries it has mapped.
function shapeOf(pid) {
  const threads = Number(/^Threads:\s+(\d+)/m.exec(readText(`/proc/${pid}/status`) ?? '')?.[1] ?? 0);
  const maps = readText(`/proc/${pid}/maps`) ?? '';
  const libraries = new Set(maps.split('\n').map((l) => l.split(/\s+/)[5] ?? '').filter((f) => /\.so(\.|$)/.test(f)));
  return { threads, libraries: libraries.size };
}

// CPU seconds of the processes, in all and by kind of process.
function cpuOf(tree) {
  const cpuByKind = {};
  for (const p of tree.values()) cpuByKind[kindOf(p.comm)] = (cpuByKind[kindOf(p.comm)] ?? 0) + p.ticks / CLOCK_TICKS;
  return { cpu: Object.values(cpuByKind).reduce((a, b) => a + b, 0), cpuByKind };
}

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
  if (kind === 'program' || kind === 'baseline') {
    env.QELVANE_MARK_FIRST_PAINT = '1';
    [command, args] = [kind === 'program' ? bin : baselineBin, []];
  } else if (kind === 'floor') {
    [command, args] = [floorBin, []];
  } else if (kind === 'same') {
    [command, args] = [floorBin, ['--same']];
  } else if (kind === 'page') {
    [command, args] = [pageFloorBin, ['--same']];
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
  const watch = spawn(watchBin, [String(child.pid), String(PAINT_TIMEOUT_MS)], { stdio: ['ignore', 'pipe', 'ignore'] });
  // The page's own paint signal, for information: how far ahead of the pixels it fires.
  let signalled = null;
  if (kind === 'chromium') {
    paintWaiter = (at) => {
      signalled = at;
      paintWaiter = null;
    };
  } else {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /first-paint (\d+)/.exec(out);
      if (m && signalled === null) signalled = BigInt(m[1]);
    });
  }
  try {
    const painted = await new Promise((resolve, reject) => {
      let out = '';
      watch.stdout.on('data', (d) => {
        out += d;
        const m = /paint (\d+)/.exec(out);
        if (m) resolve(BigInt(m[1]));
      });
      watch.once('exit', (code) => {
        if (!/paint \d+/.test(out)) reject(new Error(`${kind}: no contentful pixels on the screen (watcher ended with ${code})`));
      });
      child.once('exit', () => reject(new Error(`${kind} ended before its first paint`)));
    });
    const shape = shapeOf(child.pid);
    const cpu = cpuOf(processTree(child.pid, { skipUnder: home, alsoMarker: marker }));
    await sleep(SETTLE_MS);
    const memory = memoryOf(processTree(child.pid, { skipUnder: home, alsoMarker: marker }));
    const ahead = signalled === null ? null : Number(painted - signalled) / 1e6;
    return { paint: Number(painted - start) / 1e6, ...cpu, ahead, ...shape, ...memory, load: os.loadavg()[0] };
  } finally {
    paintWaiter = null;
    if (watch.exitCode === null && watch.signalCode === null) {
      watch.kill('SIGKILL');
      await new Promise((r) => watch.once('exit', r));
    }
    await endTree(child, marker, home);
    if (kind === 'program' || kind === 'baseline') await nameReleased();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// ---- figures --------------------------------------------------------------------------------

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => {
  const s = sorted(xs);
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
};
const median = (xs) => quantile(xs, 0.5);
const MB = 1024 * 1024;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const verdict = (ratio, goal) => (ratio <= goal ? 'ok' : 'OVER GOAL');

const kinds = ['program', 'page', 'same', 'floor', 'chromium', ...(baselineBin ? ['baseline'] : [])];
const results = Object.fromEntries(kinds.map((k) => [k, []]));
const loadBefore = load();
try {
  for (const kind of kinds) await once(kind); // warm the file cache; not counted
  for (let round = 0; round < rounds; round++) {
    // Turned each round, and reversed every other one, so no program always follows the same one.
    let order = kinds.map((_, i) => kinds[(i + round) % kinds.length]);
    if (round % 2) order = order.reverse();
    for (const kind of order) results[kind].push(await once(kind));
  }
} finally {
  server.close();
}

// Ratios to a floor of the same round: median, interquartile range and range.
const ratios = (kind, floor, key) => results[kind].map((r, i) => r[key] / results[floor][i][key]);
const spread = (xs, digits = 2) =>
  `${median(xs).toFixed(digits)}x (middle half ${quantile(xs, 0.25).toFixed(digits)}–${quantile(xs, 0.75).toFixed(digits)}, ` +
  `range ${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)})`;
const line = (key, scale, unit, digits) =>
  kinds.map((k) => `${k} ${(median(results[k].map((r) => r[key])) / scale).toFixed(digits)}${unit ? ` ${unit}` : ''}`).join(', ');
const against = (kind, key) =>
  ['page', 'same', 'floor', ...(baselineBin ? ['baseline'] : [])]
    .map((floor) => `  ${kind}/${floor} ${spread(ratios(kind, floor, key))}`)
    .join('\n');
// What the program adds to the same-page floor, paired by round, in MB.
const added = (key) => {
  const xs = results.program.map((r, i) => (r[key] - results.page[i][key]) / MB);
  return `program − page ${median(xs).toFixed(1)} MB (middle half ${quantile(xs, 0.25).toFixed(1)}–${quantile(xs, 0.75).toFixed(1)})`;
};
// A figure split by kind of process (main, web, network), median of each part.
const byKind = (field, what, scale, digits) =>
  ['program', ...(baselineBin ? ['baseline'] : []), 'page', 'same', 'floor']
    .map((kind) => {
      const parts = Object.keys(results[kind][0][field])
        .map((part) => `${part} ${(median(results[kind].map((r) => r[field][part] ?? 0)) / scale).toFixed(digits)}`)
        .join(', ');
      return `  ${kind} ${what} by process (median): ${parts}`;
    })
    .join('\n');
const loads = kinds.flatMap((k) => results[k].map((r) => r.load));

console.log(`rounds: ${rounds} paired (order turned and reversed by turns); ${os.cpus().length} CPUs; ` +
  `load average ${loadBefore} before, ${load()} after, 1-min load at the rounds median ${median(loads).toFixed(2)} ` +
  `(${Math.min(...loads).toFixed(2)}–${Math.max(...loads).toFixed(2)})`);
console.log('page = the program\'s own page, demo backend and WebKit settings without its native shell (page_floor --same, ' +
  'the goals\' floor); same = a tiny page with the program\'s WebKit settings (floor --same); floor = a tiny page with ' +
  'WebKit\'s default settings');
console.log(`first contentful pixels on the screen, exec → paint (median): ${line('paint', 1, 'ms', 0)}`);
console.log(against('program', 'paint'));
console.log(`  chromium/floor ${spread(ratios('chromium', 'floor', 'paint'))}`);
console.log(`  the page's own paint signal fires ahead of the pixels by (median): ` +
  kinds.map((k) => `${k} ${median(results[k].map((r) => r.ahead ?? NaN).filter((x) => !Number.isNaN(x))).toFixed(0)} ms`).join(', '));
console.log(`private dirty memory of all processes at paint + ${SETTLE_MS / 1000} s (median): ${line('dirty', MB, 'MB', 1)}`);
console.log(against('program', 'dirty'));
console.log(`  ${added('dirty')}`);
console.log(byKind('dirtyByKind', 'private dirty MB', MB, 1));
console.log(`USS of all processes at paint + ${SETTLE_MS / 1000} s (information: its clean part depends on what else ` +
  `maps the same files, median): ${line('uss', MB, 'MB', 1)}`);
console.log(against('program', 'uss'));
console.log(`PSS of all processes at paint + ${SETTLE_MS / 1000} s (information, median): ${line('pss', MB, 'MB', 1)}`);
console.log(against('program', 'pss'));
console.log(`main process at the paint (information, median): threads ${line('threads', 1, '', 0)}; ` +
  `mapped libraries ${line('libraries', 1, '', 0)}`);
console.log(`CPU time up to the first paint (information, median): ${line('cpu', 1, 's', 2)}`);
console.log(against('program', 'cpu'));
console.log(byKind('cpuByKind', 'CPU s', 1, 2));
console.log(`binary: ${(Number(sizeText) / MB).toFixed(2)} MB stripped (information)`);
console.log('goals (median of the paired ratios to the same-page floor):');
for (const { key, name, goal } of GOALS) {
  const ratio = median(ratios('program', 'page', key));
  console.log(`  ${name} program/page ${ratio.toFixed(2)}x, goal <= ${goal}x: ${verdict(ratio, goal)}`);
}
