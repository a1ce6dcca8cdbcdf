// Tablets against the real service across a wire: the service and the PC's
// browser in network namespace A, a tablet's browser in B, joined by a veth
// pair that reaches no other network. Needs root (CI runs as root);
// otherwise every test here is skipped.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { WAIT_MS, launchBrowser, startService, tempDir, until } from './harness.mjs';
import { ROOT, SKIP as skip, chromiumIn, controlFrom, makeWire, removeWire, simulatorWindow, startDisplay, wireOf } from './netns.mjs';

const HOSTILE = '<img src=x onerror="window.__xss=1">';

// A /24 of 10/8 chosen from the pid, apart from other runs and the other
// tablet tests.
const net = wireOf('web', 'vw', 150);
const A_ADDR = net.addressA;

let scripts;
let service;
let screen = null;
let display = null;
let pcBrowser;
let tabletBrowser;
let pc;
let lan;
const tablets = {};

const inNamespace = (ns) => chromiumIn(scripts, ns);

const control = (method, path) => controlFrom(pc, method, path);

async function tabletPage(name) {
  const context = await tabletBrowser.newContext({ viewport: { width: 1024, height: 768 } });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  tablets[name] = { context, page, errors };
  return tablets[name];
}

async function noViolations(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], 'no content-policy violation');
}

const text = async (page, selector) => (await page.locator(selector).textContent()) ?? '';

const stored = (page) => page.evaluate(() => localStorage.getItem('vantrel.device'));

before(async () => {
  if (!ROOT) return;
  makeWire(net);
  scripts = tempDir('netns');
  screen = await startDisplay();
  display = screen?.display ?? null;
  service = await startService({ prefix: ['ip', 'netns', 'exec', net.a], env: { COMPUTERNAME: '', HOSTNAME: '', DISPLAY: display ?? '' } });
  pcBrowser = await launchBrowser({ executablePath: inNamespace(net.a) });
  const context = await pcBrowser.newContext({ viewport: { width: 1280, height: 900 } });
  pc = await context.newPage();
  await pc.goto(`${service.base}/?t=${service.token}#lan`);
  await pc.locator('#lan-status').waitFor({ timeout: WAIT_MS });
  const enabled = await control('POST', '/lan/enable');
  assert.equal(enabled.status, 200, enabled.body);
  lan = JSON.parse(enabled.body);
  lan.base = `http://vantrel-${lan.host_id}.local:${lan.port}`;
  // The tablet finds the PC by its .local name, so the Host is that name.
  tabletBrowser = await launchBrowser({ executablePath: inNamespace(net.b), resolve: `MAP vantrel-${lan.host_id}.local ${A_ADDR}` });
});

after(async () => {
  await tabletBrowser?.close().catch(() => undefined);
  await pcBrowser?.close().catch(() => undefined);
  if (service) assert.equal(await service.stop(), 0, 'the service ends cleanly on SIGTERM');
  screen?.stop();
  if (ROOT) removeWire(net);
  if (scripts) rmSync(scripts, { recursive: true, force: true });
});

test('pairing by the QR link, then live values and a write over the LAN socket', { skip }, async () => {
  await until(async () => /^Ready/.test(await text(pc, '#lan-status')), 'the PC page to show LAN access ready', WAIT_MS);
  await pc.locator('#lan-pair-new').click();
  await until(async () => (await text(pc, '#lan-pair-link')).includes('#s='), 'the pairing link');
  const link = await text(pc, '#lan-pair-link');
  assert.ok(link.startsWith(`${lan.base}/pair#s=`) || link.includes(`${A_ADDR}:${lan.port}/pair#s=`), link);

  const { page } = await tabletPage('qr');
  await page.goto(link.replace(/^http:\/\/[^/]+/, lan.base));
  assert.equal(await page.evaluate(() => window.location.hash), '');
  await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
  await page.fill('#pair-name', 'Kitchen tablet');
  await page.locator('#pair-go').click();
  await page.waitForURL(`${lan.base}/`, { timeout: WAIT_MS });
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  const ias = page.locator('.readout[data-key="ind.ias_kt"] .value');
  await page.locator('.readout[data-key="ind.ias_kt"][data-validity="ok"]').waitFor({ timeout: WAIT_MS });
  const first = await ias.textContent();
  await until(async () => (await ias.textContent()) !== first, 'the airspeed to change on the tablet');
  const row = page.locator('form.write[data-key="ap.hdg_bug_deg"]');
  await row.locator('input').fill('90');
  await row.locator('button').click();
  await until(async () => (await row.locator('.outcome').textContent()) === 'the demo flight cannot be controlled', 'the write result on the tablet');
  await noViolations(page);
  assert.deepEqual(tablets.qr.errors, []);
});

test('pairing by code, approved on the PC page; the device name stays text there', { skip }, async () => {
  const { page } = await tabletPage('code');
  await page.goto(`${lan.base}/pair`);
  await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
  await page.fill('#pair-name', HOSTILE);
  await page.locator('#pair-go').click();
  await until(async () => /^\d{4}$/.test(await text(page, '#pair-code')), 'the code on the tablet');
  const code = await text(page, '#pair-code');
  await until(async () => (await text(pc, '#lan-pending-code')) === code, 'the same code on the PC', WAIT_MS);
  assert.equal(await text(pc, '#lan-pending-name'), HOSTILE);
  await pc.locator('#lan-approve').click();
  await page.waitForURL(`${lan.base}/`, { timeout: WAIT_MS });
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  await until(async () => (await pc.locator('#lan-devices .name').allTextContents()).includes(HOSTILE), 'the device list on the PC', WAIT_MS);
  assert.equal(await pc.locator('#lan-view img').count(), 0);
  assert.equal(await pc.evaluate(() => window.__xss), undefined);
  await until(async () => /devices? connected/.test(await text(pc, '#lan-status')), 'the connected count on the PC', WAIT_MS);
  await noViolations(page);
});

test('the tablet G1000 page opens its three sockets without a refusal', { skip }, async (t) => {
  // The LAN mirror route comes with the mirror routes of the PC.
  const mirror = await control('GET', '/mirror/pfd');
  if (mirror.status === 404 && mirror.body === '') return t.skip('the service has no mirror route yet');
  const { page } = tablets.qr;
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), frames: 0, closed: false };
    sockets.push(entry);
    ws.on('framereceived', () => (entry.frames += 1));
    ws.on('close', () => (entry.closed = true));
  });
  await page.goto(`${lan.base}/g1000.html`);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  await until(() => sockets.length === 3 && sockets.every((s) => s.frames > 0), 'three answered sockets', WAIT_MS);
  assert.deepEqual(sockets.map((s) => new URL(s.url).pathname).sort(), ['/mirror/mfd', '/mirror/pfd', '/ws']);
  await until(async () => (await page.locator('.mirror-status[data-mirror="no-window"]').count()) === 2, 'the mirror statuses');
  assert.ok(sockets.every((s) => !s.closed), 'a socket was closed');
  await noViolations(page);
});

test('a tablet moves from the G1000 page to the GPS page and both GPS pictures come within 5 s', { skip }, async (t) => {
  if (!display) return t.skip('no X display for simulator windows');
  const windows = await Promise.all(['pilot-1000', 'center-1000', 'pilot-530', 'copilot-430'].map((title) => simulatorWindow(display, title)));
  const drawn = (page, units) =>
    page.evaluate((list) => list.every((unit) => {
      const canvas = document.querySelector(`#${unit} canvas.mirror`);
      return canvas !== null && !canvas.classList.contains('empty') && !canvas.classList.contains('not-live');
    }), units);
  try {
    const { page } = tablets.qr;
    await page.goto(`${lan.base}/g1000.html`);
    await until(() => drawn(page, ['pfd', 'mfd']), 'the PFD and MFD pictures', WAIT_MS + 20000);
    assert.equal(await text(page, '#pfd .mirror-status'), 'Live');
    // Both pictures keep coming for a moment, as a user would look at them.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const left = Date.now();
    await page.goto(`${lan.base}/gps-mirror.html`);
    await until(() => drawn(page, ['gps', 'gps-small']), 'both GPS pictures within 5 s of leaving the G1000 page', Math.max(0, 5000 - (Date.now() - left)));
    assert.equal(await text(page, '#gps-small .mirror-status'), 'Live');
    await noViolations(page);
  } finally {
    await Promise.all(windows.map((w) => w.close()));
  }
});

test('forgetting a device on the PC sends its tablet back to the pairing page', { skip }, async () => {
  const { page } = tablets.code;
  const row = pc.locator('#lan-devices li', { hasText: HOSTILE });
  await row.locator('button[data-forget]').click();
  await page.waitForURL(`${lan.base}/pair`, { timeout: WAIT_MS + 30000 });
  assert.equal(await stored(page), null);
  await until(async () => /This PC removed this tablet/.test(await text(page, '#pair-removed')), 'the reason on the pairing page');
  assert.equal(await page.locator('#pair-removed').isVisible(), true);
  await until(async () => !(await pc.locator('#lan-devices .name').allTextContents()).includes(HOSTILE), 'the shorter list on the PC', WAIT_MS);
});

test('a wrong pairing secret is refused with its message', { skip }, async () => {
  const { page } = await tabletPage('wrong');
  await page.goto(`${lan.base}/pair#s=${'0'.repeat(32)}`);
  await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
  await page.locator('#pair-go').click();
  await until(async () => (await text(page, '#pair-outcome')) === 'That pairing code is not valid any more.', 'the refusal');
  assert.equal(await stored(page), null);
});

test('LAN access switched off under an open tablet page: it says so and stays paired', { skip }, async () => {
  const { page } = tablets.qr;
  const disabled = await control('POST', '/lan/disable');
  assert.equal(disabled.status, 200, disabled.body);
  await until(async () => /The PC stopped answering/.test(await text(page, '#banner')), 'the stopped-answering text', WAIT_MS + 30000);
  assert.ok(JSON.parse(await stored(page)).device_id, 'credentials kept');
  await until(async () => /^Tablet access is off/.test(await text(pc, '#lan-status')), 'the off state on the PC', WAIT_MS);
});
