// Nearby: every place the count announces can be reached, airports come
// first, kinds are words, and the service's "loading" answer is waited out
// without the page reporting an error. The aircraft's position comes from a
// stand-in for the panel socket, the answers of GET /navdata/near from a
// stub shaped as the service answers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, fakePanelSocket, openPage, sendJson, setLook, sharedService, shoot, withScreenshot } from './harness.mjs';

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
