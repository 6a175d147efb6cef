// The page's controller: state, settings, the frame around every view, the document-level event
// delegation and the start-up. Views are built from template strings and redrawn whole; every text
// that goes into generated HTML passes through esc.

import { api, isDemo, appWindow } from './backend.js';
import { LANGS, detectLang, loadLang, setLang, getLang, t, applyI18n, formatNumber } from './i18n.js';
import { createFree } from './free.js';
import {
  FIRST_BOT,
  INPUT,
  ORDERS,
  nextBotName,
  parseAppIds,
  spanMinutes,
  command,
  farmNext,
  skipGame,
  pauseFarming,
  resumeFarming,
  holdFarming,
  stopBot,
  startBot,
  deleteBot,
  saveBot,
  getBot,
  getBots,
  sendInput,
  queueGames,
  botConfig,
  botStatus,
  wakeStep,
  isWaking,
  kickFarming,
  nextSlot,
  SignIn,
  cardsByGame,
  nearSets,
  watchBan,
  errorCode,
  engineErrorText,
  ENGINE_RESTARTED,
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
  appVersion: '',
  step: 0,
  maxStep: 0,
  engine: { phase: 'checking', pct: 0, err: null },
  engineAwake: null,
  // The engine refuses this program after wrong passwords from this computer.
  engineBanned: false,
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
  // {bot, key, error}: why the account's logout or switch did not happen (the text key and the
  // error's own text); said in its menu.
  accountError: null,
  // Why the wizard's step could not store its answers.
  stepError: null,
  // Why the tool switch shows the tool it left; said under it until the user turns elsewhere.
  toolError: null,
  letters: null,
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

// The options step's toggles live in memory until the step is left; for each one changed, the
// stored value it had before: key → [stored at all, value].
const unstored = new Map();

export function setUnstored(key, value) {
  if (!unstored.has(key)) unstored.set(key, [Object.hasOwn(state.settings, key), state.settings[key]]);
  state.settings = { ...state.settings, [key]: value };
}

// A refused patch is not in the store, so none of its keys may stay in memory as if it were: a
// toggle changed in memory goes back to its stored value (or away when none was stored); every
// other key already holds what the store answered last.
export function afterRefusal(current, before, patch) {
  const back = { ...current };
  for (const key of Object.keys(patch ?? {})) {
    if (!before.has(key)) continue;
    const [had, value] = before.get(key);
    if (had) back[key] = value;
    else delete back[key];
    before.delete(key);
  }
  return back;
}

export async function saveSettings(patch) {
  let merged;
  try {
    merged = await api.settingsSet(patch);
  } catch (e) {
    state.settings = afterRefusal(state.settings, unstored, patch);
    throw e;
  }
  if (merged && typeof merged === 'object') {
    // The store's answer replaces the in-memory toggles too.
    state.settings = merged;
    unstored.clear();
  }
  return state.settings;
}

// The line that says why a control shows its stored state again after a refused write.
export const saveFailedText = (e) => t('app.saveFailed', { e: String(e?.message || e) });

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

// Patches of the accounts list run one after another, each built from the settings the one before
// it left: a list copied before another write landed would undo that write (a typed level against a
// poll storing a new name). `build` gets the latest list and answers the patch, or null for none.
let accountsQueue = Promise.resolve();
export function patchAccounts(build) {
  const run = accountsQueue.then(async () => {
    const patch = build(accountsList());
    if (patch) await saveSettings(patch);
    return patch;
  });
  accountsQueue = run.catch(() => {});
  return run;
}

export async function saveAccount(bot, patch) {
  if (state.draft && state.draft.bot === bot) Object.assign(state.draft, patch);
  await patchAccounts((list) =>
    list.some((a) => a?.bot === bot)
      ? { accounts: list.map((a) => (a?.bot === bot ? { ...a, ...patch } : a)) }
      : null,
  );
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
        `<li role="none"><button type="button" role="option" tabindex="-1" data-lang="${esc(l.code)}" aria-selected="${on}">` +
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
  showLangError('');
}

// Said under the language button, until the menu is used again or the user turns elsewhere.
function showLangError(text) {
  const line = $('#langErr');
  if (!line) return;
  line.hidden = !text;
  line.textContent = text;
}

const langOptions = () => [...document.querySelectorAll('#langList [role="option"]')];

// Opening from the keyboard starts on the current language, as a list box does.
function focusCurrentLang() {
  const options = langOptions();
  (options.find((o) => o.getAttribute('aria-selected') === 'true') ?? options[0])?.focus();
}

// The list answers keys like a list box: the arrows, Home and End move between the options, Enter
// chooses, Escape closes; both give the focus back to the button. Answers whether it took the key.
function onLangKey(e) {
  const el = e.target instanceof Element ? e.target : null;
  if (el?.closest('#langBtn')) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return false;
    e.preventDefault();
    setLangMenu(true);
    focusCurrentLang();
    return true;
  }
  const option = el?.closest('#langList [role="option"]');
  if (!option) return false;
  const options = langOptions();
  const at = options.indexOf(option);
  const moves = { ArrowDown: Math.min(at + 1, options.length - 1), ArrowUp: Math.max(at - 1, 0), Home: 0, End: options.length - 1 };
  const to = moves[e.key];
  if (to !== undefined) {
    e.preventDefault();
    options[to].focus();
  } else if (e.key === 'Enter' || e.key === 'Escape') {
    e.preventDefault();
    $('#langBtn').focus();
    if (e.key === 'Enter') chooseLang(option.dataset.lang);
    else setLangMenu(false);
  } else if (isTab(e)) {
    // The focus moves on from the button, past the closed list.
    $('#langBtn').focus();
    setLangMenu(false);
  } else {
    return false;
  }
  return true;
}

// The last choice wins, also over a table still on its way for an earlier one.
let langChosen = null;

async function chooseLang(code) {
  setLangMenu(false);
  langChosen = code;
  if (!code || code === getLang()) return;
  if (!(await loadLang(code)) || langChosen !== code) return;
  setLang(code);
  // Redrawn at once; the saving may take its time.
  render();
  try {
    await saveSettings({ lang: getLang() });
  } catch (e) {
    console.warn('lang', e);
    if (langChosen !== code) return;
    // The stored language comes back.
    const back = detectLang(S().lang);
    if ((await loadLang(back)) && langChosen === code) {
      setLang(back);
      render();
    }
    showLangError(saveFailedText(e));
  }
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
export { engineErrorText };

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
    tip = engineErrorText(err);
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
  const key = JSON.stringify([chips, state.accountOpen, state.accountError, getLang(), app]);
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
      (state.accountError?.bot === open.bot
        ? `<p class="menu-err selectable" role="alert">${esc(t(state.accountError.key, { e: state.accountError.error }))}</p>`
        : '') +
      `<p class="menu-note">${esc(t('account.logoutNote'))}</p></div>`;
  }
  const focused = focusedAccountControl(box);
  box.innerHTML = html;
  // The polls redraw the box while the keys are in it: the focus stays on the same control, or on
  // the avatar of a menu that closed under it.
  if (focused) (box.querySelector(focused.selector) ?? box.querySelector(focused.fallback))?.focus();
}

function focusedAccountControl(box) {
  const el = document.activeElement;
  if (!el || !box.contains(el)) return null;
  const menu = el.closest('.acct-menu');
  const fallback = `[data-account="${CSS.escape(state.accountOpen ?? el.dataset.bot ?? el.dataset.account ?? '')}"]`;
  for (const name of ['data-account', 'data-action']) {
    const value = el.getAttribute(name);
    if (value !== null) return { selector: `${menu ? '.acct-menu ' : ':scope > '}[${name}="${CSS.escape(value)}"]`, fallback };
  }
  return { selector: fallback, fallback };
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

// The menu takes the focus when it opens and gives it back to its avatar when it closes.
function onAvatar(bot) {
  setLangMenu(false);
  state.accountOpen = state.accountOpen === bot ? null : bot;
  state.accountError = null;
  if (inApp()) switchAccount(bot);
  renderAccounts();
  const box = $('#accounts');
  (state.accountOpen ? $('.acct-menu .menu-item', box) : $(`[data-account="${CSS.escape(bot)}"]`, box))?.focus();
}

function closeAccountMenu({ refocus = false } = {}) {
  const bot = state.accountOpen;
  if (bot === null) return;
  const box = $('#accounts');
  const had = box?.contains(document.activeElement);
  state.accountOpen = null;
  state.accountError = null;
  renderAccounts();
  if (refocus && had) $(`[data-account="${CSS.escape(bot)}"]`, box)?.focus();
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
    // Nothing to say about a switch once the page has left the tools.
    state.toolError = null;
    nav.hidden = true;
    nav.innerHTML = '';
    return;
  }
  nav.hidden = false;
  const why = state.toolError ? `<p class="menu-err tool-err" role="alert">${esc(state.toolError)}</p>` : '';
  nav.innerHTML = TOOLS.map((tool) => {
    const on = state.mode === tool.mode;
    const badge = tool.mode === 'ach' && S().achSeen !== true ? `<span class="new">${esc(t('nav.new'))}</span>` : '';
    return (
      `<button type="button" class="tool${on ? ' is-on' : ''}" data-tool="${tool.mode}" aria-pressed="${on}" ` +
      `title="${esc(t(tool.label))}">` +
      `${toolIcon(tool.icon)}<span>${esc(t(tool.label))}</span>${badge}</button>`
    );
  }).join('') + why;
}

// The switch shows the stored tool: a refused write brings back the screen as the store still has
// it, and says why. Of several switches on their way the last one decides; the screen to come back
// to is the one the last stored switch left (or the one before them all).
let toolSwitches = 0;
let toolWrites = 0;
let toolBack = null;

export async function openTool(mode) {
  if (!inApp() || state.mode === mode) return;
  const mine = ++toolSwitches;
  if (toolWrites++ === 0) toolBack = state.mode;
  state.toolError = null;
  state.mode = mode;
  render();
  let refusal = null;
  try {
    await saveSettings(mode === 'ach' ? { tool: 'ach', achSeen: true } : { tool: mode });
    toolBack = mode;
  } catch (e) {
    console.warn('tool', e);
    refusal = e;
  } finally {
    toolWrites -= 1;
  }
  if (mine !== toolSwitches) return;
  if (!refusal) {
    renderToolNav();
    return;
  }
  if (!inApp()) return;
  if (state.mode === mode) state.mode = toolBack;
  state.toolError = saveFailedText(refusal);
  render();
}

function clearToolError() {
  if (!state.toolError) return;
  state.toolError = null;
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
    bannedNote() +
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

// The achievements screen is fetched when it is first needed, not with the first screen.
let achievements = null;
let achLoading = null;
let achMountWaits = false;

export function loadAchievements() {
  achLoading ??= import('./achievements.js').then(
    (m) => (achievements = m),
    (e) => {
      // A failed fetch may be tried again on the next render.
      achLoading = null;
      console.warn('achievements', e);
      throw e;
    },
  );
  return achLoading;
}

// The achievements screen mounts afresh on every render in its mode; getters keep the context
// current for a screen that outlives later settings writes and polls.
function renderAch() {
  if (!achievements) {
    // Nothing of the mode before stays on screen while the module comes; it mounts once.
    $('#view').innerHTML = '';
    if (achMountWaits) return;
    achMountWaits = true;
    const mount = () => {
      achMountWaits = false;
      if (achievements && state.mode === 'ach') renderAch();
    };
    loadAchievements().then(mount, mount);
    return;
  }
  achievements.mountAchievements({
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
    shown: () => state.mode === 'ach',
    hold: (bot) => holdFarming(bot),
    // The poll is awaited: the next Steam job decides from the state after this resume.
    release: async (bot) => {
      await resumeFarming(bot);
      await pollSafely();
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

// A valid letters link opens the achievements screen with its panel; during the set-up it waits for
// the wizard's finish. Opening by link is not the user's choice of tool, so nothing is stored.
export async function handleLink(link) {
  let record;
  try {
    record = (await loadAchievements()).parseLetters(link);
  } catch {
    return;
  }
  if (!record) return;
  state.letters = record;
  if (!inApp()) return;
  state.mode = 'ach';
  render();
}

// ---------------------------------------------------------------------------------------------
// Wizard entry (the steps themselves are drawn by renderWizard)

export function openWizard(account, step, signin, maxStep) {
  signinConfigured = null;
  state.stepError = null;
  state.draft = account;
  state.mode = 'wizard';
  state.signin = signin ?? { kind: 'form' };
  state.step = step;
  state.maxStep = maxStep ?? (state.signin.kind === 'ok' ? 4 : step);
  state.accountOpen = null;
  render();
}

export function goto(step) {
  state.stepError = null;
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
// Modal layers: the dialogs and the update overlay keep the keyboard while they show. What lies
// behind is inert (a modal dialog makes it so by itself), Tab and Shift+Tab go round inside, and
// closing gives the focus back to where it was.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// WebKitGTK names Shift+Tab's key "Unidentified" (it comes as ISO_Left_Tab); its key code is Tab's.
const isTab = (e) => e.key === 'Tab' || e.keyCode === 9;

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

// The topmost open layer: a modal dialog, else the update overlay, else an open account menu.
function openLayer() {
  const dialogs = [...document.querySelectorAll('dialog[open]')];
  if (dialogs.length) return dialogs.at(-1);
  const overlay = $('#updating');
  if (overlay && !overlay.hidden) return overlay;
  return $('#accounts .acct-menu');
}

function trapTab(e) {
  const layer = openLayer();
  if (!layer) return false;
  const items = focusables(layer);
  const active = document.activeElement;
  if (!items.length) {
    e.preventDefault();
    layer.focus();
    return true;
  }
  const inside = layer.contains(active) && active !== layer;
  const edge = e.shiftKey ? items[0] : items.at(-1);
  if (inside && active !== edge) return false;
  e.preventDefault();
  (e.shiftKey ? items.at(-1) : items[0]).focus();
  return true;
}

// A control taken out of the page meanwhile gets nothing; neither does a focus that the code
// which closed the layer has already put somewhere.
function focusBack(back, layer) {
  // Opened again meanwhile (a question that replaced the one before).
  if (layer.open) return;
  const active = document.activeElement;
  const lost = !active || active === document.body || layer.contains(active);
  if (lost && back?.isConnected && back !== document.body && !back.closest('[inert]')) back.focus();
}

export function showDialog(dlg) {
  if (dlg.open) return;
  const back = document.activeElement;
  dlg.addEventListener('close', () => focusBack(back, dlg), { once: true });
  dlg.showModal();
}

// Everything but the window's own buttons, which stay for the pointer (minimise or move the
// window while an update downloads); the keys stay inside the overlay.
const background = () => [...document.querySelectorAll('#titlebar > :not(#winCtl), #view, .foot')];
let overlayBack = null;

function showOverlay(overlay) {
  overlayBack = document.activeElement;
  for (const el of background()) el.inert = true;
  overlay.hidden = false;
  overlay.focus();
}

function hideOverlay(overlay) {
  overlay.hidden = true;
  for (const el of background()) el.inert = false;
  focusBack(overlayBack, overlay);
  overlayBack = null;
}

// ---------------------------------------------------------------------------------------------
// Yes/no question

let askPending = null;

// The answer comes straight from the buttons and Escape: the dialog's close event can arrive late.
// A dangerous question (the removal) draws its yes button in the danger style and starts on Cancel,
// so that Enter alone cannot do the damage.
export function ask(title, text, yesLabel, { danger = false } = {}) {
  const dlg = $('#ask');
  askPending?.(false);
  $('#askTitle').textContent = title ?? '';
  $('#askText').textContent = text ?? '';
  const yes = $('#askYes');
  yes.textContent = yesLabel ?? '';
  yes.classList.toggle('btn-danger', danger);
  yes.classList.toggle('btn-primary', !danger);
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
    showDialog(dlg);
    (danger ? no : yes).focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Telegram, start-up update, About and removal

const TG_ERRORS = { bad_token: 'err_bad_token', no_chat: 'err_no_chat', offline: 'err_offline' };

export const telegramErrorKey = (code) => (Object.hasOwn(TG_ERRORS, code) ? TG_ERRORS[code] : 'err_generic');

export function tgStatus(key, error = false) {
  tgLine(key ? t(`telegram.${key}`) : '', error);
}

function tgLine(text, error = false) {
  const line = $('#tgStatus');
  if (!line) return;
  line.hidden = !text;
  line.textContent = text;
  line.classList.toggle('is-error', !!text && !!error);
}

// The token field and "Turn off" as the settings hold them.
function tgShowStored() {
  const tg = S().telegram;
  const token = tg && typeof tg.token === 'string' ? tg.token : '';
  $('#tgToken').value = token;
  $('#tgOff').hidden = !token;
  return tg;
}

// Told apart from Telegram's own failures: the store refused what Telegram had accepted.
class Refused {
  constructor(error) {
    this.error = error;
  }
}

// Stored on its own: toggles of the options step that are not stored yet stay as the user set them.
async function saveTelegram(value) {
  await api.settingsSet({ telegram: value });
  state.settings = { ...state.settings, telegram: value };
}

const onOptionsStep = () => state.mode === 'wizard' && STEPS[state.step] === 'options';

// The token is a secret: masked unless the user turns the eye button on, and masked again at
// every opening of the dialog.
function revealToken(shown) {
  $('#tgToken').type = shown ? 'text' : 'password';
  const eye = $('#tgReveal');
  eye.setAttribute('aria-pressed', String(shown));
  eye.setAttribute('aria-label', t('telegram.reveal'));
  eye.title = t('telegram.reveal');
}

export function openTelegram() {
  const dlg = $('#tg');
  const tg = tgShowStored();
  revealToken(false);
  tgStatus(tg && tg.chatId ? 'linked' : '');
  applyI18n(dlg);
  const steps = t('telegram.steps');
  $('#tgSteps').innerHTML = (Array.isArray(steps) ? steps : []).map((s) => `<li>${esc(s)}</li>`).join('');
  showDialog(dlg);
}

export async function telegramLink(test) {
  const token = String($('#tgToken').value ?? '').trim();
  if (!token) {
    tgStatus('err_bad_token', true);
    return;
  }
  tgStatus('working');
  try {
    const saved = S().telegram;
    let chatId = saved && saved.token === token && saved.chatId ? saved.chatId : null;
    if (!test || !chatId) chatId = await api.telegramLink(token);
    await saveTelegram({ token, chatId }).catch((e) => {
      throw new Refused(e);
    });
    if (test) await api.telegramSend(token, chatId, t('telegram.testText'));
    tgStatus(test ? 'sent' : 'linked');
    $('#tgOff').hidden = false;
  } catch (e) {
    console.warn('telegram', e);
    if (e instanceof Refused) {
      tgShowStored();
      tgLine(saveFailedText(e.error), true);
    } else {
      tgStatus(telegramErrorKey(e), true);
    }
  } finally {
    if (onOptionsStep()) renderStep();
  }
}

export async function telegramOff() {
  try {
    await saveTelegram(null);
  } catch (e) {
    console.warn('telegram', e);
    tgShowStored();
    tgLine(saveFailedText(e), true);
    return;
  }
  $('#tgToken').value = '';
  $('#tgOff').hidden = true;
  tgStatus('removed');
  if (state.mode === 'wizard') renderStep();
}

// The pause after a failed update, long enough to read why.
export const UPDATE = { failPause: 3500 };

export const checksForUpdate = (settings) => settings?.autoUpdate !== false;
export const installsUpdate = (answer) => answer?.available === true;

// The bar never shrinks below a sliver, so a download that has started is visibly under way.
export function updatePercent(progress) {
  const total = Number(progress?.total) || 0;
  const done = Number(progress?.done) || 0;
  const pct = total > 0 ? Math.max(0, Math.min(100, Math.round((done / total) * 100))) : 0;
  return { pct, width: Math.max(3, pct) };
}

function setAppVersion(version) {
  state.appVersion = typeof version === 'string' ? version : '';
  const line = $('#aboutVersion');
  if (!line) return;
  line.textContent = state.appVersion ? t('about.version', { v: state.appVersion }) : '';
  line.hidden = !state.appVersion;
}

function showUpdateProgress(progress) {
  const { pct, width } = updatePercent(progress);
  $('#updBar').style.width = `${width}%`;
  $('#updPct').textContent = `${pct}%`;
}

export async function updateAtStart() {
  if (!checksForUpdate(S())) {
    let version = '';
    try {
      version = String((await api.appVersion()) ?? '');
    } catch (e) {
      console.warn('version', e);
    }
    setAppVersion(version);
    return;
  }
  let answer = null;
  try {
    answer = await api.updateCheck();
  } catch (e) {
    console.warn('update', e);
  }
  setAppVersion(typeof answer?.current === 'string' ? answer.current : '');
  if (!installsUpdate(answer)) return;

  const overlay = $('#updating');
  $('#updTitle').textContent = t('update.title', { v: String(answer.latest ?? '') });
  $('#updLead').textContent = t('update.lead');
  showUpdateProgress({ done: 0, total: 0 });
  $('#updPct').textContent = '0%';
  showOverlay(overlay);
  try {
    await api.updateInstall((p) => showUpdateProgress(p));
  } catch (e) {
    console.warn('update', e);
    $('#updLead').textContent = t(e === 'folder_not_writable' ? 'update.locked' : 'update.failed');
    $('#updPct').textContent = '';
    await new Promise((r) => setTimeout(r, UPDATE.failPause));
    hideOverlay(overlay);
    return;
  }
  // The new version is starting and ends this one.
  await new Promise(() => {});
}

function openAbout() {
  showDialog($('#about'));
}

export async function removeFromPc() {
  const about = $('#about');
  if (about.open) about.close();
  const yes = await ask(t('remove.title'), t('remove.text'), t('remove.yes'), { danger: true });
  if (!yes) return;
  stopPolling();
  cancelSignIn();
  try {
    await api.removeFromPc(true);
  } catch (e) {
    console.warn('remove', e);
  }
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
    try {
      await persistStep();
    } catch (e) {
      // The toggles show what is stored again, and the step says why it stays.
      console.warn('settings', e);
      state.stepError = saveFailedText(e);
      renderStep();
      return;
    }
    goto(state.step + 1);
  },
  back: () => goto(state.step - 1),
  goto: (el) => goto(Number(el.dataset.step)),
  finish: (el) => finish(el),
  'to-dash': () => toDash(),
  'add-account': async () => {
    const left = state.draft;
    cancelSignIn();
    const restored = restoreBotConfig(left);
    openWizard(newAccount(), 1, { kind: 'form' });
    $('[name="login"]')?.focus();
    await restored;
  },
  'switch-account': (el) => switchAccount(el.dataset.bot),
  'signin-reset': () => signinReset(),
  'signin-qr': () => onQrSignIn(),
  'qr-cancel': () => qrCancel(),
  relogin: () => {
    const a = cur();
    if (a) openWizard({ ...a }, 1, { kind: 'form' }, 4);
  },
  'engine-retry': () => engineRetry().catch(() => {}),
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
    const open = !$('#lang').classList.contains('is-open');
    setLangMenu(open);
    // Enter or Space on the button gives a click without a pointer.
    if (open && e.detail === 0) focusCurrentLang();
    return;
  }
  if (target.closest('#btnSettings')) {
    openSettings();
    return;
  }
  if (target.closest('#btnAbout')) {
    openAbout();
    return;
  }
  const eye = target.closest('#tgReveal');
  if (eye) {
    revealToken(eye.getAttribute('aria-pressed') !== 'true');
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
  // Enter in the token field connects, as the dialog's first button does.
  else if (id === 'tgForm') telegramLink(false);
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
      if (a) saveLevel(a.bot, level);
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
    setUnstored(el.name, el.checked);
  }
}

function onKey(e) {
  if (isTab(e) && trapTab(e)) return;
  if (onLangKey(e)) return;
  if (e.key === 'Escape') {
    setLangMenu(false);
    closeAccountMenu({ refocus: true });
    clearToolError();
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
  if (!target?.closest('#toolNav')) clearToolError();
}

// Inline error handlers would be blocked by the security policy; missing game art leaves a gap.
function onImageError(e) {
  if (e.target instanceof HTMLImageElement) e.target.style.visibility = 'hidden';
}

const NO_DRAG = 'button, input, select, textarea, a, #lang, #winCtl, .tool-err, [data-href], [data-action]';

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
// Engine boot

const errorText = (e) => String(e?.message || e);

// One shared run: joined while it runs, reused once it succeeded, forgotten when it failed.
let engineBoot = null;
let engineBooted = false;

export function bootEngine() {
  if (engineBoot) return engineBoot;
  const run = (async () => {
    setEngine('checking');
    const info = (await api.engineInfo()) ?? {};
    if (!info.installed || !info.upToDate) {
      setEngine('downloading', 0);
      await api.engineInstall((p) => {
        const total = Number(p?.total) || 0;
        setEngine('downloading', total > 0 ? Math.round(((Number(p?.done) || 0) / total) * 100) : 0);
      });
    }
    // A running engine is left as it is, whatever its mode.
    if (!info.running) {
      setEngine('starting');
      await api.engineStart(!!S().keepAwake, false);
    }
    state.engineAwake = !!S().keepAwake;
    engineBooted = true;
    setEngine('ready');
  })();
  engineBoot = run.catch((e) => {
    engineBoot = null;
    setEngine('error', 0, errorText(e));
    throw e;
  });
  return engineBoot;
}

// Runs the engine headless or interactive (the QR sign-in needs interactive) with the stored
// keep-awake flag; the native side restarts it only when something differs.
export async function engineMode(interactive) {
  await bootEngine();
  setEngine('starting');
  try {
    await api.engineStart(!!S().keepAwake, !!interactive);
  } catch (e) {
    setEngine('error', 0, errorText(e));
    throw e;
  }
  state.engineAwake = !!S().keepAwake;
  setEngine('ready');
}

export async function restartEngineIfNeeded() {
  if (state.engineAwake === !!S().keepAwake) return;
  await engineMode(false);
}

// After a failed mode switch the boot itself is done; repeating only the boot would leave the chip
// (and the sign-in buttons that wait for it) in the error phase for good.
async function engineRetry() {
  if (engineBooted && state.engine.phase === 'error') return engineMode(false);
  await bootEngine();
  // A failed boot ended the start-up before its polling began.
  if (inApp() && pollTimer === null) startPolling();
}

const engineText = () => {
  const { phase, pct } = state.engine;
  return t(CHIP[phase]?.[1] ?? 'engine.checking', { pct });
};

// ---------------------------------------------------------------------------------------------
// Set-up wizard

export function head(group) {
  return (
    `<header class="step-head"><p class="kicker">${esc(t(`${group}.eyebrow`))}</p>` +
    `<h1>${esc(t(`${group}.title1`))} <span class="accent">${esc(t(`${group}.title2`))}</span></h1>` +
    `<p class="lead">${esc(t(`${group}.lead`))}</p></header>`
  );
}

export function bar({ back = true, next = true, nextOk = true, nextLabel = t('app.next') } = {}) {
  const backBtn =
    back && state.step > 0
      ? `<button type="button" class="btn" data-action="back">${esc(t('app.back'))}</button>`
      : '';
  const nextBtn = next
    ? `<button type="button" class="btn btn-primary" data-action="next"${nextOk ? '' : ' disabled'}>` +
      `${esc(nextLabel)} →</button>`
    : '';
  return `<div class="wiz-bar">${backBtn}<span class="spacer"></span>${nextBtn}</div>`;
}

const orderOf = (account) => (Object.hasOwn(ORDERS, account?.order ?? '') ? account.order : 'fast');

function choice(name, value, checked, title, hint) {
  return (
    `<label class="choice${checked ? ' is-on' : ''}"><input type="radio" name="${name}" value="${esc(value)}"` +
    `${checked ? ' checked' : ''}><span><b>${esc(title)}</b><small>${esc(hint)}</small></span></label>`
  );
}

function toggle(key, setting, on, { disabled = false, extra = '' } = {}) {
  return (
    `<label class="toggle"><input type="checkbox"${setting ? ` name="${setting}"` : ''}${on ? ' checked' : ''}` +
    `${disabled ? ' disabled' : ''}><span class="switch" aria-hidden="true"></span>` +
    `<span class="toggle-text"><b>${esc(t(`options.${key}`))}</b>` +
    `<small>${esc(t(`options.${key}Hint`))}${extra}</small></span></label>`
  );
}

const spinner = (text) => `<div class="waiting"><i class="spin"></i><span>${esc(text)}</span></div>`;

export const stepRenderers = {
  intro() {
    const facts = [1, 2, 3, 4]
      .map((i) => `<div class="fact"><b>${esc(t(`intro.f${i}t`))}</b><p>${esc(t(`intro.f${i}`))}</p></div>`)
      .join('');
    return (
      head('intro') +
      `<div class="facts">${facts}</div>` +
      `<div class="calc"><h3>${esc(t('intro.calcTitle'))}</h3>` +
      `<label class="field calc-field"><span>${esc(t('intro.calcLevel'))}</span>` +
      `<input type="number" name="lvl" min="0" max="5000" inputmode="numeric" value="${esc(D().level ?? 0)}"></label>` +
      `<p id="calcOut" class="calc-out" aria-live="polite"></p>` +
      `<p class="small">${esc(t('intro.calcNote'))}</p></div>` +
      bar()
    );
  },
  signin() {
    return head('signin') + signinView() + bar({ nextOk: state.signin?.kind === 'ok' });
  },
  what() {
    const d = D();
    const mode = d.farmMode === 'chosen' ? 'chosen' : 'all';
    const order = orderOf(d);
    const ids = parseAppIds(d.chosenText).length;
    const chosen =
      mode === 'chosen'
        ? `<label class="field"><textarea name="chosenText" rows="5" spellcheck="false" ` +
          `placeholder="${esc(t('what.chosenPlaceholder'))}">${esc(d.chosenText ?? '')}</textarea></label>` +
          `<p id="chosenCount" class="small">${esc(t('what.chosenCount', { n: ids }))}</p>`
        : '';
    const orders = Object.keys(ORDERS)
      .map((k) => choice('order', k, order === k, t(`what.o_${k}`), t(`what.o_${k}Hint`)))
      .join('');
    return (
      head('what') +
      `<div class="choice-2">` +
      choice('farmMode', 'all', mode === 'all', t('what.all'), t('what.allHint')) +
      choice('farmMode', 'chosen', mode === 'chosen', t('what.chosen'), t('what.chosenHint')) +
      `</div>${chosen}` +
      `<h3 class="sub">${esc(t('what.order'))}</h3><div class="choice-4">${orders}</div>` +
      `<label class="check"><input type="checkbox" name="skipRefundable"${d.skipRefundable === false ? '' : ' checked'}>` +
      `<span><b>${esc(t('what.refund'))}</b><small>${esc(t('what.refundHint'))}</small></span></label>` +
      bar({ nextOk: mode === 'all' || ids > 0 })
    );
  },
  options() {
    const s = S();
    const linked = !!(s.telegram && s.telegram.chatId);
    const tg =
      ` <button type="button" class="link" data-action="tg-open">${esc(t('options.telegram'))}: ` +
      `${esc(t(linked ? 'options.telegramOn' : 'options.telegramSetup'))}</button>`;
    return (
      head('options') +
      `<div class="toggles">` +
      toggle('play', null, true, { disabled: true }) +
      toggle('awake', 'keepAwake', s.keepAwake === true) +
      toggle('autostart', 'autostart', s.autostart === true) +
      toggle('tray', 'minimizeToTray', s.minimizeToTray !== false) +
      toggle('notify', 'notifyWindows', s.notifyWindows !== false, { extra: tg }) +
      toggle('updates', 'autoUpdate', s.autoUpdate !== false) +
      toggle('feed', 'feed', s.feed !== false) +
      `</div>` +
      (state.stepError ? `<p class="err" role="alert">${esc(state.stepError)}</p>` : '') +
      bar()
    );
  },
  start() {
    const d = D();
    const b = state.signin?.kind === 'ok' ? state.signin.bot : null;
    const account = b?.Nickname || d.name || d.login || '—';
    const games =
      d.farmMode === 'chosen' ? t('start.gamesChosen', { n: parseAppIds(d.chosenText).length }) : t('start.gamesAll');
    const row = (k, v) => `<div><dt>${esc(t(k))}</dt><dd>${esc(v)}</dd></div>`;
    return (
      head('start') +
      `<dl class="summary">${row('start.account', account)}${row('start.games', games)}` +
      `${row('start.order', t(`what.o_${orderOf(d)}`))}</dl>` +
      `<p id="startErr" class="err" role="alert" hidden></p>` +
      `<div class="start-go"><button type="button" class="btn btn-primary btn-lg" data-action="finish">` +
      `${esc(t('start.button'))}</button></div>` +
      bar({ next: false })
    );
  },
};

export function renderWizard() {
  const view = $('#view');
  if (!view) return;
  const rail = STEPS.map((name, i) => {
    const on = i === state.step;
    const reached = i <= state.maxStep;
    const cls = ['rail-step', on && 'is-on', reached && !on && 'is-done'].filter(Boolean).join(' ');
    const act = reached ? ` data-action="goto" data-step="${i}"` : ' disabled';
    return (
      `<button type="button" class="${cls}"${act}${on ? ' aria-current="step"' : ''}>` +
      `<span class="rail-n">${i + 1}</span><span>${esc(t(`steps.${name}`))}</span></button>`
    );
  }).join('');
  const back =
    S().wizardDone === true && accountsList().length
      ? `<button type="button" class="rail-back" data-action="to-dash">← ${esc(t('app.toDash'))}</button>`
      : '';
  view.innerHTML =
    `<section class="wiz"><nav class="wiz-rail">${rail}${back}</nav>` +
    `<div id="wizStep" class="wiz-step panel"></div></section>`;
  renderStep();
}

const KEPT_FIELDS = ['login', 'password', 'code'];

// Engine and sign-in updates redraw the step while the user types: what was typed, and where,
// survives the redraw.
export function renderStep() {
  const box = $('#wizStep');
  if (!box) return;
  const kept = {};
  for (const name of KEPT_FIELDS) {
    const el = box.querySelector(`[name="${name}"]`);
    if (el) kept[name] = el.value;
  }
  const active = document.activeElement;
  const focused = active && box.contains(active) && KEPT_FIELDS.includes(active.name) ? active.name : null;
  const name = STEPS[state.step] ?? STEPS[0];
  box.dataset.step = name;
  box.innerHTML = stepRenderers[name]();
  const field = (n) => box.querySelector(`[name="${n}"]`);
  if ('login' in kept && field('login')) field('login').value = kept.login;
  if (kept.password && field('password')) field('password').value = kept.password;
  if (kept.code && field('code')) field('code').value = kept.code;
  if (name === 'intro') updateCalc();
  const code = field('code');
  const back = focused && field(focused);
  if (code) code.focus();
  else if (back) back.focus();
  else if (name === 'signin' && field('login') && !field('login').value) field('login').focus();
}

function updateCalc() {
  const out = $('#calcOut');
  if (!out) return;
  const r = nextSlot($('#wizStep [name="lvl"]')?.value ?? D().level ?? 0);
  out.textContent = t('intro.calcResult', { next: r.next, badges: r.badges, xp: r.xp });
}

// Only the options step stores anything before "Start farming", and only when it is left forward.
export async function persistStep() {
  if (STEPS[state.step] !== 'options') return;
  const s = S();
  await saveSettings({
    keepAwake: !!s.keepAwake,
    autostart: !!s.autostart,
    minimizeToTray: s.minimizeToTray !== false,
    autoUpdate: s.autoUpdate !== false,
    feed: s.feed !== false,
    notifyWindows: s.notifyWindows !== false,
  });
  if (S().feed === false) state.feed = null;
}

// Leaves the wizard without saving; an account that was being added leaves the engine again.
export async function toDash() {
  const draft = state.draft;
  leaveWizard();
  if (draft && !accountsList().some((a) => a?.bot === draft.bot)) {
    await stopBot(draft.bot);
    await deleteBot(draft.bot);
  } else {
    await restoreBotConfig(draft);
  }
}

// The bot whose configuration a sign-in of the open wizard saved (paused by default, or disabled
// on the QR road), or null.
let signinConfigured = null;

// A wizard left without "Start farming" stores nothing, so a saved account whose bot a sign-in here
// reconfigured gets its own configuration back; it would stay paused at every start otherwise.
async function restoreBotConfig(draft) {
  const touched = signinConfigured !== null && signinConfigured === draft?.bot;
  signinConfigured = null;
  const saved = touched ? accountsList().find((a) => a?.bot === draft.bot) : null;
  if (!saved) return;
  try {
    await saveBot(saved.bot, botConfig(saved));
  } catch (e) {
    console.warn('bot configuration', e);
  }
}

function leaveWizard() {
  signIn.cancel();
  state.draft = null;
  state.mode = 'dash';
  render();
  startPolling();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const FINISH = { findAttempts: 20, findPause: 750 };

export async function finish(button) {
  // A sign-in still running would go on checking after the wizard closed and, giving up, stop the
  // bot that this finish starts.
  signIn.cancel();
  const label = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = t('start.saving');
  }
  const err = $('#startErr');
  if (err) err.hidden = true;
  const copy = { ...state.draft };
  const added = !accountsList().some((a) => a?.bot === copy.bot);
  try {
    await patchAccounts((list) => ({
      wizardDone: true,
      accounts: list.some((a) => a?.bot === copy.bot)
        ? list.map((a) => (a?.bot === copy.bot ? copy : a))
        : [...list, copy],
      current: copy.bot,
    }));
    try {
      await api.setAutostart(!!S().autostart);
    } catch (e) {
      console.warn('autostart', e);
    }
    await restartEngineIfNeeded();
    await saveBot(copy.bot, botConfig(copy));
    const ids = copy.farmMode === 'chosen' ? parseAppIds(copy.chosenText) : [];
    if (ids.length) {
      // The engine reloads a bot after a configuration change; queue once it knows it again.
      for (let i = 0; i < FINISH.findAttempts; i += 1) {
        if (await getBot(copy.bot)) break;
        await sleep(FINISH.findPause);
      }
      await queueGames(copy.bot, ids);
    }
    await startBot(copy.bot);
    signinConfigured = null;
  } catch (e) {
    console.warn('finish', e);
    const line = $('#startErr');
    if (line) {
      line.textContent = engineErrorText(e);
      line.hidden = false;
    }
    if (button) {
      button.disabled = false;
      button.textContent = label || t('start.button');
    }
    return;
  }
  state.draft = null;
  state.mode = state.letters ? 'ach' : added ? 'home' : 'dash';
  if (S().feed !== false && !state.feed) loadFeed();
  render();
  startPolling();
}

// ---------------------------------------------------------------------------------------------
// Steam sign-in (page side)

function onSignInState(report) {
  state.signin = report;
  if (report.kind === 'ok' && state.draft) {
    const bot = state.draft.bot;
    const b = report.bot ?? null;
    state.loggedOnSince[bot] = Date.now();
    state.bots[bot] = b;
    const patch = { name: b?.Nickname ?? '', avatar: b?.AvatarHash ?? null };
    Object.assign(state.draft, patch);
    saveAccount(bot, patch)
      .then(() => renderAccounts(true))
      .catch((e) => console.warn('account', e));
  }
  if (state.mode === 'wizard') renderStep();
  // The form came back in place of the spinner, which had the focus: the corrected password is
  // typed next.
  if (report.kind === 'error' && report.reason === 'password') {
    const field = $('#signinForm [name="password"]');
    field?.focus();
    field?.select();
  }
}

export const signIn = new SignIn(onSignInState, {
  toInteractive: () => engineMode(true),
  toHeadless: () => engineMode(false),
});

function cancelSignIn() {
  signIn.cancel();
}

// One Steam account in two bots would have the bots fight over it.
export function takenLogin(login) {
  const wanted = String(login ?? '').toLowerCase();
  const draftBot = state.draft?.bot;
  return accountsList().some((a) => a?.bot !== draftBot && String(a?.login ?? '').toLowerCase() === wanted);
}

function setSignin(next) {
  state.signin = next;
  renderStep();
}

async function onSignInSubmit(form) {
  const login = String(form.elements.login?.value ?? '').trim();
  const password = String(form.elements.password?.value ?? '');
  if (!login || !password || !state.draft) return;
  if (takenLogin(login)) return setSignin({ kind: 'error', reason: 'dup' });
  state.draft.login = login;
  try {
    await bootEngine();
    if (state.signin?.kind === 'password') {
      await signIn.submitPassword(password);
    } else {
      signinConfigured = state.draft.bot;
      await signIn.begin(state.draft, password);
    }
  } catch (e) {
    console.warn('sign-in', e);
    setSignin({ kind: 'error', reason: failureReason(e, 'generic') });
  }
}

async function onQrSignIn() {
  if (!state.draft) return;
  const login = String($('#wizStep [name="login"]')?.value ?? '').trim();
  if (!login || takenLogin(login)) {
    setSignin({ kind: 'error', reason: login ? 'dup' : 'login' });
    $('#wizStep [name="login"]')?.focus();
    return;
  }
  state.draft.login = login;
  signinConfigured = state.draft.bot;
  try {
    await loadQr();
    await signIn.beginQr(state.draft);
  } catch (e) {
    console.warn('qr sign-in', e);
    setSignin({ kind: 'error', reason: e?.message === 'noqr' ? 'noqr' : failureReason(e, 'qr') });
  }
}

const CODE_TYPES = { email: INPUT.SteamGuard, app: INPUT.TwoFactor, parental: INPUT.Parental };

async function onCodeSubmit(form) {
  const value = String(form.elements.code?.value ?? '').trim();
  const kind = form.dataset.kind;
  const type = CODE_TYPES[kind];
  if (!value || type === undefined) return;
  if (form.closest('#dInput')) return submitDashInput(type, value);
  try {
    await signIn.submitCode(type, value);
  } catch (e) {
    console.warn('code', e);
    setSignin({ kind, reason: failureReason(e, 'code') });
  }
}

async function qrCancel() {
  try {
    await signIn.cancelQr();
  } catch (e) {
    console.warn('qr cancel', e);
  }
  setSignin({ kind: 'form' });
}

async function signinReset() {
  signIn.cancel();
  const bot = state.draft?.bot;
  if (bot) await stopBot(bot);
  state.signin = { kind: 'form' };
  state.maxStep = state.step;
  renderWizard();
}

const SIGNIN_ERRORS = ['password', 'rate', 'code', 'generic', 'qr', 'noqr', 'login', 'dup'];

// What the engine did with an input cut off by its restart is not known, so it is not said to
// have been refused.
const failureReason = (e, refused) => (errorCode(e) === ENGINE_RESTARTED ? ENGINE_RESTARTED : refused);

function signinErrorText(reason) {
  if (reason === ENGINE_RESTARTED) return engineErrorText(reason);
  return t(`signin.err_${SIGNIN_ERRORS.includes(reason) ? reason : 'generic'}`);
}

function signinView() {
  const s = state.signin ?? { kind: 'form' };
  switch (s.kind) {
    case 'qr':
      return qrBox(s.url);
    case 'leaving':
      return spinner(t('account.leaving'));
    case 'connecting':
      return spinner(t('signin.connecting'));
    case 'email':
    case 'app':
    case 'parental':
      return guardBox(s.kind, s.reason);
    case 'ok':
      return signedInCard(s.bot);
    default:
      return signinForm(s);
  }
}

function signinForm(s) {
  const ready = state.engine.phase === 'ready';
  const off = ready ? '' : ' disabled';
  const note =
    s.kind === 'error'
      ? `<p class="err" role="alert">${esc(signinErrorText(s.reason))}</p>`
      : `<p class="small privacy">${esc(t('signin.privacy'))}</p>`;
  // Nothing is under way after a failure: the text without the spinner.
  const failed = state.engine.phase === 'error';
  const wait = ready
    ? ''
    : `<span class="wait${failed ? ' err' : ''}">${failed ? '' : '<i class="spin"></i>'}${esc(engineText())}</span>`;
  return (
    `<form id="signinForm" class="signin-form" autocomplete="off">` +
    `<label class="field"><span>${esc(t('signin.login'))}</span>` +
    `<input type="text" name="login" value="${esc(D().login ?? '')}" required spellcheck="false" ` +
    `autocapitalize="off" autocomplete="username"><small class="hint">${esc(t('signin.loginHint'))}</small></label>` +
    `<label class="field"><span>${esc(t('signin.password'))}</span>` +
    `<input type="password" name="password" required autocomplete="current-password"></label>` +
    note +
    `<div class="row"><button type="submit" class="btn btn-primary"${off}>${esc(t('signin.submit'))}</button>` +
    `<button type="button" class="btn" data-action="signin-qr"${off}>${esc(t('signin.qrButton'))}</button>` +
    `${wait}</div></form>`
  );
}

const GUARD_KINDS = ['email', 'app', 'parental'];

export function guardBox(kind, reason) {
  const k = GUARD_KINDS.includes(kind) ? kind : 'email';
  const steps = k === 'parental' ? [] : t(`signin.${k}Steps`);
  const list =
    Array.isArray(steps) && steps.length
      ? `<ol class="steps">${steps.map((line) => `<li>${esc(line)}</li>`).join('')}</ol>`
      : '';
  const note = k === 'app' ? `<p class="small">${esc(t('signin.appNote'))}</p>` : '';
  const err =
    reason === 'code' || reason === ENGINE_RESTARTED ? `<p class="err" role="alert">${esc(signinErrorText(reason))}</p>` : '';
  return (
    `<div class="guard"><h3>${esc(t(`signin.${k}Title`))}</h3><p class="lead">${esc(t(`signin.${k}Lead`))}</p>` +
    list +
    `<form id="codeForm" class="code-form" data-kind="${k}" autocomplete="off">` +
    `<label class="field"><span>${esc(t('signin.code'))}</span>` +
    `<input type="text" name="code" maxlength="${k === 'parental' ? 8 : 5}" required spellcheck="false" ` +
    `autocapitalize="characters" autocomplete="one-time-code"></label>` +
    `<button type="submit" class="btn btn-primary">${esc(t('signin.confirm'))}</button></form>` +
    `${note}</div>${err}`
  );
}

// The QR encoder is a classic script that defines a global; it is fetched on the first QR sign-in
// rather than with the page.
let qrLoading = null;

export function loadQr() {
  if (typeof globalThis.qrcode === 'function') return Promise.resolve();
  qrLoading ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = 'vendor/qrcode.js';
    script.onload = () => resolve();
    script.onerror = () => {
      qrLoading = null;
      script.remove();
      reject(new Error('qr encoder'));
    };
    document.head.append(script);
  });
  return qrLoading;
}

// The engine's challenge as a QR code for the Steam app.
export function qrSvg(url) {
  try {
    const make = globalThis.qrcode;
    const qr = make(0, 'M');
    qr.addData(String(url ?? ''));
    qr.make();
    return qr.createSvgTag({ cellSize: 6, margin: 2, scalable: true });
  } catch (e) {
    console.warn('qr code', e);
    return '';
  }
}

export function qrBox(url) {
  const steps = t('signin.qrSteps');
  const list = Array.isArray(steps) ? steps.map((line) => `<li>${esc(line)}</li>`).join('') : '';
  return (
    `<div class="qr-box"><div class="qr-code">${qrSvg(url)}</div><div class="qr-text">` +
    `<h3>${esc(t('signin.qrTitle'))}</h3>` +
    `<p class="lead">${esc(t('signin.qrLead', { login: D().login ?? '' }))}</p>` +
    `<ol class="steps">${list}</ol>` +
    `<p class="small">${esc(t('signin.qrNote'))} ` +
    `<button type="button" class="link" data-action="qr-cancel">${esc(t('signin.qrCancel'))}</button></p>` +
    `</div></div>`
  );
}

function signedInCard(b) {
  const name = b?.Nickname || D().login || '';
  return (
    `<div class="signed"><img class="signed-avatar" src="${esc(avatarUrl(b?.AvatarHash))}" alt="">` +
    `<div class="signed-text"><b>${esc(t('signin.signedIn', { name }))}</b>` +
    `<p class="small">${esc(t('signin.signedInLead'))}</p>` +
    `<div class="row"><button type="button" class="btn btn-quiet btn-sm" data-action="logout">` +
    `${esc(t('account.logout'))}</button>` +
    `<button type="button" class="link" data-action="signin-reset">${esc(t('signin.another'))}</button></div>` +
    `</div></div>`
  );
}

// ---------------------------------------------------------------------------------------------
// Dashboard, polling and notifications

export const POLL_EVERY = 3000;
export const QUEUE_MAX = 30;
let pollTimer = null;

export function accountStatus(bot) {
  return botStatus(botOf(bot), {
    loggedOnSince: state.loggedOnSince[bot] || 0,
    waking: isWaking(state.wake[bot]),
  });
}

// Polls are not serialised; each applies its answer for all accounts in one pass.
export async function pollOnce() {
  const list = accountsList().filter((a) => a && a.bot);
  const answer = await getBots(list.map((a) => a.bot));
  // An empty answer is also what an engine that ended on its own gives.
  if (list.length && !Object.keys(answer).length) await noticeEngineEnd();
  const now = Date.now();
  const saved = new Set(accountsList().map((a) => a?.bot));
  let remember = Promise.resolve();
  for (const { bot } of list) {
    // Logged out while the request was under way.
    if (!saved.has(bot)) continue;
    const b = Object.hasOwn(answer, bot) ? answer[bot] ?? null : null;
    state.bots[bot] = b;
    state.loggedOnSince[bot] = b?.IsConnectedAndLoggedOn ? state.loggedOnSince[bot] || now : 0;
    const w = wakeStep(state.wake[bot], b, now);
    state.wake[bot] = w;
    if (w.kick) kickFarming(bot).catch((e) => console.warn('nudge', e));
    watchForNews(bot, b);
    // One at a time: each settings patch must start from the one before it.
    remember = remember.then(() => rememberAccount(bot, b)).catch((e) => console.warn('account', e));
  }
  if (state.mode === 'dash') {
    const shown = cur()?.bot;
    if (shown) loadSets(shown);
  }
  drawPolled();
  await remember;
}

// While the window is hidden in the tray the polls keep the figures and the notifications going
// but draw nothing; the page draws once when it is shown again. Redrawing an unseen page on every
// poll kept the web process and its collector busy for nothing.
let drawWaiting = false;

export const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

function drawPolled() {
  if (pageHidden()) {
    drawWaiting = true;
    return;
  }
  drawWaiting = false;
  if (state.mode === 'home') renderHome();
  if (state.mode === 'dash') {
    updateDash();
    // The claim buttons follow the accounts' connections.
    free?.paint();
  }
  renderAccounts();
}

function drawSets() {
  if (pageHidden()) drawWaiting = true;
  else updateSets();
}

export function onVisibilityChange() {
  if (pageHidden() || !drawWaiting) return;
  if (state.mode === 'dash') updateSets();
  drawPolled();
}

// An engine killed or crashed while the page runs fails every request; the chip must not go on
// saying "ready". The error phase offers "Try again", which then boots (starts) it anew.
async function noticeEngineEnd() {
  if (!engineBooted || state.engine.phase !== 'ready') return;
  let info;
  try {
    info = await api.engineInfo();
  } catch {
    return;
  }
  if (info?.running !== false || !engineBooted || state.engine.phase !== 'ready') return;
  engineBoot = null;
  engineBooted = false;
  setEngine('error', 0, 'engine_not_running');
}

// Every account reads as stopped while the engine refuses us; the note says why. It is shown where
// the accounts' states are, and goes once a request reaches the engine again.
export const bannedNote = () =>
  state.engineBanned ? `<p class="engine-note" role="alert">${esc(engineErrorText('engine_banned'))}</p>` : '';

function updateEngineNote() {
  const box = $('#dEngine');
  if (!box) return;
  const html = bannedNote();
  box.hidden = html === '';
  paint(box, html);
}

watchBan((banned) => {
  if (state.engineBanned === banned) return;
  state.engineBanned = banned;
  if (pageHidden()) drawWaiting = true;
  else if (state.mode === 'dash') updateEngineNote();
  else if (state.mode === 'home') renderHome();
});

const pollSafely = () => pollOnce().catch((e) => console.warn('poll', e));

export function startPolling() {
  stopPolling();
  if (!accountsList().length) return;
  pollSafely();
  pollTimer = repeatEvery(POLL_EVERY, pollSafely);
}

export function stopPolling() {
  if (pollTimer !== null) pollTimer();
  pollTimer = null;
}

const realClock = {
  now: () => performance.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h),
};

// Calls fn every `ms` on a fixed grid: each call is due one period after the one before was due,
// not after it ran. A hidden page's timers fire late (WebKit rounds them up to whole seconds), and
// setInterval added that lateness to every period: the 3 s polls came every 4 s in the tray.
// Gives the function that stops it.
export function repeatEvery(ms, fn, clock = realClock) {
  let due = clock.now() + ms;
  let handle = null;
  let stopped = false;
  const arm = () => {
    handle = clock.setTimeout(tick, Math.max(0, due - clock.now()));
  };
  const tick = () => {
    if (stopped) return;
    const now = clock.now();
    // After a long stall (a suspended machine) a new grid starts rather than a burst of catch-ups.
    due = now - due >= ms ? now + ms : due + ms;
    arm();
    fn();
  };
  arm();
  return () => {
    stopped = true;
    clock.clearTimeout(handle);
  };
}

export function watchForNews(bot, b) {
  const status = botStatus(b, {
    loggedOnSince: state.loggedOnSince[bot] || 0,
    waking: isWaking(state.wake[bot]),
  });
  const input = Number(b?.RequiredInput) || 0;
  const prev = state.seen[bot];
  // Farmed since the page started and not yet done; "scanning" right after the last card keeps it.
  const farmed = (!!prev?.farmed || status === 'farming') && status !== 'done';
  state.seen[bot] = { status, input, farmed };
  if (!prev) return;
  if (prev.farmed && status === 'done') notify('done', bot);
  const signingIn = state.mode === 'wizard' && state.draft?.bot === bot;
  if (input && !prev.input && !signingIn) notify('input', bot);
}

export function notify(kind, bot) {
  const name = nameOf(bot);
  return notifyText(t(`notify.${kind}Title`), t(`notify.${kind}Body`, { name }));
}

export async function notifyText(title, body) {
  const s = S();
  const sent = [];
  if (s.notifyWindows !== false) {
    sent.push(Promise.resolve().then(() => api.notifyToast(title, body)).catch((e) => console.warn('toast', e)));
  }
  const tg = s.telegram;
  if (tg && tg.token && tg.chatId) {
    sent.push(
      Promise.resolve()
        .then(() => api.telegramSend(tg.token, tg.chatId, `${title}\n${body}`))
        .catch((e) => console.warn('telegram', e)),
    );
  }
  await Promise.all(sent);
}

export function fmtMinutes(minutes) {
  const m = Math.floor(Number(minutes) || 0);
  if (m <= 0) return '—';
  const days = Math.floor(m / 1440);
  const hours = Math.floor((m % 1440) / 60);
  const rest = m % 60;
  if (days) return `${days} ${t('time.d')} ${hours} ${t('time.h')}`;
  if (hours) return `${hours} ${t('time.h')} ${rest} ${t('time.m')}`;
  return `${rest} ${t('time.m')}`;
}

export function renderDash() {
  const view = $('#view');
  if (!view) return;
  const a = cur();
  view.innerHTML =
    `<section class="dash">` +
    `<div id="dEngine" hidden></div>` +
    `<div id="dHead" class="panel d-head"></div>` +
    `<div id="dSale" class="d-sale" hidden></div>` +
    `<div id="dFree" class="d-free" hidden></div>` +
    `<div id="dInput" class="panel d-input" hidden></div>` +
    `<div class="dash-grid"><div class="d-main">` +
    `<div id="dNow" class="panel d-now"></div><div id="dStats" class="d-stats"></div>` +
    `<div id="dQueue" class="panel d-queue"></div></div>` +
    `<aside class="d-side"><div id="dLevel" class="panel d-level">` +
    `<h3>${esc(`${t('dash.levelTitle1')} ${t('dash.levelTitle2')}`)}</h3>` +
    `<p class="small">${esc(t('dash.levelLead'))}</p>` +
    `<label class="lvl-row"><span>${esc(t('dash.levelYour'))}</span>` +
    `<input type="number" name="lvl" min="0" max="5000" inputmode="numeric" value="${esc(a?.level ?? 0)}"></label>` +
    `<div class="bar"><i id="lvlBar"></i></div><p id="lvlA" class="lvl-a"></p><p id="lvlB" class="small"></p>` +
    `<p id="lvlErr" class="err small" role="alert" hidden></p>` +
    `<button type="button" class="btn btn-primary btn-sm" data-href="${esc(SITE)}">${esc(t('dash.site'))}</button>` +
    `</div><div id="dSets" class="d-sets"></div></aside></div></section>`;
  drawn = new WeakMap();
  updateLevel();
  updateDash();
  updateSale();
  updateSets();
  free?.paint();
}

// Only the last of the writes that typing starts decides what the field shows: a refused one
// puts the stored level back into it and says why under it.
let levelWrites = 0;
async function saveLevel(bot, level) {
  const mine = ++levelWrites;
  let failure = null;
  try {
    await saveAccount(bot, { level });
  } catch (e) {
    console.warn('level', e);
    failure = e;
  }
  if (mine !== levelWrites || cur()?.bot !== bot) return;
  const line = $('#lvlErr');
  if (line) {
    line.hidden = !failure;
    line.textContent = failure ? saveFailedText(failure) : '';
  }
  const field = $('#dLevel [name="lvl"]');
  if (!failure || !field) return;
  field.value = String(cur()?.level ?? 0);
  updateLevel();
}

export function updateLevel() {
  const box = $('#dLevel');
  if (!box) return;
  const field = box.querySelector('[name="lvl"]');
  const typed = field && String(field.value).trim() !== '' ? field.value : null;
  const r = nextSlot(typed ?? cur()?.level ?? 0);
  const fill = $('#lvlBar');
  if (fill) fill.style.width = `${Math.max(4, r.progress * 100)}%`;
  $('#lvlA').textContent = t('dash.levelProgress', { level: r.level, next: r.next });
  $('#lvlB').textContent = t('dash.levelNeed', { badges: r.badges, xp: r.xp });
}

// Regions are rewritten only when their markup changed, so a quiet poll touches nothing.
let drawn = new WeakMap();
function paint(el, html) {
  if (!el || drawn.get(el) === html) return;
  el.innerHTML = html;
  drawn.set(el, html);
}

const farmerOf = (b) => (b && typeof b.CardsFarmer === 'object' && b.CardsFarmer) || {};
const gamesOf = (v) => (Array.isArray(v) ? v.filter((g) => g && typeof g === 'object') : []);
export const hoursText = (g) => t('dash.hours', { h: formatNumber(g?.HoursPlayed, 1) });

export function updateDash() {
  if (state.mode !== 'dash' || !$('#dHead')) return;
  const a = cur();
  const bot = a?.bot ?? '';
  const b = botOf(bot);
  const status = accountStatus(bot);
  const cf = farmerOf(b);
  const toFarm = gamesOf(cf.GamesToFarm);
  const current = gamesOf(cf.CurrentGamesFarming)[0] ?? null;
  updateEngineNote();
  paint($('#dHead'), headHtml(bot, b, status, cf));
  updateInput(bot, b);
  paint($('#dNow'), nowHtml(current));
  const cards = toFarm.reduce((n, g) => n + (Number(g.CardsRemaining) || 0), 0);
  const stat = (value, key) => `<div class="stat"><b>${esc(value)}</b><span>${esc(t(key))}</span></div>`;
  paint(
    $('#dStats'),
    stat(cards, 'dash.cardsLeft') +
      stat(toFarm.length, 'dash.gamesLeft') +
      stat(fmtMinutes(spanMinutes(cf.TimeRemaining)), 'dash.timeLeft'),
  );
  paint($('#dQueue'), queueHtml(toFarm, current));
}

function headHtml(bot, b, status, cf) {
  const a = accountOf(bot);
  const list = accountsList();
  const running = !!b?.KeepRunning;
  const button = (action, key, primary) =>
    `<button type="button" class="btn${primary ? ' btn-primary' : ''}" data-action="${action}">${esc(t(key))}</button>`;
  let buttons = '';
  if (running && b?.IsConnectedAndLoggedOn) {
    buttons += cf.Paused === true ? button('resume', 'dash.resume', true) : button('pause', 'dash.pause', false);
  }
  buttons += running ? button('stop', 'dash.stop', false) : button('start-bot', 'dash.startBot', true);
  const tabs =
    list.length > 1
      ? `<div class="d-tabs" role="tablist">${list
          .map((x) => {
            const on = x.bot === bot;
            const xb = botOf(x.bot);
            return (
              `<button type="button" class="d-tab${on ? ' is-on' : ''}" role="tab" aria-selected="${on}" ` +
              `data-action="switch-account" data-bot="${esc(x.bot)}">` +
              `<img src="${esc(avatarUrl(xb?.AvatarHash || x.avatar))}" alt="">` +
              `<span>${esc(nameOf(x.bot))}</span><i class="sdot" data-s="${esc(accountStatus(x.bot))}"></i></button>`
            );
          })
          .join('')}</div>`
      : '';
  return (
    `<div class="d-who"><img class="d-avatar" src="${esc(avatarUrl(b?.AvatarHash || a?.avatar))}" alt="">` +
    `<div class="d-name"><h2>${esc(nameOf(bot))}</h2>` +
    `<span class="pill" data-s="${esc(status)}">${esc(t(`dash.status_${status}`))}</span></div>` +
    `<span class="spacer"></span><div class="d-actions">${buttons}</div></div>${tabs}`
  );
}

// Rebuilt only when the asked input changes, so what the user types survives the polls.
function updateInput(bot, b) {
  const box = $('#dInput');
  if (!box) return;
  const need = Number(b?.RequiredInput) || 0;
  box.hidden = need === 0;
  const key = `${bot}:${need}`;
  if (box.dataset.need === key) return;
  box.dataset.need = key;
  box.innerHTML = inputHtml(need);
}

function inputHtml(need) {
  switch (need) {
    case 0:
      return '';
    case INPUT.Password:
      return (
        `<form id="dashPassword" class="dash-password" autocomplete="off">` +
        `<p><b>${esc(t('dash.needPassword'))}</b></p><div class="row">` +
        `<input type="password" name="password" required autocomplete="current-password" ` +
        `placeholder="${esc(t('signin.password'))}" aria-label="${esc(t('signin.password'))}">` +
        `<button type="submit" class="btn btn-primary">${esc(t('dash.passwordSubmit'))}</button>` +
        `<button type="button" class="btn" data-action="relogin">${esc(t('signin.qrButton'))}</button></div>` +
        `<p class="small">${esc(t('signin.privacy'))}</p></form>`
      );
    case INPUT.SteamGuard:
      return guardBox('email', state.dashInputError);
    case INPUT.TwoFactor:
      return guardBox('app', state.dashInputError);
    case INPUT.Parental:
      return guardBox('parental', state.dashInputError);
    default:
      // Nothing here can answer it: the wizard's sign-in step can.
      return (
        `<div class="row"><b>${esc(t('dash.status_input'))}</b><span class="spacer"></span>` +
        `<button type="button" class="btn btn-primary" data-action="relogin">${esc(t('signin.submit'))}</button></div>`
      );
  }
}

function nowHtml(current) {
  const label = `<p class="kicker">${esc(t('dash.now'))}</p>`;
  if (!current) {
    return `<div class="d-now-art is-empty" aria-hidden="true">♦</div><div>${label}<p class="muted">${esc(t('dash.nothing'))}</p></div>`;
  }
  return (
    `<span class="d-now-art"><img src="${esc(capsule(current.AppID))}" alt=""></span>` +
    `<div>${label}<h2>${esc(current.GameName ?? '')}</h2>` +
    `<p class="muted">${esc(t('dash.cardsInGame', { n: Number(current.CardsRemaining) || 0 }))} · ` +
    `${esc(hoursText(current))}</p></div>`
  );
}

function queueHtml(toFarm, current) {
  const rows = toFarm.filter((g) => !current || g.AppID !== current.AppID).slice(0, QUEUE_MAX);
  const title = `<h3>${esc(t('dash.queue'))}</h3>`;
  if (!toFarm.length) return `${title}<p class="muted">${esc(t('dash.queueEmpty'))}</p>`;
  // The one game left is the one being farmed.
  if (!rows.length) return title;
  const items = rows
    .map((g) => {
      const data = `data-app="${esc(Number(g.AppID) || 0)}" data-name="${esc(g.GameName ?? '')}"`;
      return (
        `<li class="q-row"><span class="q-art"><img src="${esc(capsule(g.AppID))}" alt="" loading="lazy"></span>` +
        `<div class="q-name"><b>${esc(g.GameName ?? '')}</b><small>${esc(hoursText(g))}</small></div>` +
        `<span class="pill" title="${esc(t('dash.cardsLeft'))}">♦ ${esc(Number(g.CardsRemaining) || 0)}</span>` +
        `<button type="button" class="btn btn-sm" data-action="farm-next" ${data}>${esc(t('dash.farmNext'))}</button>` +
        `<button type="button" class="btn btn-sm btn-quiet" data-action="skip" ${data}>${esc(t('dash.skip'))}</button></li>`
      );
    })
    .join('');
  return `${title}<ul class="q-list">${items}</ul>`;
}

export async function submitDashInput(type, value) {
  const bot = cur()?.bot;
  if (!bot) return;
  try {
    await sendInput(bot, type, value);
    state.dashInputError = null;
    await startBot(bot);
  } catch (e) {
    console.warn('input', e);
    state.dashInputError = failureReason(e, 'code');
    // The next update rebuilds the panel, now with the error.
    const box = $('#dInput');
    if (box) delete box.dataset.need;
  }
  await pollOnce();
}

// A refused switch leaves the shown account as it is, and that account's menu says why.
export async function switchAccount(bot) {
  if (!accountsList().some((a) => a?.bot === bot) || cur()?.bot === bot) return;
  try {
    await saveSettings({ current: bot });
  } catch (e) {
    console.warn('switch', e);
    state.accountOpen = bot;
    state.accountError = { bot, key: 'app.saveFailed', error: String(e?.message || e) };
    renderAccounts(true);
    return;
  }
  state.dashInputError = null;
  if (state.mode === 'dash') renderDash();
  else if (state.mode === 'home') renderHome();
  renderAccounts(true);
  loadSets(bot);
}

// The engine lets the bot go first: the settings store deletes the engine files of every account a
// patch removes, and a bot still running could write them again. The account leaves the settings
// last, and stays shown when that fails.
export async function logout(bot) {
  const target = bot || state.draft?.bot || cur()?.bot;
  if (!target) return;
  const saved = accountsList().some((a) => a?.bot === target);
  state.accountOpen = null;
  state.accountError = null;
  renderAccounts(true);
  const yes = await ask(
    t('account.logoutTitle', { name: nameOf(target) }),
    t('account.logoutConfirm'),
    t('account.logout'),
  );
  if (!yes) return;
  const draftHasIt = state.draft?.bot === target;
  if (draftHasIt) signIn.cancel();
  const rest = accountsList().filter((a) => a?.bot !== target);
  if (!rest.length) {
    // The wizard starts afresh: a sign-in running for another prepared bot ends as well, and that
    // bot, which no saved account has, leaves the engine with the logged-out one.
    const abandoned = state.draft && state.draft.bot !== target ? state.draft.bot : null;
    const before = { mode: state.mode, step: state.step, maxStep: state.maxStep, draft: state.draft };
    signIn.cancel();
    stopPolling();
    state.draft = { ...newAccount(), bot: nextBotName(rest) };
    state.mode = 'wizard';
    state.step = 1;
    state.maxStep = 1;
    state.signin = { kind: 'leaving' };
    render();
    await leaveEngine(target);
    if (abandoned) await leaveEngine(abandoned);
    const failure = await dropAccount(target, saved);
    state.signin = { kind: 'form' };
    if (failure) {
      // Its bot has left the engine; the account signs in again from its sign-in step.
      Object.assign(state, before);
      render();
      startPolling();
      showLogoutFailure(target, failure);
      return;
    }
    forget(target);
    render();
    return;
  }
  await leaveEngine(target);
  const failure = await dropAccount(target, saved);
  if (failure) {
    render();
    showLogoutFailure(target, failure);
    return;
  }
  forget(target);
  if (state.mode === 'wizard' && (draftHasIt || !saved)) {
    if (saved) {
      leaveWizard();
    } else {
      state.draft = { ...newAccount(), bot: target };
      state.signin = { kind: 'form' };
      renderWizard();
    }
  } else {
    render();
  }
}

async function leaveEngine(bot) {
  await stopBot(bot);
  await deleteBot(bot);
}

// Answers the failure of the settings patch that removes a saved account, or null. An account that
// was only being signed in is in no settings, so nothing of it can stay behind there.
async function dropAccount(target, saved) {
  try {
    await patchAccounts((list) => {
      const left = list.filter((a) => a?.bot !== target);
      const current = left.some((a) => a?.bot === S().current) ? S().current : left[0]?.bot ?? '';
      return { accounts: left, current, wizardDone: left.length > 0 };
    });
    return null;
  } catch (e) {
    console.warn('logout', e);
    return saved ? errorText(e) : null;
  }
}

// The next account may get the same bot name: nothing said about this one may name it.
function forget(bot) {
  delete state.bots[bot];
  delete state.cards[bot];
  free?.forgetAccount(bot);
}

// Said in the account's own menu, under the button that was pressed.
function showLogoutFailure(bot, text) {
  state.accountOpen = bot;
  state.accountError = { bot, key: 'account.logoutFailed', error: text };
  renderAccounts(true);
}

// ---------------------------------------------------------------------------------------------
// Sets panel, sale strip and feed

export const SET_LOOKUPS = 40;
const LOOKUP_GAP = 3000;
const SALE_AHEAD_DAYS = 30;
const COMMUNITY = 'https://steamcommunity.com';
const STORE = 'https://store.steampowered.com';
const DAY_MS = 86400000;
const YMD = /^\d{4}-\d{2}-\d{2}$/;

// One inventory read and one lookup run at a time, for all accounts together.
let setsLoading = false;
let setsLookup = false;

const todayUtc = () => new Date().toISOString().slice(0, 10);

export function saleNews(today = todayUtc()) {
  const sales = Array.isArray(state.feed?.sales) ? state.feed.sales : [];
  const sale = sales
    .filter((s) => s && s.kind === 'sale' && YMD.test(s.start) && YMD.test(s.end) && !(s.end < today))
    .sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0))[0];
  if (!sale) return null;
  if (!(sale.start > today)) return { sale, now: true, days: 0 };
  const days = Math.round((Date.parse(`${sale.start}T00:00:00Z`) - Date.parse(`${today}T00:00:00Z`)) / DAY_MS);
  return days <= SALE_AHEAD_DAYS ? { sale, now: false, days } : null;
}

// Read at local noon, so no time zone moves the day.
export const dayText = (ymd) =>
  new Intl.DateTimeFormat(getLang(), { day: 'numeric', month: 'long' }).format(new Date(`${ymd}T12:00:00`));

export const usdText = (cents) =>
  new Intl.NumberFormat(getLang(), { style: 'currency', currency: 'USD' }).format((Number(cents) || 0) / 100);

export function updateSale() {
  const box = $('#dSale');
  if (!box) return;
  const news = saleNews();
  box.hidden = !news;
  if (!news) {
    paint(box, '');
    return;
  }
  const { sale, now, days } = news;
  const name = String(sale.name ?? '');
  const head = now
    ? t('sale.now', { name, date: dayText(sale.end) })
    : t('sale.soon', { name, n: days, date: dayText(sale.start) });
  const rewards = Array.isArray(sale.rewards) ? sale.rewards : [];
  const tip = t(rewards.includes('stickers') ? 'sale.stickers' : 'sale.plain');
  paint(
    box,
    `<span class="sale-star" aria-hidden="true">★</span>` +
      `<p class="sale-text"><b>${esc(head)}</b> <span>${esc(tip)}</span></p>` +
      (now
        ? `<button type="button" class="btn btn-primary btn-sm" data-href="${esc(`${STORE}/explore/`)}">` +
          `${esc(t('sale.open'))}</button>`
        : ''),
  );
}

export async function loadFeed() {
  if (S().feed === false) {
    state.feed = null;
    return;
  }
  try {
    const feed = await api.feedGet();
    state.feed = feed && typeof feed === 'object' && !Array.isArray(feed) ? feed : null;
  } catch (e) {
    console.warn('feed', e);
    state.feed = null;
  }
  updateSale();
  updateSets();
}

const connected = (bot) => botOf(bot)?.IsConnectedAndLoggedOn === true;
const cardsOf = (bot) => (Object.hasOwn(state.cards, bot) ? state.cards[bot] ?? null : null);

export async function loadSets(bot, force = false) {
  if (!bot || setsLoading) return;
  const record = cardsOf(bot);
  // A failed read counts too: the next try comes with the next due read.
  if (!force && record && Date.now() - record.at < SETS_EVERY) return;
  if (!connected(bot)) return;
  setsLoading = true;
  const started = Date.now();
  let next;
  try {
    next = { at: started, games: await cardsByGame(bot), err: false };
  } catch (e) {
    console.warn('inventory', e);
    next = { at: Date.now(), games: null, err: true };
  } finally {
    setsLoading = false;
  }
  // Logged out while the read was under way.
  if (!accountsList().some((a) => a?.bot === bot)) return;
  state.cards[bot] = next;
  if (cur()?.bot === bot) drawSets();
  lookUpSets(bot);
}

export async function lookUpSets(bot) {
  const games = cardsOf(bot)?.games;
  if (setsLookup || !games) return;
  const todo = Object.keys(games)
    .filter((id) => !Object.hasOwn(state.localSets, id))
    .sort((a, b) => Number(a) - Number(b))
    .slice(0, SET_LOOKUPS);
  if (!todo.length) return;
  setsLookup = true;
  try {
    for (const id of todo) {
      try {
        const r = await api.cardSet(Number(id));
        const cards = Number(r?.cards) || 0;
        if (cards > 0) state.localSets[id] = [cards, Number(r?.cents) || 0];
      } catch (e) {
        // Steam asked to slow down: the rest waits for the next read.
        if (errorText(e) === 'rate') return;
        console.warn('card set', id, e);
      }
      if (cur()?.bot === bot) drawSets();
      await sleep(LOOKUP_GAP);
    }
  } finally {
    setsLookup = false;
  }
}

// Our own lookups win over the feed's older figures.
export function knownSets() {
  const feed = state.feed?.sets;
  const base = feed && typeof feed === 'object' && !Array.isArray(feed) ? feed : {};
  return { ...base, ...state.localSets };
}

function setRowHtml(r) {
  const name = r.name || `App ${r.appid}`;
  let note;
  if (r.full) note = t('sets.full');
  else if (r.size) note = t('sets.missing', { n: r.missing, price: usdText(r.price) });
  else note = t('sets.unknown', { n: r.have });
  return (
    `<li class="set-row" tabindex="0" role="link" data-href="${esc(`${COMMUNITY}/my/gamecards/${r.appid}/`)}" ` +
    `title="${esc(t(r.full ? 'sets.craft' : 'sets.buy'))}">` +
    `<span class="set-art"><img src="${esc(capsule(r.appid))}" alt="" loading="lazy"></span>` +
    `<div class="set-name"><b>${esc(name)}</b><small>${esc(note)}</small></div>` +
    `<span class="pill set-pill${r.full ? ' is-full' : ''}">${esc(`${r.have}/${r.size || '?'}`)}</span></li>`
  );
}

export function updateSets() {
  const box = $('#dSets');
  if (!box) return;
  const bot = cur()?.bot ?? '';
  const record = cardsOf(bot);
  const reload = record?.games
    ? `<button type="button" class="btn btn-quiet btn-sm sets-reload" data-action="sets-reload" ` +
      `title="${esc(t('sets.reload'))}" aria-label="${esc(t('sets.reload'))}">↻</button>`
    : '';
  const head = `<div class="sets-head"><h3>${esc(t('sets.title'))}</h3>${reload}</div>`;
  const text = (key) => `<p class="muted small">${esc(t(key))}</p>`;
  let body;
  if (!record) body = text(connected(bot) ? 'sets.loading' : 'sets.waiting');
  else if (!record.games) body = text('sets.err');
  else {
    const rows = nearSets(record.games, knownSets());
    body = rows.length
      ? `<ul class="set-list">${rows.map(setRowHtml).join('')}</ul><p class="small set-note">${esc(t('sets.note'))}</p>`
      : text('sets.empty');
  }
  paint(box, head + body);
}

// Until the new read lands the panel shows the reading (or waiting) text.
function setsReload() {
  const bot = cur()?.bot;
  if (!bot) return;
  loadSets(bot, true);
  state.cards[bot] = null;
  updateSets();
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
    accountName: nameOf,
    command,
    notify: (title, body) => notifyText(title, body),
    openExternal: openLink,
  });
  if (typeof api.onLink === 'function') {
    Promise.resolve(api.onLink((link) => handleLink(link))).catch((e) => console.warn('link listener', e));
  }
  attachHandlers();
  document.addEventListener('visibilitychange', onVisibilityChange);
  initWindow();

  try {
    const stored = await api.settingsGet();
    state.settings = stored && typeof stored === 'object' ? stored : {};
  } catch (e) {
    console.warn('settings', e);
  }
  const lang = detectLang(S().lang);
  // The first render waits for its table, so no text shows in English first.
  await loadLang(lang);
  setLang(lang);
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
  if (state.mode === 'ach') await loadAchievements().catch(() => {});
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

if (typeof document !== 'undefined') start();
