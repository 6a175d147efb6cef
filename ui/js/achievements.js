// The achievements screen and letters links. Changes go through the Steam client on this PC; the
// farming of the account signed in there is held around every Steam job, because Steam sees the
// game as running meanwhile.

export const ICON_CDN = 'https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps';
const STORE_ASSETS = 'https://shared.akamai.steamstatic.com/store_item_assets/steam/apps';

export const OWNED_TRIES = 60;
export const OWNED_PAUSE = 2000;
const MAX_APPID = 4294967295;
const LETTERS_MAX = 21;

// ---------------------------------------------------------------------------------------------
// Pure helpers

// An owned game's line is "<bot> ", the engine's words, the id, a separator and the name:
// "Owned already: app/620 | Portal 2". Its translations change the words, the colon and the
// separator ("已擁有：app/620 | …", "app/620 == …") and may carry direction marks, so only the id,
// the marks after it and the name are read. The engine's own "<ASF>" lines repeat each game with
// words after its name; package lines are no games. A name may hold "sub/5" too, so only what
// stands before the id tells a package line.
const DIRECTION_MARKS = /[\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/gu;
const SPEAKER = /^<([^<>]*)>\s*/;
// A separator is marks before a blank ("| ", "== "), or one mark, repeated, right before the name.
const SEPARATED_NAME = String.raw`\s*(?:[^\s\p{L}\p{N}]+\s+|(?<mark>[^\s\p{L}\p{N}])\k<mark>*)(?<name>\S.*)$`;
const OWNED_APP = new RegExp(String.raw`(?<![\p{L}\p{N}_/])app\/(?<id>\d{1,10})(?!\d)` + SEPARATED_NAME, 'u');
// Engines before the "app/" prefix wrote the bare id.
const OWNED_ID = new RegExp(String.raw`(?<![\p{L}\p{N}_/])(?<id>\d{1,10})(?![\d/])` + SEPARATED_NAME, 'u');
const PACKAGE_ID = /(?<![\p{L}\p{N}_/])sub\/\d/u;

export function parseOwned(text) {
  if (typeof text !== 'string') return [];
  const out = [];
  for (const raw of text.split('\n')) {
    let line = (raw.endsWith('\r') ? raw.slice(0, -1) : raw).replace(DIRECTION_MARKS, '');
    const speaker = SPEAKER.exec(line);
    if (speaker?.[1] === 'ASF') continue;
    if (speaker) line = line.slice(speaker[0].length);
    const m = OWNED_APP.exec(line) ?? OWNED_ID.exec(line);
    if (m && !PACKAGE_ID.test(line.slice(0, m.index))) out.push({ appid: Number(m.groups.id), name: m.groups.name.trim() });
  }
  return out;
}

const LETTERS_PART = /^(\d{1,10}):([0-9a-f]{40}(?:\.[0-9a-f]{40})*)$/i;

export function parseLetters(link) {
  let url;
  try {
    url = new URL(String(link ?? ''));
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== 'qelvane:') return null;
  const host = url.hostname.toLowerCase() || url.pathname.replace(/^\/+/, '').toLowerCase();
  if (host !== 'letters') return null;
  const word = (url.searchParams.get('w') ?? '').slice(0, LETTERS_MAX);
  const parts = (url.searchParams.get('g') ?? '').split(',');
  if (parts.length > LETTERS_MAX) return null;
  const games = [];
  let total = 0;
  for (const part of parts) {
    const m = LETTERS_PART.exec(part);
    if (!m) return null;
    const hashes = [...new Set(m[2].toLowerCase().split('.'))];
    total += hashes.length;
    games.push({ appid: Number(m[1]), hashes });
  }
  if (total > LETTERS_MAX) return null;
  return { word, games };
}

const iconKey = (file) => String(file ?? '').toLowerCase().replace(/\.[a-z]+$/, '');

// Which achievements a letters game names: those to unlock, those already unlocked, and how many of
// the chosen icons no achievement carries.
export function lettersHits(achievements, hashes) {
  const list = Array.isArray(achievements) ? achievements.filter((a) => a && typeof a === 'object') : [];
  const wanted = new Set(hashes);
  const found = new Set();
  const set = [];
  let have = 0;
  for (const a of list) {
    const keys = [iconKey(a.icon), iconKey(a.iconGray)].filter((k) => wanted.has(k));
    if (!keys.length) continue;
    keys.forEach((k) => found.add(k));
    if (a.achieved === true) have += 1;
    else if (a.protected !== true && !set.includes(a.id)) set.push(a.id);
  }
  return { set, have, missing: wanted.size - found.size };
}

export const failedCount = (answer) => {
  const failed = answer?.stored?.failed;
  return Array.isArray(failed) ? failed.length : 0;
};

const ERROR_KEYS = {
  noSteam: 'ach.noSteam',
  steam: 'ach.e_steam',
  owned: 'ach.e_owned',
  timeout: 'ach.e_timeout',
  schema: 'ach.e_schema',
  load: 'ach.e_load',
};

export function errorText(t, e) {
  const code = typeof e === 'string' ? e : String(e?.message ?? e);
  return Object.hasOwn(ERROR_KEYS, code) ? t(ERROR_KEYS[code]) : t('ach.e_other', { e: code });
}

// A bot's Steam id as exact text. The engine's number passes 2^53, so JSON.parse rounds it and two
// accounts can read alike; the engine sends the exact text beside it as "s_SteamID".
export function steamIdText(b) {
  const digits = (v) => typeof v === 'string' && /^\d+$/.test(v);
  if (digits(b?.s_SteamID)) return b.s_SteamID;
  if (digits(b?.SteamID)) return b.SteamID;
  if (typeof b?.SteamID === 'number' && Number.isSafeInteger(b.SteamID) && b.SteamID >= 0) return String(b.SteamID);
  return null;
}

// The account bot the Steam client is signed in to: the one whose id text is the client's user.
export function accountBot(bots, user) {
  const want = typeof user === 'string' ? user : Number.isSafeInteger(user) ? String(user) : '';
  if (!/^\d+$/.test(want) || /^0+$/.test(want) || !bots || typeof bots !== 'object') return null;
  for (const [name, b] of Object.entries(bots)) {
    if (b && typeof b === 'object' && steamIdText(b) === want) return { name, bot: b };
  }
  return null;
}

export const isFarming = (b) =>
  !!b && b.KeepRunning === true && b.IsConnectedAndLoggedOn === true && b.CardsFarmer?.Paused !== true;

// Steam job with the account's farming held around it; the hold is released whatever the job gives.
// `seen` receives the fresh Steam answer and the account found, before anything is held.
export async function aroundSteam({ api, bots, hold, release }, job, seen = () => {}) {
  let steam = null;
  try {
    steam = await api.achSteam();
  } catch {
    steam = null;
  }
  const account = steam?.installed && steam.user ? accountBot(bots(), steam.user) : null;
  const farming = isFarming(account?.bot);
  seen(steam, account, farming);
  if (!steam?.installed) throw 'noSteam';
  if (!steam.user) throw 'steam';
  if (farming) await hold(account.name);
  try {
    return await job();
  } finally {
    if (farming) {
      try {
        await release(account.name);
      } catch (e) {
        console.warn('release', e);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The screen

let mounts = 0;

// Steam jobs run one at a time, whichever mount or job starts them: two overlapping holds of the
// same account would have the first release resume farming while the second job still runs.
let steamQueue = Promise.resolve();
function queued(run) {
  const next = steamQueue.then(run, run);
  steamQueue = next.catch(() => {});
  return next;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const capsuleUrl = (appid) => `${STORE_ASSETS}/${appid}/capsule_184x69.jpg`;
const headerUrl = (appid) => `${STORE_ASSETS}/${appid}/header.jpg`;
const iconUrl = (appid, file) => `${ICON_CDN}/${appid}/${encodeURIComponent(file)}`;

// Draws the screen into ctx.view and starts it. The returned controller is what the view's controls
// call; it stays usable after a later mount but then does nothing.
export function mountAchievements(ctx = {}) {
  const { view, t, esc } = ctx;
  if (!view || typeof t !== 'function' || typeof esc !== 'function') return null;
  const my = ++mounts;
  const wait = ctx.wait ?? sleep;
  const lang = () => ctx.lang ?? 'en';
  const alive = () => my === mounts && (typeof ctx.shown !== 'function' || ctx.shown());

  const record = ctx.letters && Array.isArray(ctx.letters.games) ? ctx.letters : null;
  const s = {
    games: null,
    gamesErr: null,
    steam: null,
    query: '',
    appid: null,
    data: null,
    loading: false,
    err: null,
    changes: new Map(),
    filter: 'all',
    find: '',
    note: null,
    busy: false,
    gamesRun: 0,
    openRun: 0,
    ownedState: 'wait',
    letters: record ? { ...record, status: {}, running: false, done: false } : null,
  };

  const steamJob = (job) =>
    queued(() =>
      aroundSteam(
      { api: ctx.api, bots: () => ctx.bots ?? {}, hold: ctx.hold, release: ctx.release },
      job,
      (steam, account, farming) => {
        if (!alive()) return;
        s.steam = steam;
        if (!steam?.installed || !steam.user) return;
        s.note = farming ? t('ach.paused') : account ? null : t('ach.otherAccount');
        paintMain();
      },
      ),
    );
  const fail = (e) => errorText(t, e);

  // --- painting

  const part = (id) => (typeof view.querySelector === 'function' ? view.querySelector(`#${id}`) : null);
  const spinner = (text) => `<div class="waiting"><i class="spin"></i><span>${esc(text)}</span></div>`;

  function matches(g) {
    const q = s.query.trim().toLowerCase();
    return !q || String(g.name).toLowerCase().includes(q) || String(g.appid) === q;
  }

  function listHtml() {
    if (s.games === null) return spinner('');
    if (s.steam && s.steam.installed === false) return `<p class="muted ach-empty">${esc(t('ach.noSteam'))}</p>`;
    let html = '';
    if (s.ownedState === 'wait') html += `<div class="ach-owned">${spinner(t('ach.ownedWait'))}</div>`;
    else if (s.ownedState === 'local') html += `<p class="ach-owned hint">${esc(t('ach.ownedLocal'))}</p>`;
    const shown = s.games.filter(matches);
    if (!shown.length) {
      const empty = s.gamesErr ?? (s.games.length ? '—' : t('ach.noGames'));
      return `${html}<p class="muted ach-empty">${esc(empty)}</p>`;
    }
    for (const g of shown) {
      const on = g.appid === s.appid ? ' is-on' : '';
      const count = g.count === null ? '' : `<small class="muted">${esc(t('ach.count', { n: g.count }))}</small>`;
      html +=
        `<button type="button" class="ach-game${on}" data-ach-open="${g.appid}">` +
        `<span class="ach-cap"><img src="${esc(capsuleUrl(g.appid))}" alt="" loading="lazy"></span>` +
        `<span class="ach-gname"><b>${esc(g.name || String(g.appid))}</b>${count}</span></button>`;
    }
    return html;
  }

  const list = () => (Array.isArray(s.data?.achievements) ? s.data.achievements.filter((a) => a && typeof a === 'object') : []);
  const wanted = (a) => (s.changes.has(a.id) ? s.changes.get(a.id) : a.achieved === true);

  // Drawn, not a character: a desktop without a colour emoji font shows an empty box for one.
  const LOCK_ICON =
    '<svg class="ico ach-lock" width="12" height="12" viewBox="0 0 24 24" aria-hidden="true">' +
    '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>';

  function rowHtml(a) {
    const want = wanted(a);
    const locked = a.protected === true;
    const file = (want ? a.icon : a.iconGray || a.icon) || '';
    const icon = file ? `<img src="${esc(iconUrl(s.appid, file))}" alt="">` : '<span>★</span>';
    const desc = a.desc || (a.hidden ? t('ach.hidden') : '');
    const marks = [];
    const first = locked ? t('ach.protected') : a.hidden && a.desc ? t('ach.hidden') : '';
    const stats = [];
    if (typeof a.percent === 'number') stats.push(t('ach.global', { p: fmtPercent(a.percent) }));
    if (a.achieved === true && a.unlocked > 0 && !s.changes.has(a.id)) {
      stats.push(t('ach.unlockedOn', { date: fmtDate(a.unlocked) }));
    }
    if (first) marks.push(first);
    if (stats.length) marks.push(stats.join(' · '));
    const cls = ['ach-row', want && 'is-on', s.changes.has(a.id) && 'is-changed', locked && 'is-locked'].filter(Boolean).join(' ');
    const tip = locked ? ` title="${esc(t('ach.protected'))}"` : '';
    const disabled = locked || s.busy ? ' disabled' : '';
    return (
      `<label class="${cls}"${tip}><input type="checkbox" data-ach-id="${esc(a.id)}"${want ? ' checked' : ''}${disabled}>` +
      `<span class="ach-icon">${icon}</span>` +
      `<span class="ach-text"><b>${esc(a.name || a.id)}</b>` +
      (desc ? `<span class="muted">${esc(desc)}</span>` : '') +
      marks.map((m, i) => `<small class="ach-marks">${i === 0 && locked ? LOCK_ICON : ''}${esc(m)}</small>`).join('') +
      `</span></label>`
    );
  }

  function fmtPercent(p) {
    try {
      return p.toLocaleString(lang(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    } catch {
      return p.toFixed(1);
    }
  }

  function fmtDate(seconds) {
    const d = new Date(seconds * 1000);
    try {
      return d.toLocaleDateString(lang());
    } catch {
      return d.toISOString().slice(0, 10);
    }
  }

  function gameName(appid) {
    const g = s.games?.find((x) => x.appid === appid);
    return g?.name || '';
  }

  function introHtml() {
    const hint = s.steam?.installed === true && !s.steam.user ? t('ach.steamOff') : t('ach.pick');
    return (
      `<div class="ach-intro"><h1>${esc(t('ach.title'))}</h1><p class="lead">${esc(t('ach.lead'))}</p>` +
      `<p class="hint">${esc(hint)}</p></div>`
    );
  }

  function lettersHtml() {
    const job = s.letters;
    const n = job.games.reduce((sum, g) => sum + g.hashes.length, 0);
    let html =
      `<div class="ach-letters"><h1>${esc(t('ach.lettersTitle', { w: job.word || '…' }))}</h1>` +
      `<p class="lead">${esc(t('ach.lettersLead', { n, g: job.games.length }))}</p><ul class="letters-games">`;
    job.games.forEach((g, i) => {
      const st = job.status[i];
      let status;
      if (!st) status = `<span class="muted">${esc(t('ach.lettersWait'))}</span>`;
      else if (st.running) status = spinner(t('ach.loading'));
      else if (st.err) status = `<span class="err">${esc(st.err)}</span>`;
      else {
        const bits = [];
        if (st.done) bits.push(t('ach.lettersDone', { n: st.done }));
        if (st.have) bits.push(t('ach.lettersHave', { n: st.have }));
        if (st.missing) bits.push(t('ach.lettersMissing', { n: st.missing }));
        const cls = st.done > 0 || st.have > 0 ? 'ok' : 'muted';
        status = `<span class="${cls}">${esc(bits.join(' · '))}</span>`;
      }
      html += `<li><b>${esc(gameName(g.appid) || `app ${g.appid}`)}</b>${status}</li>`;
    });
    html += '</ul><div class="ach-actions">';
    if (!job.done) {
      const go = job.running ? `<i class="spin"></i>${esc(t('ach.lettersGo'))}` : esc(t('ach.lettersGo'));
      html += `<button type="button" class="btn btn-primary" data-ach="letters-go"${job.running ? ' disabled' : ''}>${go}</button>`;
    } else if (Object.values(job.status).some((st) => st.done > 0 || st.have > 0)) {
      html +=
        `<p class="hint">${esc(t('ach.lettersNext'))}</p>` +
        `<button type="button" class="btn btn-primary" data-ach="letters-site">${esc(t('ach.lettersSite'))}</button>`;
    }
    html += `<button type="button" class="btn" data-ach="letters-close"${job.running ? ' disabled' : ''}>${esc(t('ach.lettersClose'))}</button>`;
    return `${html}</div></div>`;
  }

  function gameHtml() {
    const items = list();
    const name = s.data?.game || gameName(s.appid) || String(s.appid);
    let html =
      `<div class="ach-head"><span class="ach-art"><img src="${esc(headerUrl(s.appid))}" alt=""></span>` +
      `<div class="ach-title"><h1>${esc(name)}</h1>`;
    if (s.data) {
      const a = items.filter((x) => x.achieved === true).length;
      const pct = items.length ? (a / items.length) * 100 : 0;
      html +=
        `<p class="muted">${esc(t('ach.progress', { a, b: items.length }))}</p>` +
        `<div class="bar"><i style="width:${pct.toFixed(1)}%"></i></div>`;
    }
    html += '</div></div>';
    if (s.note) html += `<p class="ach-note">${esc(s.note)}</p>`;
    if (s.loading || (!s.data && !s.err)) return html + spinner(t('ach.loading'));
    if (s.err && !s.data) return html + `<p class="err ach-err">${esc(s.err)}</p>`;
    if (s.err) html += `<p class="err ach-err">${esc(s.err)}</p>`;

    const changeable = items.filter((x) => x.protected !== true);
    html += '<div class="ach-tools"><div class="seg" role="group">';
    for (const f of ['all', 'locked', 'unlocked']) {
      html += `<button type="button" class="btn btn-sm${s.filter === f ? ' is-on' : ''}" data-ach-filter="${f}">${esc(t(`ach.${f}`))}</button>`;
    }
    html +=
      `</div><input type="search" id="achFind" value="${esc(s.find)}" placeholder="${esc(t('ach.searchAch'))}" ` +
      `aria-label="${esc(t('ach.searchAch'))}">`;
    if (changeable.some((x) => !wanted(x))) {
      html += `<button type="button" class="btn btn-sm" data-ach="tick-locked"${s.busy ? ' disabled' : ''}>${esc(t('ach.selectLocked'))}</button>`;
    }
    html += '</div><div class="ach-rows">';
    const q = s.find.trim().toLowerCase();
    const rows = items.filter((a) => {
      const w = wanted(a);
      if ((s.filter === 'locked' && w) || (s.filter === 'unlocked' && !w)) return false;
      return !q || String(a.name ?? '').toLowerCase().includes(q) || String(a.desc ?? '').toLowerCase().includes(q);
    });
    html += rows.length ? rows.map(rowHtml).join('') : '<p class="muted ach-empty">—</p>';
    html += '</div><div class="ach-bar">';
    if (s.changes.size) {
      html += `<button type="button" class="btn" data-ach="undo"${s.busy ? ' disabled' : ''}>${esc(t('ach.undo'))}</button>`;
    }
    const apply = s.busy ? `<i class="spin"></i>${esc(t('ach.applying'))}` : esc(t('ach.apply', { n: s.changes.size }));
    html += `<button type="button" class="btn btn-primary" data-ach="apply"${s.busy || !s.changes.size ? ' disabled' : ''}>${apply}</button>`;
    return `${html}</div>`;
  }

  function mainHtml() {
    if (s.letters && s.appid === null) return lettersHtml();
    if (s.appid === null) return introHtml();
    return gameHtml();
  }

  function paintList() {
    if (!alive()) return;
    const el = part('achList');
    if (el) el.innerHTML = listHtml();
  }

  // The search box is redrawn with the panel; focus and caret come back with it.
  function paintMain() {
    if (!alive()) return;
    const el = part('achMain');
    if (!el) return;
    const find = part('achFind');
    const focused = find && typeof document !== 'undefined' && document.activeElement === find;
    const caret = focused ? [find.selectionStart, find.selectionEnd] : null;
    el.innerHTML = mainHtml();
    const next = part('achFind');
    if (caret && next) {
      next.focus();
      next.setSelectionRange(caret[0], caret[1]);
    }
  }

  // --- the game list

  async function loadGames() {
    if (!alive()) return;
    const run = ++s.gamesRun;
    const current = () => run === s.gamesRun && alive();
    s.games = null;
    s.gamesErr = null;
    paintList();
    let steam = null;
    try {
      steam = await ctx.api.achSteam();
    } catch {
      steam = null;
    }
    if (!current()) return;
    s.steam = steam;
    let answer = [];
    if (steam?.installed) {
      try {
        answer = await ctx.api.achGames(lang());
      } catch (e) {
        if (!current()) return;
        s.gamesErr = fail(e);
        answer = [];
      }
    }
    if (!current()) return;
    const byId = new Map();
    for (const g of Array.isArray(answer) ? answer : []) {
      const appid = Number(g?.appid);
      if (!Number.isInteger(appid) || appid <= 0 || byId.has(appid)) continue;
      byId.set(appid, { appid, name: typeof g.name === 'string' ? g.name : '', count: Number.isFinite(g.count) ? g.count : null });
    }
    s.games = sortGames([...byId.values()]);
    s.ownedState = 'wait';
    paintList();
    if (s.appid === null) paintMain();

    for (let i = 0; i < OWNED_TRIES && current(); i += 1) {
      const account = accountBot(ctx.bots ?? {}, s.steam?.user);
      let owned = [];
      if (account?.bot?.IsConnectedAndLoggedOn === true) {
        try {
          owned = parseOwned(await ctx.ownedGames(account.name));
        } catch {
          owned = [];
        }
      }
      if (owned.length && current()) {
        const listed = new Set(s.games.map((g) => g.appid));
        for (const g of owned) {
          if (g.appid > 0 && !listed.has(g.appid)) {
            listed.add(g.appid);
            s.games.push({ appid: g.appid, name: g.name, count: null });
          }
        }
        s.games = sortGames(s.games);
        s.ownedState = 'ok';
        paintList();
        // The letters panel names its games from the list.
        if (s.appid === null) paintMain();
        return;
      }
      await wait(OWNED_PAUSE);
    }
    if (current()) {
      s.ownedState = 'local';
      paintList();
    }
  }

  function sortGames(games) {
    return games.sort((a, b) => (a.name || String(a.appid)).localeCompare(b.name || String(b.appid), lang()));
  }

  // --- the open game

  async function openGame(appid) {
    const id = Number(String(appid ?? '').trim() || NaN);
    if (!alive() || s.busy || !Number.isInteger(id) || id <= 0 || id > MAX_APPID) return;
    const run = ++s.openRun;
    s.appid = id;
    s.data = null;
    s.err = null;
    s.changes = new Map();
    s.loading = true;
    paintList();
    paintMain();
    try {
      const data = await steamJob(() => ctx.api.achLoad(id, lang()));
      if (!alive() || run !== s.openRun) return;
      s.data = data && typeof data === 'object' ? data : { achievements: [] };
      // Steam has just stored this game's list.
      if (s.games && !s.games.some((g) => g.appid === id)) loadGames();
    } catch (e) {
      if (!alive() || run !== s.openRun) return;
      s.err = fail(e);
    }
    s.loading = false;
    paintMain();
  }

  function toggle(id) {
    if (!alive() || s.busy) return;
    const a = list().find((x) => x.id === id);
    if (!a || a.protected === true) {
      paintMain();
      return;
    }
    const next = !wanted(a);
    if (next === (a.achieved === true)) s.changes.delete(id);
    else s.changes.set(id, next);
    paintMain();
  }

  function tickAllLocked() {
    if (!alive() || s.busy) return;
    for (const a of list()) {
      if (a.protected === true) continue;
      if (a.achieved !== true) s.changes.set(a.id, true);
      else if (s.changes.get(a.id) === false) s.changes.delete(a.id);
    }
    paintMain();
  }

  function undo() {
    if (!alive() || s.busy) return;
    s.changes.clear();
    paintMain();
  }

  async function warned() {
    if (ctx.settings?.achWarned === true) return true;
    const yes = await ctx.ask(t('ach.warnTitle'), t('ach.warnText'), t('ach.warnOk'));
    if (yes !== true) return false;
    try {
      await ctx.saveSettings({ achWarned: true });
    } catch (e) {
      console.warn('settings', e);
    }
    return true;
  }

  async function apply() {
    if (!alive() || s.busy || !s.changes.size || s.appid === null) return;
    if (!(await warned()) || !alive() || s.busy || !s.changes.size) return;
    const appid = s.appid;
    const entries = [...s.changes];
    const set = entries.filter(([, on]) => on).map(([id]) => id);
    const clear = entries.filter(([, on]) => !on).map(([id]) => id);
    s.busy = true;
    s.err = null;
    paintMain();
    try {
      const answer = await steamJob(() => ctx.api.achApply(appid, set, clear, lang()));
      if (!alive()) return;
      s.data = answer && typeof answer === 'object' ? answer : s.data;
      s.changes = new Map();
      const failed = failedCount(answer);
      s.note = failed > 0 ? t('ach.partly', { n: failed }) : t('ach.applied', { n: entries.length });
    } catch (e) {
      if (!alive()) return;
      s.err = fail(e);
    } finally {
      s.busy = false;
    }
    paintMain();
  }

  // --- the letters job

  async function unlockAll() {
    const job = s.letters;
    if (!alive() || !job || job.running || job.done) return;
    if (!(await warned()) || !alive() || job.running) return;
    job.running = true;
    paintMain();
    for (const [i, g] of job.games.entries()) {
      // A later mount starts afresh; this one sends nothing more.
      if (!alive()) return;
      job.status[i] = { running: true };
      paintMain();
      try {
        const data = await steamJob(() => ctx.api.achLoad(g.appid, lang()));
        const { set, have, missing } = lettersHits(data?.achievements, g.hashes);
        const st = { have, missing };
        if (set.length) {
          const answer = await steamJob(() => ctx.api.achApply(g.appid, set, [], lang()));
          st.done = set.length - failedCount(answer);
        }
        job.status[i] = st;
      } catch (e) {
        job.status[i] = { err: fail(e) };
      }
      paintMain();
    }
    job.running = false;
    job.done = true;
    paintMain();
  }

  function closeLetters() {
    if (!alive() || !s.letters || s.letters.running) return;
    s.letters = null;
    ctx.lettersClose?.();
    paintMain();
  }

  // --- the frame and its controls

  const root = () => part('achScreen');
  view.innerHTML =
    `<section id="achScreen" class="ach-screen">` +
    `<aside class="ach-side panel"><div class="ach-side-head"><h2>${esc(t('ach.games'))}</h2>` +
    `<button type="button" class="btn btn-sm btn-quiet" data-ach="reload">${esc(t('ach.reload'))}</button></div>` +
    `<input type="search" id="achSearch" placeholder="${esc(t('ach.search'))}" aria-label="${esc(t('ach.search'))}">` +
    `<div id="achList" class="ach-list"></div>` +
    `<form id="achIdForm" class="ach-id"><input type="number" name="appid" min="1" step="1" ` +
    `placeholder="${esc(t('ach.byId'))}" aria-label="${esc(t('ach.byId'))}">` +
    `<button type="submit" class="btn btn-sm">${esc(t('ach.openId'))}</button></form>` +
    `<p class="ach-credit hint">${esc(t('ach.credit'))}</p></aside>` +
    `<div id="achMain" class="ach-main panel"></div></section>`;

  const el = root();
  if (el) {
    el.addEventListener('click', (e) => {
      const target = e.target instanceof Element ? e.target : null;
      if (!target || !alive()) return;
      const game = target.closest('[data-ach-open]');
      if (game) return void openGame(game.dataset.achOpen);
      const filter = target.closest('[data-ach-filter]');
      if (filter) {
        s.filter = filter.dataset.achFilter;
        return void paintMain();
      }
      const act = target.closest('[data-ach]')?.dataset.ach;
      if (act === 'reload') {
        loadGames();
        if (s.appid !== null && !s.busy) openGame(s.appid);
      } else if (act === 'tick-locked') tickAllLocked();
      else if (act === 'undo') undo();
      else if (act === 'apply') apply();
      else if (act === 'letters-go') unlockAll();
      else if (act === 'letters-close') closeLetters();
      else if (act === 'letters-site') ctx.openSite?.();
    });
    el.addEventListener('change', (e) => {
      const box = e.target instanceof Element ? e.target.closest('[data-ach-id]') : null;
      if (box && alive()) toggle(box.dataset.achId);
    });
    el.addEventListener('input', (e) => {
      if (!alive()) return;
      if (e.target.id === 'achSearch') {
        s.query = e.target.value;
        paintList();
      } else if (e.target.id === 'achFind') {
        s.find = e.target.value;
        paintMain();
      }
    });
    el.addEventListener('submit', (e) => {
      e.preventDefault();
      if (alive() && e.target.id === 'achIdForm') openGame(e.target.elements.appid.value);
    });
  }

  paintMain();
  const started = loadGames();

  return {
    state: s,
    started,
    mainHtml,
    listHtml,
    loadGames,
    openGame,
    toggle,
    tickAllLocked,
    undo,
    apply,
    unlockAll,
    closeLetters,
  };
}
