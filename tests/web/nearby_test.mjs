// Nearby: every place the count announces can be reached, airports come
// first, kinds are words, and the service's "loading" answer is waited out
// without the page reporting an error. The aircraft's position comes from a
// stand-in for the panel socket, the answers of GET /navdata/near from a
// stub shaped as the service answers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, clean, fakePanelSocket, openPage, sendJson, setLook, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

const KINDS = { apt: 5, vor: 6, ndb: 4, dme: 2, int: 80 };

/** 97 places, nearest first, the airports spread among the fixes. */
function places() {
  const items = [];
  for (const [kind, count] of Object.entries(KINDS)) {
    for (let i = 0; i < count; i += 1) {
      items.push({ brgTrue: (i * 37) % 360, distNm: 0, id: `${kind.toUpperCase()}${i}`, kind, lat: 47, lon: 8, region: 'LS', ...(kind === 'int' ? {} : { name: `${kind} place ${i}` }) });
    }
  }
  // Spread by a fixed shuffle, then number the distances.
  items.sort((a, b) => ((a.id.charCodeAt(0) * 31 + a.brgTrue) % 97) - ((b.id.charCodeAt(0) * 31 + b.brgTrue) % 97));
  items.forEach((item, index) => (item.distNm = Math.round((0.3 * index + 0.2) * 100) / 100));
  return items;
}

test('every place the count announces can be reached, airports first, kinds in words, loading waited out quietly', async () => {
  const items = places();
  let asked = 0;
  const logged = [];
  const sim = fakePanelSocket({ values: { 'gps.lat_deg': { v: 47.2, validity: 'ok' }, 'gps.lon_deg': { v: 8.2, validity: 'ok' } } });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    stubs: {
      navdata: (route) => {
        asked += 1;
        if (asked <= 2) return sendJson(route, 503, { loading: true });
        return sendJson(route, 200, { airspaces: [], center: { lat: 47.2, lon: 8.2 }, cycle: '2401', items, nm: 30, source: 'X-Plane 12' });
      },
    },
    before: async (page) => {
      page.on('request', (r) => r.url().endsWith('/log/web') && logged.push(r.postData()));
      await page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws));
    },
  });
  // The browser's own line for a 503 answer is not the page's.
  opened.expectRefusal('/navdata/near');
  await withScreenshot(opened, 'nearby-all', async () => {
    const { page } = opened;
    const card = page.locator('section', { has: page.getByRole('heading', { name: 'Nearby', exact: true }) });
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await card.getByRole('button', { name: 'What is near the aircraft?' }).click();
    await card.getByText('Loading the navigation data…').waitFor({ timeout: WAIT_MS });
    await card.getByText('97 places within 30 nm (from X-Plane 12).').waitFor({ timeout: WAIT_MS });
    assert.equal(asked, 3);

    // Kinds as words, airports first.
    const headings = await card.getByRole('heading', { level: 3 }).allTextContents();
    assert.deepEqual(headings, ['Airports (5)', 'VORs (6)', 'NDBs (4)', 'DMEs (2)', 'Intersections (80)']);
    const firstIds = await card.getByRole('row').allTextContents();
    assert.match(firstIds[1] ?? '', /^APT\d/, `the first place listed is no airport: ${firstIds.slice(0, 3)}`);
    // The service gives true bearings: the column says so.
    assert.deepEqual(await card.locator('table').first().locator('th').allTextContents(), ['Id', 'Name', 'nm', 'Bearing (true)']);
    assert.equal(await card.locator('tbody tr').first().locator('td').nth(3).textContent(), `${String(items.find((i) => i.kind === 'apt').brgTrue).padStart(3, '0')}°`);
    for (const word of Object.keys(KINDS)) assert.equal(await card.getByRole('cell', { name: word, exact: true }).count(), 0, `a cell reads "${word}"`);

    for (const look of ['light', 'dark']) {
      await setLook(page, look);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await card.scrollIntoViewIfNeeded();
        await shoot(page, `nearby-${look}-${size.width}x${size.height}`);
        await card.getByRole('button', { name: 'Show 70 more intersections' }).scrollIntoViewIfNeeded();
        await shoot(page, `nearby-more-${look}-${size.width}x${size.height}`);
      }
    }
    await setLook(page, 'light');

    // Every place can be reached.
    const more = card.getByRole('button', { name: /^Show / });
    while ((await more.count()) > 0) await more.first().click();
    const ids = new Set();
    for (const row of await card.getByRole('row').all()) {
      const cells = await row.getByRole('cell').allTextContents();
      if (cells.length) ids.add(cells[0]);
    }
    assert.deepEqual([...ids].sort(), items.map((i) => i.id).sort());

    // The loading answers were waited out without a word of the page's own.
    const { consoleErrors } = await opened.problems();
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(logged, [], 'the page reported an error to the service log');
    const outcome = card.locator('[data-state="error"]');
    assert.equal(await outcome.count(), 0);
  });
  await opened.context.close();
});

const NM = 1 / 60;
const at = (lat, lon) => ({ 'gps.lat_deg': { v: lat, validity: 'ok' }, 'gps.lon_deg': { v: lon, validity: 'ok' } });
const nearbyOf = (page) => ({
  ask: page.locator('#nearby-ask'),
  outcome: page.locator('#nearby-outcome'),
  old: page.locator('#nearby-old'),
  async state() {
    return page.evaluate(() => {
      const results = document.querySelector('#nearby-results');
      const old = document.querySelector('#nearby-old');
      const cell = results.querySelector('td');
      return {
        rows: results.querySelectorAll('tbody tr').length,
        old: old !== null && !old.hidden ? old.textContent : null,
        opacity: cell ? Number(getComputedStyle(cell).opacity) : null,
      };
    });
  },
});

async function nearbyShots(page, name) {
  for (const look of ['light', 'dark']) {
    await setLook(page, look);
    for (const size of [SIZES[2], { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      await page.evaluate(() => window.scrollTo(0, document.querySelector('#nearby').getBoundingClientRect().top + window.scrollY - 80));
      await shoot(page, `${name}-${look}-${size.width}x${size.height}`);
    }
  }
  await setLook(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('once the aircraft is more than a mile from where the list was asked, the list says it is from an earlier position until asked again', async () => {
  const asked = [];
  // The answer to a question may be held back while the aircraft moves on.
  let hold = null;
  const sim = fakePanelSocket({ values: at(47.2, 8.2) });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    stubs: {
      navdata: async (route) => {
        const url = new URL(route.request().url());
        const center = { lat: Number(url.searchParams.get('lat')), lon: Number(url.searchParams.get('lon')) };
        asked.push(center);
        if (hold) await hold;
        return sendJson(route, 200, { airspaces: [], center, cycle: '2401', items: places().slice(0, 3), nm: 30, source: 'X-Plane 12' });
      },
    },
    before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)),
  });
  await withScreenshot(opened, 'nearby-old', async () => {
    const { page } = opened;
    const nearby = nearbyOf(page);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await nearby.ask.click();
    await nearby.outcome.getByText('3 places within 30 nm (from X-Plane 12).').waitFor({ timeout: WAIT_MS });
    const fresh = await nearby.state();
    assert.deepEqual(fresh, { rows: 3, old: null, opacity: 1 });

    // Within the list's rounding: still current. Each move is waited out by
    // a reading that follows it.
    let moves = 0;
    const moveTo = async (lat, lon) => {
      moves += 1;
      sim.values({ ...at(lat, lon), 'ind.ias_kt': { v: 100 + moves, validity: 'ok' } });
      await until(async () => (await page.locator('#values tr[data-key="ind.ias_kt"] td.num').textContent()) === String(100 + moves), `the move to ${lat}, ${lon}`);
    };
    for (const [lat, lon] of [
      [47.2 + 0.9 * NM, 8.2],
      [47.2, 8.2 + (0.9 * NM) / Math.cos((47.2 * Math.PI) / 180)],
    ]) {
      await moveTo(lat, lon);
      assert.equal((await nearby.state()).old, null, `the list called old ${lat}, ${lon} away`);
    }
    // Past it, north or east: the list says it is old, and greys.
    for (const [lat, lon, words] of [
      [47.2 + 1.2 * NM, 8.2, '1.2 nm'],
      [47.2, 8.2 + (9 * NM) / Math.cos((47.2 * Math.PI) / 180), '9.0 nm'],
      [47.2 + 25 * NM, 8.2, '25 nm'],
    ]) {
      await moveTo(lat, lon);
      await until(async () => (await nearby.state()).old !== null, `the list to be called old ${words} away`);
      const old = await nearby.state();
      assert.equal(old.old, `These places are from an earlier position, ${words} from the aircraft now. Ask again for the places near it.`);
      assert.ok(old.opacity < 1, `the old list at opacity ${old.opacity}`);
      assert.equal(old.rows, 3, 'the old list is kept, greyed');
    }
    await nearbyShots(page, 'nearby-old');

    // Asked again: current again.
    await nearby.ask.click();
    await until(async () => asked.length === 2 && (await nearby.state()).rows === 3, 'the second answer');
    await until(async () => (await nearby.state()).old === null, 'the new list to be current');
    assert.ok(Math.abs(asked[1].lat - (47.2 + 25 * NM)) < 1e-5, `asked at ${JSON.stringify(asked[1])}`);

    // An answer that comes after the aircraft moved on is old as it comes.
    let release;
    hold = new Promise((resolve) => (release = resolve));
    await nearby.ask.click();
    await until(() => asked.length === 3, 'the third question');
    await moveTo(47.2 + 28 * NM, 8.2);
    release();
    hold = null;
    await until(async () => (await nearby.state()).rows === 3, 'the third answer');
    await until(async () => (await nearby.state()).old !== null, 'the late list called old');
    assert.match((await nearby.state()).old, /^These places are from an earlier position, 3\.0 nm from/);
    await clean(opened);
  });
  await opened.context.close();
});

test('a question the service does not answer within its limit gives the button back with a failure, and its late answer is never shown', async (t) => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked = 0;
  const sim = fakePanelSocket({ values: at(47.2, 8.2) });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    stubs: {
      navdata: async (route) => {
        asked += 1;
        if (asked === 1) {
          // Held, as on a silent link; answered long after, for the old place.
          await held;
          return sendJson(route, 200, { airspaces: [], center: { lat: 47.2, lon: 8.2 }, cycle: '2401', items: places().slice(0, 1), nm: 30, source: 'late' }).catch(() => undefined);
        }
        return sendJson(route, 200, { airspaces: [], center: { lat: 47.2, lon: 8.2 }, cycle: '2401', items: places().slice(0, 2), nm: 30, source: 'X-Plane 12' });
      },
    },
    before: async (page) => {
      await page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws));
      // Every outcome the card ever shows.
      await page.addInitScript(() => {
        window.__outcomes = [];
        new MutationObserver(() => {
          const node = document.querySelector('#nearby-outcome');
          if (node) window.__outcomes.push(node.textContent);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
    },
  });
  await withScreenshot(opened, 'nearby-limit', async () => {
    const { page } = opened;
    const nearby = nearbyOf(page);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const started = Date.now();
    await nearby.ask.click();
    await until(async () => (await nearby.outcome.getAttribute('data-state')) === 'error', 'a failure of the held question', 12000);
    const gaveUp = Date.now() - started;
    assert.equal(await nearby.outcome.textContent(), 'The service did not answer within 5 s.');
    assert.ok(gaveUp >= 4500, `given up after ${gaveUp} ms`);
    t.diagnostic(`the held question was given up after ${gaveUp} ms`);
    await until(async () => !(await nearby.ask.isDisabled()), 'the button back');
    await nearbyShots(page, 'nearby-no-answer');

    // The late answer arrives; then the next question is answered.
    release();
    await nearby.ask.click();
    await nearby.outcome.getByText('2 places within 30 nm (from X-Plane 12).').waitFor({ timeout: WAIT_MS });
    const outcomes = await page.evaluate(() => window.__outcomes);
    assert.deepEqual(
      outcomes.filter((words) => /late/.test(words)),
      [],
      'the late answer was shown',
    );
    assert.equal(await page.locator('#nearby-results tbody tr').count(), 2);
    // The given-up request is the only one that failed.
    const { failed } = await opened.problems();
    assert.deepEqual(
      failed.map((f) => f.replace(/\?[^ ]*:/, ':')),
      [`GET ${service.base}/navdata/near: net::ERR_ABORTED`],
    );
  });
  await opened.context.close();
});
