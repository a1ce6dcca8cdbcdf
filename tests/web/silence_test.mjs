// The PC's pages when the service goes silent (frozen) or the browser goes
// offline: not live within 5 s of the silence, the banner says who stopped
// answering without moving a control, a mirror socket that cannot open is
// given up and tried again, and the pages are live within 3 s of the
// service answering again.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { SIZES, WAIT_MS, seen, sharedService, shoot, until, watchBannerShift } from './harness.mjs';

const { service, browser } = sharedService();

// A test that failed midway leaves no frozen service behind.
after(() => service.signal('SIGCONT'));

// Not live within 5 s of silence; live within 3 s of the service answering
// again. The margins are for the sanitized build on a busy machine.
const NOT_LIVE_MS = 5000;
const LIVE_MS = 3000;
const MARGIN_MS = 1000;
// A mirror socket's opening handshake is given up after 5 s.
const HANDSHAKE_MS = 5000;
// As long as a pilot might wait for it to come back.
const FROZEN_MS = 20000;
const STOPPED = 'The Vantrel service stopped answering. This page keeps trying to reach it.';
const OFFLINE = 'This device is offline. This page keeps trying, and connects again once the device is back online.';

// The PC's look switch saves the look with the service, which does not
// answer here: the look is set on the page alone.
const setLook = (page, look) => page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);

/** A page of the PC with its sockets recorded: path, opened and closed times, heartbeats. */
async function pcPage(context, path) {
  const page = await context.newPage();
  const watched = { page, sockets: [], heartbeats: [] };
  page.on('websocket', (ws) => {
    const entry = { path: new URL(ws.url()).pathname, opened: Date.now(), closed: null };
    watched.sockets.push(entry);
    ws.on('close', () => (entry.closed = Date.now()));
    ws.on('framereceived', ({ payload }) => {
      if (entry.path === '/ws' && typeof payload === 'string' && payload.includes('"type":"heartbeat"')) watched.heartbeats.push(Date.now());
    });
  });
  await page.goto(`${service.base}${path}?t=${service.token}`);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  return watched;
}

test('the panel socket brings a heartbeat every second', async () => {
  const context = await browser.newContext({ viewport: SIZES[0] });
  const { heartbeats } = await pcPage(context, '/');
  await until(() => heartbeats.length >= 4, 'four heartbeats');
  const gaps = heartbeats.slice(1).map((at, i) => at - heartbeats[i]);
  assert.ok(gaps.every((ms) => ms <= 1500), `heartbeat gaps ${gaps.join(', ')} ms`);
  await context.close();
});

test('with the service frozen the pages are not live within 5 s, say it stopped answering, try their mirrors again, and are live within 3 s of it going on', async (t) => {
  const context = await browser.newContext({ viewport: SIZES[0] });
  const pages = [await pcPage(context, '/'), await pcPage(context, '/g1000.html')];
  for (const { page } of pages) {
    await page.locator('.mirror-status[data-mirror="no-window"]').first().waitFor({ timeout: WAIT_MS });
    await watchBannerShift(page);
  }
  const frozen = Date.now();
  service.signal('SIGSTOP');
  const report = [];
  let notLive;
  let stopped;
  try {
    notLive = await Promise.all(
      pages.map(async ({ page }) => {
        await until(async () => !(await seen(page)).live, 'the page not live', NOT_LIVE_MS + 20000);
        return Date.now() - frozen;
      }),
    );
    stopped = await Promise.all(
      pages.map(async ({ page }) => {
        await until(async () => (await seen(page)).banner === STOPPED || Date.now() - frozen > FROZEN_MS, 'the banner or the end of the freeze', FROZEN_MS + 5000);
        return (await seen(page)).banner === STOPPED ? Date.now() - frozen : null;
      }),
    );
    report.push(`not live ${notLive.join(' and ')} ms, banner ${stopped.map((ms) => ms ?? 'never').join(' and ')} ms after the freeze`);
    if (stopped[0] !== null) {
      const { page } = pages[0];
      for (const look of ['light', 'dark']) {
        await setLook(page, look);
        for (const size of [SIZES[0], SIZES[2]]) {
          await page.setViewportSize(size);
          await shoot(page, `pc-frozen-${look}-${size.width}x${size.height}`);
        }
      }
      await setLook(page, 'light');
      await page.setViewportSize(SIZES[0]);
    }
    // Frozen for FROZEN_MS at least, and until a mirror of the G1000 page
    // gave up a try made while frozen (the browser may hold a socket back
    // while another one to the same address is still opening).
    const mirrorGaveUp = () => pages[1].sockets.some((s) => s.path.startsWith('/mirror/') && s.opened > frozen && s.closed !== null);
    await until(() => (Date.now() - frozen >= FROZEN_MS && mirrorGaveUp()) || Date.now() - frozen >= FROZEN_MS * 3, 'a mirror to give up a try', FROZEN_MS * 3 + 5000);
  } finally {
    service.signal('SIGCONT');
  }
  const woke = Date.now();
  const live = await Promise.all(
    pages.map(async ({ page }) => {
      await until(async () => {
        const now = await seen(page);
        return now.live && now.banner === null && now.mirrorsBack;
      }, 'the page live again', 60000);
      return Date.now() - woke;
    }),
  );
  report.push(`live ${live.join(' and ')} ms after it went on`);
  // Mirror sockets made while the service was frozen: each given up within
  // its handshake time (the browser opens one socket to a host at a time,
  // so a later one may start long after the page made it).
  const tried = pages[1].sockets.filter((s) => s.path.startsWith('/mirror/') && s.opened > frozen && s.opened < woke);
  const givenUp = tried.filter((s) => s.closed !== null && s.closed <= woke);
  const overdue = tried.filter((s) => (s.closed ?? woke) - s.opened > HANDSHAKE_MS + 2000);
  report.push(`${tried.length} mirror tries while frozen, ${givenUp.length} given up before it went on, held ${tried.map((s) => (s.closed ?? woke) - s.opened).join(', ')} ms`);
  const shifts = await Promise.all(pages.map(({ page }) => page.evaluate(() => window.__bannerShift)));
  report.push(`controls moved ${shifts.flat().join(', ') || 'no'} px as the banner came`);
  t.diagnostic(report.join('; '));

  assert.ok(notLive.every((ms) => ms <= NOT_LIVE_MS + MARGIN_MS), `not live ${notLive.join(' and ')} ms after the freeze`);
  assert.ok(stopped.every((ms) => ms !== null), 'each page said the service stopped answering');

  assert.ok(live.every((ms) => ms <= LIVE_MS + MARGIN_MS), `live ${live.join(' and ')} ms after the service went on`);
  assert.ok(givenUp.length >= 1, 'a mirror tried and gave up while the service was frozen');
  assert.deepEqual(overdue, [], 'mirror tries held past their handshake time');
  assert.ok(shifts.flat().every((px) => px < 1), `controls moved ${shifts.flat().join(', ')} px when the banner came`);
  await context.close();
});

test('with the browser offline the page says this device is offline, and is live again once it is back', async (t) => {
  const context = await browser.newContext({ viewport: SIZES[0] });
  const { page } = await pcPage(context, '/');
  await context.setOffline(true);
  await until(async () => (await seen(page)).banner !== null, 'the banner', WAIT_MS);
  const words = (await seen(page)).banner;
  for (const look of ['light', 'dark']) {
    await setLook(page, look);
    await shoot(page, `pc-offline-${look}-${SIZES[0].width}x${SIZES[0].height}`);
  }
  await context.setOffline(false);
  const back = Date.now();
  await until(async () => {
    const now = await seen(page);
    return now.live && now.banner === null;
  }, 'the page live again', WAIT_MS);
  const took = Date.now() - back;
  t.diagnostic(`offline: "${words}"; live ${took} ms after the browser was back online`);
  assert.equal(words, OFFLINE);
  assert.ok(took <= LIVE_MS + MARGIN_MS, `live ${took} ms after the browser was back online`);
  await context.close();
});
