// The PC's pages when the service goes silent (frozen) or the browser goes
// offline: not live within 5 s of the silence, the banner says who stopped
// answering without moving a control, a mirror socket that cannot open is
// given up and tried again, and the pages are live within 3 s of the
// service answering again.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { SIZES, WAIT_MS, firstAnswer, firstSeen, recordSeen, seen, sharedService, shoot, until, watchBannerShift } from './harness.mjs';

const { service, browser } = sharedService();

// A test that failed midway leaves no frozen service behind.
after(() => service.signal('SIGCONT'));

// Not live within 5 s of silence; live within 3 s of the service answering
// again. The margins are for the sanitized build on a busy machine. The
// times are the page's own record of what it showed, and "answering again"
// is the first answer the resumed service gives: on a loaded machine the
// sanitized service takes a while to catch up after it goes on, and asking
// a page what it shows takes a while too, and neither is the page's doing.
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
    // The service's own time of each heartbeat: when it reaches the test
    // is stretched by a busy machine, when the service sent it is not.
    ws.on('framereceived', ({ payload }) => {
      if (entry.path === '/ws' && typeof payload === 'string' && payload.includes('"type":"heartbeat"')) watched.heartbeats.push(JSON.parse(payload).ts);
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
    await recordSeen(page);
  }
  const frozen = Date.now();
  service.signal('SIGSTOP');
  const report = [];
  let notLive;
  let stopped;
  let answered;
  try {
    notLive = await Promise.all(
      pages.map(async ({ page }) => {
        await until(async () => !(await seen(page)).live, 'the page not live', NOT_LIVE_MS + 20000);
        return (await firstSeen(page, frozen, (e) => !e.live)) - frozen;
      }),
    );
    stopped = await Promise.all(
      pages.map(async ({ page }) => {
        await until(async () => (await seen(page)).banner === STOPPED || Date.now() - frozen > FROZEN_MS, 'the banner or the end of the freeze', FROZEN_MS + 5000);
        const at = await firstSeen(page, frozen, (e) => e.banner === STOPPED);
        return at === null ? null : at - frozen;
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
    answered = firstAnswer(`${service.base}/health`);
    service.signal('SIGCONT');
  }
  const woke = Date.now();
  const answeredAt = await answered;
  const back = (e) => e.live && e.banner === null && e.mirrorsBack;
  const live = await Promise.all(
    pages.map(async ({ page }) => {
      await until(async () => back(await seen(page)), 'the page live again', 60000);
      return (await firstSeen(page, woke, back)) - answeredAt;
    }),
  );
  report.push(`the service answered ${answeredAt - woke} ms after it went on, the pages were live ${live.join(' and ')} ms after that`);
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

  assert.ok(live.every((ms) => ms <= LIVE_MS + MARGIN_MS), `live ${live.join(' and ')} ms after the service answered again`);
  assert.ok(givenUp.length >= 1, 'a mirror tried and gave up while the service was frozen');
  assert.deepEqual(overdue, [], 'mirror tries held past their handshake time');
  assert.ok(shifts.flat().every((px) => px < 1), `controls moved ${shifts.flat().join(', ')} px when the banner came`);
  await context.close();
});

// A portrait tablet and a phone.
const SCREENS = [SIZES[2], { width: 390, height: 844 }];

/** Every reason the page gives for not being live, as it reads now. */
function reasons(page) {
  return page.evaluate(() => {
    const shown = (selector) => Array.from(document.querySelectorAll(selector)).filter((n) => !n.hidden && n.offsetParent !== null).map((n) => n.textContent);
    return {
      flight: shown('#flight-live'),
      controls: shown('#controls-live'),
      sims: shown('#sim-status li'),
      active: shown('#active-source'),
    };
  });
}

/** What lies under the middle of each header link while the banner shows. */
function underBanner(page) {
  return page.evaluate(() => {
    const banner = document.querySelector('#banner');
    const box = banner.getBoundingClientRect();
    return Array.from(document.querySelectorAll('header a')).flatMap((link) => {
      const r = link.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (r.width === 0 || x < box.left || x > box.right || y < box.top || y > box.bottom) return [];
      const hit = document.elementFromPoint(x, y);
      return [{ link: link.textContent, x, y, banner: banner.contains(hit) }];
    });
  });
}

test('with the browser offline the page gives that one reason everywhere, a tap on the banner follows no link under it, and no word of the service comes on the way back', async (t) => {
  const context = await browser.newContext({ viewport: SIZES[0] });
  const { page } = await pcPage(context, '/');
  const asked = [];
  page.on('request', (request) => asked.push(new URL(request.url()).pathname));
  // The page records every banner it shows, however briefly.
  await page.evaluate(() => {
    window.__banners = [];
    const banner = document.querySelector('#banner');
    const note = () => {
      if (!banner.hidden && window.__banners.at(-1) !== banner.textContent) window.__banners.push(banner.textContent);
    };
    new MutationObserver(note).observe(banner, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  await context.setOffline(true);
  await until(async () => (await seen(page)).banner !== null && (await reasons(page)).flight.length > 0, 'the banner and the Flight note', WAIT_MS);
  const words = (await seen(page)).banner;
  const away = await reasons(page);

  // What a tap on the banner lands on, at each size; then one real tap, on
  // the G1000 link's place at the phone size.
  const taps = [];
  let target = null;
  for (const size of [SIZES[0], ...SCREENS]) {
    await page.setViewportSize(size);
    for (const { link, x, y, banner } of await underBanner(page)) {
      taps.push(`${size.width}x${size.height} "${link}": ${banner ? 'banner' : 'the link'}`);
      if (link === 'G1000') target = { x, y };
    }
  }
  assert.ok(target, 'the G1000 link lies under the banner');
  await page.mouse.click(target.x, target.y);
  // The tap is handled before this round trip ends: a link it reached
  // would have asked for its page by now.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))).catch(() => undefined);
  const followed = asked.filter((path) => /\.html$/.test(path));
  assert.deepEqual(followed, [], `a tap on the banner followed a link (${taps.join(', ')}; reasons ${JSON.stringify(away)})`);

  for (const look of ['light', 'dark']) {
    await setLook(page, look);
    for (const size of [SIZES[0], ...SCREENS]) {
      await page.setViewportSize(size);
      await shoot(page, `pc-offline-${look}-${size.width}x${size.height}`);
    }
  }
  await setLook(page, 'light');
  await page.setViewportSize(SIZES[0]);
  await recordSeen(page);
  await context.setOffline(false);
  const back = Date.now();
  const again = (e) => e.live && e.banner === null;
  await until(async () => again(await seen(page)), 'the page live again', WAIT_MS);
  const took = (await firstSeen(page, back, again)) - back;
  const banners = await page.evaluate(() => window.__banners);
  t.diagnostic(`offline: "${words}"; ${JSON.stringify(away)}; taps: ${taps.join(', ')}; banners shown: ${JSON.stringify(banners)}; live ${took} ms after the browser was back online`);
  assert.equal(words, OFFLINE);
  const all = [...away.flight, ...away.controls, ...away.sims, ...away.active];
  assert.deepEqual(all.filter((text) => /service does not answer/.test(text)), [], 'the service blamed while this device is offline');
  assert.deepEqual(away.flight, ['Not live: this device is offline; the last known values are greyed.']);
  assert.deepEqual(away.controls, ['Not live: this device is offline; the last known values are greyed.']);
  assert.ok(away.sims.length > 0 && away.sims.every((text) => text.endsWith('state unknown: this device is offline')), JSON.stringify(away.sims));
  assert.deepEqual(away.active, ['Active source: unknown while this device is offline']);
  assert.ok(taps.length > 0, 'no header link lies under the banner');
  assert.deepEqual(taps.filter((tap) => !tap.endsWith('banner')), [], 'a tap on the banner reached what it covers');
  assert.deepEqual(banners, [OFFLINE], 'banners shown while offline and on the way back');
  assert.ok(took <= LIVE_MS + MARGIN_MS, `live ${took} ms after the browser was back online`);
  await context.close();
});

test('pages that lost the service at the same moment do not all try again at the same delay', async (t) => {
  // Eight pages whose panel sockets go silent together. After its drop,
  // each page checks the service (GET /health, answered) and sets the timer
  // of its next try; the page records the delay it chose. Judged from the
  // delays themselves, not from when the tries came: a busy machine
  // stretches those.
  const PAGES = 8;
  let silent = false;
  const pageOfSilentPanel = async (context) => {
    await context.routeWebSocket(/\/ws(\?|$)/, (ws) => {
      const beat = setInterval(() => silent || ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' })), 1000);
      ws.onClose(() => clearInterval(beat));
      ws.send(JSON.stringify({ app: 'vantrel-core', source: 'demo', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
      ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'status', sims: { demo: { state: 'connected', detail: null } } }));
    });
    await context.addInitScript(() => {
      window.__tries = [];
      window.__timers = [];
      const later = window.setTimeout;
      window.setTimeout = function (handler, ms, ...args) {
        window.__timers.push({ at: performance.now(), ms: Number(ms) || 0 });
        return later.call(this, handler, ms, ...args);
      };
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(url, protocols) {
          super(url, protocols);
          if (new URL(url, location.href).pathname === '/ws') window.__tries.push(performance.now());
        }
      };
    });
    const page = await context.newPage();
    await page.goto(`${service.base}/panel.html?t=${service.token}`);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    return page;
  };
  // A window each: a page in a background tab has its timers held back.
  const contexts = [];
  const pages = [];
  for (let i = 0; i < PAGES; i += 1) {
    const context = await browser.newContext({ viewport: SIZES[0] });
    contexts.push(context);
    pages.push(await pageOfSilentPanel(context));
  }
  silent = true;
  const delays = await Promise.all(
    pages.map(async (page) => {
      await page.waitForFunction(() => window.__tries.length >= 2, null, { timeout: 30000 });
      return page.evaluate(() => {
        // The timers set between the check's start and the next try: the
        // check's own 3 s limit, and the delay of the try.
        const retry = window.__tries[1];
        const check = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/health' && e.responseEnd <= retry).at(-1);
        const set = window.__timers.filter((timer) => timer.at >= check.startTime && timer.at <= retry && timer.ms !== 3000);
        return set.length === 1 ? Math.round(set[0].ms) : `timers ${JSON.stringify(set)}`;
      });
    }),
  );
  silent = false;
  const spread = Math.max(...delays) - Math.min(...delays);
  t.diagnostic(`the delay each page chose for its next try: ${delays.join(', ')} ms (spread ${spread} ms)`);
  assert.ok(delays.every((ms) => typeof ms === 'number'), `one delay set per page: ${delays.join(', ')}`);
  // The silence already waited out the 1 s delay: what is left is the
  // spread of up to a fifth of it, different for each page.
  assert.ok(delays.every((ms) => ms >= 0 && ms <= 200), `delays ${delays.join(', ')} ms`);
  assert.ok(spread >= 50, `the pages' next tries lie within ${spread} ms of each other`);
  for (const context of contexts) await context.close();
});
