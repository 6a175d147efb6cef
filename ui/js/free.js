// The "Free right now" strip: items free to keep on Steam, claimed on every connected account
// through the engine, and key giveaways on other sites.

import { engineErrorText } from './farm.js';

export const EVERY = 30 * 60 * 1000;
// Right after a start the engine is still signing the accounts in.
export const SECOND_LOOK = 2 * 60 * 1000;
const SEEN_MAX = 300;
const GIVEAWAYS_SHOWN = 3;

const itemsOf = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
const plainObject = (v) => v && typeof v === 'object' && !Array.isArray(v);

// Package ids go into an engine command line: only plain positive integers are accepted.
export function packageId(item) {
  const v = item?.subid;
  if (typeof v === 'number') return Number.isSafeInteger(v) && v > 0 ? String(v) : null;
  if (typeof v === 'string' && /^[1-9]\d{0,15}$/.test(v)) return v;
  return null;
}

export const steamKey = (item) => `s${item?.subid ?? ''}`;
export const giveawayKey = (item) => `k${item?.id ?? ''}`;

export function worthText(w) {
  if (typeof w === 'number') return Number.isFinite(w) && w > 0 ? `$${(w / 100).toFixed(2)}` : '';
  if (typeof w === 'string') return w === 'N/A' ? '' : w;
  return '';
}

// The engine answers "addlicense" with one line per bot it knows: "<bot> ID: sub/N | Status: {result}/{detail}",
// for an app "<bot> ID: app/N | Status: {result}" with "| Items: app/…, sub/…" when something was
// granted, or "<bot> " and why it did nothing (offline). Knowing none of the names it answers one
// "<ASF> " line. Its envelope says success whatever the lines say, and the store's errors come with
// HTTP 200, so OK also pairs with failure details (OK/RateLimited): only OK/NoDetail grants a
// package. AlreadyPurchased, whatever the result, means the account had it before.
// The words, colons and separators around the id and the status follow the engine's language (one
// of its translations writes "ID: {0} ＋ Status: {1}"), and right-to-left ones carry direction
// marks; the id, the status and the items never change. So the status is the last result/detail
// pair after the id and before the items; an app's single result is the first word after a label's
// colon that stands alone or right before the next label (one translation writes
// "ID: {0} APEXStatus: {1} eventuelle: {2}"), else the word the status ends with.
const DIRECTION_MARKS = /[\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/gu;
const STATUS_PAIR = /(?<![\p{L}\p{N}_/])([A-Za-z][A-Za-z0-9]*)\/([A-Za-z][A-Za-z0-9]*)(?![\p{L}\p{N}_/])/gu;
const COLONS = ':\uFF1A\uFE30\uFE13\uFE55\u2236\uA789';
const LABELLED_WORD = new RegExp(
  `[${COLONS}]\\s*([A-Za-z][A-Za-z0-9]*)(?=\\s*(?:$|[^\\s\\p{L}\\p{N}_/]|[\\p{L}\\p{N}_]+\\s*[${COLONS}]))`,
  'u',
);
const LAST_WORD = /(?<![\p{L}\p{N}_/])([A-Za-z][A-Za-z0-9]*)[^\p{L}\p{N}]*$/u;
const GRANTED_ITEM = /(?<![\p{L}\p{N}_/])(?:app|sub)\/\d+/u;

export function claimOutcome(text, bots, target, missing) {
  const lines = String(text ?? '')
    .replace(DIRECTION_MARKS, '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
  const [kind] = String(target).split('/');
  const about = new RegExp(`(?:^|[^\\w/])${target}(?!\\d)`);
  const engineLine = lines.find((l) => l.startsWith('<ASF> '))?.slice(6).trim();
  const got = [];
  const owned = [];
  const failed = [];
  for (const bot of bots) {
    const own = lines.filter((l) => l.startsWith(`<${bot}> `)).map((l) => l.slice(bot.length + 3).trim());
    const line = own.find((l) => about.test(l));
    if (!line) {
      failed.push({ bot, status: own[0] ?? (engineLine || missing) });
      continue;
    }
    const at = about.exec(line);
    const after = line.slice(at.index + at[0].length);
    const itemsAt = after.search(GRANTED_ITEM);
    const statusPart = itemsAt < 0 ? after : after.slice(0, itemsAt);
    // A package's status is a result/detail pair, an app's one result; anything else is no status,
    // and the line itself is the reason.
    const pair = [...statusPart.matchAll(STATUS_PAIR)].at(-1)?.[0];
    const status = pair ?? (LABELLED_WORD.exec(statusPart) ?? LAST_WORD.exec(statusPart))?.[1] ?? '';
    const [result, detail] = status.split('/');
    const items = itemsAt >= 0;
    if (detail === 'AlreadyPurchased') owned.push(bot);
    else if (kind === 'sub' ? result === 'OK' && detail === 'NoDetail' : result && detail === undefined && items) got.push(bot);
    else failed.push({ bot, status: status || line });
  }
  return { got, owned, failed };
}

// Platform timers by default; tests hand in a clock of their own.
const realClock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h),
  setInterval: (f, ms) => setInterval(f, ms),
  clearInterval: (h) => clearInterval(h),
};

export function createFree(ctx) {
  const { t, esc, api, saveSettings, onlineBots, command, notify, openExternal } = ctx;
  // The user knows the accounts by the names the page shows, not by the engine's bot names.
  const shownName = (bot) => String(ctx.accountName?.(bot) || bot);
  const clock = ctx.clock ?? realClock;
  const doc = 'doc' in ctx ? ctx.doc : globalThis.document;
  const settings = () => (plainObject(ctx.settings) ? ctx.settings : {});
  // The accounts the page knows are the saved ones; a logged-out account is in no failure line.
  const savedBots = () => new Set(itemsOf(settings().accounts).map((a) => a.bot));
  // Bot → how often an account of that bot name was logged out: a claim's failure belongs to the
  // account that was asked, not to a new one that took its bot name meanwhile.
  const logouts = new Map();
  const logoutsOf = (bot) => logouts.get(bot) ?? 0;
  const claimedRecord = () => (plainObject(settings().freeClaimed) ? settings().freeClaimed : {});
  const isClaimed = (id) => Object.hasOwn(claimedRecord(), id);
  // Switching the feed off takes effect at once, not at the next load up to 30 minutes later.
  const feedOff = () => settings().feed === false;

  let data = null;
  const busy = new Set();
  // The last failure: {failed: [{bot, status}]} for the accounts a claim missed, else {text} (a
  // claim that failed whole, or a refused write of the auto-claim box with `box` set).
  let err = null;
  let timer = null;
  let later = null;
  let drawnSlot = null;
  let drawnHtml = null;

  // Each write starts from the record the one before it left, so two claims never undo each other.
  let claimWrites = Promise.resolve();
  const recordClaim = (id) => {
    const run = claimWrites.then(() =>
      saveSettings({ freeClaimed: { ...claimedRecord(), [id]: Math.floor(clock.now() / 1000) } }),
    );
    claimWrites = run.catch(() => {});
    return run;
  };

  const tell = (title, body) => Promise.resolve().then(() => notify(title, body)).catch((e) => console.warn('notify', e));

  async function claim(item, automatic) {
    if (feedOff()) return;
    // An automatic claim runs only while the stored setting says so, once every change of the
    // box on its way has landed.
    if (automatic && !(await autoStored())) return;
    const bots = onlineBots();
    const id = packageId(item);
    if (!bots.length || !id || busy.has(id)) return;
    busy.add(id);
    err = null;
    paint();
    const asked = new Map(bots.map((bot) => [bot, logoutsOf(bot)]));
    try {
      const answer = await command(`addlicense ${bots.join(',')} sub/${id}`);
      const { got, failed } = claimOutcome(answer, bots, `sub/${id}`, t('free.noAnswer'));
      // Claimed only once every account has it; otherwise a later load tries again.
      if (!failed.length) {
        try {
          await recordClaim(id);
        } catch (e) {
          console.warn('free claimed', e);
        }
      } else {
        const stillHere = failed.filter((f) => asked.get(f.bot) === logoutsOf(f.bot));
        err = stillHere.length ? { failed: stillHere } : null;
      }
      if (automatic && got.length) {
        await tell(t('free.claimedTitle'), t('free.claimedBody', { name: String(item.name ?? ''), n: got.length }));
      }
    } catch (e) {
      err = { text: t('free.err', { e: engineErrorText(e) }) };
    } finally {
      busy.delete(id);
      paint();
    }
  }

  async function claimUnclaimed(items) {
    for (const item of items) {
      const id = packageId(item);
      if (!id || isClaimed(id)) continue;
      await claim(item, true);
    }
  }

  async function load() {
    const forget = () => {
      data = null;
      paint();
    };
    if (feedOff()) return forget();
    let list;
    try {
      list = await api.freeGet();
    } catch (e) {
      console.warn('free', e);
      return;
    }
    // Switched off while the list was on its way.
    if (feedOff()) return forget();
    if (!plainObject(list)) return;
    data = list;
    const steam = itemsOf(list.steam);
    const keys = itemsOf(list.keys);
    const now = [...steam.map(steamKey), ...keys.map(giveawayKey)];
    const seen = settings().freeSeen;
    const firstLook = !Array.isArray(seen);
    const known = new Set(firstLook ? [] : seen);
    const fresh = firstLook
      ? []
      : [
          ...steam.filter((i) => !known.has(steamKey(i))).map((item) => ({ item, steam: true })),
          ...keys.filter((i) => !known.has(giveawayKey(i))).map((item) => ({ item, steam: false })),
        ];
    if (firstLook || fresh.length) {
      const all = [...new Set([...(firstLook ? [] : seen), ...now])].slice(-SEEN_MAX);
      try {
        await saveSettings({ freeSeen: all });
      } catch (e) {
        console.warn('free seen', e);
      }
    }
    const auto = settings().freeAuto === true;
    for (const { item, steam: isSteam } of fresh) {
      // An automatic claim announces itself once it is done.
      if (auto && isSteam) continue;
      const name = String(item.name ?? '');
      await tell(t('free.newTitle'), t(isSteam ? 'free.newBody' : 'free.newKey', { name }));
    }
    if (auto) await claimUnclaimed(steam);
    paint();
  }

  function rowHtml(item, giveaway, canClaim) {
    const name = String(item.name ?? '');
    const parts = [
      t(giveaway ? 'free.keys' : 'free.steam'),
      item.kind === 'dlc' ? t('free.dlc') : '',
      worthText(item.worth) ? t('free.worth', { p: worthText(item.worth) }) : '',
      item.ends !== undefined && item.ends !== null && item.ends !== '' ? t('free.until', { d: String(item.ends) }) : '',
    ].filter(Boolean);
    let action;
    const id = packageId(item);
    if (giveaway) {
      action = `<button type="button" class="btn btn-sm" data-free-open="${esc(item.url ?? '')}">${esc(t('free.open'))}</button>`;
    } else if (id && isClaimed(id)) {
      action = `<span class="free-done">✓ ${esc(t('free.claimed'))}</span>`;
    } else if (id && busy.has(id)) {
      action = `<span class="free-busy"><i class="spin" aria-hidden="true"></i>${esc(t('free.claiming'))}</span>`;
    } else {
      action =
        `<button type="button" class="btn btn-primary btn-sm" data-free-claim="${esc(id ?? '')}"` +
        `${canClaim && id ? '' : ' disabled'}>${esc(t('free.claim'))}</button>`;
    }
    return (
      `<li class="free-row"><div class="free-name"><b title="${esc(name)}">${esc(name)}</b>` +
      `<small>${esc(parts.join(' · '))}</small></div>${action}</li>`
    );
  }

  // Failures of accounts logged out since are dropped for good: a new account may get the same
  // bot name.
  function errText() {
    if (err?.failed) {
      const saved = savedBots();
      err.failed = err.failed.filter((f) => saved.has(f.bot));
      if (!err.failed.length) err = null;
    }
    if (!err) return '';
    return err.failed ? t('free.err', { e: err.failed.map((f) => `${shownName(f.bot)}: ${f.status}`).join('; ') }) : err.text;
  }

  function paint() {
    const slot = doc?.querySelector?.('#dFree');
    if (!slot) return;
    const errLine = errText();
    const steam = itemsOf(data?.steam);
    const keys = itemsOf(data?.keys);
    let html = '';
    if (!feedOff() && (steam.length || keys.length)) {
      const auto = settings().freeAuto === true;
      const canClaim = onlineBots().length > 0;
      html =
        `<div class="free-head"><b>${esc(`🎁 ${t('free.title')}`)}</b>` +
        `<label class="free-auto"><input type="checkbox" data-free-auto${auto ? ' checked' : ''}>` +
        `<span>${esc(t('free.auto'))}</span></label></div>` +
        `<ul class="free-list">${steam.map((i) => rowHtml(i, false, canClaim)).join('')}` +
        `${keys.slice(0, GIVEAWAYS_SHOWN).map((i) => rowHtml(i, true, canClaim)).join('')}</ul>` +
        (errLine ? `<p class="free-err" role="alert">${esc(errLine)}</p>` : '');
    }
    slot.hidden = html === '';
    // The check box keeps its focus through the polls' repaints.
    if (drawnSlot === slot && drawnHtml === html) return;
    const active = doc.activeElement;
    const boxFocused = !!active?.matches?.('[data-free-auto]') && slot.contains(active);
    slot.innerHTML = html;
    drawnSlot = slot;
    drawnHtml = html;
    if (boxFocused) slot.querySelector('[data-free-auto]')?.focus();
  }

  // The box shows what the settings hold: a refused write puts it back and says why. Only the
  // last change counts when several are on their way.
  let autoWrites = 0;
  const autoPending = new Set();
  async function autoStored() {
    while (autoPending.size) await Promise.allSettled([...autoPending]);
    return settings().freeAuto === true;
  }

  async function setAuto(on) {
    const mine = ++autoWrites;
    // A promise even when the store throws at once: the claims waiting on it must see it settle.
    const write = Promise.resolve().then(() => saveSettings({ freeAuto: on }));
    autoPending.add(write);
    try {
      await write;
    } catch (e) {
      console.warn('free auto', e);
      if (mine !== autoWrites) return;
      err = { text: t('app.saveFailed', { e: String(e?.message || e) }), box: true };
      // The box was ticked by hand, so its markup says nothing about what it shows now.
      drawnHtml = null;
      paint();
      return;
    } finally {
      autoPending.delete(write);
    }
    if (mine === autoWrites) {
      if (err?.box) err = null;
      // A paint since the write went out may have drawn the box as it was stored then.
      paint();
    }
    if (on) await claimUnclaimed(itemsOf(data?.steam));
  }

  // Called when an account is logged out, wherever the page is: its failures go with it.
  function forgetAccount(bot) {
    logouts.set(bot, logoutsOf(bot) + 1);
    if (!err?.failed) return;
    err.failed = err.failed.filter((f) => f.bot !== bot);
    if (!err.failed.length) err = null;
    paint();
  }

  function stop() {
    if (timer !== null) clock.clearInterval(timer);
    if (later !== null) clock.clearTimeout(later);
    timer = null;
    later = null;
  }

  const loadSafely = () => load().catch((e) => console.warn('free', e));

  function start() {
    stop();
    loadSafely();
    later = clock.setTimeout(loadSafely, SECOND_LOOK);
    timer = clock.setInterval(loadSafely, EVERY);
  }

  if (doc?.addEventListener) {
    doc.addEventListener('click', (ev) => {
      const target = ev.target instanceof Element ? ev.target : null;
      const claimButton = target?.closest('[data-free-claim]');
      if (claimButton) {
        const value = claimButton.getAttribute('data-free-claim');
        const item = itemsOf(data?.steam).find((i) => packageId(i) === value);
        if (item) claim(item, false);
        return;
      }
      const open = target?.closest('[data-free-open]');
      if (open) openExternal(open.getAttribute('data-free-open'));
    });
    doc.addEventListener('change', (ev) => {
      const box = ev.target;
      if (!(box instanceof Element) || !box.matches('[data-free-auto]')) return;
      setAuto(!!box.checked);
    });
  }

  return { start, load, paint, stop, claim, setAuto, forgetAccount };
}
