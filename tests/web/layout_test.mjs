// Layout as a pilot meets it on a laptop, a tablet and a touch screen:
// every control a finger can use is big enough to hit, the header keeps one
// row whatever the connection says, and a key's result shows where the eye is.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, openTablet, sharedService, shoot, until } from './harness.mjs';

const { service, browser } = sharedService();

const FINGER = 44;

/** A page at one size; `touch` makes it a touch screen (pointer: coarse). */
async function pageAt(size, touch, path) {
  const context = await browser.newContext({ viewport: size, hasTouch: touch });
  const page = await context.newPage();
  if (touch) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  }
  await page.goto(`${service.base}${path}`);
  if (touch) assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), true, 'the touch screen is coarse');
  return { page, context };
}

/**
 * Every control on the page that a user can see and click, with the height
 * of what takes the click: the element itself, or for a checkbox or radio
 * the taller of it and its labels.
 */
function smallTargets(page, least) {
  return page.evaluate((min) => {
    const seen = (node) => {
      const box = node.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && getComputedStyle(node).visibility !== 'hidden';
    };
    const small = [];
    for (const node of document.querySelectorAll('a[href], button, input:not([type="hidden"]), select, textarea, summary, [role="button"], [role="tab"]')) {
      if (!seen(node)) continue;
      let height = node.getBoundingClientRect().height;
      if (node.matches('input[type="checkbox"], input[type="radio"]')) {
        for (const label of node.labels ?? []) if (seen(label)) height = Math.max(height, label.getBoundingClientRect().height);
      }
      if (height + 0.5 < min) {
        const words = (node.textContent || node.getAttribute('aria-label') || node.id || node.getAttribute('type') || '').trim().slice(0, 40);
        small.push(`${node.tagName.toLowerCase()} "${words}" ${Math.round(height)} px`);
      }
    }
    return small;
  }, least);
}

const PAGES = [
  { name: 'main', path: '/index.html', ready: '#flight' },
  { name: 'panel', path: '/panel.html', ready: '#flight' },
  { name: 'g1000', path: '/g1000.html', ready: '#pfd' },
  { name: 'gps', path: '/gps-mirror.html', ready: '#gps' },
  { name: 'tablets', path: '/index.html#lan', ready: '#lan-view' },
];

test('every control a finger can use is at least 44 px tall on tablets and touch screens', async () => {
  const cases = [
    { size: SIZES[1], touch: false },
    { size: SIZES[2], touch: false },
    { size: SIZES[0], touch: true },
  ];
  const problems = [];
  for (const { size, touch } of cases) {
    for (const { name, path, ready } of PAGES) {
      const { page, context } = await pageAt(size, touch, `${path.replace(/#.*/, '')}?t=${service.token}${path.includes('#') ? path.slice(path.indexOf('#')) : ''}`);
      await page.locator(ready).waitFor({ timeout: WAIT_MS });
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      const where = `${name} at ${size.width}x${size.height}${touch ? ' (touch)' : ''}`;
      for (const small of await smallTargets(page, FINGER)) problems.push(`${where}: ${small}`);
      // What the folded sections hold, once they are open.
      for (const summary of await page.locator('details:not([open]) > summary').all()) if (await summary.isVisible()) await summary.click();
      for (const small of await smallTargets(page, FINGER)) problems.push(`${where}, sections open: ${small}`);
      if (!touch) {
        for (const look of ['light', 'dark']) {
          await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
          await shoot(page, `layout-${name}-${look}-${size.width}x${size.height}`);
        }
      }
      await context.close();
    }
  }
  // The tablet's pairing page, already paired: its link to the panels.
  const tablet = await openTablet(browser, '/pair', {
    device: { device_id: 'd1', key: 'k1' },
    refusals: ['/lan/hello'],
  });
  for (const size of [SIZES[1], SIZES[2]]) {
    await tablet.page.setViewportSize(size);
    await tablet.page.getByText('Open the panels').waitFor({ timeout: WAIT_MS });
    for (const small of await smallTargets(tablet.page, FINGER)) problems.push(`pairing at ${size.width}x${size.height}: ${small}`);
  }
  await tablet.context.close();
  assert.deepEqual(problems, []);
});

/** The header's items share one row and stay inside the window. */
function headerRows(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('header.bar');
    const items = Array.from(bar.children).filter((node) => node.getBoundingClientRect().width > 0 && node.getBoundingClientRect().height > 0);
    const boxes = items.map((node) => node.getBoundingClientRect());
    const lowestTop = Math.max(...boxes.map((box) => box.top));
    const highestBottom = Math.min(...boxes.map((box) => box.bottom));
    const outside = items.filter((node) => node.getBoundingClientRect().right > window.innerWidth + 0.5).map((node) => node.id || node.className);
    return { oneRow: lowestTop < highestBottom, outside, pill: document.querySelector('#connection').textContent, height: Math.round(bar.getBoundingClientRect().height) };
  });
}

test('the header keeps one row in every connection state and look', async () => {
  // Each state as the page reaches it: the service answering, gone, and a
  // page it does not accept (no key, a refused key).
  const states = [
    { name: 'connected', query: `?t=${service.token}`, pill: 'Connected' },
    { name: 'lost', query: `?t=${service.token}`, pill: 'Connection lost; trying again…', away: true },
    { name: 'no-key', query: '', stale: true },
    { name: 'refused', query: `?t=${'0'.repeat(48)}`, stale: true },
  ];
  const problems = [];
  for (const state of states) {
    for (const path of ['/index.html', '/g1000.html']) {
      const context = await browser.newContext({ viewport: SIZES[0] });
      const page = await context.newPage();
      if (state.away) {
        // The service's answers stop after the page has started.
        await page.routeWebSocket(/\/(ws|mirror\/[a-z-]+)(\?|$)/, (ws) => ws.close());
        await page.route('**/health', (route) => route.abort());
      }
      await page.goto(`${service.base}${path}${state.query}`);
      if (state.stale) await page.locator('#connection[data-state="stale"]').waitFor({ timeout: WAIT_MS });
      else await until(async () => (await page.locator('#connection').textContent()) === state.pill, `the pill to read ${state.pill}`);
      if (state.away) await page.locator('#banner').waitFor({ state: 'visible', timeout: WAIT_MS });
      for (const look of ['light', 'dark']) {
        await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
        for (const size of SIZES) {
          await page.setViewportSize(size);
          const header = await headerRows(page);
          const where = `${path} ${state.name} (${header.pill}) at ${size.width}x${size.height}`;
          if (!header.oneRow) problems.push(`${where}: the header wraps (${header.height} px)`);
          if (header.outside.length) problems.push(`${where}: past the window: ${header.outside.join(', ')}`);
          if (path === '/index.html') await shoot(page, `header-${state.name}-${look}-${size.width}x${size.height}`);
        }
      }
      await context.close();
    }
  }
  assert.deepEqual(problems, []);
});

test('a key result shows inside the window at every size', async () => {
  const RESULT = 'the demo flight cannot be controlled';
  // Keys of each group, the last of a long group included: it sits lowest.
  const cases = [
    { path: '/g1000.html', card: '#pfd', open: 'Keys and knobs', keys: ['g1000.pfd.softkey_1', 'last'] },
    { path: '/g1000.html', card: '#mfd', open: 'Keys and knobs', keys: ['g1000.mfd.ap_hdg', 'last'] },
    { path: '/gps-mirror.html', card: '#gps', keys: ['gps.clr', 'last'] },
  ];
  const problems = [];
  for (const size of SIZES) {
    for (const { path, card, open, keys } of cases) {
      const context = await browser.newContext({ viewport: size });
      const page = await context.newPage();
      await page.goto(`${service.base}${path}?t=${service.token}`);
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      if (open) await page.locator(card).getByText(open, { exact: true }).click();
      for (const key of keys) {
        const button = key === 'last' ? page.locator(`${card} button.key`).last() : page.locator(`${card} button[data-command="${key}"]`);
        const label = ((await button.textContent()) ?? '').trim();
        await button.click();
        const result = page.locator(card).getByText(`${label}: ${RESULT}`, { exact: true });
        await result.waitFor({ timeout: WAIT_MS });
        const box = await result.boundingBox();
        const top = await page.evaluate(() => document.querySelector('header.bar').getBoundingClientRect().bottom);
        const where = `${path} ${card} key ${label} at ${size.width}x${size.height}`;
        if (!box || box.y < top - 0.5 || box.y + box.height > size.height + 0.5) problems.push(`${where}: result at y ${box ? Math.round(box.y) : '?'}-${box ? Math.round(box.y + box.height) : '?'} of ${size.height}`);
        for (const look of ['light', 'dark']) {
          await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
          await shoot(page, `key-result-${card.slice(1)}-${look}-${size.width}x${size.height}`);
        }
      }
      await context.close();
    }
  }
  assert.deepEqual(problems, []);
});
