// The achievements screen and letters links. The screen itself arrives with the achievements work;
// until then its frame says so and no link is known.

export const ICON_CDN = 'https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps';

// The view is always redrawn: a tab that left the previous screen up would show it at every start.
export function mountAchievements(ctx = {}) {
  const { view, t, esc } = ctx;
  if (!view || typeof t !== 'function' || typeof esc !== 'function') return;
  view.innerHTML =
    `<section class="ach-frame"><header class="step-head"><h1>${esc(t('ach.title'))}</h1></header>` +
    `<div class="panel"><p id="achSoon" class="muted">${esc(t('ach.soon'))}</p></div></section>`;
}

export function parseOwned() {
  return [];
}

export function parseLetters() {
  return null;
}
