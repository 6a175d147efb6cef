// Languages of the page: choice at start, the current one, text lookup with an
// English fallback, placeholders, and the static texts of the document.
// Imports without a DOM (tests run it under node): the browser globals are only
// touched inside functions.

// English is the fallback of every lookup and always present; another table is
// fetched when its language is chosen, so a start parses one table beside it, not all eight.
import en from './locales/en.js';

// Menu order. Only ready entries are offered in the menu and by the detection.
export const LANGS = Object.freeze([
  { code: 'en', name: 'English', ready: true },
  { code: 'ru', name: 'Русский', ready: true },
  { code: 'de', name: 'Deutsch', ready: true },
  { code: 'tr', name: 'Türkçe', ready: true },
  { code: 'fr', name: 'Français', ready: true },
  { code: 'uk', name: 'Українська', ready: true },
  { code: 'es', name: 'Español', ready: true },
  { code: 'pt', name: 'Português', ready: true },
].map((l) => Object.freeze(l)));

// Fixed specifiers, so that no code from outside can name the module to import.
const LOADERS = {
  ru: () => import('./locales/ru.js'),
  de: () => import('./locales/de.js'),
  tr: () => import('./locales/tr.js'),
  fr: () => import('./locales/fr.js'),
  uk: () => import('./locales/uk.js'),
  es: () => import('./locales/es.js'),
  pt: () => import('./locales/pt.js'),
};

const TABLES = { en };

let current = 'en';

function offered(code) {
  return typeof code === 'string' && LANGS.some((l) => l.ready && l.code === code);
}

function browserLanguage() {
  const nav = globalThis.navigator;
  return nav && typeof nav.language === 'string' ? nav.language : '';
}

// `browser` defaults to the browser's own language; tests pass it in.
export function detectLang(saved, browser = browserLanguage()) {
  if (offered(saved)) return saved;
  const two = String(browser || 'en').slice(0, 2).toLowerCase();
  if (offered(two)) return two;
  // Belarusian and Kazakh users read Russian more often than English.
  if (two === 'be' || two === 'kk') return 'ru';
  return 'en';
}

// Fetches the table of an offered language once; true when it is there to use. A failed
// fetch answers false and may be tried again.
export async function loadLang(code) {
  if (typeof code !== 'string') return false;
  if (Object.hasOwn(TABLES, code)) return true;
  if (!Object.hasOwn(LOADERS, code)) return false;
  try {
    const table = (await LOADERS[code]()).default;
    if (!table || typeof table !== 'object') return false;
    TABLES[code] = table;
    return true;
  } catch (e) {
    console.warn('language', code, e);
    return false;
  }
}

// The code whose table has been fetched (loadLang) becomes current; anything else gives English.
export function setLang(code) {
  current = typeof code === 'string' && Object.hasOwn(TABLES, code) ? code : 'en';
  const doc = globalThis.document;
  if (doc && doc.documentElement) doc.documentElement.lang = current;
}

export function getLang() {
  return current;
}

// Own properties only, so that keys such as "app.constructor" or "__proto__"
// never reach into Object.prototype; a group on its own is no text either.
function walk(table, key) {
  let node = table;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) {
      return undefined;
    }
    node = node[part];
  }
  return typeof node === 'string' || Array.isArray(node) ? node : undefined;
}

// Numbers are written the way the page's language writes them ("1.5" in English, "1,5" in German).
const numberFormats = new Map();

export function formatNumber(value, fractionDigits = 0) {
  const key = `${current} ${fractionDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(current, {
      minimumFractionDigits: fractionDigits,
      maximumFractionDigits: fractionDigits,
    });
    numberFormats.set(key, format);
  }
  return format.format(Number(value) || 0);
}

const PLACEHOLDER = /\{(\w+)\}/g;

export function t(key, values) {
  const k = String(key);
  let text = walk(TABLES[current], k);
  if (text === undefined) text = walk(TABLES.en, k);
  if (text === undefined) return k;
  // A copy, so a caller cannot change the table through the answer.
  if (Array.isArray(text)) return text.slice();
  if (values === undefined || values === null) return text;
  const vals = Object(values);
  // A function replacer keeps "$&" and the like in values literal.
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.hasOwn(vals, name) ? String(vals[name]) : whole);
}

export function applyI18n(root = globalThis.document) {
  if (!root || typeof root.querySelectorAll !== 'function') return;
  const under = (selector) => {
    const found = Array.from(root.querySelectorAll(selector));
    // An element passed as root is filled too, not only what lies inside it.
    if (typeof root.matches === 'function' && root.matches(selector)) found.unshift(root);
    return found;
  };
  for (const el of under('[data-i18n]')) {
    el.textContent = t(el.getAttribute('data-i18n'));
  }
  for (const el of under('[data-i18n-placeholder]')) {
    el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  }
}
