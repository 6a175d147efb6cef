// The achievements tab before its screen exists: a frame that says so, in every language.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { mountAchievements } from '../../ui/js/achievements.js';
import { LANGS, setLang, t } from '../../ui/js/i18n.js';
import { esc } from '../../ui/js/app.js';

test('the frame replaces the previous screen and says the tool is not available yet', () => {
  try {
    for (const { code } of LANGS) {
      setLang(code);
      const view = { innerHTML: '<section class="dash"><div id="dHead"></div></section>' };
      mountAchievements({ view, t, esc });
      assert.doesNotMatch(view.innerHTML, /dHead/, `${code}: the dashboard is gone`);
      for (const key of ['ach.title', 'ach.soon']) {
        assert.notEqual(t(key), key, `${code} has ${key}`);
        assert.ok(view.innerHTML.includes(esc(t(key))), `${code} shows ${key}`);
      }
    }
  } finally {
    setLang('en');
  }
});

test('without a view nothing is drawn and nothing fails', () => {
  assert.doesNotThrow(() => mountAchievements({ t, esc }));
  assert.doesNotThrow(() => mountAchievements());
});
