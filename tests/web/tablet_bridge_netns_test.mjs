// Tablets that reach the PC through a Linux bridge, against the running
// service: the service and the PC's browser in network namespace A, whose
// only address is on a bridge (ranked as a virtual adapter), and a tablet's
// browser in B. The Tablets page does not call the address unreachable
// while a tablet is connected through it, and the tablet's header names
// what its source word is at a tablet's and a phone's width. Needs root (CI
// runs as root); otherwise the tests here are skipped.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { SIZES, WAIT_MS, shoot, until } from './harness.mjs';
import { ROOT, SKIP as skip, pcAndTablet, wireOf } from './netns.mjs';

const net = wireOf('brg', 'vg', 125, { bridge: true });
const scene = pcAndTablet(net, 'bridge');
const { control } = scene;
const TABLET = { width: 768, height: 1024 };
const PHONE = { width: 390, height: 844 };
let page;

const text = async (p, selector) => ((await p.locator(selector).textContent()) ?? '').trim();

before(async () => {
  await scene.ready;
  if (!ROOT) return;
  const context = await scene.tabletBrowser.newContext({ viewport: TABLET });
  page = await context.newPage();
});

async function pair() {
  const secret = await control('POST', '/lan/pair/new');
  assert.equal(secret.status, 200, secret.body);
  await page.goto(`${scene.lan.base}/pair#s=${JSON.parse(secret.body).secret}`);
  await page.locator('#pair-go').click();
  await page.waitForURL(`${scene.lan.base}/`, { timeout: WAIT_MS });
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
}

async function shots(p, name, sizes) {
  for (const look of ['light', 'dark']) {
    await p.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    for (const size of sizes) {
      await p.setViewportSize(size);
      await shoot(p, `${name}-${look}-${size.width}x${size.height}`);
    }
  }
  await p.evaluate(() => document.documentElement.setAttribute('data-look', 'light'));
}

test('an address that looks virtual is never called unreachable, and no warning stands while a tablet is connected through it', { skip }, async () => {
  const { pc } = scene;
  await pc.evaluate(() => (window.location.hash = '#lan'));
  // Nobody connected yet: the ranking's warning stands.
  await until(async () => /looks virtual.*only from the network that adapter is on/.test(await text(pc, '#lan-status')), 'the warning about virtual adapters', WAIT_MS);
  assert.doesNotMatch(await text(pc, '#lan-status'), /cannot reach/);
  assert.deepEqual(await pc.locator('#lan-addresses li').allTextContents(), [`http://${net.addressA}:${scene.lan.port}/`]);

  await pair();
  await until(async () => (await text(pc, '#lan-status')).startsWith('Ready: 1 device connected.'), 'the page to say a tablet is connected', WAIT_MS);
  const said = await text(pc, '#lan-status');
  assert.doesNotMatch(said, /cannot reach|Needs attention/, said);
  assert.match(said, /looks virtual/, 'the page still says what the adapter looks like');
  assert.notEqual(await pc.locator('#lan-status').getAttribute('data-status'), 'needs_attention');
  await shots(pc, 'pc-tablets-bridge', [SIZES[0], TABLET, PHONE]);

  // The tablet leaves: the warning comes back with nobody to prove it wrong.
  await page.goto('about:blank');
  await until(async () => /^Needs attention.*only from the network that adapter is on/.test(await text(pc, '#lan-status')), 'the warning once no tablet is connected', WAIT_MS);
});

test("a tablet's header names its source at a tablet's and a phone's width", { skip }, async () => {
  if ((await page.evaluate(() => localStorage.getItem('vantrel.device')).catch(() => null)) === null) await pair();
  else await page.goto(`${scene.lan.base}/`);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  for (const size of [TABLET, PHONE]) {
    await page.setViewportSize(size);
    const label = await page.locator('.bar .source-label').evaluate((node) => ({ words: node.innerText.replace(/\s+/g, ' ').trim(), width: node.getBoundingClientRect().width }));
    assert.match(label.words, /^Source: \S/, `the header at ${size.width}x${size.height} reads "${label.words}"`);
    assert.ok(label.width > 0);
  }
  await shots(page, 'tablet-header-source', [TABLET, PHONE]);
});
