// The page's only door to the native side. Inside the program the shell injects one frozen global
// object; in an ordinary browser an in-memory demo plays the engine and every command instead.

const shell = typeof window !== 'undefined' ? window.__QELVANE__ ?? null : null;

// Event callbacks get either the payload itself or an event record carrying it.
const payloadOf = (e) => (e && typeof e === 'object' && 'payload' in e ? e.payload : e);

export function createBridge(host) {
  const invoke = async (cmd, args = {}) => host.invoke(cmd, args);

  // The listener is in place before the command starts and gone after it, whatever happens.
  async function withProgress(event, cmd, onProgress) {
    const unlisten = await host.listen(event, (e) => {
      if (typeof onProgress === 'function') onProgress(payloadOf(e));
    });
    try {
      return await invoke(cmd);
    } finally {
      try {
        await unlisten?.();
      } catch (e) {
        console.warn('unlisten', event, e);
      }
    }
  }

  return {
    engineInfo: () => invoke('engine_info'),
    engineInstall: (onProgress) => withProgress('engine-progress', 'engine_install', onProgress),
    engineStart: (keepAwake, interactive) =>
      invoke('engine_start', { keepAwake: !!keepAwake, interactive: !!interactive }),
    engineStop: () => invoke('engine_stop'),
    asf: (method, path, body) => invoke('asf_request', { method, path, body: body ?? null }),
    logTail: (lines) => invoke('engine_log_tail', { lines }),
    settingsGet: () => invoke('settings_get'),
    settingsSet: (patch) => invoke('settings_set', { patch }),
    setAutostart: (enabled) => invoke('set_autostart', { enabled }),
    openExternal: (url) => invoke('open_external', { url }),
    updateCheck: () => invoke('update_check'),
    appVersion: async () => host.app.getVersion(),
    updateInstall: (onProgress) => withProgress('update-progress', 'update_install', onProgress),
    openLicenses: () => invoke('open_licenses'),
    removeFromPc: (deleteExe) => invoke('remove_from_pc', { deleteExe: !!deleteExe }),
    notifyToast: (title, body) => invoke('notify_toast', { title, body }),
    telegramLink: (token) => invoke('telegram_link', { token }),
    telegramSend: (token, chatId, text) => invoke('telegram_send', { token, chatId, text }),
    feedGet: () => invoke('feed_get'),
    cardSet: (appid) => invoke('card_set', { appid }),
    freeGet: () => invoke('free_get'),
    linkTake: () => invoke('link_take'),
    onLink: (callback) => host.listen('qelvane-link', (e) => callback(payloadOf(e))),
    achSteam: () => invoke('ach_steam'),
    achGames: (lang) => invoke('ach_games', { lang }),
    achLoad: (appid, lang) => invoke('ach_load', { appid, lang }),
    achApply: (appid, set, clear, lang) => invoke('ach_apply', { appid, set, clear, lang }),
  };
}

// ---------------------------------------------------------------------------------------------
// Demo backend: everything in memory, reset with every page load.

const ENGINE_VERSION = '6.3.11.7';
const ENGINE_BYTES = 20510469;
const UPDATE_BYTES = 13000000;
// Stands for a password that Steam refuses.
export const DEMO_WRONG_PASSWORD = 'wrong';
const DEMO_STEAM_USER = '76561198000000001';
const PARAMS = ['fast', 'sale', 'update', 'nofeed', 'letters', 'nofree', 'nosteam'];

function readParams() {
  const search = typeof location !== 'undefined' ? location.search : '';
  const q = new URLSearchParams(search || '');
  return Object.fromEntries(PARAMS.map((p) => [p, q.has(p)]));
}

const CATALOGUE = [
  [620, 'Portal 2', 4, 12.5],
  [105600, 'Terraria', 3, 41.2],
  [413150, 'Stardew Valley', 4, 7.9],
  [367520, 'Hollow Knight', 2, 3.1],
  [504230, 'Celeste', 3, 0.4],
  [646570, 'Slay the Spire', 4, 18],
  [588650, 'Dead Cells', 1, 2.6],
  [1145360, 'Hades', 3, 0],
];

// Six games of cards in the inventory, with sizes and prices for the feed's set table.
const CARD_GAMES = [
  [620, 'Portal 2', 9, 117, 5],
  [105600, 'Terraria', 8, 400, 5],
  [413150, 'Stardew Valley', 6, 96, 6],
  [367520, 'Hollow Knight', 7, 161, 2],
  [504230, 'Celeste', 8, 216, 7],
  [646570, 'Slay the Spire', 5, 85, 1],
];

const hex40 = (seed) => {
  let h = 2166136261 >>> 0;
  let out = '';
  while (out.length < 40) {
    for (const ch of `${seed}:${out.length}`) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
    out += h.toString(16).padStart(8, '0');
  }
  return out.slice(0, 40);
};

const ACH_GAMES = [
  {
    appid: 400,
    name: 'Portal',
    list: [
      ['FIRST_STEP', 'First Step', 'Take your first step.'],
      ['CAKE', 'Cake Taster', 'Find the last slice.'],
      ['PORTALS', 'Thinking with Portals', 'Open a hundred portals.'],
      ['SECRET', 'Under the Floor', '', { hidden: true }],
      ['SPEEDY', 'Speedy', 'Finish a chamber in under a minute.'],
      ['LEADER', 'Leaderboard', 'Set by the game servers.', { protected: true }],
    ],
  },
  {
    appid: 620,
    name: 'Portal 2',
    list: [
      ['WAKE_UP', 'Wake Up Call', 'Survive the first chamber.'],
      ['COOP', 'Team Building', 'Finish a course together.'],
      ['HIDDEN_LAB', 'Lab Rat', '', { hidden: true }],
      ['RANKED', 'Ranked', 'Given by the game servers.', { protected: true }],
    ],
  },
];

const pad2 = (n) => String(n).padStart(2, '0');
const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

function span(minutes) {
  const d = Math.floor(minutes / 1440);
  const rest = `${pad2(Math.floor((minutes % 1440) / 60))}:${pad2(minutes % 60)}:00`;
  return d ? `${d}.${rest}` : rest;
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function envelope(result, message = 'OK') {
  return { Success: true, Message: message, Result: result };
}
function refusal(message) {
  return { Success: false, Message: message, Result: null };
}

export function createDemo(options = {}) {
  const params = { ...readParams(), ...(options.params || {}) };
  const scale = options.scale ?? 1;
  const random = options.random ?? Math.random;
  const now = options.now ?? Date.now;
  const out = options.console ?? console;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms * scale));
  // Tests may take the demo's delayed steps (ms unscaled) into their own hands.
  const timer =
    options.timer ??
    ((fn, ms) => {
      const h = setTimeout(fn, ms * scale);
      h?.unref?.();
      return h;
    });

  const engine = { installed: false, running: false, interactive: false, keepAwake: false };
  let settings = {};
  const bots = new Map();
  const logs = [];
  const pid = 4000 + Math.floor(random() * 5000);
  let farmTimer = null;
  let botsMade = 0;
  const ach = new Map(
    ACH_GAMES.map((g) => [
      g.appid,
      g.list.map(([id, name, desc, extra = {}], i) => ({
        id,
        name,
        desc,
        icon: `${hex40(`${g.appid}/${id}`)}.jpg`,
        iconGray: `${hex40(`${g.appid}/${id}/gray`)}.jpg`,
        hidden: !!extra.hidden,
        protected: !!extra.protected,
        achieved: i % 3 === 0,
        unlocked: i % 3 === 0 ? 1700000000 + i * 86400 : 0,
        percent: Math.round(((i * 37) % 90) * 10 + 55) / 10,
      })),
    ]),
  );

  function log(who, message, level = 'INFO') {
    const d = new Date(now());
    const ts =
      `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
      `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
    logs.push(`${ts}|ArchiSteamFarm-${pid}|${level}|${who}|${message}`);
    if (logs.length > 400) logs.splice(0, logs.length - 400);
  }

  // --- bots -----------------------------------------------------------------------------------

  // A bot's pending timers belong to one generation; stopping or reloading the bot ends them.
  function later(bot, ms, fn) {
    const gen = bot.gen;
    timer(() => {
      if (bot.gen === gen && bots.get(bot.name) === bot && engine.running) fn();
    }, ms);
  }

  function makeGames(name) {
    let h = 7;
    for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) % 9973;
    return CATALOGUE.map(([appid, game, cards, hours], i) => ({
      appid,
      name: game,
      cards: Math.max(1, (cards + h + i) % 5),
      hours,
      added: i,
    }));
  }

  function offline(bot) {
    bot.gen += 1;
    bot.keepRunning = false;
    bot.connected = false;
    bot.input = 0;
    bot.qrUrl = null;
  }

  function startBot(bot) {
    bot.gen += 1;
    bot.keepRunning = true;
    bot.connected = false;
    bot.input = 0;
    log(bot.name, 'Start() Starting...');
    later(bot, 900, () => proceed(bot));
  }

  function proceed(bot) {
    if (!bot.keepRunning) return;
    if (!bot.token) {
      if (bot.qrWish) return showQr(bot);
      if (!bot.password) {
        bot.input = 2;
        log(bot.name, 'RequestInput() Password needed');
        return;
      }
      if (bot.password === DEMO_WRONG_PASSWORD) {
        log(bot.name, 'OnLoggedOn() Unable to login to Steam: InvalidPassword/InvalidPassword', 'WARN');
        bot.password = null;
        offline(bot);
        log(bot.name, 'Stop() Stopping...');
        return;
      }
      if (!bot.code) {
        bot.input = String(bot.config.SteamLogin ?? '').includes('app') ? 5 : 3;
        log(bot.name, 'RequestInput() Steam Guard code needed');
        return;
      }
    }
    signIn(bot);
  }

  function showQr(bot) {
    bot.input = 8;
    bot.qrUrl = `https://s.team/q/1/${Math.floor(random() * 1e15)}`;
    log(bot.name, 'OnConnected() Waiting for the QR code to be scanned');
    // The engine renews its challenge now and then; the page must follow.
    later(bot, 3500, () => {
      bot.qrUrl = `https://s.team/q/1/${Math.floor(random() * 1e15)}`;
    });
    later(bot, 7000, () => {
      bot.qrWish = false;
      bot.qrUrl = null;
      signIn(bot);
    });
  }

  function signIn(bot) {
    bot.token = true;
    bot.connected = true;
    bot.input = 0;
    bot.code = null;
    if (!bot.nickname) bot.nickname = bot.order === 1 ? 'Demo farmer' : `Demo farmer ${bot.order}`;
    if (!bot.games) bot.games = makeGames(bot.name);
    bot.paused = bot.userPaused || !!(bot.config.FarmingPreferences & 1);
    log(bot.name, `OnLoggedOn() Successfully logged on as ${bot.steamId}/${bot.nickname}.`);
    ensureFarming();
  }

  function farmList(bot) {
    if (!bot.games) return [];
    const prefs = bot.config.FarmingPreferences || 0;
    let list = bot.games.filter((g) => g.cards > 0 && !bot.skip.has(g.appid));
    if (prefs & 8) list = list.filter((g) => bot.queue.includes(g.appid));
    const order = (bot.config.FarmingOrders || [])[0];
    const by = {
      3: (a, b) => a.cards - b.cards,
      4: (a, b) => b.cards - a.cards,
      13: (a, b) => b.added - a.added,
    }[order];
    if (by) list = [...list].sort(by);
    const queued = bot.queue.map((id) => list.find((g) => g.appid === id)).filter(Boolean);
    return [...queued, ...list.filter((g) => !queued.includes(g))];
  }

  const gameOf = (g) => ({ AppID: g.appid, GameName: g.name, CardsRemaining: g.cards, HoursPlayed: g.hours });

  function botObject(bot) {
    const list = bot.connected ? farmList(bot) : [];
    const farming = bot.keepRunning && bot.connected && !bot.paused && list.length ? [list[0]] : [];
    const cards = list.reduce((n, g) => n + g.cards, 0);
    return {
      BotName: bot.name,
      KeepRunning: bot.keepRunning,
      IsConnectedAndLoggedOn: bot.connected,
      IsPlayingPossible: true,
      RequiredInput: bot.input,
      Nickname: bot.connected ? bot.nickname : null,
      AvatarHash: null,
      QrChallengeURL: bot.qrUrl,
      SteamID: bot.connected ? bot.steamId : 0,
      s_SteamID: bot.connected ? bot.steamId : '0',
      BotConfig: { ...bot.config },
      CardsFarmer: {
        Paused: bot.paused,
        CurrentGamesFarming: farming.map(gameOf),
        GamesToFarm: list.map(gameOf),
        TimeRemaining: span(cards * 30),
      },
    };
  }

  function farmTick() {
    for (const bot of bots.values()) {
      if (!bot.keepRunning || !bot.connected || bot.paused) continue;
      const game = farmList(bot)[0];
      if (!game || !(params.fast || random() < 0.25)) continue;
      game.cards -= 1;
      game.hours = Math.round((game.hours + 0.2) * 10) / 10;
      log(bot.name, `FarmCards() Got a card from ${game.name}, ${game.cards} left`);
      if (!game.cards) log(bot.name, `FarmSolo() Done farming: ${game.name}`);
    }
  }

  function ensureFarming() {
    if (farmTimer || !engine.running) return;
    farmTimer = setInterval(farmTick, (params.fast ? 700 : 4000) * scale);
    farmTimer?.unref?.();
  }

  function engineDown() {
    engine.running = false;
    clearInterval(farmTimer);
    farmTimer = null;
    for (const bot of bots.values()) offline(bot);
  }

  function engineUp(keepAwake, interactive) {
    engine.running = true;
    engine.keepAwake = keepAwake;
    engine.interactive = interactive;
    log('ASF', `Init() ArchiSteamFarm V${ENGINE_VERSION}`);
    log('ASF', 'Start() IPC server ready!');
    for (const bot of bots.values()) if (bot.config.Enabled) startBot(bot);
    ensureFarming();
  }

  function saveConfig(name, config) {
    const cfg = config && typeof config === 'object' ? { ...config } : {};
    let bot = bots.get(name);
    if (!bot) {
      botsMade += 1;
      bot = {
        name,
        order: botsMade,
        gen: 0,
        steamId: String(BigInt(DEMO_STEAM_USER) + BigInt(botsMade - 1)),
        token: false,
        queue: [],
        skip: new Set(),
        licenses: new Set(),
        userPaused: false,
      };
      bots.set(name, bot);
      log(name, 'Bot created');
    } else {
      log(name, 'Configuration changed, reloading');
    }
    // A reload forgets what was typed in; the stored sign-in token survives it.
    Object.assign(bot, { config: cfg, password: null, code: null, qrWish: false, paused: false });
    offline(bot);
    bot.hiddenUntil = now() + 300 * scale;
    if (cfg.Enabled) later(bot, 300, () => startBot(bot));
    return envelope(null);
  }

  function input(bot, body) {
    const type = Number(body?.Type);
    const value = String(body?.Value ?? '');
    const answered = (kinds) => {
      if (kinds.includes(bot.input) && bot.keepRunning) {
        bot.input = 0;
        later(bot, 900, () => proceed(bot));
      }
    };
    if (type === 2) {
      bot.password = value;
      answered([2]);
    } else if (type === 3 || type === 5) {
      if (value.length !== 5) return refusal('invalid');
      bot.code = value;
      answered([3, 5]);
    } else if (type === 4) {
      if (!value || value.length > 8) return refusal('invalid');
      answered([4]);
    } else if (type === 8 && value === 'Y') {
      bot.qrWish = true;
    } else {
      return refusal('invalid');
    }
    return envelope(bot.input);
  }

  function commandText(text) {
    const [verb = '', target = '', arg = ''] = String(text ?? '').trim().split(/\s+/);
    const verbLc = verb.toLowerCase();
    if (verbLc === 'addlicense') {
      // Like the engine: names it does not know are left out, and knowing none it says so once.
      const known = target.split(',').flatMap((name) => (bots.has(name) ? [bots.get(name)] : []));
      if (!known.length) return envelope(`<ASF> Couldn't find any bot named ${target}!`);
      const lines = known.map((bot) => {
        if (!bot.connected) return `<${bot.name}> This bot instance is not connected!`;
        if (bot.licenses.has(arg)) return `<${bot.name}> ID: ${arg} | Status: Fail/AlreadyPurchased`;
        bot.licenses.add(arg);
        return `<${bot.name}> ID: ${arg} | Status: OK/NoDetail`;
      });
      return envelope(lines.join('\n'));
    }
    if (!['fqadd', 'fbadd', 'owns'].includes(verbLc)) return envelope('OK');
    const bot = bots.get(target);
    if (!bot) return refusal('Bot not found');
    if (verbLc === 'owns') {
      const owned = [ACH_GAMES[0], ACH_GAMES[1], { appid: 105600, name: 'Terraria' }];
      const lines = owned.map((g) => `<${bot.name}> Уже имеется: app/${g.appid} | ${g.name}`);
      lines.push(`<${bot.name}> Всего найдено игр: ${owned.length}.`);
      return envelope(lines.join('\n'));
    }
    const ids = arg.split(',').map(Number).filter((n) => Number.isInteger(n) && n > 0);
    for (const id of ids) {
      if (verbLc === 'fqadd' && !bot.queue.includes(id)) bot.queue.push(id);
      if (verbLc === 'fbadd') bot.skip.add(id);
    }
    return envelope(`<${bot.name}> Done!`);
  }

  function inventory(bot) {
    const descriptions = [];
    const assets = [];
    let cls = 1000;
    for (const [appid, game, size, , held] of CARD_GAMES) {
      for (let i = 0; i < held; i += 1) {
        cls += 1;
        const tags = [
          { category: 'Game', internal_name: `app_${appid}`, localized_tag_name: game },
          { category: 'item_class', internal_name: 'item_class_2', localized_tag_name: 'Trading Card' },
          { category: 'cardborder', internal_name: 'cardborder_0', localized_tag_name: 'Normal' },
        ];
        // One card without the fee app: its id comes from the market name.
        const fee = appid === 504230 && i === 0 ? {} : { market_fee_app: String(appid) };
        descriptions.push({ classid: String(cls), market_hash_name: `${appid}-Card ${i + 1}`, tags, ...fee });
        assets.push({ classid: String(cls), amount: String(1 + ((i + size) % 2)) });
      }
    }
    // Not normal cards: a foil and a profile background.
    descriptions.push({
      classid: '9001',
      market_fee_app: '620',
      market_hash_name: '620-Card 1 (Foil)',
      tags: [
        { category: 'item_class', internal_name: 'item_class_2' },
        { category: 'cardborder', internal_name: 'cardborder_1' },
      ],
    });
    descriptions.push({
      classid: '9002',
      market_fee_app: '620',
      market_hash_name: '620-Background',
      tags: [{ category: 'item_class', internal_name: 'item_class_3' }],
    });
    assets.push({ classid: '9001', amount: '1' }, { classid: '9002', amount: '1' });
    return envelope({ [bot.name]: { assets, descriptions, total_inventory_count: assets.length } });
  }

  function botRequest(method, rest, body) {
    const [names, ...tail] = rest.split('/');
    const sub = tail.join('/');
    if (!names) return refusal('unknown');
    if (sub === '' && method === 'GET') {
      const found = {};
      for (const raw of names.split(',')) {
        const name = safeDecode(raw);
        const bot = bots.get(name);
        if (bot && now() >= bot.hiddenUntil) found[name] = botObject(bot);
      }
      return Object.keys(found).length ? envelope(found) : refusal('Bot not found');
    }
    const name = safeDecode(names);
    if (sub === '' && method === 'POST') return saveConfig(name, body?.BotConfig);
    const bot = bots.get(name);
    if (!bot) return refusal('Bot not found');
    if (sub === '' && method === 'DELETE') {
      offline(bot);
      bots.delete(name);
      log(name, 'Bot deleted with its stored data');
      return envelope(null);
    }
    if (method === 'GET' && sub === 'Inventory/753/6') {
      return bot.connected ? inventory(bot) : refusal('Bot is not connected');
    }
    if (method !== 'POST') return refusal('unknown');
    switch (sub) {
      case 'Input':
        return input(bot, body);
      case 'Start':
        if (bot.keepRunning) return refusal('That bot instance is already running!');
        startBot(bot);
        return envelope(null);
      case 'Stop':
        if (!bot.keepRunning) return refusal('That bot instance is not running!');
        offline(bot);
        log(name, 'Stop() Stopping...');
        return envelope(null);
      case 'Pause':
        if (bot.paused && body?.Permanent) return refusal('Automatic cards farming is paused already!');
        bot.paused = true;
        bot.userPaused = !!body?.Permanent;
        return envelope(null);
      case 'Resume':
        bot.paused = false;
        bot.userPaused = false;
        return envelope(null);
      default:
        return refusal('unknown');
    }
  }

  async function asfRequest(method, path, body) {
    const p = String(path ?? '');
    if (p.length < 5 || !p.startsWith('/Api/') || p.includes('..')) throw 'bad_path';
    if (!engine.running) throw 'engine_not_running';
    await sleep(120);
    if (!engine.running) throw 'engine_not_running';
    const [route] = p.split('?');
    if (route === '/Api/ASF') return envelope({ Version: ENGINE_VERSION, BuildVariant: 'linux-x64' });
    if (route === '/Api/Command' && method === 'POST') return commandText(body?.Command);
    if (route.startsWith('/Api/Bot/')) return botRequest(method, route.slice('/Api/Bot/'.length), body);
    return refusal('unknown');
  }

  // --- other commands ---------------------------------------------------------------------------

  async function download(total, reports, gap, onProgress) {
    for (let i = 0; i < reports; i += 1) {
      if (i) await sleep(gap);
      if (typeof onProgress === 'function') onProgress({ done: Math.round((total * i) / (reports - 1)), total });
    }
  }

  function feed() {
    const day = 86400000;
    const t = now();
    const sale = params.sale
      ? { start: isoDay(t - 2 * day), end: isoDay(t + 5 * day) }
      : { start: isoDay(t + 9 * day), end: isoDay(t + 23 * day) };
    return {
      v: 1,
      sales: [
        { kind: 'sale', name: 'Steam Summer Sale', ...sale, rewards: ['stickers', 'badge'] },
        { kind: 'fest', name: 'Steam Next Fest', start: isoDay(t + 40 * day), end: isoDay(t + 47 * day) },
      ],
      sets: Object.fromEntries(CARD_GAMES.map(([appid, , size, cents]) => [String(appid), [size, cents]])),
    };
  }

  function lettersLink() {
    const [a, b] = ACH_GAMES;
    const hashOf = (game, i) => ach.get(game.appid)[i].iconGray.replace(/\.jpg$/, '');
    return `qelvane://letters?w=HI&g=${a.appid}:${hashOf(a, 1)}.${hashOf(a, 2)},${b.appid}:${hashOf(b, 1)}`;
  }

  function achAnswer(appid, extra = {}) {
    const game = ACH_GAMES.find((g) => g.appid === Number(appid));
    if (!game) return null;
    return {
      achievements: ach.get(game.appid).map((a) => ({ ...a })),
      appid: game.appid,
      game: game.name,
      steamid: DEMO_STEAM_USER,
      ...extra,
    };
  }

  const steamUser = () => (params.nosteam ? null : DEMO_STEAM_USER);
  const delayed = async (ms, value) => {
    await sleep(ms);
    return value;
  };

  return {
    engineInfo: async () => ({
      installed: engine.installed,
      upToDate: engine.installed,
      version: ENGINE_VERSION,
      running: engine.running,
      headless: !engine.running || !engine.interactive,
    }),
    engineInstall: async (onProgress) => {
      if (engine.running) throw 'engine_running';
      await download(ENGINE_BYTES, 13, 160, onProgress);
      engine.installed = true;
      return null;
    },
    engineStart: async (keepAwake, interactive) => {
      const awake = !!keepAwake;
      const inter = !!interactive;
      if (!engine.installed) throw 'engine_not_installed';
      if (engine.running && engine.keepAwake === awake && engine.interactive === inter) return null;
      if (engine.running) engineDown();
      await sleep(700);
      if (!engine.running) engineUp(awake, inter);
      return null;
    },
    engineStop: async () => {
      if (engine.running) engineDown();
      return null;
    },
    asf: (method, path, body) => asfRequest(method, path, body ?? null),
    // The demo's tail has a fixed length, whatever the caller asks for.
    logTail: async () => logs.slice(-40),
    settingsGet: async () => structuredClone(settings),
    settingsSet: async (patch) => {
      if (!patch || typeof patch !== 'object' || Array.isArray(patch)) {
        throw 'invalid args `patch` for command `settings_set`: expected an object';
      }
      if (Object.keys(patch).some((k) => k.toLowerCase().includes('password'))) {
        throw 'refusing to store a password';
      }
      settings = { ...settings, ...structuredClone(patch) };
      return structuredClone(settings);
    },
    setAutostart: async () => null,
    openExternal: async (url) => {
      if (typeof url !== 'string' || !url.startsWith('https://')) throw 'only https links';
      if (typeof window !== 'undefined') window.open(url, '_blank', 'noopener');
      return null;
    },
    updateCheck: async () => ({
      current: '0.2.1',
      latest: params.update ? '0.3.0' : '0.2.1',
      available: !!params.update,
      notes: '',
    }),
    appVersion: async () => '0.2.1',
    updateInstall: async (onProgress) => {
      await download(UPDATE_BYTES, 11, 150, onProgress);
      throw 'demo';
    },
    openLicenses: async () => null,
    removeFromPc: async (deleteExe) => {
      log('ASF', `Removal from this PC asked (program file too: ${!!deleteExe})`);
      return null;
    },
    notifyToast: async (title, body) => {
      out.log('[toast]', title, '—', body);
      return null;
    },
    telegramLink: async (token) => {
      await sleep(500);
      if (!/^\d+:[A-Za-z0-9_-]{20,}$/.test(String(token ?? '').trim())) throw 'bad_token';
      return 1;
    },
    telegramSend: async (token, chatId, text) => {
      out.log('[telegram]', chatId, text);
      return null;
    },
    feedGet: () => delayed(300, params.nofeed ? null : feed()),
    cardSet: async (appid) => {
      await sleep(400);
      const known = CARD_GAMES.find(([id]) => id === Number(appid));
      return { at: Math.floor(now() / 1000), cards: known ? known[2] : 7, cents: known ? known[3] : 140, name: '' };
    },
    freeGet: () =>
      delayed(
        300,
        params.nofree
          ? { v: 1, steam: [], keys: [] }
          : {
              v: 1,
              steam: [{ subid: 987654, name: 'Demo Soundtrack', kind: 'dlc', worth: 499, ends: 'in 3 days' }],
              keys: [
                {
                  id: 'gw1',
                  name: 'Demo Key Giveaway',
                  kind: 'game',
                  worth: 'N/A',
                  url: 'https://example.org/giveaway',
                  ends: 'in 5 days',
                },
              ],
            },
      ),
    linkTake: async () => (params.letters ? lettersLink() : null),
    onLink: async () => () => {},
    achSteam: async () => ({ installed: true, user: steamUser() }),
    achGames: () =>
      delayed(
        600,
        ACH_GAMES.map((g) => ({ appid: g.appid, count: g.list.length, name: g.name })).sort((a, b) =>
          a.name.localeCompare(b.name),
        ),
      ),
    achLoad: async (appid) => {
      await sleep(900);
      if (!steamUser()) throw 'steam';
      const answer = achAnswer(appid);
      if (!answer) throw 'schema';
      return answer;
    },
    achApply: async (appid, set, clear) => {
      await sleep(1200);
      if (!steamUser()) throw 'steam';
      const list = ach.get(Number(appid));
      if (!list) throw 'schema';
      const failed = [];
      const change = (ids, on) => {
        for (const id of Array.isArray(ids) ? ids : []) {
          const a = list.find((x) => x.id === id);
          if (!a || a.protected) {
            failed.push(id);
            continue;
          }
          a.achieved = on;
          a.unlocked = on ? Math.floor(now() / 1000) : 0;
        }
      };
      change(set, true);
      change(clear, false);
      const sent = (set?.length || 0) + (clear?.length || 0);
      const stored = !sent ? null : failed.length ? { failed, result: failed.length < sent ? 1 : null } : 1;
      return achAnswer(appid, { stored });
    },
  };
}

export const isDemo = !shell;

// The shell's window functions, for the page's own title bar; none in demo mode.
export const appWindow = shell?.window ?? null;

export const api = shell ? createBridge(shell) : createDemo();
