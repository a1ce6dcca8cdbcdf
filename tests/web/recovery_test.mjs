// A page that lost the service: what it says while the service is away,
// how soon it is live again once the service answers on the same address,
// and that an old mirror picture is never called live.
// contracts/frame.jpg is a 160x120 JPEG of four coloured quarters.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SIZES, WAIT_MS, contractBytes, launchBrowser, shoot, startService, until } from './harness.mjs';

let browser;
let service;
let port;
let token;

before(async () => {
  browser = await launchBrowser();
  service = await startService();
  ({ port, token } = service);
});

after(async () => {
  await browser?.close();
  if (service) assert.equal(await service.stop(), 0);
});

// The service is judged live again within this long of its ready line; the
// margin over 3 s is for the sanitized build on a busy machine.
const LIVE_MS = 3000;
const MARGIN_MS = 1000;

const text = async (page, selector) => ((await page.locator(selector).textContent()) ?? '').trim();

/** A page that counts its attempts at the panel socket. */
async function watchedPage(context, path, { hidden = false, before } = {}) {
  const page = await context.newPage();
  if (before) await before(page);
  if (hidden) {
    // The page as a background tab: the browser says it is hidden until
    // the test shows it.
    await page.addInitScript(() => {
      window.__hidden = true;
      Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (window.__hidden ? 'hidden' : 'visible') });
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => window.__hidden });
    });
  }
  const watched = { page, attempts: 0, tries: [] };
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname !== '/ws') return;
    watched.attempts += 1;
    // When each try went and whether it was answered: what a slow return shows.
    const attempt = { at: Date.now(), answered: false };
    watched.tries.push(attempt);
    ws.on('framereceived', () => (attempt.answered = true));
  });
  await page.goto(`${service.base}${path}?t=${token}`);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  return watched;
}

/** Whether everything the page shows is live: what a pilot checks. */
function liveNow(page) {
  return page.evaluate(() => {
    const pill = document.querySelector('#connection')?.textContent;
    const banner = document.querySelector('#banner');
    const ias = document.querySelector('.readout[data-key="ind.ias_kt"]');
    const mirrors = Array.from(document.querySelectorAll('.mirror-status')).map((node) => node.textContent);
    return (
      pill === 'Connected' &&
      banner.hidden &&
      (ias === null || (ias.getAttribute('data-live') === 'true' && ias.getAttribute('data-validity') === 'ok')) &&
      mirrors.every((words) => !/Connection lost|Connecting/.test(words))
    );
  });
}

// A test that failed while the service was away leaves it to the next.
async function serviceUp() {
  if (!service) service = await startService({ port, token });
}

async function stopService() {
  assert.equal(await service.stop(), 0);
  service = null;
}

test('while the service is away the PC page names the service, and says what it keeps doing', async () => {
  await serviceUp();
  const context = await browser.newContext({ viewport: SIZES[0] });
  const { page } = await watchedPage(context, '/index.html');
  await stopService();
  await page.locator('#banner').waitFor({ state: 'visible', timeout: WAIT_MS });
  assert.equal(await text(page, '#banner'), 'The Vantrel service stopped answering. This page keeps trying to reach it.');
  assert.equal(await text(page, '#connection'), 'Connection lost; trying again…');
  for (const look of ['light', 'dark']) {
    await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shoot(page, `service-away-${look}-${size.width}x${size.height}`);
    }
  }
  service = await startService({ port, token });
  await until(() => liveNow(page), 'the page live again', WAIT_MS);
  await context.close();
});

test('pages are live within 3 s of the service answering again on the same address', async (t) => {
  await serviceUp();
  const context = await browser.newContext({ viewport: SIZES[0] });
  const pages = [await watchedPage(context, '/index.html'), await watchedPage(context, '/g1000.html')];
  await stopService();
  // A long enough outage that growing delays would have grown: each page
  // tries several times while nothing answers.
  const counted = pages.map((p) => p.attempts);
  await until(() => pages.every((p, i) => p.attempts >= counted[i] + 4), 'four tries of each page while the service is away', 60000);
  for (const { page } of pages) assert.equal(await page.locator('#banner').isVisible(), true);

  service = await startService({ port, token });
  const ready = Date.now();
  const took = await Promise.all(
    pages.map(async ({ page }) => {
      await until(() => liveNow(page), 'the page live again', WAIT_MS);
      return Date.now() - ready;
    }),
  );
  // The values move again, too.
  const ias = pages[0].page.locator('.readout[data-key="ind.ias_kt"] .value');
  const first = await ias.textContent();
  await until(async () => (await ias.textContent()) !== first, 'the airspeed to move after the restart');
  t.diagnostic(`live again ${took.join(' ms and ')} ms after the ready line`);
  assert.ok(
    took.every((ms) => ms <= LIVE_MS + MARGIN_MS),
    `live again ${took.join(' ms and ')} ms after the ready line (main page, G1000 page)`,
  );
  await context.close();
});

test('a sign that the service answers makes a waiting page try again at once', async (t) => {
  await serviceUp();
  // Background tabs, whose delays may grow: each is woken by one sign. Their
  // mirrors stay open and silent, so no page hears of the service through
  // them, except where a mirror's message is the sign under test.
  const context = await browser.newContext({ viewport: SIZES[0] });
  let mirror = null;
  const signs = [
    {
      name: 'the page is shown again',
      give: (page) =>
        page.evaluate(() => {
          window.__hidden = false;
          document.dispatchEvent(new Event('visibilitychange'));
        }),
    },
    { name: 'the browser is back online', give: (page) => page.evaluate(() => window.dispatchEvent(new Event('online'))) },
    { name: 'a mirror brings a message', give: () => mirror.send(JSON.stringify({ mirror: 'no-window' })) },
  ];
  const pages = [];
  for (const sign of signs) {
    const watched = await watchedPage(context, '/panel.html', {
      hidden: true,
      before: (page) =>
        page.routeWebSocket(/\/mirror\/[a-z-]+/, (ws) => {
          if (sign === signs[2]) mirror = ws;
        }),
    });
    pages.push(Object.assign(watched, { sign }));
  }
  await stopService();
  // Three tries while nothing answers: the next one of a hidden page is
  // several seconds away.
  const counted = pages.map((p) => p.attempts);
  await until(() => pages.every((p, i) => p.attempts >= counted[i] + 3), 'three tries of each page while the service is away', 60000);
  service = await startService({ port, token });
  const took = await Promise.all(
    pages.map(async ({ page, sign }) => {
      const given = Date.now();
      await sign.give(page);
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      return { sign: sign.name, ms: Date.now() - given, given };
    }),
  );
  t.diagnostic(
    took
      .map(({ sign, ms, given }, i) => {
        const tries = pages[i].tries.slice(-3).map(({ at, answered }) => `${at - given}${answered ? ' answered' : ''}`);
        return `${sign}: connected ${ms} ms after (its last tries at ${tries.join(', ')} ms)`;
      })
      .join('; '),
  );
  // At once: well inside the several seconds a hidden page's next try is away.
  assert.deepEqual(took.filter(({ ms }) => ms > 2500), [], 'connected at once after each sign');
  await context.close();
});

function frame(atMs) {
  const jpeg = contractBytes('frame.jpg');
  const bytes = Buffer.alloc(8 + jpeg.length);
  bytes.writeDoubleLE(atMs, 0);
  jpeg.copy(bytes, 8);
  return bytes;
}

/** What the PFD mirror shows: its words, and whether its picture is in colour. */
function pfdShows(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('#pfd canvas');
    const style = getComputedStyle(canvas);
    return { words: document.querySelector('#pfd .mirror-status').textContent, colour: style.display !== 'none' && style.filter === 'none' && style.opacity === '1' };
  });
}

test('an old mirror picture is greyed and not called live until a new one comes', async () => {
  await serviceUp();
  const sockets = [];
  const context = await browser.newContext({ viewport: SIZES[1] });
  const page = await context.newPage();
  await page.routeWebSocket(/\/mirror\/pfd/, (ws) => sockets.push(ws));
  await page.routeWebSocket(/\/mirror\/mfd/, (ws) => ws.send(JSON.stringify({ mirror: 'no-window' })));
  await page.goto(`${service.base}/g1000.html?t=${token}`);
  await until(() => sockets.length === 1, 'the PFD mirror socket');
  const live = async (what) => until(async () => {
    const shows = await pfdShows(page);
    return shows.words === 'Live' && shows.colour;
  }, what);

  // Pictures come, then stop while the socket stays open.
  sockets[0].send(JSON.stringify({ mirror: 'streaming' }));
  sockets[0].send(frame(Date.now()));
  await live('a live picture');
  const last = Date.now();
  await until(async () => {
    const shows = await pfdShows(page);
    return shows.words !== 'Live' && !shows.colour;
  }, 'the picture to be greyed once it is old', 10000);
  const greyedAfter = Date.now() - last;
  assert.ok(greyedAfter <= 7000, `greyed ${greyedAfter} ms after the last picture`);
  await shoot(page, 'mirror-old-picture-1024x768', '#pfd');
  sockets[0].send(frame(Date.now()));
  await live('live again with a new picture');

  // A background tab: a picture and the end of its socket wait while the
  // page is frozen, and come together when it is shown again. The picture
  // came before the end: it is not shown as live after it.
  const cdp = await context.newCDPSession(page);
  await page.evaluate(() => {
    window.__words = [];
    const status = document.querySelector('#pfd .mirror-status');
    new MutationObserver(() => window.__words.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
  });
  await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
  sockets[0].send(frame(Date.now()));
  sockets[0].close();
  await cdp.send('Page.setWebLifecycleState', { state: 'active' });
  await until(() => sockets.length === 2, 'the mirror to try again', WAIT_MS);
  await until(async () => (await page.evaluate(() => window.__words.length)) > 0, 'the status to change');
  const words = await page.evaluate(() => window.__words);
  assert.ok(!words.includes('Live'), `statuses after the page came back: ${words.join(' | ')}`);
  assert.equal((await pfdShows(page)).colour, false, 'the last picture is greyed');
  sockets[1].send(frame(Date.now()));
  await live('live with the first picture of the new socket');
  await context.close();
});

test('a page the service does not accept says why, not that it stopped', async () => {
  await serviceUp();
  const cases = [
    { name: 'a refused key', query: `?t=${'0'.repeat(48)}`, pill: 'Access key refused', mirror: "Not shown: the service does not accept this page's access key." },
    { name: 'no key', query: '', pill: 'No access key', mirror: 'Not shown: this address has no access key.' },
  ];
  const wrong = [];
  for (const { name, query, pill, mirror } of cases) {
    for (const path of ['/index.html', '/g1000.html']) {
      const context = await browser.newContext({ viewport: SIZES[0] });
      const page = await context.newPage();
      await page.goto(`${service.base}${path}${query}`);
      await page.locator('#connection[data-state="stale"]').waitFor({ timeout: WAIT_MS });
      await until(async () => (await page.locator('.mirror-status').allTextContents()).every((words) => !/Connecting/.test(words)), `${name}: the mirrors to settle`);
      const shown = [await text(page, '#connection'), ...(await page.locator('.mirror-status').allTextContents())];
      const want = [pill, ...shown.slice(1).map(() => mirror)];
      if (JSON.stringify(shown) !== JSON.stringify(want)) wrong.push(`${name} on ${path}: ${shown.join(' | ')}`);
      for (const look of ['light', 'dark']) {
        await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
        if (path === '/g1000.html') await shoot(page, `not-accepted-${name.replace(/ /g, '-')}-${look}-1280x800`);
      }
      await context.close();
    }
  }
  assert.deepEqual(wrong, []);
});
