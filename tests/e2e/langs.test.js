// Every language, as a user sees it: the title bar, the first two wizard steps, the About and the
// Telegram dialogs show no table key in place of a text, and no English left where a translation
// exists.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { LANGS } from '../../ui/js/i18n.js';
import en from '../../ui/js/locales/en.js';
import de from '../../ui/js/locales/de.js';
import fr from '../../ui/js/locales/fr.js';
import { noChromium, useChromium, openPage, shot, scriptedShell } from './support.js';

// A key of a known group, as `t` shows a key it cannot find ("dash.levelTitle1", or a misspelt one).
const KEY = new RegExp(`(?:^|[^\\w.])((?:${Object.keys(en).join('|')})\\.[A-Za-z][\\w]*)(?![\\w.])`, 'g');

// What the user can read: visible text plus the texts that tooltips and fields show.
function readable() {
  const parts = [document.body.innerText];
  for (const el of document.querySelectorAll('[title],[placeholder],[aria-label]')) {
    for (const a of ['title', 'placeholder', 'aria-label']) if (el.hasAttribute(a)) parts.push(el.getAttribute(a));
  }
  return parts.join('\n');
}

function keysShown(text) {
  return [...new Set([...text.matchAll(KEY)].map((m) => m[1]))];
}

describe('every language renders', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  test('no missing key on the wizard, the title bar, About and Telegram', { timeout: 180000 }, async (t) => {
    const { page, context, problems } = await openPage(chromium.browser, chromium.origin, { path: '/index.html?fast' });
    t.after(() => context.close());
    const english = {};
    for (const { code } of LANGS) {
      await page.click('#langBtn');
      await page.click(`#langList [data-lang="${code}"]`);
      // A table not used before is fetched first.
      await page.waitForFunction((c) => document.documentElement.lang === c, code);

      const seen = [await page.evaluate(readable)];
      await page.click('#view [data-action="next"]');
      await page.waitForFunction(() => document.querySelector('#view form, #view input[type="password"]'));
      seen.push(await page.evaluate(readable));
      await page.click('#btnAbout');
      seen.push(await page.evaluate(readable));
      if (code === 'de' || code === 'uk') await shot(page, `lang-${code}`);
      await page.keyboard.press('Escape');
      await page.evaluate(async () => (await import('/js/app.js')).openTelegram());
      // The token's show button speaks the page's language.
      const reveal = (await import(`../../ui/js/locales/${code}.js`)).default.telegram.reveal;
      assert.equal(await page.locator('#tgReveal').getAttribute('aria-label'), reveal, code);
      if (code !== 'en') assert.notEqual(reveal, en.telegram.reveal, `${code}: the show button is not translated`);
      seen.push(await page.evaluate(readable));
      await page.keyboard.press('Escape');
      await page.click('#view [data-action="back"]');

      const text = seen.join('\n');
      assert.deepEqual(keysShown(text), [], `${code}: keys shown instead of texts`);
      if (code === 'en') {
        Object.assign(english, { text });
      } else {
        assert.notEqual(text, english.text, `${code}: the page did not change language`);
      }
    }
    assert.deepEqual(problems, []);
  });
});

// The scripts the page has fetched so far, by path.
const fetched = (page) =>
  page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
const locales = (paths) => paths.filter((p) => p.startsWith('/js/locales/')).sort();

describe('language tables come when needed', { skip: noChromium }, () => {
  const chromium = useChromium({ serve: true });

  test('a start fetches English and the saved language only; a switch fetches and shows another', async (t) => {
    const { page, context, problems } = await openPage(chromium.browser, chromium.origin, {
      init: scriptedShell,
      initArg: { settings: { lang: 'de' } },
    });
    t.after(() => context.close());
    assert.equal(await page.locator('html').getAttribute('lang'), 'de');
    assert.equal(await page.locator('#btnAbout [data-i18n="app.about"]').textContent(), de.app.about);
    assert.equal(await page.locator('#view [data-action="next"]').first().textContent(), `${de.app.next} →`);
    let paths = await fetched(page);
    assert.deepEqual(locales(paths), ['/js/locales/de.js', '/js/locales/en.js']);
    // Nor does the first screen fetch what only later screens use.
    for (const later of ['/js/achievements.js', '/vendor/qrcode.js']) assert.ok(!paths.includes(later), later);

    await page.click('#langBtn');
    await page.click('#langList [data-lang="fr"]');
    await page.waitForFunction(() => document.documentElement.lang === 'fr');
    assert.equal(await page.locator('#btnAbout [data-i18n="app.about"]').textContent(), fr.app.about);
    assert.equal(await page.locator('#view [data-action="next"]').first().textContent(), `${fr.app.next} →`);
    assert.equal(await page.locator('#langName').textContent(), 'Français');
    paths = await fetched(page);
    assert.deepEqual(locales(paths), ['/js/locales/de.js', '/js/locales/en.js', '/js/locales/fr.js']);
    const saved = await page.evaluate(() => window.__calls.filter(([cmd]) => cmd === 'settings_set').map(([, a]) => a.patch));
    assert.deepEqual(saved.at(-1), { lang: 'fr' });
    assert.deepEqual(problems, []);
  });
});
