// A paired tablet across a wire when tablet access goes off and on again:
// the service and the PC's browser in network namespace A, the tablet's
// browser in B, joined by a veth pair that reaches no other network. Needs
// root (CI runs as root); otherwise the test here is skipped.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { SIZES, WAIT_MS, shoot, until } from './harness.mjs';
import { SKIP as skip, pcAndTablet, wireOf } from './netns.mjs';

// Live within this long of tablet access answering again; the margin over
// 3 s is for the sanitized build on a busy machine.
const LIVE_MS = 3000;
const MARGIN_MS = 1000;

// A /24 of 10/8 chosen from the pid, apart from other runs and the other
// tablet tests.
const net = wireOf('rec', 'vr', 50);
const scene = pcAndTablet(net, 'recovery');
const { control } = scene;
let tabletBrowser;
let lan;

before(async () => {
  await scene.ready;
  ({ tabletBrowser, lan } = scene);
});

test('a tablet is live within 3 s of tablet access coming back on', { skip }, async (t) => {
  // Paired by the QR link's secret, as a scanned code pairs it.
  const secret = await control('POST', '/lan/pair/new');
  assert.equal(secret.status, 200, secret.body);
  const context = await tabletBrowser.newContext({ viewport: SIZES[1] });
  const page = await context.newPage();
  let attempts = 0;
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname === '/ws') attempts += 1;
  });
  await page.goto(`${lan.base}/pair#s=${JSON.parse(secret.body).secret}`);
  await page.locator('#pair-go').click();
  await page.waitForURL(`${lan.base}/`, { timeout: WAIT_MS });
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  await page.locator('.readout[data-key="ind.ias_kt"][data-live="true"]').waitFor({ timeout: WAIT_MS });

  const off = await control('POST', '/lan/disable');
  assert.equal(off.status, 200, off.body);
  await until(async () => ((await page.locator('#banner').textContent()) ?? '') === 'The PC stopped answering. This page keeps trying to reach it.', 'the tablet to say the PC stopped answering', WAIT_MS);
  // Long enough an outage that growing delays would have grown.
  const counted = attempts;
  await until(() => attempts >= counted + 4, 'four tries of the tablet while access is off', 60000);
  await shoot(page, 'tablet-access-off-1024x768');

  const on = await control('POST', '/lan/enable');
  assert.equal(on.status, 200, on.body);
  const answered = Date.now();
  assert.equal(JSON.parse(on.body).port, lan.port, 'the same address');
  await until(
    () =>
      page.evaluate(() => {
        const ias = document.querySelector('.readout[data-key="ind.ias_kt"]');
        return document.querySelector('#connection').textContent === 'Connected' && document.querySelector('#banner').hidden && ias.getAttribute('data-live') === 'true';
      }),
    'the tablet live again',
    WAIT_MS + 20000,
  );
  const took = Date.now() - answered;
  t.diagnostic(`the tablet was live again ${took} ms after tablet access came back on`);
  assert.ok(took <= LIVE_MS + MARGIN_MS, `live again ${took} ms after tablet access came back on`);
  await context.close();
});
