// The achievements screen and letters links. The screen itself arrives with the achievements work;
// until then it draws nothing and knows no link.

export const ICON_CDN = 'https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps';

export function mountAchievements() {}

export function parseOwned() {
  return [];
}

export function parseLetters() {
  return null;
}
