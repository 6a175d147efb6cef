// The page's layer over the farming engine's IPC interface. Every engine request of the page goes
// through here; the native side relays it unchanged and hands back the engine's envelope.

import { api } from './backend.js';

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

// Sends one request and unwraps the envelope. A failed command passes its code text on; an engine
// refusal becomes an error carrying the engine's message.
export async function asf(method, path, body = null) {
  const answer = await bridge.asf(method, path, body ?? null);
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
