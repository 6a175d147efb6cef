// The engine answering its text commands in the user's language, from end to end without a window:
// the page's own request layer and readers, the harness's real command layer and relay, the engine
// archive from the fake web and the fake engine in the no-NO culture, whose addlicense line has
// "＋" where English has "|" and whose owned game is "… app/N == name".
// Needs QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB (the ctest entry sets them).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startProgram, until } from './support.js';
import { createBridge } from '../../ui/js/backend.js';
import { INPUT, botConfig, command, getBot, saveBot, sendInput, useBridge } from '../../ui/js/farm.js';
import { claimOutcome, createFree } from '../../ui/js/free.js';
import { parseOwned } from '../../ui/js/achievements.js';
import { t } from '../../ui/js/i18n.js';

const HARNESS = process.env.QELVANE_HARNESS;
const ZIP = process.env.FAKE_ENGINE_ZIP;
const WEB = process.env.FAKE_WEB;
const skip = HARNESS && ZIP && WEB ? false : 'QELVANE_HARNESS, FAKE_ENGINE_ZIP and FAKE_WEB are not set';

const SCENARIO = {
  culture: 'no-NO',
  login_delay_ms: 200,
  scan_ms: 400,
  reload_ms: 200,
  card_drop_ms: 3600000,
  licenses: { 55: { apps: [4321] } },
  accounts: [
    {
      login: 'user',
      password: 'pass',
      guard: 'none',
      steam_id: 76561198000000001,
      nickname: 'Fake User',
      games: [{ app_id: 620, name: 'Portal 2', cards: 3, hours: 1.5 }],
      owned: [{ app_id: 400, name: 'Portal' }],
    },
  ],
};


describe('the engine in another language through the harness', { skip }, () => {
  test('a claim answered with "＋" is granted, then owned; the owned games are read', { timeout: 300000 }, async (t_) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelvane-lang-'));
    t_.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const scenario = path.join(home, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
    const sha512 = crypto.createHash('sha512').update(fs.readFileSync(ZIP)).digest('hex');
    const webPort = await startProgram(t_, WEB, ['--port', '0', '--root', path.dirname(ZIP)]);
    const port = await startProgram(
      t_,
      HARNESS,
      ['--port', '0', '--home', home, '--engine-url', `http://127.0.0.1:${webPort}/files/${path.basename(ZIP)}`, '--engine-sha512', sha512,
        '--service-origin', 'http://127.0.0.1:9', '--market-origin', 'http://127.0.0.1:9', '--telegram-origin', 'http://127.0.0.1:9'],
      // The engine inherits the harness's environment.
      { FAKE_ENGINE_SCENARIO: scenario },
    );
    const origin = `http://127.0.0.1:${port}`;
    // The bridge the page builds over the shell's global object, here over the harness's door.
    const invoke = async (cmd, args = {}) => {
      const res = await fetch(`${origin}/invoke`, { method: 'POST', body: JSON.stringify({ cmd, args }) });
      const answer = await res.json();
      if ('error' in answer) throw answer.error;
      return answer.ok;
    };
    useBridge(createBridge({ invoke }));
    t_.after(() => useBridge(null));

    await invoke('engine_install');
    await invoke('engine_start', { keepAwake: false, interactive: false });
    await saveBot('main', botConfig({ bot: 'main', login: 'user' }));
    await until(async () => (await getBot('main'))?.RequiredInput === INPUT.Password, 'the password prompt');
    await sendInput('main', INPUT.Password, 'pass');
    await until(async () => (await getBot('main'))?.IsConnectedAndLoggedOn === true, 'the sign-in');

    // The strip's claim, as a click sends it: granted, so recorded and shown so, and no error.
    let settings = {};
    const slot = { hidden: true, innerHTML: '' };
    const free = createFree({
      t,
      esc: (v) => String(v ?? ''),
      api: { freeGet: async () => ({ steam: [{ subid: 55, name: 'Pack' }], keys: [] }) },
      get settings() {
        return settings;
      },
      saveSettings: async (patch) => (settings = await invoke('settings_set', { patch })),
      onlineBots: () => ['main'],
      command,
      notify: async () => {},
      openExternal: () => {},
      doc: { querySelector: (s) => (s === '#dFree' ? slot : null) },
    });
    await free.load();
    await free.claim({ subid: 55, name: 'Pack' }, false);
    assert.deepEqual(Object.keys((await invoke('settings_get')).freeClaimed ?? {}), ['55']);
    assert.match(slot.innerHTML, /✓ Claimed/);
    assert.doesNotMatch(slot.innerHTML, /free-err/);

    // Asked again, the engine says the account has it, in the same language.
    const again = await command('addlicense main sub/55');
    assert.match(again, /^<main> ID: sub\/55 ＋ Status: Fail\/AlreadyPurchased\s*$/);
    assert.deepEqual(claimOutcome(again, ['main'], 'sub/55', '-'), { got: [], owned: ['main'], failed: [] });

    const owns = await command('owns main regex/.*');
    assert.match(owns, /^<main> Egnet allerede: app\/620 == Portal 2$/m);
    assert.deepEqual(
      parseOwned(owns).sort((a, b) => a.appid - b.appid),
      [
        { appid: 400, name: 'Portal' },
        { appid: 620, name: 'Portal 2' },
        { appid: 4321, name: 'App 4321' },
      ],
    );

    await invoke('engine_stop');
    await fetch(`${origin}/shutdown`, { method: 'POST', body: '{}' });
  });
});
