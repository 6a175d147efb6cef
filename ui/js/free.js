// The "Free right now" strip. The strip itself arrives with the free-games work; until then it loads
// and paints nothing.

export const EVERY = 30 * 60 * 1000;

export function createFree() {
  return {
    start() {},
    async load() {},
    paint() {},
  };
}
