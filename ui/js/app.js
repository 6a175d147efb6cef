// The page's controller: state, settings, the frame around every view, the document-level event
// delegation and the start-up. Views are built from template strings and redrawn whole; every text
// that goes into generated HTML passes through esc.

import { api, isDemo, appWindow } from './backend.js';
import { LANGS, detectLang, setLang, getLang, t, applyI18n } from './i18n.js';
import { mountAchievements } from './achievements.js';
import { createFree } from './free.js';
import {
  FIRST_BOT,
  INPUT,
  nextBotName,
  parseAppIds,
  command,
  farmNext,
  skipGame,
  pauseFarming,
  resumeFarming,
  holdFarming,
  stopBot,
  startBot,
} from './farm.js';

export const STEPS = ['intro', 'signin', 'what', 'options', 'start'];
export const SETS_EVERY = 30 * 60 * 1000;
export const SITE = 'https://brinvale.com';
export const ENGINE_NAME = 'ArchiSteamFarm 6.3.11.7';

const STORE_ASSETS = 'https://shared.akamai.steamstatic.com';
const AVATARS = 'https://avatars.akamai.steamstatic.com';

export const state = {
  settings: {},
  mode: 'wizard',
  step: 0,
  maxStep: 0,
  engine: { phase: 'checking', pct: 0, err: null },
  engineAwake: null,
  signin: { kind: 'form' },
  draft: null,
  bots: {},
  loggedOnSince: {},
  wake: {},
  seen: {},
  cards: {},
  feed: null,
  localSets: {},
  dashInputError: null,
  accountOpen: null,
};

// ---------------------------------------------------------------------------------------------
// Helpers

export const $ = (selector, root = document) => root.querySelector(selector);

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export const capsule = (appid) => `${STORE_ASSETS}/store_item_assets/steam/apps/${Number(appid)}/header.jpg`;

export const avatarUrl = (hash) => (hash ? `${AVATARS}/${encodeURIComponent(hash)}_full.jpg` : 'img/logo.png');

export const S = () => state.settings;

export async function saveSettings(patch) {
  const merged = await api.settingsSet(patch);
  if (merged && typeof merged === 'object') state.settings = merged;
  return state.settings;
}

export const accountsList = () => (Array.isArray(S().accounts) ? S().accounts : []);

export function accountOf(bot) {
  return accountsList().find((a) => a?.bot === bot) ?? (state.draft?.bot === bot ? state.draft : null);
}

export function cur() {
  const list = accountsList();
  return list.find((a) => a?.bot === S().current) ?? list[0] ?? null;
}

export const D = () => state.draft ?? {};

export const botOf = (bot) => (Object.hasOwn(state.bots, bot) ? state.bots[bot] ?? null : null);

export function nameOf(bot) {
  const a = accountOf(bot);
  return botOf(bot)?.Nickname || a?.name || a?.login || '';
}

export function newAccount() {
  return {
    bot: nextBotName(accountsList()),
    login: '',
    level: 0,
    farmMode: 'all',
    order: 'fast',
    chosenText: '',
    skipRefundable: true,
  };
}

export async function saveAccount(bot, patch) {
  if (state.draft && state.draft.bot === bot) Object.assign(state.draft, patch);
  const list = accountsList();
  if (list.some((a) => a?.bot === bot)) {
    await saveSettings({ accounts: list.map((a) => (a?.bot === bot ? { ...a, ...patch } : a)) });
  }
}

export const inApp = () => state.mode === 'dash' || state.mode === 'ach' || state.mode === 'home';

// Moves an older version's one flat account into the accounts list. Pure: answers the patch to
// store and the account the wizard should continue with, or null when there is nothing to move.
export function migrateSettings(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  if (Object.hasOwn(s, 'accounts') || !s.login) return null;
  const legacy = s.account && typeof s.account === 'object' ? s.account : {};
  const account = {
    bot: FIRST_BOT,
    login: String(s.login),
    name: legacy.name ?? '',
    avatar: legacy.avatar ?? null,
    level: s.level ?? 0,
    farmMode: s.farmMode ?? 'all',
    order: s.order ?? 'fast',
    chosenText: s.chosenText ?? '',
    skipRefundable: s.skipRefundable !== false,
  };
  const done = s.wizardDone === true;
  return {
    patch: {
      accounts: done ? [account] : [],
      current: FIRST_BOT,
      login: null,
      account: null,
      farmMode: null,
      order: null,
      chosenText: null,
      skipRefundable: null,
    },
    draft: done ? null : account,
  };
}

// ---------------------------------------------------------------------------------------------
// Render loop

export function render() {
  renderChrome();
  const view = $('#view');
  if (view) view.dataset.mode = state.mode;
  if (state.mode === 'dash') renderDash();
  else if (state.mode === 'ach') renderAch();
  else if (state.mode === 'home') renderHome();
  else renderWizard();
}

function renderChrome() {
  applyI18n(document);
  renderLangMenu();
  $('#demoBadge').hidden = !isDemo;
  const settings = $('#btnSettings');
  settings.hidden = state.mode !== 'dash';
  settings.title = t('app.settings');
  renderToolNav();
  $('#aboutEngine').textContent = t('about.engine', { v: ENGINE_NAME });
  renderEngineChip();
  renderAccounts(true);
}

const offeredLangs = () => (Array.isArray(LANGS) ? LANGS : []).filter((l) => l && l.ready !== false);
const langName = (l) => l.name ?? l.native ?? l.code;

function renderLangMenu() {
  const code = getLang();
  const offered = offeredLangs();
  const current = offered.find((l) => l.code === code) ?? offered[0];
  $('#langName').textContent = current ? langName(current) : '';
  $('#langList').innerHTML = offered
    .map((l) => {
      const on = l.code === code;
      return (
        `<li role="none"><button type="button" role="option" data-lang="${esc(l.code)}" aria-selected="${on}">` +
        `<span>${esc(langName(l))}</span><small>${esc(String(l.code).toUpperCase())}</small></button></li>`
      );
    })
    .join('');
}

function setLangMenu(open) {
  const box = $('#lang');
  if (!box) return;
  box.classList.toggle('is-open', open);
  $('#langBtn').setAttribute('aria-expanded', String(open));
  $('#langList').hidden = !open;
}

async function chooseLang(code) {
  setLangMenu(false);
  if (!code || code === getLang()) return;
  setLang(code);
  try {
    await saveSettings({ lang: getLang() });
  } catch (e) {
    console.warn('lang', e);
  }
  render();
}

// ---------------------------------------------------------------------------------------------
// Engine chip

const CHIP = {
  checking: ['busy', 'engine.checking'],
  downloading: ['busy', 'engine.downloading'],
  starting: ['busy', 'engine.starting'],
  ready: ['good', 'engine.ready'],
  error: ['bad', 'engine.failed'],
};
const ENGINE_ERRORS = ['download_failed', 'checksum_mismatch', 'engine_exited', 'engine_timeout'];

export function setEngine(phase, pct = 0, err = null) {
  state.engine = { phase, pct, err };
  renderEngineChip();
  if (state.mode === 'wizard' && STEPS[state.step] === 'signin') renderStep();
}

export function renderEngineChip() {
  const chip = $('#engineChip');
  if (!chip) return;
  const { phase, pct, err } = state.engine;
  const [tone, key] = CHIP[phase] ?? CHIP.checking;
  chip.dataset.tone = tone;
  let html = `<span class="dot"></span><span>${esc(t(key, { pct }))}</span>`;
  let tip = '';
  if (phase === 'error') {
    const text = String(err ?? '');
    const code = text.split(': ')[0];
    tip = ENGINE_ERRORS.includes(code) ? t(`engine.err_${code}`) : text;
    html += `<button type="button" class="link" data-action="engine-retry">${esc(t('engine.retry'))}</button>`;
  }
  chip.title = tip;
  chip.innerHTML = html;
}

// ---------------------------------------------------------------------------------------------
// Account avatars

let avatarsKey = '';

export function renderAccounts(force = false) {
  const box = $('#accounts');
  if (!box) return;
  const app = inApp();
  const shown = cur()?.bot;
  const chips = accountsList().map((a) => {
    const b = botOf(a.bot);
    return {
      bot: a.bot,
      login: a.login ?? '',
      name: nameOf(a.bot),
      avatar: b?.AvatarHash || a.avatar || null,
      online: !!b?.IsConnectedAndLoggedOn,
      current: app && a.bot === shown,
    };
  });
  const key = JSON.stringify([chips, state.accountOpen, getLang(), app]);
  if (!force && key === avatarsKey) return;
  avatarsKey = key;
  box.hidden = chips.length === 0;
  const many = chips.length > 1;
  let html = chips
    .map((c) => {
      const cls = ['avatar', c.bot === state.accountOpen && 'is-open', c.current && many && 'is-current'];
      return (
        `<button type="button" class="${cls.filter(Boolean).join(' ')}" data-account="${esc(c.bot)}" ` +
        `title="${esc(c.name)}" aria-label="${esc(`${t('account.menu')}: ${c.name}`)}" ` +
        `aria-expanded="${c.bot === state.accountOpen}">` +
        `<img src="${esc(avatarUrl(c.avatar))}" alt=""><i class="odot${c.online ? ' on' : ''}"></i></button>`
      );
    })
    .join('');
  if (app) {
    html +=
      `<button type="button" class="avatar avatar-add" data-action="add-account" ` +
      `title="${esc(t('account.add'))}" aria-label="${esc(t('account.add'))}">+</button>`;
  }
  const open = chips.find((c) => c.bot === state.accountOpen);
  if (open) {
    html +=
      `<div class="acct-menu" role="menu">` +
      `<div class="acct-head"><img src="${esc(avatarUrl(open.avatar))}" alt="">` +
      `<div><b>${esc(open.name)}</b><small><i class="odot${open.online ? ' on' : ''}"></i>` +
      `<span class="selectable">${esc(open.login)}</span> · ` +
      `${esc(t(open.online ? 'account.online' : 'account.offline'))}</small></div></div>` +
      `<button type="button" class="menu-item" role="menuitem" data-action="add-account">+ ${esc(t('account.add'))}</button>` +
      `<button type="button" class="menu-item danger" role="menuitem" data-action="logout" data-bot="${esc(open.bot)}">` +
      `${esc(t('account.logout'))}</button>` +
      `<p class="menu-note">${esc(t('account.logoutNote'))}</p></div>`;
  }
  box.innerHTML = html;
}

// Keeps the saved name and avatar in step with Steam, so the title bar shows them at the next start
// before the engine answers.
export async function rememberAccount(bot, b) {
  if (!b?.IsConnectedAndLoggedOn) return;
  const a = accountsList().find((x) => x?.bot === bot);
  if (!a) return;
  const name = b.Nickname ?? '';
  const avatar = b.AvatarHash ?? null;
  if (a.name === name && a.avatar === avatar) return;
  await saveAccount(bot, { name, avatar });
  renderAccounts(true);
}

function onAvatar(bot) {
  setLangMenu(false);
  state.accountOpen = state.accountOpen === bot ? null : bot;
  if (inApp()) switchAccount(bot);
  renderAccounts();
}

function closeAccountMenu() {
  if (state.accountOpen === null) return;
  state.accountOpen = null;
  renderAccounts();
}

// ---------------------------------------------------------------------------------------------
// Tools

export const TOOLS = [
  { mode: 'dash', label: 'nav.farm', icon: 'M6 3h12v18H6z M12 8l3 4-3 4-3-4z' },
  {
    mode: 'ach',
    label: 'nav.ach',
    icon: 'M8 4h8v5a4 4 0 0 1-8 0z M8 6H5v1a3 3 0 0 0 3 3 M16 6h3v1a3 3 0 0 1-3 3 M12 13v3 M9 20h6 M10 16h4v4h-4z',
  },
];

export function toolIcon(path, size = 16) {
  return (
    `<svg class="ico" width="${size}" height="${size}" viewBox="0 0 24 24" aria-hidden="true">` +
    `<path d="${esc(path)}"/></svg>`
  );
}

export function renderToolNav() {
  const nav = $('#toolNav');
  if (!nav) return;
  if (!inApp()) {
    nav.hidden = true;
    nav.innerHTML = '';
    return;
  }
  nav.hidden = false;
  nav.innerHTML = TOOLS.map((tool) => {
    const on = state.mode === tool.mode;
    const badge = tool.mode === 'ach' && S().achSeen !== true ? `<span class="new">${esc(t('nav.new'))}</span>` : '';
    return (
      `<button type="button" class="tool${on ? ' is-on' : ''}" data-tool="${tool.mode}" aria-pressed="${on}" ` +
      `title="${esc(t(tool.label))}">` +
      `${toolIcon(tool.icon)}<span>${esc(t(tool.label))}</span>${badge}</button>`
    );
  }).join('');
}

export async function openTool(mode) {
  if (!inApp() || state.mode === mode) return;
  state.mode = mode;
  render();
  try {
    await saveSettings(mode === 'ach' ? { tool: 'ach', achSeen: true } : { tool: mode });
  } catch (e) {
    console.warn('tool', e);
  }
  renderToolNav();
}

export function renderHome() {
  const a = cur();
  const b = botOf(a?.bot);
  const status = accountStatus(a?.bot);
  const [farm, achTool] = TOOLS;
  $('#view').innerHTML =
    `<section class="home">` +
    `<img class="home-avatar" src="${esc(avatarUrl(b?.AvatarHash || a?.avatar))}" alt="">` +
    `<p class="kicker">${esc(t('home.kicker'))}</p>` +
    `<h1>${esc(t('home.title'))}</h1>` +
    `<p class="lead">${esc(t('home.lead'))}</p>` +
    `<div class="home-tools">` +
    `<button type="button" class="tool-card" data-tool="dash">${toolIcon(farm.icon, 30)}` +
    `<b>${esc(t('home.farmT'))}</b><span class="muted">${esc(t('home.farmD'))}</span>` +
    `<span class="status"><i class="sdot" data-s="${esc(status)}"></i>${esc(t(`dash.status_${status}`))}</span>` +
    `<span class="go">${esc(t('home.go'))} →</span></button>` +
    `<button type="button" class="tool-card" data-tool="ach">${toolIcon(achTool.icon, 30)}` +
    `<span class="new">${esc(t('nav.new'))}</span>` +
    `<b>${esc(t('home.achT'))}</b><span class="muted">${esc(t('home.achD'))}</span>` +
    `<small>${esc(t('home.achNote'))}</small>` +
    `<span class="go">${esc(t('home.go'))} →</span></button>` +
    `</div></section>`;
}

// The achievements screen mounts afresh on every render in its mode; getters keep the context
// current for a screen that outlives later settings writes and polls.
function renderAch() {
  mountAchievements({
    view: $('#view'),
    t,
    esc,
    api,
    get lang() {
      return getLang();
    },
    get settings() {
      return S();
    },
    saveSettings,
    ask,
    get bots() {
      return state.bots;
    },
    hold: (bot) => holdFarming(bot),
    release: async (bot) => {
      await resumeFarming(bot);
      pollOnce();
    },
    ownedGames: (bot) => command(`owns ${bot} regex/.*`),
    get letters() {
      return state.letters ?? null;
    },
    lettersClose: () => {
      state.letters = null;
    },
    openSite: () => openLink(`${SITE}/${getLang()}/tools/achievement-showcase`),
  });
}

// ---------------------------------------------------------------------------------------------
// Wizard entry (the steps themselves are drawn by renderWizard)

export function openWizard(account, step, signin, maxStep) {
  state.draft = account;
  state.mode = 'wizard';
  state.signin = signin ?? { kind: 'form' };
  state.step = step;
  state.maxStep = maxStep ?? (state.signin.kind === 'ok' ? 4 : step);
  state.accountOpen = null;
  render();
}

export function goto(step) {
  state.step = Math.min(STEPS.length - 1, Math.max(0, Number(step) || 0));
  state.maxStep = Math.max(state.maxStep, state.step);
  renderWizard();
}

function openSettings() {
  const a = cur();
  if (!a) return;
  const b = botOf(a.bot);
  openWizard({ ...a }, 2, b?.IsConnectedAndLoggedOn ? { kind: 'ok', bot: b } : { kind: 'form' }, 4);
}

// ---------------------------------------------------------------------------------------------
// Yes/no question

let askPending = null;

// The answer comes straight from the buttons and Escape: the dialog's close event can arrive late.
export function ask(title, text, yesLabel) {
  const dlg = $('#ask');
  askPending?.(false);
  $('#askTitle').textContent = title ?? '';
  $('#askText').textContent = text ?? '';
  const yes = $('#askYes');
  yes.textContent = yesLabel ?? '';
  applyI18n(dlg);
  const no = dlg.querySelector('button[value="no"]');
  return new Promise((resolve) => {
    const answer = (value) => (e) => {
      e?.preventDefault();
      settle(value);
    };
    const onYes = answer(true);
    const onNo = answer(false);
    const onCancel = answer(false);
    function settle(value) {
      yes.removeEventListener('click', onYes);
      no.removeEventListener('click', onNo);
      dlg.removeEventListener('cancel', onCancel);
      askPending = null;
      if (dlg.open) dlg.close();
      resolve(value);
    }
    askPending = settle;
    yes.addEventListener('click', onYes);
    no.addEventListener('click', onNo);
    dlg.addEventListener('cancel', onCancel);
    dlg.showModal();
    yes.focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Action table

const openLink = (url) =>
  api.openExternal(url).catch((e) => {
    console.warn('open', e);
  });

// The dashboard's bot operations end with a poll, so the view shows the engine's real state.
async function onShownBot(run) {
  const bot = cur()?.bot;
  if (!bot) return;
  await run(bot);
  pollOnce();
}

const ACTIONS = {
  next: async () => {
    await persistStep();
    goto(state.step + 1);
  },
  back: () => goto(state.step - 1),
  goto: (el) => goto(Number(el.dataset.step)),
  finish: (el) => finish(el),
  'to-dash': () => toDash(),
  'add-account': () => {
    cancelSignIn();
    openWizard(newAccount(), 1, { kind: 'form' });
    $('[name="login"]')?.focus();
  },
  'switch-account': (el) => switchAccount(el.dataset.bot),
  'signin-reset': () => signinReset(),
  'signin-qr': () => onQrSignIn(),
  'qr-cancel': () => qrCancel(),
  relogin: () => {
    const a = cur();
    if (a) openWizard({ ...a }, 1, { kind: 'form' }, 4);
  },
  'engine-retry': () => bootEngine().catch(() => {}),
  logout: (el) => logout(el.dataset.bot),
  'open-licenses': () => api.openLicenses().catch((e) => console.warn('licenses', e)),
  'remove-pc': () => removeFromPc(),
  'tg-open': () => openTelegram(),
  'tg-link': () => telegramLink(false),
  'tg-test': () => telegramLink(true),
  'tg-off': () => telegramOff(),
  'sets-reload': () => setsReload(),
  pause: () => onShownBot(pauseFarming),
  resume: () => onShownBot(resumeFarming),
  stop: () => onShownBot(stopBot),
  'start-bot': () => onShownBot(startBot),
  'farm-next': (el) =>
    onShownBot((bot) => farmNext(bot, Number(el.dataset.app)).catch((e) => console.warn('farm-next', e))),
  skip: async (el) => {
    const yes = await ask(t('dash.skip'), t('dash.skipConfirm', { name: el.dataset.name ?? '' }), t('dash.skip'));
    if (yes) await onShownBot((bot) => skipGame(bot, Number(el.dataset.app)).catch((e) => console.warn('skip', e)));
  },
};

const WINDOW = {
  min: () => appWindow.minimize(),
  max: () => appWindow.toggleMaximize(),
  close: () => appWindow.close(),
};

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const avatar = target.closest('[data-account]');
  if (avatar) {
    onAvatar(avatar.dataset.account);
    return;
  }
  // The nearest marked element wins: a link with an action opens the link only.
  const marked = target.closest('[data-action], [data-href]');
  if (marked) {
    e.preventDefault();
    if (marked.hasAttribute('data-href')) {
      openLink(marked.dataset.href);
      return;
    }
    const name = marked.dataset.action;
    const run = ACTIONS[name];
    if (run) Promise.resolve().then(() => run(marked)).catch((err) => console.error(name, err));
    return;
  }
  const tool = target.closest('[data-tool]');
  if (tool) {
    openTool(tool.dataset.tool);
    return;
  }
  const option = target.closest('[data-lang]');
  if (option) {
    chooseLang(option.dataset.lang);
    return;
  }
  if (target.closest('#langBtn')) {
    setLangMenu(!$('#lang').classList.contains('is-open'));
    return;
  }
  if (target.closest('#btnSettings')) {
    openSettings();
    return;
  }
  if (target.closest('#btnAbout')) {
    $('#about').showModal();
    return;
  }
  const win = target.closest('[data-win]');
  if (win && appWindow) {
    Promise.resolve()
      .then(() => WINDOW[win.dataset.win]?.())
      .catch((err) => console.warn('window', err));
  }
}

function onSubmit(e) {
  const form = e.target;
  if (!(form instanceof HTMLFormElement) || form.method === 'dialog') return;
  e.preventDefault();
  const id = form.id || form.getAttribute('name');
  if (id === 'signinForm') onSignInSubmit(form);
  else if (id === 'codeForm') onCodeSubmit(form);
  else if (id === 'dashPassword') submitDashInput(INPUT.Password, form.elements.password?.value ?? '');
}

const typedNumber = (text) => {
  const n = Number(String(text).trim() === '' ? NaN : text);
  return Number.isFinite(n) ? n : 0;
};

function onInput(e) {
  const el = e.target;
  if (el.name === 'lvl') {
    updateCalc();
    updateLevel();
    const level = typedNumber(el.value);
    if (state.mode === 'dash') {
      const a = cur();
      if (a) saveAccount(a.bot, { level }).catch((err) => console.warn('level', err));
    } else if (state.draft) {
      state.draft.level = level;
    }
  } else if (el.name === 'chosenText') {
    if (state.draft) state.draft.chosenText = el.value;
    const n = parseAppIds(el.value).length;
    const counter = $('#chosenCount');
    if (counter) counter.textContent = t('what.chosenCount', { n });
    const next = $('#view [data-action="next"]');
    if (next) next.disabled = n === 0;
  } else if (el.name === 'code') {
    const clean = el.value.replace(/\s+/g, '').toUpperCase();
    if (clean !== el.value) el.value = clean;
  }
}

const OPTION_KEYS = ['keepAwake', 'autostart', 'minimizeToTray', 'autoUpdate', 'feed', 'notifyWindows'];

function onChange(e) {
  const el = e.target;
  if (el.type === 'radio' && (el.name === 'farmMode' || el.name === 'order')) {
    if (state.draft) state.draft[el.name] = el.value;
    renderStep();
  } else if (el.name === 'skipRefundable') {
    if (state.draft) state.draft.skipRefundable = el.checked;
  } else if (el.type === 'checkbox' && OPTION_KEYS.includes(el.name)) {
    // Stored only when the options step is left.
    state.settings = { ...state.settings, [el.name]: el.checked };
  }
}

function onKey(e) {
  if (e.key === 'Escape') {
    setLangMenu(false);
    closeAccountMenu();
  } else if (e.key === 'Enter') {
    const el = e.target instanceof Element ? e.target : null;
    // Buttons open their link through the click that Enter gives them.
    if (el?.hasAttribute('data-href') && !el.matches('button, a, input, textarea, select')) {
      e.preventDefault();
      openLink(el.dataset.href);
    }
  }
}

function onPointerDown(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target?.closest('#lang')) setLangMenu(false);
  if (!target?.closest('#accounts')) closeAccountMenu();
}

// Inline error handlers would be blocked by the security policy; missing game art leaves a gap.
function onImageError(e) {
  if (e.target instanceof HTMLImageElement) e.target.style.visibility = 'hidden';
}

const NO_DRAG = 'button, input, select, textarea, a, #lang, #winCtl, [data-href], [data-action]';

function onTitleBarPress(e) {
  if (e.button !== 0 || !(e.target instanceof Element) || e.target.closest(NO_DRAG)) return;
  const run = e.detail === 2 ? () => appWindow.toggleMaximize() : e.detail === 1 ? () => appWindow.startDragging() : null;
  if (run) Promise.resolve().then(run).catch((err) => console.warn('window', err));
}

async function initWindow() {
  if (!appWindow) return;
  $('#winCtl').hidden = false;
  const root = document.documentElement;
  root.classList.add('is-app');
  const syncMax = async () => {
    try {
      root.classList.toggle('is-max', !!(await appWindow.isMaximized()));
    } catch (e) {
      console.warn('window', e);
    }
  };
  $('#titlebar').addEventListener('mousedown', onTitleBarPress);
  document.addEventListener('contextmenu', (e) => {
    if (!(e.target instanceof Element && e.target.closest('input, textarea'))) e.preventDefault();
  });
  try {
    await appWindow.onResized?.(() => syncMax());
  } catch (e) {
    console.warn('window', e);
  }
  await syncMax();
}

function attachHandlers() {
  document.addEventListener('click', onClick);
  document.addEventListener('submit', onSubmit);
  document.addEventListener('input', onInput);
  document.addEventListener('change', onChange);
  document.addEventListener('keydown', onKey);
  document.addEventListener('pointerdown', onPointerDown);
  document.addEventListener('error', onImageError, true);
}

// ---------------------------------------------------------------------------------------------
// Start-up

let free = null;

const onlineBots = () =>
  accountsList()
    .map((a) => a.bot)
    .filter((bot) => botOf(bot)?.IsConnectedAndLoggedOn === true);

export async function start() {
  free = createFree({
    t,
    esc,
    api,
    get settings() {
      return S();
    },
    saveSettings,
    onlineBots,
    command,
    notify: (title, body) => notifyText(title, body),
    openExternal: openLink,
  });
  if (typeof api.onLink === 'function') {
    Promise.resolve(api.onLink((link) => handleLink(link))).catch((e) => console.warn('link listener', e));
  }
  attachHandlers();
  initWindow();

  try {
    const stored = await api.settingsGet();
    state.settings = stored && typeof stored === 'object' ? stored : {};
  } catch (e) {
    console.warn('settings', e);
  }
  setLang(detectLang(S().lang));
  const migrated = migrateSettings(S());
  if (migrated) {
    try {
      await saveSettings(migrated.patch);
    } catch (e) {
      console.warn('migration', e);
    }
    if (migrated.draft) state.draft = migrated.draft;
  }
  if (S().wizardDone === true && accountsList().length) {
    state.mode = S().tool === 'ach' ? 'ach' : 'dash';
  } else {
    state.mode = 'wizard';
    state.draft ??= newAccount();
  }
  render();

  await updateAtStart();
  loadFeed();
  free.start();
  api
    .linkTake()
    .then((link) => {
      if (link) handleLink(link);
    })
    .catch(() => {});

  try {
    await bootEngine();
    if (inApp()) startPolling();
  } catch (e) {
    console.error('engine boot', e);
  }
}

// ---------------------------------------------------------------------------------------------
// Placeholders for the views and flows that the following work fills in. Each keeps the name the
// rest of the page calls, and does nothing yet.

// Engine boot and set-up wizard.
async function bootEngine() {}
async function persistStep() {}
function renderWizard() {}
function renderStep() {}
function updateCalc() {}
async function finish() {}
async function toDash() {}

// Dashboard, polling and notifications.
function renderDash() {}
function updateLevel() {}
function startPolling() {}
function pollOnce() {}
function switchAccount() {}
async function logout() {}
async function submitDashInput() {}
async function notifyText() {}
function accountStatus() {
  return 'stopped';
}

// Sets panel and feed.
async function loadFeed() {}
function setsReload() {}

// Letters links.
function handleLink() {}

// Telegram, update and removal.
async function updateAtStart() {}
function openTelegram() {}
async function telegramLink() {}
async function telegramOff() {}
async function removeFromPc() {}

// Steam sign-in.
function cancelSignIn() {}
async function onSignInSubmit() {}
async function onCodeSubmit() {}
async function onQrSignIn() {}
async function qrCancel() {}
async function signinReset() {}

if (typeof document !== 'undefined') start();
