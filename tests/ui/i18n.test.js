import { test, describe, before, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { LANGS, detectLang, loadLang, setLang, getLang, t, applyI18n, formatNumber } from '../../ui/js/i18n.js';
import en from '../../ui/js/locales/en.js';
import ru from '../../ui/js/locales/ru.js';
import de from '../../ui/js/locales/de.js';
import tr from '../../ui/js/locales/tr.js';
import fr from '../../ui/js/locales/fr.js';
import uk from '../../ui/js/locales/uk.js';
import es from '../../ui/js/locales/es.js';
import pt from '../../ui/js/locales/pt.js';

const TABLES = { en, ru, de, tr, fr, uk, es, pt };
const OTHERS = Object.entries(TABLES).filter(([code]) => code !== 'en');

// The contract the page codes against: groups in order, keys in order, the
// placeholders of each text in parentheses, and [n] for a list of n texts.
const CONTRACT = `
app: name demo poweredBy about settings back next close cancel toDash saveFailed(e)
engine: checking downloading(pct) verifying starting ready failed retry err_download_failed err_checksum_mismatch err_engine_exited err_engine_timeout err_engine_banned err_engine_restarted
steps: intro signin what options start
intro: eyebrow title1 title2 lead f1t f1 f2t f2 f3t f3 f4t f4 calcTitle calcLevel calcResult(badges,next,xp) calcNote
account: menu online offline logout logoutNote logoutTitle(name) leaving logoutConfirm add logoutFailed(e)
signin: eyebrow title1 title2 lead login loginHint password privacy submit connecting emailTitle emailLead emailSteps[3] appTitle appLead appSteps[3] appNote parentalTitle parentalLead qrButton qrTitle qrLead(login) qrSteps[4] qrNote qrCancel err_qr err_noqr code confirm signedIn(name) signedInLead another err_password err_code err_rate err_generic err_login err_needLogin err_dup
what: eyebrow title1 title2 lead all allHint chosen chosenHint chosenPlaceholder chosenCount(n) order o_fast o_fastHint o_most o_mostHint o_new o_newHint o_any o_anyHint refund refundHint
options: eyebrow title1 title2 lead play playHint awake awakeHint autostart autostartHint tray trayHint updates updatesHint notify notifyHint feed feedHint telegram telegramSetup telegramOn
start: eyebrow title1 title2 lead account games gamesAll gamesChosen(n) order button saving
dash: status_farming status_paused status_playing status_connecting status_stopped status_input status_done status_scanning pause resume stop startBot now nothing cardsInGame(n) hours(h) cardsLeft gamesLeft timeLeft queue queueEmpty farmNext skip skipConfirm(name) levelTitle1 levelTitle2 levelLead levelYour levelProgress(level,next) levelNeed(badges,xp) site needPassword passwordSubmit lastError(msg)
telegram: title lead steps[4] token reveal link test off working linked sent removed err_bad_token err_no_chat err_offline err_generic testText
notify: doneTitle doneBody(name) inputTitle inputBody(name)
sale: now(date,name) soon(date,n,name) stickers plain open
sets: title reload loading waiting err empty full missing(n,price) unknown(n) craft buy note
nav: farm ach new
home: kicker title lead farmT farmD achT achD achNote go
ach: ownedWait ownedLocal count(n) open title lead games search byId openId noGames steamOff noSteam pick loading progress(a,b) all locked unlocked searchAch hidden protected global(p) unlockedOn(date) selectLocked undo apply(n) applying applied(n) partly(n) paused otherAccount e_steam e_owned e_timeout e_schema e_load e_other(e) warnTitle warnText warnOk credit lettersTitle(w) lettersLead(g,n) lettersWait lettersDone(n) lettersHave(n) lettersMissing(n) lettersNext lettersSite lettersGo lettersClose reload
free: title auto steam keys dlc worth(p) until(d) claim claiming claimed open err(e) newTitle newBody(name) newKey(name) claimedTitle claimedBody(n,name) noAnswer
time: d h m soon
about: title body license privacy repo engine(v) licenses version(v)
update: title(v) lead failed locked
remove: button title text yes
`;

function parseContract(text) {
  const groups = [];
  for (const line of text.trim().split('\n')) {
    const [group, rest] = line.split(': ');
    const keys = rest.split(' ').map((item) => {
      const m = /^(\w+)(?:\(([\w,]+)\))?(?:\[(\d+)\])?$/.exec(item);
      assert.ok(m, `bad contract item ${item}`);
      return { key: m[1], names: m[2] ? m[2].split(',') : [], list: m[3] ? Number(m[3]) : 0 };
    });
    groups.push({ group, keys });
  }
  return groups;
}

const EXPECTED = parseContract(CONTRACT);

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const uniq = (names) => [...new Set(names)];

// Every text of a table with its dotted key: lists give one entry per item.
function* texts(table) {
  for (const [group, keys] of Object.entries(table)) {
    for (const [key, value] of Object.entries(keys)) {
      if (Array.isArray(value)) {
        for (const [i, item] of value.entries()) yield [`${group}.${key}[${i}]`, item];
      } else {
        yield [`${group}.${key}`, value];
      }
    }
  }
}

describe('language tables', () => {
  test('English holds the 322 keys in 22 groups with the agreed placeholders and lists', () => {
    assert.deepEqual(Object.keys(en), EXPECTED.map((g) => g.group));
    let count = 0;
    for (const { group, keys } of EXPECTED) {
      assert.deepEqual(Object.keys(en[group]), keys.map((k) => k.key), `keys of ${group}`);
      for (const { key, names, list } of keys) {
        count++;
        const value = en[group][key];
        if (list) {
          assert.ok(Array.isArray(value), `${group}.${key} is a list`);
          assert.equal(value.length, list, `${group}.${key} length`);
          for (const item of value) assert.deepEqual(placeholders(item), [], `${group}.${key} item`);
        } else {
          assert.equal(typeof value, 'string', `${group}.${key} is a text`);
          assert.deepEqual(uniq(placeholders(value)), names, `${group}.${key} placeholders`);
        }
      }
    }
    assert.equal(EXPECTED.length, 22);
    assert.equal(count, 322);
  });

  for (const [code, table] of OTHERS) {
    test(`${code} has the English groups, keys, placeholders and list lengths`, () => {
      assert.deepEqual(Object.keys(table), Object.keys(en));
      for (const group of Object.keys(en)) {
        assert.deepEqual(Object.keys(table[group]), Object.keys(en[group]), `keys of ${group}`);
        for (const [key, ref] of Object.entries(en[group])) {
          const value = table[group][key];
          const where = `${code} ${group}.${key}`;
          if (Array.isArray(ref)) {
            assert.ok(Array.isArray(value), `${where} is a list`);
            assert.equal(value.length, ref.length, `${where} length`);
            value.forEach((item, i) => assert.deepEqual(placeholders(item), placeholders(ref[i]), `${where}[${i}]`));
          } else {
            assert.equal(typeof value, 'string', `${where} is a text`);
            assert.deepEqual(placeholders(value), placeholders(ref), where);
          }
        }
      }
    });
  }

  test('no text is empty, untrimmed or carries a broken placeholder', () => {
    for (const [code, table] of Object.entries(TABLES)) {
      for (const [where, text] of texts(table)) {
        assert.equal(typeof text, 'string', `${code} ${where}`);
        assert.ok(text.length > 0 && text === text.trim(), `${code} ${where} is empty or untrimmed`);
        // Braces outside a well-formed placeholder are typos that t() would show raw.
        assert.doesNotMatch(text.replace(/\{\w+\}/g, ''), /[{}]/, `${code} ${where}`);
      }
    }
  });

  test('the product name is written exactly and kept wherever English has it', () => {
    for (const [code, table] of Object.entries(TABLES)) {
      assert.equal(table.app.name, 'QELVANE', code);
      for (const [where, text] of texts(table)) {
        for (const m of text.matchAll(/qelvane/gi)) assert.equal(m[0], 'QELVANE', `${code} ${where}`);
      }
    }
    for (const [code, table] of OTHERS) {
      const mine = new Map(texts(table));
      for (const [where, text] of texts(en)) {
        if (text.includes('QELVANE')) assert.match(mine.get(where), /QELVANE/, `${code} ${where}`);
      }
    }
  });
});

describe('LANGS', () => {
  test('lists the eight languages in menu order, all ready, each with a table', () => {
    assert.deepEqual(LANGS.map((l) => [l.code, l.name, l.ready]), [
      ['en', 'English', true],
      ['ru', 'Русский', true],
      ['de', 'Deutsch', true],
      ['tr', 'Türkçe', true],
      ['fr', 'Français', true],
      ['uk', 'Українська', true],
      ['es', 'Español', true],
      ['pt', 'Português', true],
    ]);
    assert.deepEqual(Object.keys(TABLES), LANGS.map((l) => l.code));
  });
});

describe('detectLang', () => {
  const cases = [
    // saved, browser language, expected
    ['de', 'en-US', 'de', 'a saved offered code wins over the browser'],
    [undefined, 'pt-BR', 'pt', 'region is dropped'],
    [undefined, 'uk-UA', 'uk', 'Ukrainian'],
    [undefined, 'en-US', 'en', 'English'],
    [undefined, 'de-AT', 'de', 'German from Austria'],
    [undefined, 'FR-ca', 'fr', 'case of the browser language does not matter'],
    [undefined, 'tr', 'tr', 'bare code'],
    [undefined, 'kk-KZ', 'ru', 'Kazakh reads Russian'],
    [undefined, 'be', 'ru', 'Belarusian reads Russian'],
    [undefined, 'ja', 'en', 'unknown language'],
    [undefined, 'zh-Hant-TW', 'en', 'unknown language with script'],
    [undefined, '', 'en', 'no browser language'],
    [undefined, undefined, 'en', 'no browser language at all'],
    ['xx', 'es-MX', 'es', 'a saved code that is not offered falls back to the browser'],
    ['RU', 'it-IT', 'en', 'saved codes are compared exactly'],
    ['__proto__', 'pt-PT', 'pt', 'a hostile saved value is just unknown'],
    [null, 'ru-RU', 'ru', 'null saved value'],
  ];
  for (const [saved, browser, expected, why] of cases) {
    test(`${String(saved)} / ${String(browser)} → ${expected} (${why})`, () => {
      assert.equal(detectLang(saved, browser), expected);
    });
  }

  test('reads the browser language when none is passed', () => {
    const had = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    Object.defineProperty(globalThis, 'navigator', { value: { language: 'es-AR' }, configurable: true, writable: true });
    try {
      assert.equal(detectLang(undefined), 'es');
      assert.equal(detectLang('fr'), 'fr');
    } finally {
      if (had) Object.defineProperty(globalThis, 'navigator', had);
      else delete globalThis.navigator;
    }
  });
});

// Every table fetched, as after the user has chosen each language once.
const loadAll = async () => {
  for (const { code } of LANGS) assert.equal(await loadLang(code), true, code);
};

describe('loadLang', () => {
  // A module instance of its own, so that no table is fetched yet whatever ran before.
  const fresh = () => import(`../../ui/js/i18n.js?fresh=${Math.random()}`);

  test('a language is English until its table is fetched, then its own', async () => {
    const i18n = await fresh();
    i18n.setLang('de');
    assert.equal(i18n.getLang(), 'en');
    assert.equal(i18n.t('steps.what'), en.steps.what);
    assert.equal(await i18n.loadLang('de'), true);
    i18n.setLang('de');
    assert.equal(i18n.getLang(), 'de');
    assert.equal(i18n.t('steps.what'), de.steps.what);
    // The other tables are still not there.
    i18n.setLang('fr');
    assert.equal(i18n.getLang(), 'en');
  });

  test('answers false for codes that name no offered table, and true for English at once', async () => {
    const i18n = await fresh();
    for (const code of ['xx', '', 'constructor', '__proto__', '../en', 'en.js', undefined, null, 7]) {
      assert.equal(await i18n.loadLang(code), false, String(code));
    }
    assert.equal(await i18n.loadLang('en'), true);
  });
});

describe('setLang and getLang', () => {
  before(loadAll);
  afterEach(() => setLang('en'));

  test('switches to a language with a table and falls back to English otherwise', () => {
    assert.equal(getLang(), 'en');
    for (const [code, expected] of [['ru', 'ru'], ['pt', 'pt'], ['xx', 'en'], ['uk', 'uk'], [undefined, 'en'], ['constructor', 'en'], ['', 'en']]) {
      setLang(code);
      assert.equal(getLang(), expected, String(code));
    }
  });

  test('sets the document language when there is a document', () => {
    const doc = { documentElement: { lang: '' } };
    globalThis.document = doc;
    try {
      setLang('tr');
      assert.equal(doc.documentElement.lang, 'tr');
      setLang('zz');
      assert.equal(doc.documentElement.lang, 'en');
    } finally {
      delete globalThis.document;
    }
  });
});

describe('t', () => {
  before(loadAll);
  afterEach(() => setLang('en'));

  test('fills placeholders from the values', () => {
    const cases = [
      ['engine.downloading', { pct: 42 }, 'Downloading the farm engine… 42%'],
      ['engine.downloading', undefined, 'Downloading the farm engine… {pct}%'],
      ['engine.downloading', null, 'Downloading the farm engine… {pct}%'],
      ['engine.downloading', { pct: 0 }, 'Downloading the farm engine… 0%'],
      ['engine.downloading', { pct: '' }, 'Downloading the farm engine… %'],
      ['engine.downloading', { other: 1 }, 'Downloading the farm engine… {pct}%'],
      ['sale.soon', { name: 'Summer Sale', n: 3 }, 'Summer Sale starts in 3 d. ({date}).'],
      ['sale.soon', { name: 'A', n: 1, date: '5 July' }, 'A starts in 1 d. (5 July).'],
      ['engine.downloading', { pct: '$& $1 $$' }, 'Downloading the farm engine… $& $1 $$%'],
      ['engine.downloading', { pct: '{pct}' }, 'Downloading the farm engine… {pct}%'],
      ['account.logoutTitle', { name: false }, 'Log out of false?'],
      ['app.name', { name: 'x' }, 'QELVANE'],
    ];
    for (const [key, values, expected] of cases) {
      assert.equal(t(key, values), expected, `${key} ${JSON.stringify(values)}`);
    }
  });

  test('only own value names count', () => {
    const values = Object.create({ name: 'inherited' });
    assert.equal(t('account.logoutTitle', values), 'Log out of {name}?');
  });

  test('answers lists as copies, with placeholders untouched', () => {
    const steps = t('telegram.steps');
    assert.equal(steps.length, 4);
    assert.deepEqual(steps, en.telegram.steps);
    assert.deepEqual(t('telegram.steps', { n: 1 }), en.telegram.steps);
    steps[0] = 'changed';
    assert.notEqual(en.telegram.steps[0], 'changed');
  });

  test('a key no table holds is answered with the key itself', () => {
    for (const key of ['nope.nothing', 'app', 'app.name.more', 'app.', '', 'app.constructor', 'app.__proto__', 'toString']) {
      assert.equal(t(key), key, JSON.stringify(key));
    }
    assert.equal(t('nope.{x}', { x: 1 }), 'nope.{x}');
  });

  test('looks up the current language and falls back to English for a missing key', () => {
    setLang('de');
    assert.equal(t('remove.yes'), de.remove.yes);
    assert.equal(t('engine.downloading', { pct: 7 }), de.engine.downloading.replace('{pct}', '7'));
    const saved = de.engine.ready;
    delete de.engine.ready;
    try {
      assert.equal(t('engine.ready'), 'Farm engine ready');
    } finally {
      de.engine.ready = saved;
    }
    const savedGroup = de.time;
    delete de.time;
    try {
      assert.equal(t('time.m'), 'min');
    } finally {
      de.time = savedGroup;
    }
  });
});

describe('formatNumber', () => {
  before(loadAll);
  afterEach(() => setLang('en'));

  test('writes the decimal sign of the current language', () => {
    const cases = [
      ['en', '1.5'],
      ['ru', '1,5'],
      ['de', '1,5'],
      ['tr', '1,5'],
      ['fr', '1,5'],
      ['uk', '1,5'],
      ['es', '1,5'],
      ['pt', '1,5'],
    ];
    assert.deepEqual(cases.map(([code]) => code), LANGS.map((l) => l.code));
    for (const [code, expected] of cases) {
      setLang(code);
      assert.equal(formatNumber(1.5, 1), expected, code);
    }
  });

  test('groups thousands the way the language does', () => {
    // Where a language starts grouping differs between releases of the locale data; these do not.
    for (const [code, expected] of [['en', '1,234.5'], ['de', '1.234,5'], ['ru', '1\u00a0234,5']]) {
      setLang(code);
      assert.equal(formatNumber(1234.5, 1), expected, code);
    }
  });

  test('rounds to the asked digits and reads anything that is no number as 0', () => {
    const cases = [
      [0, 1, '0.0'],
      [7, 1, '7.0'],
      [0.04, 1, '0.0'],
      [2.96, 1, '3.0'],
      ['3.25', 2, '3.25'],
      [12.6, 0, '13'],
      [undefined, 1, '0.0'],
      [null, 1, '0.0'],
      ['many', 1, '0.0'],
      [NaN, 1, '0.0'],
    ];
    for (const [value, digits, expected] of cases) {
      assert.equal(formatNumber(value, digits), expected, `${String(value)} to ${digits}`);
    }
  });

  test('follows a language change made after an earlier call', () => {
    assert.equal(formatNumber(0.5, 1), '0.5');
    setLang('de');
    assert.equal(formatNumber(0.5, 1), '0,5');
    setLang('en');
    assert.equal(formatNumber(0.5, 1), '0.5');
  });
});

describe('applyI18n', () => {
  before(loadAll);
  afterEach(() => setLang('en'));

  // Just enough of an element for the attribute walk.
  function el(attrs) {
    return {
      attrs: { ...attrs },
      textContent: 'old',
      getAttribute(name) { return this.attrs[name] ?? null; },
      setAttribute(name, value) { this.attrs[name] = String(value); },
    };
  }
  function rootOf(children, self = null) {
    const hits = (selector) => {
      const name = selector.slice(1, -1);
      return children.filter((c) => name in c.attrs);
    };
    const root = { querySelectorAll: hits };
    if (self) {
      Object.assign(root, self, { matches: (selector) => selector.slice(1, -1) in self.attrs });
    }
    return root;
  }

  test('fills texts and placeholders of marked elements under the root', () => {
    setLang('fr');
    const title = el({ 'data-i18n': 'about.title' });
    const field = el({ 'data-i18n-placeholder': 'ach.search' });
    const plain = el({});
    const missing = el({ 'data-i18n': 'no.such' });
    applyI18n(rootOf([title, field, plain, missing]));
    assert.equal(title.textContent, fr.about.title);
    assert.equal(field.attrs.placeholder, fr.ach.search);
    assert.equal(field.textContent, 'old');
    assert.equal(plain.textContent, 'old');
    assert.equal(missing.textContent, 'no.such');
  });

  test('includes the root element itself', () => {
    const self = el({ 'data-i18n': 'app.close' });
    const root = rootOf([], self);
    applyI18n(root);
    assert.equal(root.textContent, 'Close');
  });

  test('does nothing without a document', () => {
    assert.doesNotThrow(() => applyI18n());
    assert.doesNotThrow(() => applyI18n(null));
  });
});
