// A tablet across a wire, against the running service: the service and the
// PC's browser in network namespace A, the tablet's browser in B, joined by
// a veth pair that reaches no other network. An unpaired tablet's pairing
// page offers no page it cannot open, and a paired tablet's Controls are
// greyed and send nothing while the PC does not answer. Needs root (CI runs
// as root); otherwise the tests here are skipped.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { SIZES, WAIT_MS, shoot, until } from './harness.mjs';
import { ROOT, SKIP as skip, pcAndTablet, wireOf } from './netns.mjs';

const net = wireOf('tpr', 'vp', 100);

const scene = pcAndTablet(net, 'pair');
const { control } = scene;
let pc;
let lan;
let context;
let page;

const text = async (p, selector) => ((await p.locator(selector).textContent()) ?? '').trim();

before(async () => {
  await scene.ready;
  if (!ROOT) return;
  ({ pc, lan } = scene);
  context = await scene.tabletBrowser.newContext({ viewport: SIZES[1] });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  page = await context.newPage();
});

/** The links of the page's header a finger could follow. */
function headerLinks(p) {
  return p.evaluate(() =>
    Array.from(document.querySelectorAll('.bar a[href]'))
      .filter((a) => a.getBoundingClientRect().width > 0)
      .map((a) => a.textContent.trim() || a.getAttribute('aria-label')),
  );
}

async function shots(name, selector) {
  for (const look of ['light', 'dark']) {
    await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      // The card's top just below the header, which stays in view.
      if (selector) await page.evaluate((s) => window.scrollTo(0, document.querySelector(s).getBoundingClientRect().top + window.scrollY - 80), selector);
      await shoot(page, `${name}-${look}-${size.width}x${size.height}`);
    }
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-look', 'light'));
  await page.setViewportSize(SIZES[1]);
}

/** Pairs the tablet by a QR link's secret, as a scanned code does. */
async function pair() {
  const secret = await control('POST', '/lan/pair/new');
  assert.equal(secret.status, 200, secret.body);
  // From another document: a change of the hash alone loads nothing.
  await page.goto('about:blank');
  await page.goto(`${lan.base}/pair#s=${JSON.parse(secret.body).secret}`);
  await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
  await page.locator('#pair-go').click();
  await page.waitForURL(`${lan.base}/`, { timeout: WAIT_MS });
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
}

test('an unpaired tablet pairing page links to no page; once paired it does', { skip }, async () => {
  await page.goto(`${lan.base}/pair`);
  await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
  assert.deepEqual(await headerLinks(page), [], 'links on the pairing page of an unpaired tablet');
  await shots('tablet-unpaired-pair');
  // Every page it could open sends it back here.
  for (const path of ['/', '/panel.html', '/g1000.html', '/gps-mirror.html']) {
    await page.goto(`${lan.base}${path}`);
    await page.waitForURL(`${lan.base}/pair`, { timeout: WAIT_MS });
  }

  await pair();

  // Paired: the pairing page offers the panels again.
  await page.goto(`${lan.base}/pair`);
  await page.locator('#pair-open').waitFor({ timeout: WAIT_MS });
  assert.deepEqual(await headerLinks(page), ['Vantrel', 'Main', 'Panel', 'G1000', 'GPS']);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('a paired tablet greys Controls and sends nothing while the PC does not answer, and is live again once it does', { skip }, async () => {
  if ((await page.evaluate(() => localStorage.getItem('vantrel.device')).catch(() => null)) === null) await pair();
  else await page.goto(`${lan.base}/`);
  const state = () =>
    page.evaluate(() => {
      const card = document.querySelector('#controls');
      const note = document.querySelector('#controls-live');
      const flight = document.querySelector('#flight-live');
      return {
        // A card that never greys counts as live.
        live: card.dataset.live ?? 'true',
        note: note && !note.hidden ? note.textContent : null,
        flight: flight.hidden ? null : flight.textContent,
        enabled: Array.from(card.querySelectorAll('button')).filter((b) => !b.disabled).length,
        nearby: !document.querySelector('#nearby-ask').disabled,
      };
    });
  await until(async () => (await state()).live === 'true', 'Controls live on the tablet', WAIT_MS);
  const row = page.locator('form.write[data-key="ap.hdg_bug_deg"]');
  await row.locator('input').fill('90');
  await row.locator('button').click();
  await until(async () => (await text(page, 'form.write[data-key="ap.hdg_bug_deg"] .outcome')) === 'the demo flight cannot be controlled', 'the service answer');

  const off = await control('POST', '/lan/disable');
  assert.equal(off.status, 200, off.body);
  await until(async () => (await state()).live === 'false', 'Controls greyed on the tablet', WAIT_MS);
  const away = await state();
  assert.equal(away.note, 'Not live: the service does not answer; the last known values are greyed.');
  assert.equal(away.note, away.flight);
  assert.equal(away.enabled, 0, 'Set or a command offered while the PC does not answer');
  assert.equal(away.nearby, false, 'Nearby offered while the PC does not answer');
  assert.equal(await text(page, 'form.write[data-key="ap.hdg_bug_deg"] .outcome'), '', 'the old result still shown');
  await shots('tablet-controls-away', '#controls');

  const on = await control('POST', '/lan/enable');
  assert.equal(on.status, 200, on.body);
  await until(async () => (await state()).live === 'true', 'Controls live again on the tablet', WAIT_MS + 20000);
  const back = await state();
  assert.equal(back.note, null);
  assert.ok(back.enabled > 0);
  assert.equal(back.nearby, true);
});

test("the PC's Tablets page offers nothing while the service does not answer, and follows it again once it answers", { skip }, async () => {
  await pc.evaluate(() => (window.location.hash = '#lan'));
  await until(async () => /^Ready/.test(await text(pc, '#lan-status')), 'the Tablets page ready', WAIT_MS);
  await pc.locator('#lan-devices [data-forget]').first().waitFor({ timeout: WAIT_MS });
  const buttons = () => pc.evaluate(() => Array.from(document.querySelectorAll('#lan-view button')).map((b) => [b.textContent, !b.disabled]));
  assert.ok((await buttons()).every(([, on]) => on), 'every action offered while the service answers');

  const { port, token, dataDir } = scene.service;
  assert.equal(await scene.service.stop(), 0);
  scene.service = null;
  await until(async () => (await text(pc, '#lan-status')) === 'Not known while the service does not answer. This page asks again once it answers.', 'the Tablets page to say its state is not known', WAIT_MS);
  assert.deepEqual((await buttons()).filter(([, on]) => on), [], 'an action offered while the service does not answer');
  for (const look of ['light', 'dark']) {
    await pc.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    for (const size of SIZES) {
      await pc.setViewportSize(size);
      await shoot(pc, `pc-tablets-away-${look}-${size.width}x${size.height}`);
    }
  }
  await pc.evaluate(() => document.documentElement.setAttribute('data-look', 'light'));

  scene.service = await scene.startService({ port, token, dataDir });
  await until(async () => /^Ready/.test(await text(pc, '#lan-status')), 'the Tablets page ready again', WAIT_MS + 20000);
  await until(async () => (await buttons()).length > 0 && (await buttons()).every(([, on]) => on), 'every action offered again', WAIT_MS);
});
