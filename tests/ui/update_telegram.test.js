import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';

import en from '../../ui/js/locales/en.js';
import { api } from '../../ui/js/backend.js';
import { updatePercent, checksForUpdate, installsUpdate, telegramErrorKey, updateAtStart, state } from '../../ui/js/app.js';

describe('updatePercent', () => {
  const cases = [
    ['nothing yet', { done: 0, total: 1000 }, 0, 3],
    ['a quarter', { done: 250, total: 1000 }, 25, 25],
    ['below the sliver the bar keeps 3 %', { done: 2, total: 100 }, 2, 3],
    ['rounded to the nearest', { done: 5, total: 1000 }, 1, 3],
    ['rounded down below one half', { done: 4, total: 1000 }, 0, 3],
    ['done', { done: 1000, total: 1000 }, 100, 100],
    ['more than announced stays at 100', { done: 1500, total: 1000 }, 100, 100],
    ['no length announced', { done: 4096, total: 0 }, 0, 3],
    ['numbers as texts', { done: '50', total: '200' }, 25, 25],
    ['a payload without numbers', {}, 0, 3],
    ['no payload', null, 0, 3],
    ['a negative count never goes below 0', { done: -10, total: 100 }, 0, 3],
  ];
  for (const [name, progress, pct, width] of cases) {
    test(name, () => assert.deepEqual(updatePercent(progress), { pct, width }));
  }
});

describe('the update decision at start', () => {
  const checks = [
    [{}, true],
    [{ autoUpdate: true }, true],
    [{ autoUpdate: false }, false],
    // Only an explicit false turns the check off.
    [{ autoUpdate: null }, true],
    [undefined, true],
  ];
  for (const [settings, want] of checks) {
    test(`checks with ${JSON.stringify(settings)}: ${want}`, () => assert.equal(checksForUpdate(settings), want));
  }

  const answers = [
    [{ current: '0.3.0', latest: '0.3.1', available: true, notes: null }, true],
    [{ current: '0.3.0', latest: '0.3.0', available: false, notes: null }, false],
    [{ current: '0.3.0', available: false, error: 'offline' }, false],
    // A truthy value that is not the boolean does not start a download.
    [{ current: '0.3.0', latest: '0.3.1', available: 'true' }, false],
    [{ current: '0.3.0', latest: '0.3.1', available: 1 }, false],
    [null, false],
  ];
  for (const [answer, want] of answers) {
    test(`installs after ${JSON.stringify(answer)}: ${want}`, () => assert.equal(installsUpdate(answer), want));
  }
});

describe('telegramErrorKey', () => {
  const cases = [
    ['bad_token', 'err_bad_token'],
    ['no_chat', 'err_no_chat'],
    ['offline', 'err_offline'],
    ['telegram_error', 'err_generic'],
    ['Bad Request: chat not found', 'err_generic'],
    ['BAD_TOKEN', 'err_generic'],
    // Inherited object keys are not codes.
    ['toString', 'err_generic'],
    [undefined, 'err_generic'],
  ];
  for (const [code, key] of cases) {
    test(`${JSON.stringify(code)} → ${key}`, () => {
      assert.equal(telegramErrorKey(code), key);
      assert.equal(typeof en.telegram[key], 'string');
    });
  }
});

describe('a failed start-up update', () => {
  test('says why for 3.5 s, then hides the overlay and lets the start go on', async (t) => {
    // The overlay's parts, each made when the page first asks for it.
    const parts = {};
    globalThis.document ??= { querySelector: () => null, querySelectorAll: () => [] };
    t.mock.method(document, 'querySelector', (sel) => (parts[sel] ??= { hidden: true, textContent: '', style: {}, focus() {} }));
    t.mock.method(api, 'updateCheck', async () => ({ current: '0.3.0', latest: '0.3.1', available: true }));
    t.mock.method(api, 'updateInstall', async () => {
      throw 'checksum';
    });
    t.mock.method(console, 'warn', () => {});
    state.settings = {};
    mock.timers.enable({ apis: ['setTimeout'] });
    t.after(() => mock.timers.reset());
    let done = false;
    const run = updateAtStart().then(() => (done = true));
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    await settle();
    assert.equal(parts['#updating'].hidden, false);
    assert.equal(parts['#updPct'].textContent, '');
    mock.timers.tick(3499);
    await settle();
    assert.deepEqual([parts['#updating'].hidden, done], [false, false]);
    mock.timers.tick(1);
    await settle();
    assert.deepEqual([parts['#updating'].hidden, done], [true, true]);
    await run;
  });
});
