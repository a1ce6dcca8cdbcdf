// A paired tablet across a wire when tablet access goes off and on again:
// the service and the PC's browser in network namespace A, the tablet's
// browser in B, joined by a veth pair that reaches no other network. Needs
// root (CI runs as root); otherwise the test here is skipped.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { SIZES, WAIT_MS, launchBrowser, shoot, startService, tempDir, until } from './harness.mjs';
import { ROOT, SKIP as skip, chromiumIn, controlFrom, makeWire, removeWire, wireOf } from './netns.mjs';

// Live within this long of tablet access answering again; the margin over
// 3 s is for the sanitized build on a busy machine.
const LIVE_MS = 3000;
const MARGIN_MS = 1000;

// A /24 of 10/8 chosen from the pid, apart from other runs and the other
// tablet tests.
const net = wireOf('rec', 'vr', 50);
const A_ADDR = net.addressA;

let scripts;
let service;
let pcBrowser;
let tabletBrowser;
let pc;
let lan;

const inNamespace = (ns) => chromiumIn(scripts, ns);

const control = (method, path) => controlFrom(pc, method, path);

before(async () => {
  if (!ROOT) return;
  makeWire(net);
  scripts = tempDir('netns-recovery');
  service = await startService({ prefix: ['ip', 'netns', 'exec', net.a], env: { COMPUTERNAME: '', HOSTNAME: '', DISPLAY: '' } });
  pcBrowser = await launchBrowser({ executablePath: inNamespace(net.a) });
  pc = await (await pcBrowser.newContext()).newPage();
  await pc.goto(`${service.base}/?t=${service.token}`);
  await pc.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  const enabled = await control('POST', '/lan/enable');
  assert.equal(enabled.status, 200, enabled.body);
  lan = JSON.parse(enabled.body);
  lan.base = `http://vantrel-${lan.host_id}.local:${lan.port}`;
  tabletBrowser = await launchBrowser({ executablePath: inNamespace(net.b), resolve: `MAP vantrel-${lan.host_id}.local ${A_ADDR}` });
});

after(async () => {
  await tabletBrowser?.close().catch(() => undefined);
  await pcBrowser?.close().catch(() => undefined);
  if (service) assert.equal(await service.stop(), 0, 'the service ends cleanly on SIGTERM');
  if (ROOT) removeWire(net);
  if (scripts) rmSync(scripts, { recursive: true, force: true });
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
