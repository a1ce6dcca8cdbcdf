// The mirror pages: statuses and "blocked" reasons shown, pictures drawn on
// a canvas, and the instrument keys sent over the real panel socket.
// contracts/frame.jpg is a 160x120 JPEG of four coloured quarters.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, contractBytes, openPage, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

const QUARTERS = [
  { x: 40, y: 30, rgb: [200, 40, 40] },
  { x: 120, y: 30, rgb: [40, 180, 60] },
  { x: 40, y: 90, rgb: [40, 80, 220] },
  { x: 120, y: 90, rgb: [230, 200, 40] },
];

function frame(atMs) {
  const jpeg = contractBytes('frame.jpg');
  const bytes = Buffer.alloc(8 + jpeg.length);
  bytes.writeDoubleLE(atMs, 0);
  jpeg.copy(bytes, 8);
  return bytes;
}

test('G1000 page: statuses as text, a picture on the canvas, keys answered by the service', async () => {
  const sockets = {};
  const opened = await openPage(browser, `${service.base}/g1000.html?t=${service.token}`, {
    stubs: {
      mirror: (ws) => {
        const unit = new URL(ws.url()).pathname.split('/').pop();
        sockets[unit] = ws;
        ws.send(JSON.stringify({ mirror: 'no-window' }));
      },
    },
  });
  await withScreenshot(opened, 'g1000', async () => {
    const { page } = opened;
    const pfd = page.locator('#pfd .mirror-status');
    const mfd = page.locator('#mfd .mirror-status');
    await until(async () => (await pfd.getAttribute('data-mirror')) === 'no-window' && (await mfd.getAttribute('data-mirror')) === 'no-window', 'no-window on both');
    assert.equal(await pfd.textContent(), 'No window of this screen is open in the simulator.');

    sockets.mfd.send(JSON.stringify({ mirror: 'opening' }));
    await until(async () => (await mfd.getAttribute('data-mirror')) === 'opening', 'opening');
    sockets.mfd.send(JSON.stringify({ mirror: 'blocked', why: 'MSFS is behind another window' }));
    await until(async () => (await mfd.textContent()) === 'Could not open the pop-out window: MSFS is behind another window', 'the blocked reason');
    sockets.mfd.send(JSON.stringify({ mirror: 'error: cannot copy the window (<b>x</b>)' }));
    await until(async () => (await mfd.textContent()) === 'error: cannot copy the window (<b>x</b>)', 'an error status as text');
    sockets.mfd.send('not json');
    sockets.mfd.send(Buffer.from([1, 2, 3]));

    sockets.pfd.send(JSON.stringify({ mirror: 'streaming' }));
    sockets.pfd.send(frame(Date.now()));
    await until(async () => (await page.evaluate(() => document.querySelector('#pfd canvas').width)) === 160, 'the picture size');
    const pixels = await page.evaluate((points) => {
      const canvas = document.querySelector('#pfd canvas');
      const g = canvas.getContext('2d');
      return points.map(({ x, y }) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }, QUARTERS);
    QUARTERS.forEach(({ rgb }, i) => {
      rgb.forEach((want, c) => assert.ok(Math.abs(pixels[i][c] - want) <= 24, `quarter ${i} channel ${c}: ${pixels[i][c]} vs ${want}`));
    });

    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.locator('#pfd button[data-command="g1000.pfd.softkey_1"]').click();
    await until(async () => (await page.locator('#pfd .outcome').textContent()) === '1: the demo flight cannot be controlled', 'the softkey result');
    await page.locator('#mfd button[data-command="g1000.mfd.ap_hdg"]').click();
    await until(async () => (await page.locator('#mfd .outcome').textContent()) === 'HDG: the demo flight cannot be controlled', 'the autopilot key result');
    assert.equal(await page.locator('#pfd button[data-command^="g1000.pfd.ap_"]').count(), 0, 'the autopilot words are the MFD\'s only');
    assert.equal(await page.locator('#mfd button[data-command^="g1000.mfd.ap_"]').count(), 12);

    const { violations, consoleErrors, failed } = await opened.problems();
    assert.deepEqual([violations, consoleErrors, failed], [[], [], []]);
  });
  await opened.context.close();
});

test('GPS page: key echo from gps_key and gps_replay, each key once', async () => {
  let socket;
  const opened = await openPage(browser, `${service.base}/gps-mirror.html?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
        ws.send(JSON.stringify({ app: 'vantrel-core', source: 'xplane', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
        ws.send(JSON.stringify({ commands: ['gps.clr', 'gps2.ent', 'gps.direct'], seq: 7, source: 'xplane', ts: Date.now(), type: 'gps_replay' }));
      }),
  });
  await withScreenshot(opened, 'gps', async () => {
    const { page } = opened;
    const gps = page.locator('#keys-gps li');
    const gps2 = page.locator('#keys-gps2 li');
    await until(async () => (await gps.count()) === 2 && (await gps2.count()) === 1, 'the replayed keys');
    // A key already replayed is not shown twice; a new one is.
    socket.send(JSON.stringify({ command: 'gps.direct', seq: 7, source: 'xplane', ts: Date.now(), type: 'gps_key' }));
    socket.send(JSON.stringify({ command: 'gps.menu', seq: 8, source: 'xplane', ts: Date.now(), type: 'gps_key' }));
    await until(async () => (await gps.count()) === 3, 'the new key');
    assert.deepEqual(await gps.allTextContents(), ['gps.menu (X-Plane)', 'gps.direct (X-Plane)', 'gps.clr (X-Plane)']);
    assert.equal(await page.locator('#gps button[data-command="gps.clr"]').count(), 1);
    assert.equal(await page.locator('#gps-small button[data-command="gps2.clr"]').count(), 1);
    const { violations, consoleErrors, failed } = await opened.problems();
    assert.deepEqual([violations, consoleErrors, failed], [[], [], []]);
  });
  await opened.context.close();
});

test('a mirror says Live while pictures flow and greys or clears a picture that is no longer current', async () => {
  // The service sends "found" and then pictures with no further status
  // while they keep coming; "streaming" comes only for a still screen.
  for (const { path, block } of [
    { path: '/g1000.html', block: '#pfd' },
    { path: '/gps-mirror.html', block: '#gps' },
    { path: '/', block: '#mirrors' },
  ]) {
    const sockets = {};
    const opened = await openPage(browser, `${service.base}${path}?t=${service.token}`, {
      stubs: {
        mirror: (ws) => {
          const unit = new URL(ws.url()).pathname.split('/').pop();
          (sockets[unit] ??= []).push(ws);
          ws.send(JSON.stringify({ mirror: 'found' }));
        },
      },
    });
    await withScreenshot(opened, `live${path}`, async () => {
      const { page } = opened;
      const unit = block === '#mirrors' ? 'pfd' : block.slice(1);
      const status = page.locator(`${block} .mirror-status`);
      const canvas = page.locator(`${block} canvas.mirror`);
      await until(async () => (await status.getAttribute('data-mirror')) === 'found', `${path}: found`);
      const latest = () => sockets[unit].at(-1);
      latest().send(frame(Date.now()));
      latest().send(frame(Date.now()));
      await until(async () => (await status.textContent()) === 'Live', `${path}: Live while pictures come`);
      assert.equal(await status.getAttribute('data-mirror'), 'streaming');
      assert.deepEqual(await canvas.evaluate((c) => [c.classList.contains('empty'), c.classList.contains('not-live')]), [false, false]);
      const name = path === '/' ? 'main' : path.slice(1, -5);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shoot(page, `mirror-live-${name}-${size.width}x${size.height}`, block);
      }

      // The socket drops: the last picture is greyed until a new one comes.
      const count = sockets[unit].length;
      latest().close();
      await until(async () => (await canvas.evaluate((c) => c.classList.contains('not-live'))) && (await status.textContent()) !== 'Live', `${path}: the picture greyed after the drop`);
      await until(() => sockets[unit].length > count, `${path}: the mirror socket opened again`);
      await until(async () => (await status.getAttribute('data-mirror')) === 'found', `${path}: found again`);
      assert.equal(await canvas.evaluate((c) => c.classList.contains('not-live')), true, 'a picture from before the drop reads as live');
      await shoot(page, `mirror-greyed-${name}`, block);
      latest().send(frame(Date.now()));
      await until(async () => (await status.textContent()) === 'Live' && !(await canvas.evaluate((c) => c.classList.contains('not-live'))), `${path}: live again`);

      // The window went away: its picture is cleared, not kept.
      latest().send(JSON.stringify({ mirror: 'no-window' }));
      await until(async () => await canvas.evaluate((c) => c.classList.contains('empty')), `${path}: the picture cleared`);
      assert.equal(await canvas.isVisible(), false);
      const { violations, consoleErrors, failed } = await opened.problems();
      assert.deepEqual([violations, consoleErrors, failed], [[], [], []]);
    });
    await opened.context.close();
  }
});
