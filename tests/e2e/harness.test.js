// The embedded page as the harness serves it (the same asset table, lookup and headers as the
// program) in Chromium, with the harness's global object in front of the real command layer.
// Needs QELVANE_HARNESS, the path of the qelvane-harness program (ctest sets it).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { noChromium, useChromium, openPage } from './support.js';

const HARNESS = process.env.QELVANE_HARNESS;
const skip = noChromium || (HARNESS ? false : 'QELVANE_HARNESS is not set');

async function startHarness(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-harness-page-'));
  // The engine archive address points nowhere, so the page's engine boot never leaves the machine.
  const args = ['--home', home, '--engine-url', 'http://127.0.0.1:9/engine.zip',
    // The online services on loopback, where nothing listens.
    '--service-origin', 'http://127.0.0.1:9', '--market-origin', 'http://127.0.0.1:9', '--telegram-origin', 'http://127.0.0.1:9'];
  const child = spawn(HARNESS, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(async () => {
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
    fs.rmSync(home, { recursive: true, force: true });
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
  const state = async () => (await fetch(`${origin}/state`)).json();
  return { origin, state, exited };
}

const call = (page, expr) =>
  page.evaluate(async (e) => {
    try {
      return { ok: await (0, eval)(e) };
    } catch (err) {
      return { error: String(err?.message ?? err) };
    }
  }, expr);

describe('the page served by the harness', { skip }, () => {
  const chromium = useChromium();

  test('documents carry the policy with the script hashes; every file its type', async (t) => {
    const { origin } = await startHarness(t);
    const types = {
      '/': 'text/html; charset=utf-8',
      '/no/such/page': 'text/html; charset=utf-8',
      '/js/app.js': 'text/javascript; charset=utf-8',
      '/vendor/qrcode.js': 'text/javascript; charset=utf-8',
      '/css/app.css': 'text/css; charset=utf-8',
      '/img/logo.png': 'image/png',
      '/fonts/montserrat-latin-wght-normal.woff2': 'font/woff2',
    };
    for (const [at, type] of Object.entries(types)) {
      const res = await fetch(origin + at);
      assert.equal(res.status, 200, at);
      assert.equal(res.headers.get('content-type'), type, at);
      const policy = res.headers.get('content-security-policy');
      if (type.startsWith('text/html')) {
        const script = policy.split('; ').find((d) => d.startsWith('script-src '));
        assert.equal(script.split(' ').filter((s) => s.startsWith("'sha256-")).length, 15, policy);
        assert.match(policy, /connect-src 'self'$/);
      } else {
        assert.equal(policy, null, at);
      }
    }
  });

  test('the page runs against the real command layer, under the policy', async (t) => {
    const { origin, state } = await startHarness(t);
    const { page, context, problems } = await openPage(chromium.browser, origin);
    t.after(() => context.close());

    assert.equal(await page.locator('#demoBadge').isHidden(), true, 'not the demo backend');
    await page.locator('#winCtl').waitFor({ state: 'visible' });
    assert.deepEqual(await call(page, '__QELVANE__.invoke("settings_get")'), { ok: {} });
    assert.deepEqual(await call(page, '__QELVANE__.invoke("nope")'), { error: 'Command nope not found' });
    assert.deepEqual(await call(page, '__QELVANE__.opener.openUrl("https://example.com")'), {
      error: 'opener:open_url not allowed on window "main"',
    });
    assert.deepEqual(await call(page, '__QELVANE__.app.getVersion()'), { ok: '0.3.0' });
    assert.equal(await call(page, 'Object.isFrozen(__QELVANE__) && Object.isFrozen(__QELVANE__.window)').then((r) => r.ok), true);

    // An inline script is refused by the policy, and nothing else was.
    const refusals = () => problems.filter((p) => /Content Security Policy/.test(p));
    assert.deepEqual(refusals(), []);
    await page.addScriptTag({ content: 'window.inlineRan = true;' }).catch(() => {});
    assert.equal(await page.evaluate(() => window.inlineRan === true), false);
    assert.equal(refusals().length, 1);

    // The title bar's buttons reach the harness's window model; the resize event comes back.
    await page.locator('[data-win="max"]').click();
    await page.waitForFunction(() => document.documentElement.classList.contains('is-max'));
    await page.locator('[data-win="max"]').click();
    await page.waitForFunction(() => !document.documentElement.classList.contains('is-max'));
    await page.locator('[data-win="min"]').click();
    for (let i = 0; i < 100 && !(await state()).window.minimized; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal((await state()).window.minimized, true);
  });

  test('the close button ends the program when minimizeToTray is not set', async (t) => {
    const { origin, exited } = await startHarness(t);
    const { page, context } = await openPage(chromium.browser, origin);
    t.after(() => context.close());
    await page.locator('#winCtl').waitFor({ state: 'visible' });
    await page.locator('[data-win="close"]').click();
    assert.equal(await exited, 0);
  });
});
