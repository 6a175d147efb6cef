// Driver of bench/startup.sh: starts the program RUNS times with a fresh home, waits for the first
// paint it reports (QELVANE_MARK_FIRST_PAINT=1, on CLOCK_MONOTONIC like process.hrtime), reads the
// process's peak resident set a moment later, and prints the medians.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [bin, runsText, sizeText] = process.argv.slice(2);
const runs = Number(runsText);

// Peak resident set, and the anonymous (private) part of the current one: most of the rest is
// shared libraries' pages (WebKit, JavaScriptCore, GTK, Mesa), shared with the web processes.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
  return { rss: kb('VmHWM'), anon: kb('RssAnon') };
}

// The program holds its name on the session bus; the next run starts only once the bus has dropped
// the killed one's, or it would hand over to it and end.
async function nameReleased() {
  const args = ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'com.brinvale.qelvane'];
  for (let i = 0; i < 100; i++) {
    const r = spawnSync('gdbus', args, { encoding: 'utf8' });
    if (r.status !== 0 || r.stdout.includes('false')) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

async function once() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-bench-'));
  const env = { ...process.env, HOME: home, QELVANE_MARK_FIRST_PAINT: '1' };
  for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) delete env[key];
  const start = process.hrtime.bigint();
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const painted = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('no first paint within 30 s')), 30000);
      child.stdout.on('data', (d) => {
        out += d;
        const m = /first-paint (\d+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(BigInt(m[1]));
        }
      });
      child.on('exit', () => reject(new Error('the program ended before its first paint')));
    });
    await new Promise((r) => setTimeout(r, 1500));
    return { paint: Number(painted - start) / 1e6, ...memory(child.pid) };
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => (child.exitCode === null && child.signalCode === null ? child.on('exit', r) : r()));
    fs.rmSync(home, { recursive: true, force: true });
    await nameReleased();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = [];
await once(); // warm the file cache; not counted
for (let i = 0; i < runs; i++) results.push(await once());
const paints = results.map((r) => r.paint);
const rss = results.map((r) => r.rss / (1024 * 1024));
const anon = results.map((r) => r.anon / (1024 * 1024));
const size = Number(sizeText) / (1024 * 1024);
const verdict = (ok) => (ok ? 'ok' : 'OVER GOAL');
console.log(`runs: ${runs}`);
console.log(`first paint: median ${median(paints).toFixed(0)} ms (min ${Math.min(...paints).toFixed(0)}, max ${Math.max(...paints).toFixed(0)}) goal < 400 ms: ${verdict(median(paints) < 400)}`);
console.log(`peak RSS:    median ${median(rss).toFixed(1)} MB (max ${Math.max(...rss).toFixed(1)}) goal < 60 MB: ${verdict(median(rss) < 60)}; anonymous ${median(anon).toFixed(1)} MB`);
console.log(`binary:      ${size.toFixed(2)} MB stripped, goal < 5 MB: ${verdict(size < 5)}`);
