// The dashboard's JS heap over many polls: ten accounts, a queue of 40 games (30 shown), the
// figures changing at every poll. Chromium through playwright-core; heap read with CDP after a
// forced garbage collection.
//   node bench/dash_heap.mjs [polls=500]
import { servePage, listen, launch, openPage, scriptedShell } from '../tests/e2e/support.js';

const POLLS = Number(process.argv[2] ?? 500);
const names = ['main', ...Array.from({ length: 9 }, (_, i) => `acc${i + 2}`)];
const games = Array.from({ length: 40 }, (_, i) => ({
  AppID: 1000 + i,
  GameName: `Game ${1000 + i}`,
  CardsRemaining: 1 + (i % 4),
  HoursPlayed: i / 3,
}));
const bot = (name) => ({
  BotName: name,
  KeepRunning: true,
  IsConnectedAndLoggedOn: true,
  IsPlayingPossible: true,
  RequiredInput: name === 'main' ? 2 : 0,
  Nickname: `Nick ${name}`,
  AvatarHash: null,
  CardsFarmer: { Paused: false, CurrentGamesFarming: games.slice(0, 1), GamesToFarm: games, TimeRemaining: '1.02:30:59' },
});
const cfg = {
  settings: {
    wizardDone: true,
    accounts: names.map((b) => ({ bot: b, login: `login-${b}`, name: b })),
    current: 'main',
    tool: 'dash',
    lang: 'en',
  },
  bots: Object.fromEntries(names.map((n) => [n, bot(n)])),
};

const server = servePage();
const origin = await listen(server);
const browser = await launch();
try {
  const { page, context, problems } = await openPage(browser, origin, { init: scriptedShell, initArg: cfg });
  await page.waitForSelector('#dQueue .q-row');
  await page.fill('#dashPassword [name="password"]', 'typed');
  const cdp = await context.newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  // Each poll sees a card fewer somewhere, so the figures and the queue really redraw.
  const run = (n) =>
    page.evaluate(async (count) => {
      const app = await import('/js/app.js');
      const t0 = performance.now();
      for (let i = 0; i < count; i += 1) {
        const cf = window.__engine.bots.main.CardsFarmer;
        const g = cf.GamesToFarm[1 + (i % 30)];
        g.CardsRemaining = (g.CardsRemaining % 5) + 1;
        cf.TimeRemaining = `0.0${i % 10}:00:00`;
        await app.pollOnce();
        // The stand-in shell records every command; that record is not the page's memory.
        window.__calls.length = 0;
      }
      return performance.now() - t0;
    }, n);
  await run(50);
  const before = await heap();
  // Heap after each quarter of the run: a leak keeps climbing, warm-up levels off.
  const steps = [];
  let ms = 0;
  for (let q = 0; q < 4; q += 1) {
    ms += await run(Math.round(POLLS / 4));
    steps.push(Math.round((await heap()) / 1024));
  }
  const afterHeap = await heap();
  const typed = await page.inputValue('#dashPassword [name="password"]');
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  console.log(
    JSON.stringify(
      {
        polls: POLLS,
        heapBeforeKiB: Math.round(before / 1024),
        heapAfterKiB: Math.round(afterHeap / 1024),
        growthKiB: Math.round((afterHeap - before) / 1024),
        quartersKiB: steps,
        msPerPoll: Math.round((ms / POLLS) * 100) / 100,
        domElements: nodes,
        typedTextKept: typed === 'typed',
        problems,
      },
      null,
      2,
    ),
  );
  await context.close();
} finally {
  await browser.close();
  server.close();
}
