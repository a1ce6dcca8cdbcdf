// The mirror pages: statuses and "blocked" reasons shown, pictures drawn on
// a canvas, and the instrument keys sent over the real panel socket.
// contracts/frame.jpg is a 160x120 JPEG of four coloured quarters.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { SIZES, WAIT_MS, contractBytes, fakePanelSocket, openPage, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

// A test that failed midway leaves no frozen service behind.
after(() => service.signal('SIGCONT'));

// A portrait tablet and a phone.
const SCREENS = [SIZES[2], { width: 390, height: 844 }];
const STOPPED = 'The Vantrel service stopped answering. This page keeps trying to reach it.';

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

// The look is set on the page alone: the look switch saves it with the
// service, which may not answer here.
const setLookHere = (page, look) => page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);

async function shootScreens(page, name) {
  for (const look of ['light', 'dark']) {
    await setLookHere(page, look);
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      await shoot(page, `${name}-${look}-${size.width}x${size.height}`);
    }
  }
  await setLookHere(page, 'light');
  await page.setViewportSize(SIZES[0]);
}

/** The instrument keys of a mirror page as a pilot meets them. */
function keys(page) {
  return page.evaluate(() => {
    const buttons = Array.from(document.querySelectorAll('main button.key'));
    const withdrawn = (b) => b.disabled && Number(getComputedStyle(b).opacity) < 0.7 && getComputedStyle(b).backgroundColor === 'rgba(0, 0, 0, 0)';
    return {
      count: buttons.length,
      enabled: buttons.filter((b) => !b.disabled).length,
      withdrawn: buttons.filter(withdrawn).length,
      notes: Array.from(document.querySelectorAll('main .keys-live')).filter((n) => !n.hidden).map((n) => n.textContent),
      outcomes: Array.from(document.querySelectorAll('main .outcome')).map((n) => n.textContent).filter(Boolean),
    };
  });
}

/** Counts the command frames a page sends on its panel socket. */
function countCommands(page) {
  const sent = { commands: 0 };
  page.on('websocket', (ws) => {
    if (!new URL(ws.url()).pathname.startsWith('/ws')) return;
    ws.on('framesent', ({ payload }) => {
      if (typeof payload === 'string' && payload.includes('"type":"command"')) sent.commands += 1;
    });
  });
  return sent;
}

const KEY_PAGES = [
  { path: '/g1000.html', name: 'g1000', count: 143, key: '#mfd button[data-command="g1000.mfd.ap_hdg"]', words: 'HDG: the demo flight cannot be controlled', outcome: '#mfd .outcome' },
  { path: '/gps-mirror.html', name: 'gps', count: 62, key: '#gps button[data-command="gps.clr"]', words: 'clr: the demo flight cannot be controlled', outcome: '#gps .outcome' },
];

test('with the service frozen the mirror pages\' keys are withdrawn and send nothing, and come back once it answers', async (t) => {
  const context = await browser.newContext({ viewport: SIZES[0] });
  const pages = [];
  for (const spec of KEY_PAGES) {
    const page = await context.newPage();
    const sent = countCommands(page);
    await page.goto(`${service.base}${spec.path}?t=${service.token}`);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await until(async () => (await keys(page)).enabled === spec.count, `${spec.name}: every key offered while live`);
    pages.push({ page, sent, spec });
  }
  const report = [];
  service.signal('SIGSTOP');
  try {
    for (const { page, sent, spec } of pages) {
      await page.locator('#connection:not([data-state="open"])').waitFor({ timeout: WAIT_MS });
      const away = await keys(page);
      await page.locator(spec.key).click({ force: true, timeout: 2000 }).catch(() => undefined);
      // A press that went out would show "sending…" at once.
      const after = await keys(page);
      report.push(`${spec.name}: ${away.enabled} of ${away.count} keys offered, ${away.withdrawn} withdrawn, notes ${JSON.stringify(away.notes)}, ${sent.commands} commands sent`);
      assert.equal(away.enabled, 0, `${spec.name}: keys offered while the service does not answer`);
      assert.equal(away.withdrawn, spec.count, `${spec.name}: keys that do not look withdrawn`);
      assert.ok(away.notes.length > 0 && away.notes.every((words) => words.startsWith('Keys off: the service does not answer')), `${spec.name}: ${away.notes}`);
      assert.deepEqual(after.outcomes, [], `${spec.name}: a press answered while the service does not answer`);
      assert.equal(sent.commands, 0, `${spec.name}: a command went out`);
      await shootScreens(page, `keys-off-${spec.name}`);
    }
  } finally {
    service.signal('SIGCONT');
  }
  for (const { page, spec } of pages) {
    await until(async () => (await keys(page)).enabled === spec.count, `${spec.name}: the keys back once the service answers`, 30000);
    assert.deepEqual((await keys(page)).notes, []);
    await page.locator(spec.key).click();
    await until(async () => (await page.locator(spec.outcome).textContent()) === spec.words, `${spec.name}: a press answered again`);
  }
  t.diagnostic(report.join('; '));
  await context.close();
});

test('the G1000 keys are withdrawn while no simulator is connected, with its old results gone, and come back when one connects', async () => {
  const fake = fakePanelSocket({ source: 'xplane', sims: { xplane: { state: 'connected', detail: 'Cessna 172' } } });
  const opened = await openPage(browser, `${service.base}/g1000.html?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, fake.handler) });
  await withScreenshot(opened, 'keys-no-sim', async () => {
    const { page } = opened;
    await until(async () => (await keys(page)).enabled === 143, 'every key offered while X-Plane is connected');
    await page.locator('#mfd button[data-command="g1000.mfd.ap_hdg"]').click();
    await until(async () => (await page.locator('#mfd .outcome').textContent()) === 'HDG: done', 'the key answered');
    const before = fake.frames.length;

    fake.send({ type: 'status', sims: { xplane: { state: 'not_running', detail: null } }, source: null });
    await until(async () => (await keys(page)).enabled === 0, 'the keys withdrawn once X-Plane is gone');
    const away = await keys(page);
    assert.equal(away.withdrawn, 143);
    // Which words depends on whether a heartbeat named X-Plane again since.
    const why = /^Keys off: (no simulator is connected\. They come back when a simulator connects|X-Plane sends no value updates\. They come back once it does)\.$/;
    assert.ok(away.notes.length === 3 && away.notes.every((words) => why.test(words)), away.notes.join(' | '));
    assert.deepEqual(away.outcomes, [], 'an old result beside withdrawn keys');
    await page.locator('#pfd button[data-command="g1000.pfd.softkey_1"]').click({ force: true, timeout: 2000 }).catch(() => undefined);
    assert.equal(fake.frames.length, before, 'a command went out with no simulator');
    await shootScreens(page, 'keys-no-sim-g1000');

    fake.send({ type: 'status', sims: { xplane: { state: 'connected', detail: 'Cessna 172' } }, source: 'xplane' });
    await until(async () => (await keys(page)).enabled === 143, 'the keys back once X-Plane connects');
    await page.locator('#pfd button[data-command="g1000.pfd.softkey_1"]').click();
    await until(async () => (await page.locator('#pfd .outcome').textContent()) === '1: done', 'a press answered again');
  });
  await opened.context.close();
});

test('once the page finds the service silent, no mirror picture is called live', async (t) => {
  // The mirrors bring a picture every 100 ms until the service is frozen,
  // as a simulator window in motion does.
  let flowing = true;
  const sockets = {};
  const opened = await openPage(browser, `${service.base}/g1000.html?t=${service.token}`, {
    stubs: {
      mirror: (ws) => {
        const unit = new URL(ws.url()).pathname.split('/').pop();
        sockets[unit] = ws;
        ws.send(JSON.stringify({ mirror: 'found' }));
        const timer = setInterval(() => flowing && ws.send(frame(Date.now())), 100);
        ws.onClose(() => clearInterval(timer));
      },
    },
  });
  try {
    await withScreenshot(opened, 'mirror-silent', async () => {
      const { page } = opened;
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      const statuses = page.locator('main .mirror-status');
      await until(async () => (await statuses.allTextContents()).every((words) => words === 'Live'), 'both pictures live');
      // The page records, as it happens, every moment its header said the
      // service is not connected while a picture said it is live.
      await page.evaluate(() => {
        const t0 = performance.now();
        window.__seen = { contradictions: [], headerLeft: null, notLive: [] };
        const check = () => {
          const now = Math.round(performance.now() - t0);
          const header = document.querySelector('#connection').getAttribute('data-state');
          const live = Array.from(document.querySelectorAll('.mirror-status')).filter((n) => n.textContent === 'Live');
          const greyed = Array.from(document.querySelectorAll('canvas.mirror')).every((c) => c.classList.contains('not-live'));
          if (header !== 'open' && window.__seen.headerLeft === null) window.__seen.headerLeft = now;
          if (header !== 'open' && (live.length > 0 || !greyed)) window.__seen.contradictions.push(`${now} ms: header ${header}, ${live.length} pictures Live, all greyed ${greyed}`);
          if (live.length === 0 && window.__seen.notLive.length === 0) window.__seen.notLive.push(now);
        };
        new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      service.signal('SIGSTOP');
      flowing = false;
      try {
        await page.locator('#connection:not([data-state="open"])').waitFor({ timeout: WAIT_MS });
        const first = await statuses.allTextContents();
        await shootScreens(page, 'mirror-silent-g1000');
        await until(async () => (await page.locator('#banner').textContent()) === STOPPED && !(await page.locator('#banner').isHidden()), 'the banner', 30000);
        const seen = await page.evaluate(() => window.__seen);
        const words = await statuses.allTextContents();
        t.diagnostic(`header left "open" ${seen.headerLeft} ms, no picture live from ${seen.notLive[0]} ms after the watch began; as the header left: ${JSON.stringify(first)}; at the banner: ${JSON.stringify(words)}`);
        assert.deepEqual(seen.contradictions, [], 'a picture said Live while the header said the service is not connected');
        assert.ok(first.every((w) => w === 'Not live: the service does not answer; the last picture is greyed.'), JSON.stringify(first));
        assert.ok(words.every((w) => w !== 'Live'), JSON.stringify(words));
      } finally {
        service.signal('SIGCONT');
        flowing = true;
      }
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: 30000 });
      await until(async () => (await statuses.allTextContents()).every((words) => words === 'Live'), 'both pictures live again', 30000);
      assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('canvas.mirror')).some((c) => c.classList.contains('not-live'))), false);
    });
  } finally {
    await opened.context.close();
  }
});
