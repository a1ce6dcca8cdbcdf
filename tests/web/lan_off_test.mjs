// The Tablets page while tablet access is off: no address, no pairing and
// no QR code, only how to switch access on; once the service reports it on,
// the page offers them again. The service's own answers, with access off as
// it starts; "on" is its answer with the listener running.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, clean, openPage, setLook, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

/** The text of the Tablets page a person can see. */
const visibleText = (page) => page.locator('#lan-view').innerText();

test('while tablet access is off the page offers no address, pairing or QR code, and says how to switch it on', async () => {
  let on = false;
  let pairs = 0;
  const opened = await openPage(browser, `${service.base}/?t=${service.token}#lan`, {
    before: async (page) => {
      page.on('request', (r) => r.url().endsWith('/lan/pair/new') && (pairs += 1));
      // The same answer with the listener running, where the test says so.
      await page.route(`${service.base}/lan/info`, async (route) => {
        const reply = await route.fetch();
        const info = await reply.json();
        const body = on ? { ...info, addresses: ['192.168.77.1'], enabled: true, status: 'ready', status_reason: null } : info;
        return route.fulfill({ response: reply, json: body });
      });
    },
  });
  await withScreenshot(opened, 'lan-off', async () => {
    const { page } = opened;
    const view = page.locator('#lan-view');
    await until(async () => /Tablet access is off/.test(await visibleText(page)), 'the off sentence');
    const text = await visibleText(page);
    assert.match(text, /Switch it on in the Vantrel app on this PC/);
    assert.match(text, /POST \/lan\/enable/);
    assert.doesNotMatch(text, /https?:\/\//, 'an address is offered while access is off');
    assert.doesNotMatch(text, /Pairing is open/);
    assert.equal(await view.getByRole('button', { name: 'Show a pairing code' }).count(), 0, 'a pairing button is offered');
    assert.equal(await view.locator('canvas:visible').count(), 0, 'a QR code is shown');
    assert.equal(pairs, 0);

    for (const look of ['light', 'dark']) {
      await setLook(page, look);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shoot(page, `lan-off-${look}-${size.width}x${size.height}`);
      }
    }
    await setLook(page, 'light');
    await page.setViewportSize({ width: 1280, height: 900 });

    // Access on: the address and the pairing come back.
    on = true;
    await until(async () => (await visibleText(page)).includes('http://192.168.77.1:47810/'), 'the address once access is on');
    await view.getByRole('button', { name: 'Show a pairing code' }).click();
    await until(async () => /http:\/\/192\.168\.77\.1:47810\/pair#s=[0-9a-f]{32}/.test(await visibleText(page)), 'the pairing link');
    await view.locator('canvas:visible').waitFor({ timeout: WAIT_MS });
    assert.match(await visibleText(page), /Pairing is open/);

    // Off again: the code shown a moment ago is taken away.
    on = false;
    await until(async () => /Tablet access is off/.test(await visibleText(page)), 'the off sentence again');
    await until(async () => !/https?:\/\//.test(await visibleText(page)), 'the address and link to go');
    assert.equal(await view.locator('canvas:visible').count(), 0, 'the QR code stays while access is off');
    await clean(opened);
  });
  await opened.context.close();
});
