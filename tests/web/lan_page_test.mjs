// The LAN page of the main app on the PC, against the running service.
// Answers that need a tablet on a home-network address (a waiting request,
// paired and connected devices, a pairing lock) cannot come from this
// machine's loopback, which the LAN server refuses; the second test takes
// them from stubs, and lan_netns_test.mjs makes the same round trips with a
// real tablet across a wire.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { WAIT_MS, clean, openPage, sendJson, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__xss=1">';
const SHELL_ONLY = ['/lan/enable', '/lan/disable', '/lan/doctor', '/lan/firewall'];

const { service, browser } = sharedService();

/** The LAN control routes of one PC, as the Parts shape their answers. */
function fakeLan() {
  const lan = {
    info: {
      addresses: ['192.168.1.20', '10.0.0.7'],
      all_addresses: [],
      enabled: true,
      hidden: [{ address: '172.20.0.1', adapter: 'vEthernet (WSL)', reason: 'a virtual adapter' }],
      host_id: '0a9f',
      link_local_only: false,
      name_responder: 'failed',
      name_url: 'http://vantrel-0a9f.local:47810/',
      none: false,
      only_virtual: false,
      pair_url_base: 'http://vantrel-0a9f.local:47810/pair',
      port: 47810,
      running_sockets: 2,
      status: 'n_connected',
      status_reason: null,
    },
    pending: { code: '0042', expires_in_s: 50, name: HOSTILE, req: 'a'.repeat(32) },
    devices: [
      { connected: 2, created: Date.now() - 86400000, id: '0a1b2c3d4e5f', last_seen: Date.now(), name: HOSTILE, screen: '' },
      { connected: 0, created: Date.now() - 86400000, id: 'aaaaaaaaaaaa', last_seen: Date.now() - 7200000, name: 'Kitchen', screen: '' },
    ],
    calls: [],
    secrets: 0,
  };
  lan.install = async (page) => {
    const base = `${service.base}/lan/`;
    await page.route(`${base}**`, (route, request) => {
      const path = new URL(request.url()).pathname;
      const key = `${request.method()} ${path}`;
      assert.equal(request.headers()['x-vantrel-token'], service.token, `${key} without the token`);
      lan.calls.push(key);
      if (key === 'GET /lan/info') return sendJson(route, 200, lan.info);
      if (key === 'GET /lan/pair/pending') return sendJson(route, 200, { pending: lan.pending });
      if (key === 'GET /lan/pair/state') return sendJson(route, 200, { devices: lan.devices.length, failed_recent: 0, locked: true, locked_for_s: 42, max_devices: 6, refused: 5, request_waiting: lan.pending !== null });
      if (key === 'GET /lan/devices') return sendJson(route, 200, { devices: lan.devices, max: 6 });
      if (key === 'POST /lan/pair/new') {
        lan.secrets += 1;
        return sendJson(route, 200, { expires_s: 300, secret: String(lan.secrets).repeat(32) });
      }
      const answer = /^POST \/lan\/pair\/(approve|deny)\/(.+)$/.exec(key);
      if (answer) {
        if (lan.pending?.req !== answer[2]) return sendJson(route, 404, { error: 'unknown', message: 'No such request.' });
        lan.pending = answer[1] === 'deny' ? { code: '7311', expires_in_s: 60, name: 'Second tablet', req: 'b'.repeat(32) } : null;
        return sendJson(route, 200, answer[1] === 'deny' ? { denied: true } : { approved: true });
      }
      const forget = /^POST \/lan\/devices\/([^/]+)\/forget$/.exec(key);
      if (forget) {
        lan.devices = lan.devices.filter((d) => d.id !== forget[1]);
        return sendJson(route, 200, { forgotten: true, saved: true });
      }
      return route.fulfill({ status: 404, body: '' });
    });
  };
  return lan;
}

test('the LAN page loads with the main app only when asked for, and polls only while shown', async () => {
  const calls = [];
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) => page.on('request', (r) => new URL(r.url()).pathname.startsWith('/lan/') && calls.push(`${r.method()} ${new URL(r.url()).pathname}`)),
  });
  await withScreenshot(opened, 'lan-lazy', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const chunk = () => opened.requests.filter((r) => /\/assets\/lan-[\w-]{8}\.js$/.test(r.url())).length;
    assert.equal(chunk(), 0, 'the LAN chunk loaded with the main app');
    assert.deepEqual(calls, []);
    await page.locator('#nav-lan').click();
    await page.locator('#lan-status').waitFor({ timeout: WAIT_MS });
    assert.equal(chunk(), 1);
    assert.equal(await page.locator('#app').isHidden(), true);

    // The service's own answers: LAN access is off until the shell turns it on.
    await until(async () => (await page.locator('#lan-status').textContent()) === 'Tablet access is off. Switch it on in the Vantrel app on this PC.', 'the off sentence');
    await until(async () => (await page.locator('#lan-devices').textContent()) === 'No tablet is paired yet.', 'the empty device list');
    // Nothing to pair with while access is off (lan_off_test.mjs).
    assert.equal(await page.locator('#lan-pair-new').isVisible(), false);
    await until(() => calls.filter((c) => c === 'GET /lan/info').length >= 3, 'polling of /lan/info');
    for (const route of ['GET /lan/pair/pending', 'GET /lan/pair/state', 'GET /lan/devices']) assert.ok(calls.includes(route), `${route} not asked`);

    await page.evaluate(() => (window.location.hash = ''));
    await page.locator('#app').waitFor({ state: 'visible', timeout: WAIT_MS });
    await new Promise((resolve) => setTimeout(resolve, 500));
    const count = calls.length;
    await new Promise((resolve) => setTimeout(resolve, 3500));
    assert.equal(calls.length, count, `calls after leaving: ${calls.slice(count)}`);
    const asked = opened.requests.map((r) => new URL(r.url()).pathname);
    for (const route of SHELL_ONLY) assert.ok(!asked.some((p) => p.startsWith(route)), `${route} asked from the page`);
    await clean(opened);
  });
  await opened.context.close();
});

test('the LAN page shows where tablets connect, pairs by QR code and by request, and forgets devices', async () => {
  const lan = fakeLan();
  const opened = await openPage(browser, `${service.base}/?t=${service.token}#lan`, { before: lan.install });
  await withScreenshot(opened, 'lan-page', async () => {
    const { page } = opened;
    const textOf = async (selector) => (await page.locator(selector).textContent()) ?? '';

    // Two sockets of one tablet are one connected device.
    await until(async () => (await textOf('#lan-status')) === 'Ready: 1 device connected.', 'the status sentence');
    assert.deepEqual(await page.locator('#lan-addresses li').allTextContents(), ['http://192.168.1.20:47810/', 'http://10.0.0.7:47810/']);
    assert.match(await textOf('#lan-name'), /^By name: http:\/\/vantrel-0a9f\.local:47810\/ \(not answered/);
    assert.deepEqual(await page.locator('#lan-hidden li').allTextContents(), ['172.20.0.1 (vEthernet (WSL)): a virtual adapter']);
    await until(async () => (await textOf('#lan-lock')) === 'Pairing is locked for 42 s after too many wrong tries. 2 of 6 devices paired.', 'the lock state');

    // The QR code: while the name is not answered, the best address.
    await page.locator('#lan-pair-new').click();
    await until(async () => (await textOf('#lan-pair-link')) === `http://192.168.1.20:47810/pair#s=${'1'.repeat(32)}`, 'the pairing link');
    const shades = await page.evaluate(() => {
      const canvas = document.getElementById('lan-qr');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let dark = 0;
      let light = 0;
      for (let i = 0; i < data.length; i += 4) (data[i] < 128 ? (dark += 1) : (light += 1));
      return { width: canvas.width, dark, light, visible: !canvas.hidden };
    });
    assert.ok(shades.visible && shades.width > 20 && shades.dark > 100 && shades.light > 100, `QR code drawn: ${JSON.stringify(shades)}`);
    assert.equal(await page.locator('#lan-pair-address').isVisible(), false, 'a second link by the address the first one names');
    // With the name answered, the name, and beside it the same link by the
    // best address for a tablet that cannot look the name up.
    lan.info = { ...lan.info, name_responder: 'on' };
    await until(async () => (await textOf('#lan-pair-link')) === `http://vantrel-0a9f.local:47810/pair#s=${'1'.repeat(32)}`, 'the named link');
    assert.equal(await page.locator('#lan-pair-address').isVisible(), true, 'the link by address shown');
    assert.equal(await textOf('#lan-pair-address-link'), `http://192.168.1.20:47810/pair#s=${'1'.repeat(32)}`);
    await page.locator('#lan-qr-card').scrollIntoViewIfNeeded();
    await shoot(page, 'lan-pair-card-named', '#lan-qr-card');

    // The waiting request: its name is outside text.
    await until(async () => (await textOf('#lan-pending-name')) === HOSTILE, 'the pending request');
    assert.equal(await textOf('#lan-pending-code'), '0042');
    await page.locator('#lan-deny').click();
    await until(async () => (await textOf('#lan-pending-name')) === 'Second tablet', 'the next request');
    await page.locator('#lan-approve').click();
    await until(async () => (await textOf('#lan-pending-outcome')) === 'Approved. The tablet finishes pairing by itself.', 'the approval');
    await until(async () => (await textOf('#lan-pending')) === 'No tablet is asking.', 'no request left');
    assert.ok(lan.calls.includes(`POST /lan/pair/deny/${'a'.repeat(32)}`));
    assert.ok(lan.calls.includes(`POST /lan/pair/approve/${'b'.repeat(32)}`));

    // Devices, the hostile name as text; forgetting one.
    await until(async () => (await page.locator('#lan-devices .name').allTextContents()).join('|') === `${HOSTILE}|Kitchen`, 'the device list');
    assert.equal(await page.locator('#lan-devices li[data-device="0a1b2c3d4e5f"]').getAttribute('data-connected'), 'true');
    await page.locator('button[data-forget="aaaaaaaaaaaa"]').click();
    await until(async () => (await textOf('#lan-devices-outcome')) === 'Kitchen was forgotten.', 'the forget reply');
    await until(async () => (await page.locator('#lan-devices li').count()) === 1, 'the shorter list');
    assert.ok(lan.calls.includes('POST /lan/devices/aaaaaaaaaaaa/forget'));

    assert.equal(await page.locator('#lan-view img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Status words without a device count.
    for (const [change, sentence] of [
      [{ status: 'off', status_reason: null, enabled: false }, 'Tablet access is off. Switch it on in the Vantrel app on this PC.'],
      [{ status: 'needs_attention', status_reason: 'link_local_only' }, /^Needs attention\. This PC only has a self-assigned address/],
      [{ status: 'ready', status_reason: null }, 'Ready: tablets on your home network can connect.'],
    ]) {
      lan.info = { ...lan.info, ...change };
      await until(async () => (typeof sentence === 'string' ? (await textOf('#lan-status')) === sentence : sentence.test(await textOf('#lan-status'))), `the ${change.status} sentence`);
    }

    const asked = opened.requests.map((r) => new URL(r.url()).pathname);
    for (const route of SHELL_ONLY) assert.ok(!asked.some((p) => p.startsWith(route)), `${route} asked from the page`);
    await clean(opened);
  });
  await opened.context.close();
});

test('a question the service leaves unanswered does not stall the page: the next round asks again and shows what comes', async (t) => {
  const lan = fakeLan();
  const opened = await openPage(browser, `${service.base}/?t=${service.token}#lan`, { before: lan.install });
  await withScreenshot(opened, 'lan-unanswered', async () => {
    const { page } = opened;
    const textOf = async (selector) => (await page.locator(selector).textContent()) ?? '';
    await until(async () => (await textOf('#lan-status')) === 'Ready: 1 device connected.', 'the first status');
    // The next GET /lan/info is never answered, as on a silent link.
    let held = 0;
    let release;
    const never = new Promise((resolve) => (release = resolve));
    await page.route(`${service.base}/lan/info`, async (route) => {
      if (held === 0) {
        held += 1;
        await never;
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...lan.info, status: 'off', status_reason: null, enabled: false }) }).catch(() => undefined);
      }
      return route.fallback();
    });
    await until(() => held === 1, 'the unanswered question');
    const stalled = Date.now();
    const asked = lan.calls.filter((c) => c === 'GET /lan/info').length;
    lan.info = { ...lan.info, status: 'ready', status_reason: null, running_sockets: 0 };
    lan.devices = lan.devices.map((d) => ({ ...d, connected: 0 }));
    await until(async () => (await textOf('#lan-status')) === 'Ready: tablets on your home network can connect.', 'the page to go on polling', 15000);
    assert.ok(lan.calls.filter((c) => c === 'GET /lan/info').length > asked);
    t.diagnostic(`the page showed a new answer ${Date.now() - stalled} ms after a question went unanswered`);
    // The late answer of the given-up round is not shown.
    release();
    const after = lan.calls.length;
    await until(() => lan.calls.filter((c, i) => i >= after && c === 'GET /lan/info').length >= 2, 'two more rounds');
    assert.equal(await textOf('#lan-status'), 'Ready: tablets on your home network can connect.');
  });
  await opened.context.close();
});

test('while a tablet is connected, the Tablets page does not call the addresses of virtual-looking adapters unreachable', async () => {
  const lan = fakeLan();
  lan.info = { ...lan.info, addresses: ['192.168.122.1'], hidden: [], only_virtual: true, status: 'needs_attention', status_reason: 'only_virtual' };
  const opened = await openPage(browser, `${service.base}/?t=${service.token}#lan`, { before: lan.install });
  await withScreenshot(opened, 'lan-virtual', async () => {
    const { page } = opened;
    const status = page.locator('#lan-status');
    const cases = [
      // One of two devices connected, by the device list and the socket count.
      { connected: [2, 0], sockets: 2, says: /^Ready: 1 device connected\. Each address below is on an adapter that looks virtual/ },
      { connected: [1, 1], sockets: 2, says: /^Ready: 2 devices connected\. Each address below/ },
      // Nobody connected: the page says what is known, that a tablet
      // reaches such an address only from that adapter's network, not that
      // no tablet can.
      { connected: [0, 0], sockets: 0, says: /^Needs attention\. Every address of this PC is on an adapter that looks virtual .*: a tablet reaches such an address only from the network that adapter is on\.$/ },
    ];
    for (const { connected, sockets, says } of cases) {
      lan.devices = lan.devices.map((d, i) => ({ ...d, connected: connected[i] }));
      lan.info = { ...lan.info, running_sockets: sockets };
      await until(async () => says.test((await status.textContent()) ?? ''), `${says}`);
      assert.equal(await status.getAttribute('data-status'), sockets ? 'n_connected' : 'needs_attention');
    }
    await clean(opened);
  });
  await opened.context.close();
});
