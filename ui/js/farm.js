// The page's layer over the farming engine's IPC interface. Every engine request of the page goes
// through here; the native side relays it unchanged and hands back the engine's envelope.

import { api } from './backend.js';
import { t } from './i18n.js';

let bridge = api;

// Tests hand in a scripted bridge; the page never calls this.
export function useBridge(next) {
  bridge = next || api;
}

export const FIRST_BOT = 'main';

// The first bot name of "main", "acc2", "acc3", … that no saved account uses.
export function nextBotName(accounts) {
  const used = new Set((Array.isArray(accounts) ? accounts : []).map((a) => a?.bot));
  if (!used.has(FIRST_BOT)) return FIRST_BOT;
  for (let n = 2; ; n += 1) {
    if (!used.has(`acc${n}`)) return `acc${n}`;
  }
}

export const INPUT = Object.freeze({
  None: 0,
  Login: 1,
  Password: 2,
  SteamGuard: 3,
  Parental: 4,
  TwoFactor: 5,
  QrCodeLogin: 8,
});

export const ORDERS = Object.freeze({ fast: 3, most: 4, new: 13, any: 0 });

export const PREF = Object.freeze({ PausedByDefault: 1, PriorityQueueOnly: 8, SkipRefundable: 16 });

// The error code of a failed command: its text up to a detail after ": ".
export const errorCode = (e) => String(e?.message || e).split(': ')[0];

// A request cut off by the engine's restart may have been carried out or not: it is no refusal.
export const ENGINE_RESTARTED = 'engine_restarted';
const ENGINE_ERRORS = ['download_failed', 'checksum_mismatch', 'engine_exited', 'engine_timeout', 'engine_banned', ENGINE_RESTARTED];

// Known codes have a message of their own; any other error shows as it came.
export function engineErrorText(err) {
  const code = errorCode(err);
  return ENGINE_ERRORS.includes(code) ? t(`engine.err_${code}`) : String(err?.message || (err ?? ''));
}

// Five wrong passwords from any program on this computer make the engine refuse every request from
// it, ours too, for up to an hour; the native relay then fails each one with "engine_banned". Any
// request that reaches the engine again ends that. The page hands in who wants to know.
let onBanned = () => {};
export function watchBan(fn) {
  onBanned = typeof fn === 'function' ? fn : () => {};
}

// Sends one request and unwraps the envelope. A failed command passes its code text on; an engine
// refusal becomes an error carrying the engine's message.
export async function asf(method, path, body = null) {
  let answer;
  try {
    answer = await bridge.asf(method, path, body ?? null);
  } catch (e) {
    if (errorCode(e) === 'engine_banned') onBanned(true);
    throw e;
  }
  onBanned(false);
  if (!answer || answer.Success !== true) {
    const msg = answer?.Message;
    throw new Error(typeof msg === 'string' && msg !== '' ? msg : 'asf_error');
  }
  return answer.Result ?? null;
}

// Engine refusals that are expected outcomes (starting a started bot, deleting a gone one).
async function quiet(run) {
  try {
    return await run();
  } catch {
    return null;
  }
}

const botPath = (bot, suffix = '') => `/Api/Bot/${bot}${suffix}`;

// Never fails: a failed query reads like an engine that knows none of the bots right now.
export async function getBots(names) {
  const list = Array.isArray(names) ? names : [];
  if (!list.length) return {};
  try {
    const result = await asf('GET', `/Api/Bot/${list.map((n) => encodeURIComponent(n)).join(',')}`);
    return result && typeof result === 'object' && !Array.isArray(result) ? result : {};
  } catch {
    return {};
  }
}

export async function getBot(bot) {
  const all = await getBots([bot]);
  return Object.hasOwn(all, bot) ? all[bot] ?? null : null;
}

export const saveBot = (bot, config) => asf('POST', botPath(bot), { BotConfig: config });
export const sendInput = (bot, type, value) => asf('POST', botPath(bot, '/Input'), { Type: type, Value: value });

export const startBot = (bot) => quiet(() => asf('POST', botPath(bot, '/Start')));
export const stopBot = (bot) => quiet(() => asf('POST', botPath(bot, '/Stop')));
export const deleteBot = (bot) => quiet(() => asf('DELETE', botPath(bot)));
// The user's Pause: lasts until a resume.
export const pauseFarming = (bot) =>
  quiet(() => asf('POST', botPath(bot, '/Pause'), { Permanent: true, ResumeInSeconds: 0 }));
// A short hold that is not the user's pause; a resume after it makes the engine look for games again.
export const holdFarming = (bot) =>
  quiet(() => asf('POST', botPath(bot, '/Pause'), { Permanent: false, ResumeInSeconds: 0 }));
export const resumeFarming = (bot) => quiet(() => asf('POST', botPath(bot, '/Resume')));

export const readInventory = (bot) => asf('GET', botPath(bot, '/Inventory/753/6'));

// Answers the engine's text.
export const command = (text) => asf('POST', '/Api/Command', { Command: text });

export const farmNext = (bot, appid) => command(`fqadd ${bot} ${appid}`);
export const skipGame = (bot, appid) => command(`fbadd ${bot} ${appid}`);
export async function queueGames(bot, ids) {
  if (!Array.isArray(ids) || !ids.length) return null;
  return command(`fqadd ${bot} ${ids.join(',')}`);
}

// The password never goes into the configuration: it reaches the engine only as an input.
export function botConfig(account, paused = false) {
  const key = account?.order ?? 'fast';
  const order = Object.hasOwn(ORDERS, key) ? ORDERS[key] : 0;
  let prefs = 0;
  if (paused) prefs += PREF.PausedByDefault;
  if (account?.farmMode === 'chosen') prefs += PREF.PriorityQueueOnly;
  if (account?.skipRefundable !== false) prefs += PREF.SkipRefundable;
  return {
    Enabled: true,
    SteamLogin: String(account?.login ?? ''),
    RemoteCommunication: 0,
    FarmingOrders: order ? [order] : [],
    FarmingPreferences: prefs,
    OnlineStatus: 1,
  };
}

// The engine log's last 80 lines, newest last; an unreadable log has none.
export async function logLines() {
  try {
    const lines = await bridge.logTail(80);
    return Array.isArray(lines) ? lines.filter((l) => typeof l === 'string') : [];
  } catch {
    return [];
  }
}

export async function markLog() {
  const lines = await logLines();
  return lines.length ? lines[lines.length - 1] : '';
}

const REASONS = [
  ['password', ['InvalidPassword']],
  ['rate', ['RateLimitExceeded', 'AccountLoginDeniedThrottle', 'AccountLogonDeniedVerifiedEmailRequired']],
  ['code', ['TwoFactorCodeMismatch', 'InvalidLoginAuthCode']],
];

// Why this bot's sign-in failed, judged from the log lines written after the mark.
export async function failureSince(mark, bot) {
  const lines = await logLines();
  const at = mark ? lines.lastIndexOf(mark) : -1;
  const tag = `|${bot}|`;
  const text = lines
    .slice(at + 1)
    .filter((l) => l.includes(tag))
    .join('\n');
  for (const [reason, needles] of REASONS) {
    if (needles.some((n) => text.includes(n))) return reason;
  }
  return null;
}

// App ids out of pasted store links and bare numbers, first-seen order, each once.
export function parseAppIds(text) {
  const ids = [];
  for (const piece of String(text ?? '').split(/[\s,;]+/)) {
    if (!piece) continue;
    const link = /\/app\/(\d+)/.exec(piece);
    const digits = link ? link[1] : /^\d{1,9}$/.test(piece) ? piece : null;
    if (digits === null) continue;
    const id = Number(digits);
    if (!ids.includes(id)) ids.push(id);
  }
  return ids;
}

// Whole minutes of an engine time span such as "1.02:30:59" or "00:45:00".
export function spanMinutes(text) {
  const m = /^(?:(\d+)\.)?(\d+):(\d+):(\d+)/.exec(typeof text === 'string' ? text : '');
  if (!m) return 0;
  return (Number(m[1] ?? 0) * 24 + Number(m[2])) * 60 + Number(m[3]);
}

// ---------------------------------------------------------------------------------------------
// Account status and the wake rule

const listed = (v) => Array.isArray(v) && v.length > 0;
const farmerOf = (b) => (b && typeof b.CardsFarmer === 'object' && b.CardsFarmer) || {};

// After a sign-in the engine scans the badge pages first; an empty list is not "done" yet.
export const SCAN_WINDOW = 180000;

// The first rule that holds decides.
export function botStatus(b, { loggedOnSince = 0, waking = false } = {}, now = Date.now()) {
  if (!b) return 'stopped';
  if (b.RequiredInput) return 'input';
  if (!b.KeepRunning) return 'stopped';
  if (!b.IsConnectedAndLoggedOn) return 'connecting';
  if (b.IsPlayingPossible === false) return 'playing';
  const cf = farmerOf(b);
  if (cf.Paused === true) return 'paused';
  if (listed(cf.CurrentGamesFarming) || listed(cf.GamesToFarm)) return 'farming';
  if (loggedOnSince && now - loggedOnSince < SCAN_WINDOW) return 'scanning';
  if (waking) return 'scanning';
  return 'done';
}

export const WAKE = Object.freeze({ after: 120000, every: 900000, tries: 6 });

export const isWaking = (w) => !!(w && w.blocked && w.cards);

// After the user played on an account, the engine can sit idle with its games set aside; the
// record decides when to nudge it, and gives up when nothing comes back.
export function wakeStep(w, b, now) {
  const prev = w && typeof w === 'object' ? w : {};
  const cf = farmerOf(b);
  if (!b || !b.KeepRunning || cf.Paused === true) return {};
  // Steam often signs the engine out while the user plays: the episode survives it.
  if (!b.IsConnectedAndLoggedOn || b.RequiredInput) return { ...prev, kick: false };
  const hasGames = listed(cf.CurrentGamesFarming) || listed(cf.GamesToFarm);
  if (b.IsPlayingPossible === false) return { cards: !!(prev.cards || hasGames), blocked: true };
  if (hasGames) return { cards: true };
  if (!isWaking(prev)) return {};
  const free = prev.free ?? now;
  if (now - free < WAKE.after || (prev.kicked !== undefined && now - prev.kicked < WAKE.every)) {
    return { ...prev, free, kick: false };
  }
  const tries = prev.tries ?? 0;
  if (tries >= WAKE.tries) return {};
  return { ...prev, free, kicked: now, tries: tries + 1, kick: true };
}

// A short hold and a resume make the engine scan the badges again without being the user's Pause.
export async function kickFarming(bot) {
  await holdFarming(bot);
  await resumeFarming(bot);
}

// ---------------------------------------------------------------------------------------------
// Showcase slots: one more every 10 levels

export function xpForLevel(level) {
  const top = Math.max(0, Math.floor(Number(level) || 0));
  let xp = 0;
  for (let l = 1; l <= top; l += 1) xp += 100 * Math.ceil(l / 10);
  return xp;
}

export const MAX_LEVEL = 5000;

export function nextSlot(level) {
  const n = Math.floor(Number(typeof level === 'string' && level.trim() === '' ? NaN : level));
  const lv = Number.isFinite(n) ? Math.min(MAX_LEVEL, Math.max(0, n)) : 0;
  const next = (Math.floor(lv / 10) + 1) * 10;
  const xp = xpForLevel(next) - xpForLevel(lv);
  return { level: lv, next, xp, badges: Math.ceil(xp / 100), progress: (lv % 10) / 10 };
}

// ---------------------------------------------------------------------------------------------
// Trading-card sets in the Steam inventory

const pascal = (k) => k.replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());

// The engine writes its inventory in snake_case or PascalCase depending on its version.
export function field(o, k) {
  if (!o || typeof o !== 'object') return undefined;
  const v = Object.hasOwn(o, k) ? o[k] : undefined;
  if (v !== undefined && v !== null) return v;
  const p = pascal(k);
  return Object.hasOwn(o, p) ? o[p] : undefined;
}

const listOf = (v) => (Array.isArray(v) ? v : []);
const tagOf = (tags, category) => tags.find((t) => field(t, 'category') === category);
const positiveId = (v) => {
  const n = Number(v);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
};

// The per-game map of normal trading cards: {appid: {name, classes: {classid: copies}}}.
export async function cardsByGame(bot) {
  const all = await readInventory(bot);
  const inv = all && typeof all === 'object' && Object.hasOwn(all, bot) ? all[bot] ?? {} : {};
  const known = new Map();
  for (const d of listOf(field(inv, 'descriptions'))) {
    const tags = listOf(field(d, 'tags'));
    if (field(tagOf(tags, 'item_class'), 'internal_name') !== 'item_class_2') continue;
    // Foil cards have another border and belong to no normal set.
    if (field(tagOf(tags, 'cardborder'), 'internal_name') !== 'cardborder_0') continue;
    let appid = positiveId(field(d, 'market_fee_app'));
    if (!appid) appid = positiveId(String(field(d, 'market_hash_name') ?? '').split('-')[0]);
    if (!appid) continue;
    const game = tags.find((t) => field(t, 'category') === 'Game');
    const name = game ? String(field(game, 'localized_tag_name') ?? '') : '';
    known.set(String(field(d, 'classid')), [appid, name]);
  }
  const out = {};
  for (const a of listOf(field(inv, 'assets'))) {
    const hit = known.get(String(field(a, 'classid')));
    if (!hit) continue;
    const [appid, name] = hit;
    const n = Number(field(a, 'amount'));
    const copies = Number.isFinite(n) && n > 0 ? n : 1;
    const game = (out[appid] ??= { name, classes: {} });
    const cls = String(field(a, 'classid'));
    game.classes[cls] = (game.classes[cls] ?? 0) + copies;
  }
  return out;
}

const bySetCloseness = (a, b) => {
  if (a.missing !== b.missing) return a.missing < b.missing ? -1 : 1;
  if (a.price !== b.price) return a.price - b.price;
  return b.have - a.have;
};

// The sets nearest to a badge first; `sets` is {appid: [cards in the set, set price in cents]}.
export function nearSets(byGame, sets, limit = 30) {
  const rows = [];
  for (const [id, game] of Object.entries(byGame ?? {})) {
    const pair = sets && Object.hasOwn(sets, id) && Array.isArray(sets[id]) ? sets[id] : [];
    const size = positiveId(pair[0]);
    const owned = Object.keys(game?.classes ?? {}).length;
    const base = { appid: Number(id), name: String(game?.name ?? '') };
    if (!size) {
      rows.push({ ...base, have: owned, size: 0, missing: Infinity, price: 0, full: false });
      continue;
    }
    const have = Math.min(size, owned);
    const missing = size - have;
    const setPrice = Number(pair[1]);
    const price = Math.round(((Number.isFinite(setPrice) ? setPrice : 0) / size) * missing);
    rows.push({ ...base, have, size, missing, price, full: missing === 0 });
  }
  return rows.sort(bySetCloseness).slice(0, limit);
}

// ---------------------------------------------------------------------------------------------
// Steam sign-in

export const SIGNIN = Object.freeze({
  pause: 1200,
  unknownBot: 30000,
  notRunning: 45000,
  findAttempts: 20,
  findPause: 500,
  qrChallenges: 3,
});

// An engine release without QR sign-in knows no input kind 8 and refuses it naming the two fields
// ("Type || Value is invalid!"; the words around them follow the engine's language).
export const isNoQrRefusal = (e) => /\bType \|\| Value\b/.test(String(e?.message ?? e ?? ''));

const systemClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

// Signs one account in as an engine bot and reports what the engine asks for. The password lives
// only here, in memory, until the sign-in succeeds or gives up; the bot configuration never has it.
export class SignIn {
  constructor(onState, hooks = {}, clock = {}) {
    this.onState = typeof onState === 'function' ? onState : () => {};
    this.hooks = hooks;
    this.clock = { ...systemClock, ...clock };
    this.bot = null;
    this.settings = null;
    this.timer = null;
    this.password = null;
    this.passwordSent = false;
    // Why the code box asks again: '' (first time), 'code' (the code sent did not work) or
    // ENGINE_RESTARTED (what became of it is not known).
    this.codeReason = '';
    this.kicked = false;
    this.startedAt = 0;
    this.mark = '';
    this.lastKey = null;
    this.qr = false;
    this.qrShown = false;
    this.qrTries = 0;
    // Bumped whenever the running chain is stopped; work begun under an older value is stale.
    this.gen = 0;
  }

  emit(kind, extras = {}) {
    const key = `${kind}|${extras.reason ?? ''}|${extras.url ?? ''}`;
    if (kind !== 'ok' && key === this.lastKey) return;
    this.lastKey = key;
    this.onState({ kind, ...extras });
  }

  async toInteractive() {
    await this.hooks.toInteractive?.();
  }

  async toHeadless() {
    await this.hooks.toHeadless?.();
  }

  // Answers the new generation: work that still carries it belongs to the attempt of this moment.
  stop() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.gen += 1;
    return this.gen;
  }

  cancel() {
    this.stop();
  }

  // One chain at a time: the next tick is set only after the current one has finished, and only
  // while the chain it belongs to is still the live one.
  loop() {
    if (this.timer !== null) return;
    const gen = this.gen;
    const handle = this.clock.setTimeout(async () => {
      let done = false;
      try {
        done = await this.tick();
      } catch (e) {
        console.warn('sign-in tick', e);
      }
      if (this.gen !== gen || this.timer !== handle) return;
      this.timer = null;
      if (!done) this.loop();
    }, SIGNIN.pause);
    this.timer = handle;
  }

  // Drops the previous attempt (its timer and what it had sent) and returns the new one's generation.
  #restart(account, qr, password) {
    this.stop();
    this.bot = account.bot;
    this.settings = { ...account };
    this.qr = qr;
    this.password = password;
    this.passwordSent = false;
    this.codeReason = '';
    this.kicked = false;
    this.startedAt = this.clock.now();
    this.lastKey = null;
    return this.gen;
  }

  async begin(account, password) {
    const gen = this.#restart(account, false, password);
    this.emit('connecting');
    const fresh = () => this.gen === gen;
    try {
      await this.toHeadless();
      if (!fresh()) return;
      this.mark = await markLog();
      if (!fresh()) return;
      await saveBot(this.bot, botConfig(account, true));
      if (!fresh()) return;
    } catch (e) {
      if (!fresh()) return;
      this.password = null;
      throw e;
    }
    this.loop();
  }

  async beginQr(account) {
    const gen = this.#restart(account, true, null);
    this.qrShown = false;
    this.qrTries = 0;
    this.emit('connecting');
    const fresh = () => this.gen === gen;
    try {
      await this.toInteractive();
      if (!fresh()) return;
      this.mark = await markLog();
      if (!fresh()) return;
      // Disabled, so the engine does not start the bot before it knows a QR code is wanted.
      await saveBot(this.bot, { ...botConfig(account, true), Enabled: false });
      for (let i = 0; i < SIGNIN.findAttempts; i += 1) {
        if (!fresh()) return;
        if (await getBot(this.bot)) break;
        if (!fresh()) return;
        await this.clock.sleep(SIGNIN.findPause);
      }
      if (!fresh()) return;
      await this.askQr();
      if (!fresh()) return;
    } catch (e) {
      if (!fresh()) return;
      this.qr = false;
      if (!isNoQrRefusal(e)) throw e;
      // Nothing left half-done: the saved bot stays disabled and stopped, the engine headless again.
      await this.#leaveQr();
      throw new Error('noqr');
    }
    this.loop();
  }

  async askQr() {
    this.qrTries += 1;
    await sendInput(this.bot, INPUT.QrCodeLogin, 'Y');
    await startBot(this.bot);
  }

  async cancelQr() {
    await this.#leaveQr();
  }

  // True when no cancel or new attempt came while the bot stopped and the engine went headless;
  // after one, the engine's mode is the new attempt's business.
  async #leaveQr() {
    const gen = this.stop();
    this.qr = false;
    await stopBot(this.bot);
    if (this.gen !== gen) return false;
    await this.toHeadless();
    return this.gen === gen;
  }

  async fail(reason) {
    const gen = this.stop();
    this.password = null;
    // The engine would keep retrying a wrong password, and Steam answers that with a rate limit.
    await stopBot(this.bot);
    // "Add account" or a new attempt during the stop: the fresh form must not show this failure.
    if (this.gen === gen) this.emit('error', { reason });
  }

  async tick() {
    const gen = this.gen;
    const stale = () => this.gen !== gen;
    const bot = this.bot;
    const b = await getBot(bot);
    if (stale()) return true;
    const now = this.clock.now();
    if (!b) {
      if (now - this.startedAt > SIGNIN.unknownBot) await this.fail('generic');
      return stale();
    }
    if (this.qr) return this.qrTick(b);
    if (b.IsConnectedAndLoggedOn) {
      this.stop();
      this.password = null;
      this.emit('ok', { bot: b });
      return true;
    }
    const reason = await failureSince(this.mark, bot);
    if (stale()) return true;
    if (reason === 'password' || reason === 'rate') {
      await this.fail(reason);
      return true;
    }
    const codeReason = this.codeReason;
    switch (b.RequiredInput ?? 0) {
      case INPUT.Password:
        if (this.password !== null && this.password !== undefined && !this.passwordSent) {
          await sendInput(bot, INPUT.Password, this.password);
          // Handed over only once the engine took it; a refused request is tried again.
          this.passwordSent = true;
          if (stale()) return true;
          await startBot(bot);
          if (stale()) return true;
          this.emit('connecting');
        } else if (this.password === null || this.password === undefined) {
          this.emit('password');
        }
        return false;
      case INPUT.SteamGuard:
        this.emit('email', { reason: codeReason });
        return false;
      case INPUT.TwoFactor:
        this.emit('app', { reason: codeReason });
        return false;
      case INPUT.Parental:
        this.emit('parental');
        return false;
      case INPUT.Login:
        await this.fail('generic');
        return true;
      default:
        break;
    }
    if (!b.KeepRunning) {
      if (!this.kicked) {
        this.kicked = true;
        await startBot(bot);
        if (stale()) return true;
      } else if (this.clock.now() - this.startedAt > SIGNIN.notRunning) {
        await this.fail(reason ?? 'generic');
        return true;
      }
    }
    this.emit('connecting');
    return false;
  }

  async qrTick(b) {
    const gen = this.gen;
    const stale = () => this.gen !== gen;
    if (b.IsConnectedAndLoggedOn) {
      // Steam has issued the login token: enable the bot again and let it sign in headless.
      this.qr = false;
      this.emit('connecting');
      await saveBot(this.bot, botConfig(this.settings, true));
      if (stale()) return true;
      await this.toHeadless();
      if (stale()) return true;
      this.startedAt = this.clock.now();
      this.kicked = false;
      return false;
    }
    if (b.RequiredInput === INPUT.QrCodeLogin && b.QrChallengeURL) {
      this.qrShown = true;
      this.emit('qr', { url: String(b.QrChallengeURL) });
      return false;
    }
    if (!b.KeepRunning) {
      if (!this.qrShown && this.qrTries < SIGNIN.qrChallenges) {
        await this.askQr();
        return stale();
      }
      if (await this.#leaveQr()) this.emit('error', { reason: 'qr' });
      return true;
    }
    return false;
  }

  async submitCode(type, value) {
    this.codeReason = 'code';
    const gen = this.gen;
    this.mark = await markLog();
    if (this.gen !== gen) return;
    try {
      await sendInput(this.bot, type, String(value ?? '').trim());
    } catch (e) {
      // A refusal that arrives after a cancel belongs to no code box any more.
      if (this.gen !== gen) return;
      if (errorCode(e) === ENGINE_RESTARTED) this.codeReason = ENGINE_RESTARTED;
      throw e;
    }
    if (this.gen !== gen) return;
    await startBot(this.bot);
    if (this.gen !== gen) return;
    this.startedAt = this.clock.now();
    this.lastKey = null;
    this.emit('connecting');
    this.loop();
  }

  async submitPassword(password) {
    this.password = password;
    this.passwordSent = false;
    this.kicked = false;
    this.startedAt = this.clock.now();
    const gen = this.gen;
    this.mark = await markLog();
    if (this.gen !== gen) return;
    this.lastKey = null;
    this.emit('connecting');
    this.loop();
  }
}
