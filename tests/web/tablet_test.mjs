// The pages as a tablet sees them: on a name that is not loopback (an
// insecure context), under the LAN server's policy, with the LAN routes and
// sockets answered by stubs. The device hello goes first on every socket,
// the device headers on every HTTP call, and a closed socket unpairs the
// tablet only when its credentials are refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, TABLET, WAIT_MS, clean, contractBytes, openTablet, sendJson, sharedBrowser, shoot, until, withScreenshot } from './harness.mjs';

const DEVICE = { device_id: '0a1b2c3d4e5f', key: 'f'.repeat(64) };
const HOSTILE = '<img src=x onerror="window.__xss=1">';

const browser = sharedBrowser();

const stored = (page) => page.evaluate(() => localStorage.getItem('vantrel.device'));
const hello = { 'GET /lan/hello': (route) => sendJson(route, 200, { app: 'vantrel-core', host: 'desk-pc', version: '0.2.0' }) };

/**
 * A LAN socket as the service runs it: the first frame must be the device
 * hello; then a panel gets a welcome, values and a heartbeat each second,
 * and a mirror its status. `log` collects what the page did.
 */
function lanSocket(log, { values = {} } = {}) {
  return (ws, path) => {
    const entry = { path, ws, opened: Date.now(), frames: [], firstSent: null };
    log.push(entry);
    let beat;
    const send = (message) => {
      entry.firstSent ??= Date.now();
      ws.send(JSON.stringify(message));
    };
    ws.onClose(() => clearInterval(beat));
    ws.onMessage((text) => {
      const frame = JSON.parse(String(text));
      entry.frames.push(frame);
      if (entry.frames.length === 1) {
        if (frame.type !== 'hello' || frame.device_id !== DEVICE.device_id || frame.key !== DEVICE.key) return ws.close();
        // A little later, so a socket opened too early would show.
        setTimeout(() => {
          if (path.startsWith('/mirror/')) return send({ mirror: 'no-window' });
          send({ app: 'vantrel-core', source: 'demo', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' });
          send({ source: 'demo', ts: Date.now(), type: 'status', sims: { demo: { state: 'connected', detail: 'Demo flight' } } });
          send({ source: 'demo', ts: Date.now(), type: 'values', values: { 'ind.ias_kt': { v: 101, validity: 'ok' }, ...values } });
          beat = setInterval(() => ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' })), 1000);
          // A context closed under it does not always report the close.
          beat.unref();
        }, 300);
        return undefined;
      }
      if (frame.type === 'set' || frame.type === 'command') {
        ws.send(JSON.stringify({ ok: false, reason: 'the demo flight cannot be controlled', ref: frame.ref, type: 'command_result' }));
      }
      return undefined;
    });
  };
}

test('the main app on a tablet: hello first, device headers, only what the LAN server offers', async () => {
  const sockets = [];
  const deviceHeaders = [];
  const record = (route, request) => {
    const h = request.headers();
    deviceHeaders.push([new URL(request.url()).pathname, h['x-vantrel-device'], h['x-vantrel-key'], h['x-vantrel-token']]);
  };
  const opened = await openTablet(browser, '/', {
    device: DEVICE,
    sockets: lanSocket(sockets, { values: { 'gps.lat_deg': { v: 47.2, validity: 'ok' }, 'gps.lon_deg': { v: 8.2, validity: 'ok' } } }),
    api: {
      'GET /navdata/near': (route, request) => {
        record(route, request);
        return sendJson(route, 200, { airspaces: [], center: { lat: 47.2, lon: 8.2 }, cycle: '2404', items: [{ id: 'TST', kind: 'vor', name: 'TEST', distNm: 0, brgTrue: 0 }], nm: 10, source: 'X-Plane 12' });
      },
      'POST /log/web': (route, request) => {
        record(route, request);
        return route.fulfill({ status: 204, body: '' });
      },
    },
  });
  await withScreenshot(opened, 'tablet-main', async () => {
    const { page } = opened;
    assert.equal(await page.evaluate(() => window.isSecureContext), false, 'a tablet page is an insecure context');
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.locator('.readout[data-key="ind.ias_kt"][data-validity="ok"]').waitFor({ timeout: WAIT_MS });

    // The PC's own controls have no route on the LAN server.
    for (const id of ['sims', 'update', 'help', 'nav-lan']) assert.equal(await page.locator(`#${id}`).count(), 0, `#${id} is shown on a tablet`);

    const row = page.locator('form.write[data-key="ap.hdg_bug_deg"]');
    await row.locator('input').fill('90');
    await row.locator('button').click();
    await until(async () => (await row.locator('.outcome').textContent()) === 'the demo flight cannot be controlled', 'the write result');

    await page.locator('#nearby-ask').click();
    await until(async () => (await page.locator('#nearby-outcome').textContent()) === '1 places within 10 nm (from X-Plane 12).', 'the lookup');
    await page.evaluate(() => setTimeout(() => { throw new Error('tablet test error'); }, 0));
    await until(() => deviceHeaders.some(([p]) => p === '/log/web'), 'a log request');
    for (const [p, id, key, token] of deviceHeaders) {
      assert.deepEqual([id, key, token], [DEVICE.device_id, DEVICE.key, undefined], `credentials of ${p}`);
    }

    // The look stays on the tablet.
    await page.locator('#look').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('vantrel.look')), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.look), 'dark');

    // Both sockets began with the hello; the mirror opened after the
    // panel's first message.
    await until(() => sockets.length === 2 && sockets[1].frames.length > 0, 'the mirror socket');
    assert.deepEqual(sockets.map((s) => s.path), ['/ws', '/mirror/pfd']);
    for (const s of sockets) assert.deepEqual(s.frames[0], { type: 'hello', ...DEVICE });
    assert.ok(sockets[1].opened >= sockets[0].firstSent, 'the second socket waited for the first one\'s first message');

    const asked = opened.requests.map((r) => new URL(r.url()).pathname);
    for (const pc of ['/settings', '/health', '/update', '/simulators', '/prefs', '/lan/info']) assert.ok(!asked.includes(pc), `${pc} asked from a tablet`);
    assert.ok(!opened.requests.some((r) => /[?&]t=/.test(r.url())), 'no token in any address');
    opened.consoleErrors.splice(0, opened.consoleErrors.length, ...opened.consoleErrors.filter((e) => !e.includes('tablet test error')));
    await clean(opened);
  });
  await opened.context.close();
});

test('the G1000 and GPS pages open their three sockets one after another, each with the hello', async () => {
  for (const [path, units] of [
    ['/g1000.html', ['/mirror/mfd', '/mirror/pfd']],
    ['/gps-mirror.html', ['/mirror/gps', '/mirror/gps-small']],
  ]) {
    const sockets = [];
    const opened = await openTablet(browser, path, { device: DEVICE, sockets: lanSocket(sockets) });
    await withScreenshot(opened, `tablet${path}`, async () => {
      const { page } = opened;
      await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
      await until(() => sockets.length === 3 && sockets.every((s) => s.firstSent), 'three answered sockets');
      assert.deepEqual(sockets.map((s) => s.path).sort(), [...units, '/ws']);
      for (let i = 1; i < sockets.length; i += 1) assert.ok(sockets[i].opened >= sockets[i - 1].firstSent, `socket ${i} opened before the one before it answered`);
      for (const s of sockets) assert.deepEqual(s.frames[0], { type: 'hello', ...DEVICE });
      await until(async () => (await page.locator('.mirror-status[data-mirror="no-window"]').count()) === 2, 'the mirror statuses');
      assert.equal(await page.evaluate(() => window.isSecureContext), false);
      await clean(opened);
    });
    await opened.context.close();
  }
});

test('a tablet page without credentials opens the pairing page and no socket', async () => {
  for (const path of ['/', '/panel.html', '/g1000.html', '/gps-mirror.html']) {
    const sockets = [];
    const opened = await openTablet(browser, path, { sockets: lanSocket(sockets), api: hello });
    await withScreenshot(opened, `tablet-unpaired${path}`, async () => {
      await opened.page.waitForURL(`${TABLET}/pair`, { timeout: WAIT_MS });
      await opened.page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
      assert.equal(sockets.length, 0);
      await clean(opened, { navigated: true });
    });
    await opened.context.close();
  }
});

test('credential check: a closed hello keeps the credentials unless they are refused', async () => {
  // The hello held past the time-out (or refused, or a 503): the service
  // closes without a word. Only the check tells them apart.
  for (const { name, check, keeps, closeAfter } of [
    { name: 'slow network', check: (route) => route.fulfill({ status: 204, body: '' }), keeps: true, closeAfter: 3000 },
    // A refused handshake (503 "too many connections") shows the same way.
    { name: 'too many connections', check: (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"dropped":0,"logged":0}' }), keeps: true, closeAfter: 0 },
    { name: 'unknown device', check: (route) => route.fulfill({ status: 401, body: '' }), keeps: false, closeAfter: 3000 },
  ]) {
    const sockets = [];
    const checks = [];
    let first = true;
    const opened = await openTablet(browser, '/panel.html', {
      device: DEVICE,
      api: {
        ...hello,
        'POST /log/web': (route, request) => {
          checks.push([request.postData(), request.headers()['x-vantrel-device'], request.headers()['x-vantrel-key']]);
          return check(route);
        },
      },
      sockets: (ws, path) => {
        if (first && path === '/ws') {
          first = false;
          sockets.push({ path, opened: Date.now(), frames: [] });
          return setTimeout(() => ws.close(), closeAfter);
        }
        return lanSocket(sockets)(ws, path);
      },
    });
    opened.expectRefusal('/log/web');
    await withScreenshot(opened, `tablet-check-${name}`, async () => {
      const { page } = opened;
      await until(() => checks.length >= 1, 'the credential check', WAIT_MS);
      assert.deepEqual(checks[0], ['[]', DEVICE.device_id, DEVICE.key]);
      if (keeps) {
        await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
        assert.ok(sockets.length >= 2, 'the page opened its socket again');
        assert.equal(JSON.parse(await stored(page)).device_id, DEVICE.device_id, 'credentials kept');
      } else {
        await page.waitForURL(`${TABLET}/pair`, { timeout: WAIT_MS });
        assert.equal(await stored(page), null, 'credentials dropped');
        // The pairing page says why it opened and how to pair again.
        await page.locator('#pair-removed').waitFor({ timeout: WAIT_MS });
        assert.match(await page.locator('#pair-removed').textContent(), /This PC removed this tablet.*pair it again/);
        await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await shoot(page, `tablet-removed-${size.width}x${size.height}`);
        }
        const count = sockets.length;
        await new Promise((resolve) => setTimeout(resolve, 3000));
        assert.equal(sockets.length, count, 'no socket after the refusal');
        assert.deepEqual(sockets.map((s) => s.path), ['/ws'], 'no other socket opened after the refused hello');
        assert.equal(checks.length, 1);
      }
      await clean(opened, { navigated: !keeps });
    });
    await opened.context.close();
  }
});

test('a PC that stops answering is said so; the tablet stays paired and keeps trying', async () => {
  let reachable = true;
  const sockets = [];
  const opened = await openTablet(browser, '/panel.html', {
    device: DEVICE,
    api: { 'POST /log/web': (route) => (reachable ? route.fulfill({ status: 204, body: '' }) : route.abort('connectionrefused')) },
    sockets: (ws, path) => {
      // Refused at once (too many connections, or nobody listening).
      if (!reachable) return ws.close();
      return lanSocket(sockets)(ws, path);
    },
  });
  await withScreenshot(opened, 'tablet-off', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // LAN access goes off: the service ends its sessions and answers no more.
    reachable = false;
    const before = sockets.length;
    for (const s of sockets) s.ws.close();
    await until(async () => /The PC stopped answering/.test((await page.locator('#banner').textContent()) ?? ''), 'the stopped-answering text', WAIT_MS + 10000);
    assert.equal(await page.locator('#banner').isVisible(), true);
    assert.equal(JSON.parse(await stored(page)).device_id, DEVICE.device_id, 'credentials kept');
    assert.ok(sockets.length >= before);
    reachable = true;
    await until(async () => (await page.locator('#banner').isVisible()) === false, 'the banner to go once the PC answers', 60000);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  });
  await opened.context.close();
});

test('pairing with the QR secret: the secret leaves the address at once and the main app opens', async () => {
  const secret = '0123456789abcdef0123456789abcdef';
  const claims = [];
  const sockets = [];
  const opened = await openTablet(browser, `/pair#s=${secret}`, {
    sockets: lanSocket(sockets),
    api: {
      ...hello,
      'POST /lan/pair/claim': (route, request) => {
        claims.push(JSON.parse(request.postData()));
        return sendJson(route, 200, { ...DEVICE, screen: '' });
      },
    },
  });
  await withScreenshot(opened, 'pair-qr', async () => {
    const { page } = opened;
    assert.equal(await page.evaluate(() => window.location.hash), '');
    assert.ok(!page.url().includes(secret), 'the secret stays in the address');
    await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator('#pair-pc').textContent(), 'desk-pc');
    await page.fill('#pair-name', 'Kitchen tablet');
    await page.locator('#pair-go').click();
    await page.waitForURL(`${TABLET}/`, { timeout: WAIT_MS });
    assert.deepEqual(claims, [{ secret, name: 'Kitchen tablet' }]);
    assert.equal(JSON.parse(await stored(page)).key, DEVICE.key);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // Nothing was logged while unpaired, and the secret went nowhere else.
    const before = opened.requests.filter((r) => r.url().endsWith('/log/web'));
    assert.deepEqual(before, []);
    assert.ok(!opened.requests.some((r) => r.url().includes(secret)), 'the secret reached an address');
    await clean(opened);
  });
  await opened.context.close();
});

test('pairing by code: the code shows while the PC decides', async () => {
  for (const { ending, text } of [
    { ending: { status: 'approved', ...DEVICE, screen: '' }, text: null },
    { ending: { status: 'denied' }, text: 'The PC said no.' },
    { ending: { status: 'expired' }, text: 'Nobody answered on the PC in time. Ask again.' },
    { ending: null, text: 'The PC no longer knows this request. Ask again.' },
  ]) {
    let polls = 0;
    const requests = [];
    const opened = await openTablet(browser, '/pair', {
      sockets: lanSocket([]),
      api: {
        ...hello,
        'POST /lan/pair/request': (route, request) => {
          requests.push(JSON.parse(request.postData()));
          return sendJson(route, 200, { code: '0042', expires_s: 60, req: 'a'.repeat(32) });
        },
        'GET /lan/pair/status/*': (route, request) => {
          assert.equal(new URL(request.url()).pathname, `/lan/pair/status/${'a'.repeat(32)}`);
          polls += 1;
          if (polls < 3) return sendJson(route, 200, { status: 'pending' });
          if (!ending) return sendJson(route, 404, { error: 'unknown', message: 'No such request.' });
          return sendJson(route, 200, ending);
        },
      },
    });
    if (!ending) opened.expectRefusal(`/lan/pair/status/${'a'.repeat(32)}`);
    await withScreenshot(opened, `pair-code-${ending?.status ?? 'unknown'}`, async () => {
      const { page } = opened;
      await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
      await page.locator('#pair-go').click();
      await until(async () => (await page.locator('#pair-code').textContent()) === '0042', 'the code');
      assert.deepEqual(requests, [{ name: '' }]);
      // The one thing to compare with the PC: at least twice the body text.
      const [code, body] = await page.evaluate(() => [getComputedStyle(document.getElementById('pair-code')).fontSize, getComputedStyle(document.body).fontSize].map(parseFloat));
      assert.ok(code >= 2 * body, `the code is ${code} px beside ${body} px body text`);
      assert.equal(await page.locator('#pair-removed').isVisible(), false, 'a tablet that was never paired is told it was removed');
      if (!ending) {
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await shoot(page, `tablet-pair-code-${size.width}x${size.height}`);
        }
      }
      if (text === null) {
        await page.waitForURL(`${TABLET}/`, { timeout: WAIT_MS });
        assert.equal(JSON.parse(await stored(page)).device_id, DEVICE.device_id);
      } else {
        await until(async () => (await page.locator('#pair-outcome').textContent()) === text, text);
        assert.equal(await stored(page), null);
        assert.equal(await page.locator('#pair-go').isEnabled(), true, 'the page can ask again');
      }
      await clean(opened);
    });
    await opened.context.close();
  }
});

test('every pairing refusal shows its message as text, with the wait where there is one', async () => {
  const errors = [
    [429, { error: 'locked', message: 'Pairing is locked for a minute after too many wrong tries.', retry_s: 60 }, 'Pairing is locked for a minute after too many wrong tries. Try again in 60 s.'],
    [403, { error: 'bad_secret', message: 'That pairing code is not valid any more.' }, 'That pairing code is not valid any more.'],
    [409, { error: 'busy', message: 'Another device is already asking to connect. Try again in a minute.' }, null],
    [429, { error: 'rate_limited', message: 'Too many pairing requests from this device. Try again in a minute.', retry_s: 17 }, 'Too many pairing requests from this device. Try again in a minute. Try again in 17 s.'],
    [409, { error: 'full', message: '6 devices are already paired. Forget one on the PC first.' }, null],
    [400, { error: 'bad_request', message: 'expected {secret,name}' }, null],
    [404, { error: 'unknown', message: 'No such request.' }, null],
    [500, { error: 'save', message: 'The PC could not save the device list.' }, null],
    [400, { error: 'bad_request', message: HOSTILE }, null],
  ];
  for (const via of ['claim', 'request']) {
    for (const [status, body, shown] of errors) {
      const path = via === 'claim' ? '/lan/pair/claim' : '/lan/pair/request';
      const opened = await openTablet(browser, via === 'claim' ? '/pair#s=00ff' : '/pair', {
        api: { ...hello, [`POST ${path}`]: (route) => sendJson(route, status, body) },
        refusals: [path],
      });
      await withScreenshot(opened, `pair-refusal-${via}-${body.error}`, async () => {
        const { page } = opened;
        await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
        await page.locator('#pair-go').click();
        await until(async () => (await page.locator('#pair-outcome').textContent()) === (shown ?? body.message), `the ${body.error} message`);
        // One state, one message: a refused code is not also "ready to use".
        assert.doesNotMatch((await page.locator('#pair-host').textContent()) ?? '', /ready to use/);
        if (via === 'claim' && body.error === 'bad_secret') {
          for (const size of SIZES) {
            await page.setViewportSize(size);
            await shoot(page, `tablet-reused-qr-${size.width}x${size.height}`);
          }
        }
        assert.equal(await page.locator('#pair img').count(), 0);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        assert.equal(await stored(page), null);
        await clean(opened);
      });
      await opened.context.close();
    }
  }
});

test('a refused hello route leaves the pairing page saying the PC did not answer', async () => {
  const opened = await openTablet(browser, '/pair', {
    api: { 'GET /lan/hello': (route) => route.fulfill({ status: 403, contentType: 'text/plain', body: 'forbidden' }) },
    refusals: ['/lan/hello'],
  });
  await withScreenshot(opened, 'pair-no-hello', async () => {
    const { page } = opened;
    await until(async () => /The PC did not answer/.test((await page.locator('#pair-host').textContent()) ?? ''), 'the no-answer text');
    assert.equal(await page.locator('#pair-go').isDisabled(), true);
    await clean(opened);
  });
  await opened.context.close();
});

test('tablet pages follow the look chosen on the tablet, and their keys fit a finger at 768x1024', async () => {
  for (const path of ['/', '/g1000.html', '/gps-mirror.html', '/pair']) {
    const sockets = [];
    const opened = await openTablet(browser, path, {
      device: path === '/pair' ? undefined : DEVICE,
      sockets: lanSocket(sockets),
      api: hello,
      before: (page) => page.addInitScript(() => localStorage.setItem('vantrel.look', 'dark')),
    });
    await withScreenshot(opened, `tablet-dark${path}`, async () => {
      const { page } = opened;
      await page.setViewportSize({ width: 768, height: 1024 });
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === 'dark', `${path}: the dark look`);
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const [r, g, b] = background.match(/\d+/g).map(Number);
      assert.ok(r + g + b < 3 * 60, `${path}: the background ${background} is not dark`);
      assert.equal(await page.locator('.bar #look').textContent(), 'Light look');
      if (path !== '/pair') {
        await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
        const small = await page.evaluate(() =>
          Array.from(document.querySelectorAll('button, .write input, .write select'))
            .filter((node) => node.getBoundingClientRect().height > 0 && node.getBoundingClientRect().height < 43.5)
            .map((node) => `${node.textContent || node.getAttribute('name')}: ${node.getBoundingClientRect().height} px`),
        );
        assert.deepEqual(small, [], `${path}: tap targets under 44 px`);
      } else await page.locator('#pair-pc').waitFor({ timeout: WAIT_MS });
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shoot(page, `tablet-dark-${path.replace(/\W+/g, '') || 'main'}-${size.width}x${size.height}`);
      }
      await clean(opened);
    });
    await opened.context.close();
  }
});

test('a mirror refused its place says so, tries again within 1 s once one frees, never with two sockets of a unit', async () => {
  // The LAN server answers 503 while its mirror places are taken: the page
  // sees the socket close before any message, and learns why from a plain
  // GET of the same path. The place of gps-small frees 20 s after the first
  // try, as when another page's sessions end late.
  const jpeg = contractBytes('frame.jpg');
  const picture = Buffer.alloc(8 + jpeg.length);
  picture.writeDoubleLE(Date.now(), 0);
  jpeg.copy(picture, 8);
  const open = {};
  const most = {};
  const tries = [];
  let freeAt = null;
  const panel = lanSocket([]);
  const opened = await openTablet(browser, '/gps-mirror.html', {
    device: DEVICE,
    // The credential check after each refusal: the device is known.
    api: {
      'POST /log/web': (route) => route.fulfill({ status: 204, body: '' }),
      'GET /mirror/gps-small': (route) =>
        freeAt !== null && Date.now() < freeAt ? sendJson(route, 503, { error: 'too many connections', limit: 4 }) : route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' }),
    },
    sockets: (ws, path) => {
      if (!path.startsWith('/mirror/')) return panel(ws, path);
      const unit = path.slice('/mirror/'.length);
      if (unit === 'gps-small') {
        tries.push(Date.now());
        freeAt ??= Date.now() + 20000;
        if (Date.now() < freeAt) return ws.close();
      }
      open[unit] = (open[unit] ?? 0) + 1;
      most[unit] = Math.max(most[unit] ?? 0, open[unit]);
      ws.onClose(() => (open[unit] -= 1));
      ws.onMessage(() => {
        ws.send(JSON.stringify({ mirror: 'found' }));
        ws.send(picture);
      });
      return undefined;
    },
  });
  await withScreenshot(opened, 'tablet-mirror-place', async () => {
    const { page } = opened;
    const drawn = (unit) => page.evaluate((u) => !document.querySelector(`#${u} canvas.mirror`).classList.contains('empty'), unit);
    await until(() => drawn('gps'), 'the GPS 530 picture');
    const line = page.locator('#gps-small .mirror-status');
    await until(async () => /at most 4 pictures/.test(await line.textContent()), 'the refusal on the GPS 430 card');
    // Every text the line shows from now on, as it changes.
    await line.evaluate((status) => {
      window.__said = [{ at: Date.now(), words: status.textContent }];
      new MutationObserver(() => window.__said.push({ at: Date.now(), words: status.textContent })).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await until(() => Date.now() > freeAt, 'the place of gps-small to free', 30000);
    const shown = await page.evaluate(() => window.__said);
    const said = new Set(shown.filter((s) => s.at <= freeAt).map((s) => s.words));
    assert.deepEqual([...said], ['The PC shows at most 4 pictures on tablets and phones at once, and all 4 are in use. This one comes as soon as one of them is closed.'], 'the refused card while its place is taken');
    // Tried again within a second of the place freeing, not at the next
    // of its tries seconds apart.
    await until(() => drawn('gps-small'), 'the GPS 430 picture soon after its place freed', 8000);
    assert.equal(await page.locator('#gps-small .mirror-status').textContent(), 'Live');
    const asked = tries.find((at) => at >= freeAt) - freeAt;
    assert.ok(asked <= 1000, `the freed place asked for ${asked} ms after it freed`);
    assert.ok(tries.length <= 10, `${tries.length} tries in 20 s`);
    assert.deepEqual(most, { gps: 1, 'gps-small': 1 }, 'two sockets of one unit at once');
    await clean(opened);
  });
  await opened.context.close();
});

test('a data page refused its place says so in its header and key notes, also when a try is refused as the place frees, and is live once one is free', async () => {
  // Three tries refused while every place is held, then one refused as the
  // place frees (the plain GET already finds it free), then one let in.
  const tries = [];
  const full = () => tries.length <= 3;
  const panel = lanSocket([]);
  const opened = await openTablet(browser, '/g1000.html', {
    device: DEVICE,
    api: {
      'POST /log/web': (route) => route.fulfill({ status: 204, body: '' }),
      'GET /ws': (route) => (full() ? sendJson(route, 503, { error: 'too many connections', limit: 4 }) : route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' })),
    },
    sockets: (ws, path) => {
      if (path !== '/ws') return lanSocket([])(ws, path);
      tries.push(Date.now());
      if (tries.length <= 4) return ws.close();
      return panel(ws, path);
    },
  });
  await withScreenshot(opened, 'tablet-data-place', async () => {
    const { page } = opened;
    await page.evaluate(() => {
      window.__said = [];
      const note = () => {
        for (const node of document.querySelectorAll('#connection, #pfd .keys-live, #banner')) {
          const words = node.hidden ? '' : node.textContent;
          if (window.__said.at(-1)?.[node.id || 'keys'] !== words) window.__said.push({ [node.id || 'keys']: words });
        }
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.locator('#connection[data-state="full"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator('#connection').textContent(), 'No free place; waiting…');
    assert.equal(await page.locator('#pfd .keys-live').textContent(), 'Keys off: the PC serves live values to at most 4 pages on tablets and phones at once, and all 4 are in use. This page connects as soon as one of them is closed.');
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const said = (await page.evaluate(() => window.__said)).flatMap((entry) => Object.values(entry));
    assert.ok(tries.length === 5, `${tries.length} tries`);
    assert.deepEqual(said.filter((words) => /Connection lost|does not answer|stopped answering/.test(words)), [], 'the refused page called a lost connection');
    await clean(opened);
  });
  await opened.context.close();
});

test('a data page refused its place tries again within 1 s once one frees, and no more often while they are held', async (t) => {
  // Every live-value place is held for a while; one frees just after a
  // refused try, the worst moment for a page that only tries seconds apart.
  const tries = [];
  let freeAt = null;
  const panel = lanSocket([]);
  const opened = await openTablet(browser, '/g1000.html', {
    device: DEVICE,
    api: {
      'POST /log/web': (route) => route.fulfill({ status: 204, body: '' }),
      'GET /ws': (route) =>
        freeAt === null || Date.now() < freeAt ? sendJson(route, 503, { error: 'too many connections', limit: 4 }) : route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' }),
    },
    sockets: (ws, path) => {
      if (path !== '/ws') return lanSocket([])(ws, path);
      const at = Date.now();
      tries.push(at);
      if (freeAt !== null && at >= freeAt) return panel(ws, path);
      // Held for at least 6 s, so the page's tries are as far apart as they get.
      if (at - tries[0] >= 6000) freeAt = at + 300;
      return ws.close();
    },
  });
  await withScreenshot(opened, 'tablet-data-place-freed', async () => {
    const { page } = opened;
    const keys = page.locator('#pfd .keys-live');
    await until(async () => /at most 4 pages/.test(await keys.textContent()), 'the refusal in the key notes');
    await keys.evaluate((note) => {
      window.__said = [{ at: Date.now(), words: note.textContent }];
      new MutationObserver(() => window.__said.push({ at: Date.now(), words: note.textContent })).observe(note, { childList: true, characterData: true, subtree: true });
    });
    await until(() => freeAt !== null && Date.now() > freeAt, 'the place to free', 30000);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const shown = await page.evaluate(() => window.__said);
    const said = new Set(shown.filter((s) => s.at <= freeAt).map((s) => s.words));
    assert.deepEqual([...said], ['Keys off: the PC serves live values to at most 4 pages on tablets and phones at once, and all 4 are in use. This page connects as soon as one of them is closed.'], 'the key notes while every place is held');
    const asked = tries.find((at) => at >= freeAt) - freeAt;
    assert.ok(asked <= 1000, `the freed place asked for ${asked} ms after it freed`);
    // Asking whether a place is free is no try: the tries keep their pace.
    const held = tries.filter((at) => at < freeAt).length;
    t.diagnostic(`asked ${asked} ms after the place freed; ${held} tries in the ${freeAt - tries[0]} ms every place was held`);
    assert.ok(held <= 6, `${held} tries in the ${freeAt - tries[0]} ms every place was held`);
    await clean(opened);
  });
  await opened.context.close();
});

test('a data page whose tries are refused while its route says a place is free tries at its own pace, not at every ask', async (t) => {
  // Each place frees and is taken by another device's page before this
  // one's try gets there: the plain GET finds one free, every try is refused.
  const tries = [];
  let freeAt = null;
  const opened = await openTablet(browser, '/g1000.html', {
    device: DEVICE,
    api: {
      'POST /log/web': (route) => route.fulfill({ status: 204, body: '' }),
      'GET /ws': (route) =>
        freeAt === null || Date.now() < freeAt ? sendJson(route, 503, { error: 'too many connections', limit: 4 }) : route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' }),
    },
    sockets: (ws, path) => {
      if (path !== '/ws') return lanSocket([])(ws, path);
      tries.push(Date.now());
      if (tries.length === 3) freeAt = Date.now() + 300;
      return ws.close();
    },
  });
  await withScreenshot(opened, 'tablet-data-place-taken', async () => {
    await until(() => freeAt !== null && Date.now() > freeAt + 8000, '8 s of a place free to the GET', 30000);
    const since = tries.filter((at) => at >= freeAt).length;
    t.diagnostic(`${since} tries in the 8 s the GET found a place free`);
    // One at once for the place that freed, then a try every 2 s at most.
    assert.ok(since <= 6, `${since} tries in the 8 s the GET found a place free`);
    await clean(opened);
  });
  await opened.context.close();
});

test('a live page that comes back to find every place held says so at once, as a fresh page does', async (t) => {
  // The tablet's Wi-Fi drops: its socket hears nothing more, and nothing
  // it sends is answered. Meanwhile another device takes every place. Once
  // the Wi-Fi is back, every try is refused at its upgrade, and what was
  // waiting in the network is answered at once.
  let down = false;
  let back = null;
  let returned;
  const returning = new Promise((resolve) => (returned = resolve));
  const held = [];
  const waitForReturn = async (route, answer) => {
    if (down) await returning;
    try {
      await answer(route);
    } catch {
      // Given up by the page meanwhile.
    }
  };
  const full = (route) => sendJson(route, 503, { error: 'too many connections', limit: 4 });
  const opened = await openTablet(browser, '/', {
    device: DEVICE,
    // When the page made each knock at the PC, by its own clock.
    before: (page) =>
      page.addInitScript(() => {
        window.__knocks = [];
        const Native = window.WebSocket;
        window.WebSocket = class extends Native {
          constructor(url, protocols) {
            super(url, protocols);
            if (new URL(url, window.location.href).pathname === '/mirror/knock') window.__knocks.push(Date.now());
          }
        };
      }),
    api: {
      'POST /log/web': (route) => waitForReturn(route, (r) => r.fulfill({ status: 204, body: '' })),
      'GET /ws': (route) => waitForReturn(route, full),
      'GET /mirror/pfd': (route) => waitForReturn(route, full),
    },
    sockets: (ws, path) => {
      if (down) return held.push(ws);
      if (back !== null) return ws.close();
      let beat;
      ws.onClose(() => clearInterval(beat));
      ws.onMessage(() => {
        if (beat !== undefined || down) return;
        if (path !== '/ws') return ws.send(JSON.stringify({ mirror: 'no-window' }));
        ws.send(JSON.stringify({ app: 'vantrel-core', source: 'demo', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
        ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'status', sims: { demo: { state: 'connected', detail: 'Demo flight' } } }));
        beat = setInterval(() => down || ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' })), 1000);
        beat.unref();
      });
      return undefined;
    },
  });
  await withScreenshot(opened, 'tablet-back-to-full', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await until(async () => (await page.locator('#mirrors .mirror-status').textContent()) === 'No window of this screen is open in the simulator.', 'the picture line');
    await page.evaluate(() => {
      window.__said = [];
      const note = () => {
        for (const node of document.querySelectorAll('#connection, #flight-live, #banner, #mirrors .mirror-status')) {
          const words = node.hidden ? '' : node.textContent;
          const id = node.id || 'picture';
          if (window.__last?.[id] !== words) {
            window.__last = { ...window.__last, [id]: words };
            window.__said.push({ at: Date.now(), id, words });
          }
        }
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    down = true;
    await until(async () => (await page.locator('#banner').textContent()) === 'The PC stopped answering. This page keeps trying to reach it.', 'the page to find the PC silent', WAIT_MS);
    // Back while the page's next try waits in the network, as most of its
    // tries do while the Wi-Fi is down.
    const tries = held.length;
    await until(() => held.length > tries, 'a try while the Wi-Fi is down', WAIT_MS);
    back = Date.now();
    down = false;
    returned();
    await page.locator('#connection[data-state="full"]').waitFor({ timeout: WAIT_MS });
    const shown = await page.evaluate(() => window.__said);
    const after = shown.filter((s) => s.at >= back);
    const said = (id) => after.filter((s) => s.id === id).map((s) => s.words);
    const saidAt = after.find((s) => s.id === 'connection' && s.words === 'No free place; waiting…').at;
    // Nothing sent while the Wi-Fi was down gets through, and the page
    // knocks at the PC once a second while it does not hear it, each knock
    // given up only at its limit (3 s, long enough for a busy PC to answer):
    // it hears the PC again at its first knock after the return, made at
    // once if one was stuck in the network then. From that knock on it says
    // so at once; a try stuck in the network would have held it until its
    // own 5 s limit. (A try of its own may hear the PC sooner.)
    const knocks = await page.evaluate(() => window.__knocks);
    const stuck = held.filter((ws) => new URL(ws.url()).pathname === '/mirror/knock').length;
    const heard = Math.max(back, knocks[stuck] ?? back);
    t.diagnostic(`every place in use said ${saidAt - back} ms after the return, ${saidAt - heard} ms after the first knock after it (${stuck} knock${stuck === 1 ? '' : 's'} stuck)`);
    assert.ok(saidAt - heard < 1500, `every place in use said ${saidAt - heard} ms after the page knocked at the PC back`);
    await until(async () => /at most 4 pictures/.test(await page.locator('#mirrors .mirror-status').textContent()), 'the picture line to say so', 3000);
    assert.equal(await page.locator('#flight-live').textContent(), 'No values: the PC serves live values to at most 4 pages on tablets and phones at once, and all 4 are in use. This page connects as soon as one of them is closed.');
    assert.equal(await page.locator('#banner').isHidden(), true);
    const untrue = [...said('connection'), ...said('flight-live'), ...said('banner'), ...said('picture')].filter((w) => /Connection lost|does not answer|stopped answering/.test(w));
    assert.deepEqual(untrue, [], 'words of a lost connection after the return');
    // The checks the page gave up while the Wi-Fi was down.
    await clean(opened, { navigated: true });
  });
  await opened.context.close();
});

test('a tablet back on another address says its earlier connections keep the places, counts down the time left, and connects once one is free', async () => {
  // The tablet was live at another address. Its sockets there end with the
  // address, on the tablet's side only: the PC hears nothing more of them
  // and keeps their places until its idle limit ends them. It answers every
  // new try and check: each try is upgraded and closed, and the plain GET of
  // the route says whose the places are and for how long.
  let moved = null;
  let freeAt = null;
  const kept = (route, places) =>
    Date.now() < freeAt
      ? sendJson(route, 503, { error: 'too many connections', limit: 4, earlier_places: places, free_within_s: Math.ceil((freeAt - Date.now()) / 1000) })
      : route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' });
  const jpeg = contractBytes('frame.jpg');
  const picture = () => {
    const bytes = Buffer.alloc(8 + jpeg.length);
    bytes.writeDoubleLE(Date.now(), 0);
    jpeg.copy(bytes, 8);
    return bytes;
  };
  const welcomed = [];
  const live = [];
  const opened = await openTablet(browser, '/g1000.html', {
    device: DEVICE,
    api: {
      'POST /log/web': (route) => route.fulfill({ status: 204, body: '' }),
      'GET /ws': (route) => kept(route, 1),
      'GET /mirror/pfd': (route) => kept(route, 4),
      'GET /mirror/mfd': (route) => kept(route, 4),
    },
    sockets: (ws, path) => {
      if (moved !== null && Date.now() < freeAt) return ws.close();
      let beat;
      live.push(ws);
      ws.onClose(() => clearInterval(beat));
      ws.onMessage(() => {
        if (beat !== undefined) return;
        if (moved !== null) welcomed.push({ path, at: Date.now() });
        const send = (message) => ws.send(message);
        if (path !== '/ws') {
          send(JSON.stringify({ mirror: 'found' }));
          beat = setInterval(() => send(picture()), 500);
        } else {
          send(JSON.stringify({ app: 'vantrel-core', source: 'demo', ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
          send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'status', sims: { demo: { state: 'connected', detail: 'Demo flight' } } }));
          beat = setInterval(() => send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' })), 1000);
        }
        beat.unref();
      });
      return undefined;
    },
  });
  await withScreenshot(opened, 'tablet-earlier-places', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    for (const unit of ['pfd', 'mfd']) await until(async () => (await page.locator(`#${unit} .mirror-status`).textContent()) === 'Live', `the ${unit} picture`);
    await page.evaluate(() => {
      window.__said = [];
      const note = () => {
        for (const node of document.querySelectorAll('#connection, #banner, #pfd .keys-live, #pfd .mirror-status, #mfd .mirror-status')) {
          const words = node.hidden ? '' : node.textContent;
          const id = node.id || `${node.closest('[id]').id} ${node.className}`;
          if (window.__last?.[id] !== words) {
            window.__last = { ...window.__last, [id]: words };
            window.__said.push({ at: Date.now(), id, words });
          }
        }
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    moved = Date.now();
    freeAt = moved + 12000;
    for (const ws of live.splice(0)) ws.close();
    const data = 'Keys off: this device\'s earlier connections from another network address still keep 1 of the 4 places for live values on tablets and phones. It is free within';
    const pictures = 'This device\'s earlier connections from another network address still keep all 4 places for pictures on tablets and phones. The first is free within';
    await until(async () => (await page.locator('#pfd .keys-live').textContent()).startsWith(data), 'the keys to say whose the places are', WAIT_MS);
    await until(async () => (await page.locator('#pfd .mirror-status').textContent()).startsWith(pictures), 'the picture to say whose the places are', WAIT_MS);
    assert.equal(await page.locator('#connection').textContent(), 'No free place; waiting…');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shoot(page, `tablet-earlier-places-${size.width}x${size.height}`);
    }
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await until(() => welcomed.filter((w) => w.path !== '/ws').length === 2, 'both pictures back', WAIT_MS);
    const late = Math.max(...welcomed.map((w) => w.at)) - freeAt;
    assert.ok(late < 3000, `the last socket got in ${late} ms after the places were free`);
    const shown = await page.evaluate(() => window.__said);
    // The time left, counted down, as it was when it was said: the service
    // rounds it up to whole seconds, and its answer takes a moment to come.
    const counts = shown.filter((s) => s.id.endsWith('keys-live') && s.words.startsWith(data)).map((s) => ({ left: Number(/within (\d+) s/.exec(s.words)?.[1]), due: Math.ceil((freeAt - s.at) / 1000) }));
    assert.ok(counts.length >= 5, `${counts.length} counts`);
    assert.deepEqual(counts.map((c) => c.left), counts.map((c) => c.left).sort((x, y) => y - x), 'the time left counted down');
    for (const { left, due } of counts) assert.ok(left >= due && left <= due + 2, `said ${left} s when ${due} s were left`);
    // After the first check found the PC answering, nothing said it does not.
    const firstKnown = shown.find((s) => s.words.startsWith(data) || s.words.startsWith(pictures)).at;
    const untrue = shown.filter((s) => s.at >= firstKnown && /Connection lost|does not answer|stopped answering/.test(s.words));
    assert.deepEqual(untrue, [], 'words of a service that does not answer');
    await clean(opened);
  });
  await opened.context.close();
});
