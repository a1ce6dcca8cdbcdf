// The pages against the running service: they load cleanly, keep the token
// out of sight, show the demo flight, and make each round trip of the main
// app. Routes the service does not serve yet come from stubs (harness.mjs).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SIZES, WAIT_MS, clean, contract, openPage, sharedService, shoot, startService, tempDir, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

function pageUrl(path = '/') {
  return `${service.base}${path}?t=${service.token}`;
}

test('every page loads from the program with nothing refused or failing', async () => {
  for (const path of ['/', '/index.html', '/panel.html', '/g1000.html', '/gps-mirror.html', '/pair.html']) {
    const opened = await openPage(browser, pageUrl(path));
    await withScreenshot(opened, `load${path}`, async () => {
      await opened.page.waitForLoadState('networkidle');
      if (path !== '/pair.html') await opened.page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      // Fonts in use have loaded, so a missing or refused font would show.
      await opened.page.evaluate(() => document.fonts.ready);
      await clean(opened);
    });
    await opened.context.close();
  }
});

test('the token leaves the address at once and reaches no Referer or log entry', async () => {
  const logged = [];
  const opened = await openPage(browser, pageUrl('/'), {
    before: (page) =>
      page.on('request', (request) => {
        if (request.url().endsWith('/log/web')) logged.push(request.postData() ?? '');
      }),
  });
  await withScreenshot(opened, 'token', async () => {
    const { page } = opened;
    assert.ok(!page.url().includes('t='), `address still holds the token: ${page.url()}`);
    assert.equal(await page.evaluate(() => window.location.href.includes('t=')), false);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // An uncaught error goes to the service's log with the path alone.
    await page.evaluate(() => setTimeout(() => { throw new Error('web test error'); }, 0));
    await until(() => logged.length > 0, 'a web-log request');
    const entries = JSON.parse(logged[0]);
    assert.ok(Array.isArray(entries) && entries.length >= 1);
    for (const entry of entries) {
      assert.equal(entry.page, '/');
      assert.ok(!JSON.stringify(entry).includes(service.token), 'the log entry holds the token');
    }
    for (const request of opened.requests) {
      const referer = (await request.allHeaders())['referer'] ?? '';
      assert.ok(!referer.includes(service.token), `Referer of ${request.url()} holds the token`);
      // Only the address the page was opened with and the socket addresses
      // carry it.
      if (request.url() !== pageUrl('/') && !request.url().includes('/ws') && !request.url().includes('/mirror/')) {
        assert.ok(!new URL(request.url()).search.includes('t='), `${request.url()} carries the token in its address`);
      }
    }
    // The uncaught error is the one console error this test caused.
    opened.consoleErrors.splice(0, opened.consoleErrors.length, ...opened.consoleErrors.filter((e) => !e.includes('web test error')));
    await clean(opened);
  });
  await opened.context.close();
});

test('a burst of errors reaches the log in small batches, at most 30 a minute', async () => {
  const batches = [];
  const opened = await openPage(browser, pageUrl('/panel.html'), {
    before: (page) =>
      page.on('request', (request) => {
        if (request.url().endsWith('/log/web')) batches.push(JSON.parse(request.postData() ?? '[]'));
      }),
  });
  await withScreenshot(opened, 'weblog', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.evaluate(() => {
      for (let i = 0; i < 60; i += 1) setTimeout(() => { throw new Error(`burst ${i} ${'x'.repeat(900)}`); }, 0);
    });
    await until(() => batches.reduce((n, b) => n + b.length, 0) >= 30, '30 logged entries');
    // Give a runaway reporter the time to send more than it may.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const entries = batches.flat();
    assert.equal(entries.length, 30);
    for (const batch of batches) {
      assert.ok(batch.length <= 20, `a batch of ${batch.length}`);
      assert.ok(JSON.stringify(batch).length <= 16384, 'a batch over 16 KiB');
    }
    for (const entry of entries) {
      assert.equal(entry.page, '/panel.html');
      assert.equal(entry.level, 'error');
      assert.ok(entry.message.length <= 500);
      assert.match(entry.where, /^\/assets\/|^$/);
    }
  });
  await opened.context.close();
});

test('the demo flight moves and a write shows the service result', async () => {
  const opened = await openPage(browser, pageUrl('/'));
  await withScreenshot(opened, 'demo', async () => {
    const { page } = opened;
    const ias = page.locator('.readout[data-key="ind.ias_kt"] .value');
    await page.locator('.readout[data-key="ind.ias_kt"][data-validity="ok"]').waitFor({ timeout: WAIT_MS });
    const first = await ias.textContent();
    await until(async () => (await ias.textContent()) !== first, 'the airspeed to change');

    const row = page.locator('form.write[data-key="ap.hdg_bug_deg"]');
    await row.locator('input').fill('400');
    await row.locator('button').click();
    await until(async () => ((await row.locator('.outcome').textContent()) ?? '').includes('400 is outside what ap.hdg_bug_deg accepts'), 'the local range check');
    await row.locator('input').fill('90');
    await row.locator('button').click();
    await until(async () => (await row.locator('.outcome').textContent()) === 'the demo flight cannot be controlled', 'the write result');

    await page.locator('button[data-command="ap.hdg"]').click();
    await until(async () => (await page.locator('#command-outcome').textContent()) === 'ap.hdg: the demo flight cannot be controlled', 'the command result');
    await clean(opened);
  });
  await opened.context.close();
});

test('simulator choices, lists, start, rescan and looks each make one round trip', async () => {
  const opened = await openPage(browser, pageUrl('/'));
  await withScreenshot(opened, 'sims', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.locator('#sim-status li[data-sim="demo"]').waitFor({ timeout: WAIT_MS });

    await page.selectOption('#default-sim', 'xplane');
    await until(async () => (await page.locator('#default-sim-outcome').textContent()) === 'Default simulator: X-Plane.', 'the default simulator reply');
    const health = await (await fetch(`${service.base}/health`, { headers: { 'x-vantrel-token': service.token } })).json();
    assert.equal(health.default_sim, 'xplane');
    await page.selectOption('#default-sim', 'auto');
    await until(async () => (await page.locator('#default-sim-outcome').textContent()) === 'Default simulator: automatic.', 'the automatic reply');

    // Nothing is installed here: the list says so and offers no start.
    await page.locator('#installed .install[data-sim="xplane"]').waitFor({ timeout: WAIT_MS });
    for (const sim of ['xplane', 'msfs']) {
      assert.match(await page.locator(`#installed .install[data-sim="${sim}"]`).textContent(), /Not found on this PC, so it cannot be started/);
      assert.equal(await page.locator(`#installed .install[data-sim="${sim}"] button`).count(), 0, `a start button for ${sim}, which is not installed`);
    }
    assert.equal(await page.locator('#sims button:visible', { hasText: /^Start/ }).count(), 0);

    await page.locator('#scan').click();
    await until(async () => /^Looked again at .*; active source: Demo flight\.$/.test((await page.locator('#scan-outcome').textContent()) ?? ''), 'the rescan reply', WAIT_MS + 5000);

    await page.locator('#start-default-sim').check();
    await until(async () => (await page.locator('#start-default-sim-outcome').textContent()) === 'Saved.', 'the settings reply');

    await page.locator('#look').click();
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === 'dark', 'the dark look');
    await until(async () => {
      const settings = await (await fetch(`${service.base}/settings`, { headers: { 'x-vantrel-token': service.token } })).json();
      return settings.default_look === 'dark' && settings.looks['demo-flight'] === 'dark' && settings.last?.aircraft === 'demo-flight' && settings.start_default_sim === true;
    }, 'the settings to be stored');
    // The token survives a reload of the tab, and the look comes back.
    await page.reload();
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === 'dark', 'the look after reload');
    await page.locator('#look').click();
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === 'light', 'the light look');
    await clean(opened);
  });
  await opened.context.close();
});

test('navigation lookup needs a position and says so without asking', async () => {
  const asked = [];
  const opened = await openPage(browser, pageUrl('/'), { before: (page) => page.on('request', (r) => r.url().includes('/navdata/') && asked.push(r.url())) });
  await withScreenshot(opened, 'nearby-none', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.locator('#nearby-ask').click();
    await until(async () => /no known position/.test((await page.locator('#nearby-outcome').textContent()) ?? ''), 'the no-position text');
    assert.deepEqual(asked, []);
    await clean(opened);
  });
  await opened.context.close();
});

test('navigation lookup at the aircraft position waits out the loading answer', async () => {
  // A second service that finds the hand-written X-Plane tree, so the
  // lookup is answered by the service from real files.
  const local = tempDir('local');
  const tree = fileURLToPath(new URL('../navdata/fixtures/xp12', import.meta.url));
  writeFileSync(join(local, 'x-plane_install_12.txt'), `${tree}\n`);
  const withData = await startService({ env: { LOCALAPPDATA: local } });
  const asked = [];
  const answers = [];
  const opened = await openPage(browser, `${withData.base}/?t=${withData.token}`, {
    before: (page) => {
      page.on('request', (r) => r.url().includes('/navdata/') && asked.push(r.url()));
      page.on('response', (r) => r.url().includes('/navdata/') && answers.push(r.status()));
      // The demo flight has no position: this socket gives one.
      return page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        ws.send(JSON.stringify({ app: 'vantrel-core', source: 'xplane', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
        ws.send(JSON.stringify({ source: 'xplane', ts: Date.now(), type: 'values', values: { 'gps.lat_deg': { v: 47.2, validity: 'ok' }, 'gps.lon_deg': { v: 8.2, validity: 'ok' } } }));
      });
    },
  });
  opened.expectRefusal('/navdata/near');
  try {
    await withScreenshot(opened, 'nearby', async () => {
      const { page } = opened;
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      await page.locator('#nearby-ask').click();
      await until(async () => (await page.locator('#nearby-outcome').textContent()) === 'Loading the navigation data…', 'the loading state');
      await until(async () => /^\d+ places within \d+ nm \(from X-Plane 12\)\.$/.test((await page.locator('#nearby-outcome').textContent()) ?? ''), 'the lookup result', 60000);
      assert.equal(new URL(asked[0]).search, '?lat=47.200000&lon=8.200000');
      assert.equal(answers[0], 503, 'the first answer is the loading one');
      assert.equal(answers.at(-1), 200);
      assert.ok(asked.length >= 2);
      const ids = await page.locator('#nearby-results tbody tr td:nth-child(1)').allTextContents();
      assert.ok(ids.includes('TST'), `the fixture's VOR is listed: ${ids}`);
      await clean(opened);
    });
  } finally {
    await opened.context.close();
    assert.equal(await withData.stop(), 0);
    rmSync(local, { recursive: true, force: true });
  }
});

test('diagnostics export, support form and update offer show their outcomes as text', async () => {
  const offer = contract('update-offer.json').available;
  const control = (method, path, body) =>
    fetch(`${service.base}${path}`, { method, headers: { 'x-vantrel-token': service.token, 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  // The desktop app relays an offer whose notes hold markup.
  assert.equal((await control('POST', '/update/available', offer)).status, 200);
  mkdirSync(join(service.home, 'Desktop'), { recursive: true });
  const opened = await openPage(browser, pageUrl('/'));
  await withScreenshot(opened, 'help', async () => {
    const { page } = opened;
    await page.locator('#export').click();
    await until(async () => ((await page.locator('#export-outcome').textContent()) ?? '').startsWith('Saved to '), 'the export path');
    const saved = (await page.locator('#export-outcome').textContent()).slice('Saved to '.length);
    assert.match(saved, /\/Desktop\/Vantrel-diagnostics-\d{4}-\d\d-\d\d-\d{6}\.zip$/);
    assert.ok(statSync(saved).size > 0, 'the archive is on the desktop');

    // This machine reaches no support server (the proxy is a closed port).
    await page.fill('#support-email', 'pilot@example.invalid');
    await page.fill('#support-message', 'The mirror stays black.');
    await page.locator('#support button[type="submit"]').click();
    await until(async () => (await page.locator('#support-outcome').textContent()) === 'Could not reach Vantrel support. Check your internet connection.', 'the support error', 60000);

    // Update notes are outside text: shown literally, never as markup.
    await page.locator('#update[data-available="yes"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator('#update-notes').textContent(), offer.notes);
    assert.equal(await page.locator('#update img').count(), 0);
    await page.locator('#update-install').click();
    await until(async () => /will install the update/.test((await page.locator('#update-outcome').textContent()) ?? ''), 'the install reply');
    const taken = await (await control('POST', '/update/take')).json();
    assert.deepEqual(taken, { known: true, requested: true }, 'the install request reached the service');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await clean(opened);
  });
  await opened.context.close();

  // A support error holding markup (the service gives none here) is shown
  // as text too.
  const second = await openPage(browser, pageUrl('/'), {
    stubs: { support: (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(contract('support-markup.json')) }) },
  });
  await withScreenshot(second, 'support-markup', async () => {
    const { page } = second;
    await page.fill('#support-email', 'pilot@example.invalid');
    await page.fill('#support-message', 'x');
    await page.locator('#support button[type="submit"]').click();
    await until(async () => (await page.locator('#support-outcome').textContent()) === contract('support-markup.json').error, 'the literal error');
    assert.equal(await page.locator('#help img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await clean(second);
  });
  await second.context.close();
});

/** Elements under `root` whose box reaches past `root`'s or the window's right edge. */
function overflowing(page, root) {
  return page.evaluate((selector) => {
    const card = document.querySelector(selector).getBoundingClientRect();
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const node of document.querySelectorAll(`${selector} *`)) {
      const box = node.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (box.right > card.right + 0.5 || box.right > width + 0.5 || box.left < card.left - 0.5) {
        out.push(`${node.tagName.toLowerCase()}.${node.className} "${(node.textContent ?? '').slice(0, 40)}" ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    // A key name cut short is not readable either.
    for (const label of document.querySelectorAll(`${selector} label`)) {
      if (label.scrollWidth > label.clientWidth + 1) out.push(`label "${label.textContent}" cut: ${label.scrollWidth} > ${label.clientWidth}`);
    }
    return out;
  }, root);
}

/** Visible buttons (and write fields) under `selector` less than 44 px tall. */
function smallTargets(page, selector) {
  return page.evaluate((s) => {
    const out = [];
    for (const node of document.querySelectorAll(s)) {
      const box = node.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.height < 44 - 0.5) out.push(`${node.textContent || node.getAttribute('name')}: ${box.height.toFixed(1)} px`);
    }
    return out;
  }, selector);
}

/** Visible pieces of the header that sit on another row than the brand. */
function headerRows(page) {
  return page.evaluate(() => {
    const brand = document.querySelector('.bar .brand').getBoundingClientRect();
    const middle = brand.top + brand.height / 2;
    return Array.from(document.querySelectorAll('.bar > *, .bar #look'))
      .filter((node) => node.getBoundingClientRect().height > 0)
      .filter((node) => {
        const box = node.getBoundingClientRect();
        return middle < box.top || middle > box.bottom;
      })
      .map((node) => node.id || node.className || node.tagName);
  });
}

test('at desktop and tablet sizes: results wrap inside Controls, keys fit a finger, the header keeps one row', async () => {
  const opened = await openPage(browser, pageUrl('/'));
  await withScreenshot(opened, 'layout', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // A refusal by the service, a range refusal in a middle column and a
    // refused command, as long as they come.
    for (const [key, value] of [['ap.hdg_bug_deg', '90'], ['lights.dim_avionics_ratio', '7'], ['radio.adf1_stby_khz', '99999999']]) {
      const row = page.locator(`form.write[data-key="${key}"]`);
      await row.locator('input, select').first().fill(value);
      await row.locator('button').click();
      await until(async () => ((await row.locator('.outcome').getAttribute('data-state')) ?? 'busy') !== 'busy', `the result of ${key}`);
    }
    await page.locator('button[data-command="ap.hdg"]').click();
    await until(async () => /cannot be controlled/.test((await page.locator('#command-outcome').textContent()) ?? ''), 'the command result');
    for (const { width, height } of SIZES) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.deepEqual(await overflowing(page, '#controls'), [], `Controls at ${width}x${height}`);
      assert.deepEqual(await headerRows(page), [], `header at ${width}x${height}`);
      if (width <= 1024) assert.deepEqual(await smallTargets(page, '#controls button, #controls input, #controls select, .bar button'), [], `tap targets at ${width}x${height}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await shoot(page, `main-${width}x${height}`);
      await shoot(page, `controls-${width}x${height}`, '#controls');
    }
    await clean(opened);
  });
  await opened.context.close();
});

test('the G1000, GPS and pairing pages follow the dark look and carry the look switch', async () => {
  const control = (body) =>
    fetch(`${service.base}/settings`, { method: 'POST', headers: { 'x-vantrel-token': service.token, 'content-type': 'application/json' }, body: JSON.stringify(body) });
  // The look is chosen per aircraft: the demo flight's and the default.
  assert.equal((await control({ default_look: 'dark', looks: { 'demo-flight': 'dark' } })).status, 200);
  try {
    for (const path of ['/g1000.html', '/gps-mirror.html', '/pair.html']) {
      const opened = await openPage(browser, pageUrl(path));
      await withScreenshot(opened, `dark${path}`, async () => {
        const { page } = opened;
        await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === 'dark', `${path}: the dark look`);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const [r, g, b] = background.match(/\d+/g).map(Number);
        assert.ok(r + g + b < 3 * 60, `${path}: the page background ${background} is not dark`);
        assert.equal(await page.locator('.bar #look').textContent(), 'Light look');
        if (path !== '/pair.html') {
          await page.setViewportSize({ width: 768, height: 1024 });
          assert.deepEqual(await smallTargets(page, 'main button'), [], `${path}: tap targets at 768x1024`);
        }
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await shoot(page, `dark-${path.slice(1, -5)}-${size.width}x${size.height}`);
        }
        await clean(opened);
      });
      await opened.context.close();
    }
  } finally {
    assert.equal((await control({ default_look: 'light', looks: { 'demo-flight': 'light' } })).status, 200);
  }
});
