// The panel socket under bad input and lost connections: malformed frames,
// each validity word, a dropped socket, a refused handshake, and a service
// started again with the same or a new token.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SIZES, WAIT_MS, launchBrowser, openPage, shoot, startService, until, withScreenshot } from './harness.mjs';

let browser;
let service;

before(async () => {
  browser = await launchBrowser();
  service = await startService();
});

after(async () => {
  await browser?.close();
  if (service) assert.equal(await service.stop(), 0);
});

const welcome = (source = 'demo') => JSON.stringify({ app: 'vantrel-core', source, ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' });
const status = (detail) => JSON.stringify({ sims: { demo: { detail, state: 'connected' } }, source: 'demo', ts: Date.now(), type: 'status' });
const values = (entries) => JSON.stringify({ source: 'demo', ts: Date.now(), type: 'values', values: entries });

test('malformed frames, unknown types and every validity word leave the page working', async () => {
  let socket;
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
        ws.send(welcome());
        ws.onMessage((text) => {
          const frame = JSON.parse(String(text));
          if (frame.type === 'set') ws.send(JSON.stringify({ ok: false, reason: 'refused by the stub', ref: frame.ref, ts: Date.now(), type: 'command_result' }));
        });
      }),
  });
  await withScreenshot(opened, 'malformed', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    for (const frame of ['not json', '[1,2]', '"text"', 'null', '{}', '{"type":5}', '{"type":"mystery","x":1}', '{"type":"values"}', '{"type":"values","source":"demo","values":[1]}', '{"type":"status","sims":"x"}', '{"type":"command_result","ref":"nope"}', '{"type":"gps_replay","commands":"x"}']) {
      socket.send(frame);
    }
    socket.send(status('<img src=x onerror="window.__xss=1">'));
    socket.send(
      values({
        'ind.ias_kt': { v: 101.0, validity: 'ok' },
        'ind.alt_ft': { v: 5500.0, validity: 'unpowered' },
        'ind.vsi_fpm': { v: 300.0, validity: 'failed' },
        'ind.hdg_deg': { v: 0.0, validity: 'unavailable' },
        'ind.pitch_deg': { v: null, validity: 'ok' },
        'ind.roll_deg': 'garbage',
        // As the service sends a reading the aircraft does not have.
        'env.oat_c': { v: 0.0, validity: 'unavailable' },
      }),
    );
    const readout = (key) => page.locator(`.readout[data-key="${key}"]`);
    await until(async () => (await readout('ind.ias_kt').locator('.value').textContent()) === '101', 'the ok reading');
    assert.equal(await readout('ind.ias_kt').getAttribute('data-validity'), 'ok');
    assert.equal(await readout('ind.alt_ft').getAttribute('data-validity'), 'unpowered');
    assert.equal(await readout('ind.alt_ft').locator('.value').textContent(), '5500 (unpowered)');
    assert.equal(await readout('ind.vsi_fpm').getAttribute('data-validity'), 'failed');
    assert.equal(await readout('ind.hdg_deg').getAttribute('data-validity'), 'unavailable');
    assert.equal(await readout('ind.hdg_deg').locator('.value').textContent(), '—');
    assert.equal(await readout('ind.pitch_deg').locator('.value').textContent(), '—');
    assert.equal(await readout('env.oat_c').locator('.value').textContent(), '—');
    // All values says the same of each: a reading that is not there has no number.
    const listed = async (key) => page.locator(`#values tr[data-key="${key}"]`).evaluate((row) => Array.from(row.cells, (cell) => cell.textContent));
    assert.deepEqual(
      await Promise.all(['ind.ias_kt', 'ind.alt_ft', 'ind.vsi_fpm', 'ind.hdg_deg', 'ind.pitch_deg', 'ind.roll_deg', 'env.oat_c'].map(listed)),
      [
        ['ind.ias_kt', '101', 'kt', 'ok'],
        ['ind.alt_ft', '5500', 'ft', 'unpowered'],
        ['ind.vsi_fpm', '300', 'fpm', 'failed'],
        ['ind.hdg_deg', '—', '°', 'unavailable'],
        ['ind.pitch_deg', '—', '°', 'unavailable'],
        ['ind.roll_deg', '—', '°', 'no value'],
        ['env.oat_c', '—', '°C', 'unavailable'],
      ],
    );
    // The status detail is outside text.
    await until(async () => ((await page.locator('#sim-status').textContent()) ?? '').includes('<img src=x onerror="window.__xss=1">'), 'the literal detail');
    assert.equal(await page.locator('#sim-status img').count(), 0);
    // The page still sends and matches results.
    const row = page.locator('form.write[data-key="sw.bat_bool"]');
    await row.locator('select').selectOption('1');
    await row.locator('button').click();
    await until(async () => (await row.locator('.outcome').textContent()) === 'refused by the stub', 'the stub result');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    const { violations, consoleErrors, failed } = await opened.problems();
    assert.deepEqual([violations, consoleErrors, failed], [[], [], []]);
  });
  await opened.context.close();
});

test('a dropped socket is opened again; a refused one backs off without a burst', async () => {
  let opens = 0;
  let refuse = false;
  const healthCalls = [];
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: async (page) => {
      await page.route('**/health', (route) => {
        healthCalls.push(Date.now());
        return route.continue();
      });
      await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        opens += 1;
        // The browser sees a refused handshake only as an abnormal close.
        if (refuse) return ws.close({ code: 1011 });
        ws.send(welcome());
        ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' }));
      });
    },
  });
  await withScreenshot(opened, 'dropped', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // No heartbeat follows: after about 3 s of silence the page gives up on
    // the socket, asks /health and opens a new one.
    await until(() => opens >= 2, 'a second socket', WAIT_MS);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });

    refuse = true;
    const before = opens;
    await until(() => opens >= before + 2, 'refused attempts', WAIT_MS);
    const start = Date.now();
    const counted = opens;
    await new Promise((resolve) => setTimeout(resolve, 6000));
    // Back-off doubles from 1 s: a handful of attempts, not a burst.
    assert.ok(opens - counted <= 3, `${opens - counted} attempts in ${Date.now() - start} ms`);
    // One check per drop, besides the page's access check at its start and
    // the simulators card's own question.
    assert.ok(healthCalls.length <= opens + 2, `${healthCalls.length} health calls for ${opens} sockets`);
  });
  await opened.context.close();
});

test('an address without its key, or with a key the service refuses, says which and what to open', async () => {
  for (const { name, query, why, says } of [
    { name: 'no key', query: '', why: 'no-key', says: /This address has no access key/ },
    { name: 'wrong key', query: `?t=${'0'.repeat(48)}`, why: 'refused', says: /does not accept this page's access key.*new access key.*Open it again from the Vantrel app/ },
  ]) {
    const opened = await openPage(browser, `${service.base}/${query}`);
    await withScreenshot(opened, `stale-${why}`, async () => {
      const { page } = opened;
      await page.locator('#banner').waitFor({ state: 'visible', timeout: WAIT_MS });
      const banner = (await page.locator('#banner').textContent()) ?? '';
      assert.match(banner, says, name);
      assert.match(banner, /"Panel page" address the service printed/, `${name}: the address to open is named`);
      assert.equal(await page.locator('#connection').getAttribute('data-state'), 'stale');
      // Nothing stays waiting for an answer that cannot come, and no control
      // pretends it could still act.
      await until(async () => !/Checking/.test((await page.locator('#update').textContent()) ?? ''), `${name}: the update card to stop checking`);
      await until(async () => (await page.locator('main button:not([disabled])').count()) === 0, `${name}: every button disabled`);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shoot(page, `stale-${why}-${size.width}x${size.height}`);
      }
      const counted = opened.requests.length;
      await new Promise((resolve) => setTimeout(resolve, 8000));
      const later = opened.requests.slice(counted).map((r) => `${r.method()} ${new URL(r.url()).pathname}`);
      assert.deepEqual(later, []);
      // The page asked whether its key is known before anything else, so
      // nothing was refused and nothing failed.
      const { violations, consoleErrors, failed } = await opened.problems();
      assert.deepEqual([violations, consoleErrors, failed], [[], [], []], name);
      // Refusals are answered 401; the page must not have piled up enough of
      // them to be throttled.
      const health = await fetch(`${service.base}/settings`, { headers: { 'x-vantrel-token': service.token } });
      assert.equal(health.status, 200);
    });
    await opened.context.close();
  }
});

test('readings of a connector that stopped feeding are greyed until it feeds again', async () => {
  let socket;
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
        ws.send(welcome());
        ws.send(status('Demo flight'));
        ws.send(values({ 'ind.ias_kt': { v: 101.0, validity: 'ok' } }));
        const beat = setInterval(() => ws.send(JSON.stringify({ source: 'demo', ts: Date.now(), type: 'heartbeat' })), 1000);
        beat.unref();
        ws.onClose(() => clearInterval(beat));
      }),
  });
  await withScreenshot(opened, 'connector-stopped', async () => {
    const { page } = opened;
    const ias = page.locator('.readout[data-key="ind.ias_kt"]');
    await until(async () => (await ias.getAttribute('data-live')) === 'true' && (await ias.locator('.value').textContent()) === '101', 'the live reading');
    // The connector ended: the service reports it not running, and its last
    // values stay in the snapshot.
    socket.send(JSON.stringify({ sims: { demo: { detail: null, state: 'not_running' } }, source: 'demo', ts: Date.now(), type: 'status' }));
    await until(async () => (await ias.getAttribute('data-live')) === 'false', 'the reading to be marked not live');
    assert.match((await page.locator('#flight-live').textContent()) ?? '', /Demo flight sends no value updates/);
    assert.equal(await page.locator('#flight-live').isVisible(), true);
    socket.send(status('Demo flight'));
    socket.send(values({ 'ind.ias_kt': { v: 102.0, validity: 'ok' } }));
    await until(async () => (await ias.getAttribute('data-live')) === 'true' && (await ias.locator('.value').textContent()) === '102', 'live again');
    assert.equal(await page.locator('#flight-live').isVisible(), false);
  });
  await opened.context.close();
});

test('readings from before a simulator went away are never shown as live once it is back, until it sends them again', async () => {
  let socket;
  const xplane = (state, source) => JSON.stringify({ sims: { demo: { detail: null, state: 'connected' }, xplane: { detail: 'Cessna 172', state } }, source, ts: Date.now(), type: 'status' });
  const xplaneValues = (entries) => JSON.stringify({ source: 'xplane', ts: Date.now(), type: 'values', values: entries });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
        ws.send(welcome('xplane'));
        ws.send(xplane('connected', 'xplane'));
        ws.send(xplaneValues({ 'ind.ias_kt': { v: 122.0, validity: 'ok' }, 'xpdr.code_sqk': { v: 1200, validity: 'ok' } }));
      }),
  });
  await withScreenshot(opened, 'source-back', async () => {
    const { page } = opened;
    const ias = page.locator('.readout[data-key="ind.ias_kt"]');
    await until(async () => (await ias.getAttribute('data-live')) === 'true' && (await ias.locator('.value').textContent()) === '122', 'the live reading');
    // From now on, every airspeed and squawk the page shows, with whether it calls them live.
    await page.evaluate(() => {
      window.__shown = [];
      const note = () => {
        const box = document.querySelector('.readout[data-key="ind.ias_kt"]');
        const squawk = document.querySelector('form.write[data-key="xpdr.code_sqk"]');
        const now = { ias: box.querySelector('.value').textContent, iasLive: box.dataset.live, squawk: squawk.querySelector('input').value, squawkLive: squawk.dataset.live };
        const last = window.__shown.at(-1);
        if (!last || Object.keys(now).some((k) => now[k] !== last[k])) window.__shown.push(now);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // X-Plane stops (the service keeps none of its values), then comes
    // back: its status comes first, its values a push later.
    socket.send(xplane('not_running', null));
    await until(async () => (await ias.getAttribute('data-live')) === 'false', 'the reading not live once X-Plane stopped');
    socket.send(xplane('connected', 'xplane'));
    // Until its values come Flight is not live: readouts that all read "—"
    // are no reading of the aircraft.
    await until(async () => (await page.locator('#flight-live').textContent()) === "Not live: waiting for X-Plane's values.", 'Flight to wait for the values of X-Plane');
    assert.equal(await page.locator('#flight').getAttribute('data-live'), 'false');
    assert.equal(await ias.locator('.value').textContent(), '—', 'the airspeed from before the stop is shown once X-Plane is back');
    socket.send(xplaneValues({ 'ind.ias_kt': { v: 124.0, validity: 'ok' }, 'xpdr.code_sqk': { v: 2000, validity: 'ok' } }));
    await until(async () => (await ias.locator('.value').textContent()) === '124', 'the airspeed X-Plane sends now');
    await until(async () => (await page.locator('#flight').getAttribute('data-live')) === 'true', 'Flight live with the values of X-Plane');
    assert.equal(await page.locator('#flight-live').isVisible(), false);
    await until(async () => (await page.locator('form.write[data-key="xpdr.code_sqk"] input').inputValue()) === '2000', 'the squawk X-Plane sends now');
    const shown = await page.evaluate(() => window.__shown);
    assert.deepEqual(
      shown.slice(shown.findIndex((s) => s.iasLive === 'false')).filter((s) => (s.iasLive === 'true' && s.ias === '122') || (s.squawkLive === 'true' && s.squawk === '1200')),
      [],
      `a value from before the stop shown as live: ${JSON.stringify(shown)}`,
    );
  });
  await opened.context.close();
});

test('what the service sends again to a page that fell behind replaces what the page holds', async () => {
  let socket;
  // The heartbeat names the source the last status named.
  let active = null;
  const send = (message) => {
    if (message.type === 'status') active = message.source;
    socket.send(JSON.stringify({ ts: Date.now(), ...message }));
  };
  const sims = (entries) => ({ type: 'status', sims: Object.fromEntries(Object.entries(entries).map(([name, state]) => [name, { detail: null, state }])) });
  const reading = (v) => ({ v, validity: 'ok' });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
        send({ type: 'welcome', app: 'vantrel-core', source: 'xplane', v: 1, version: '0.2.0' });
        send({ ...sims({ demo: 'connected', xplane: 'connected' }), source: 'xplane' });
        send({ type: 'values', source: 'xplane', values: { 'ind.ias_kt': reading(122), 'ind.alt_ft': reading(5500), 'xpdr.code_sqk': reading(1200) } });
        send({ type: 'gps_replay', source: 'xplane', seq: 3, commands: ['gps.direct', 'gps2.ent', 'gps.menu'] });
        // Heard from, the page keeps this socket for the whole test.
        const beat = setInterval(() => ws.send(JSON.stringify({ source: active, ts: Date.now(), type: 'heartbeat' })), 1000);
        beat.unref();
        ws.onClose(() => clearInterval(beat));
      }),
  });
  await withScreenshot(opened, 'resent', async () => {
    const { page } = opened;
    const shown = () =>
      page.evaluate(() => ({
        live: document.querySelector('#flight').dataset.live,
        ias: document.querySelector('.readout[data-key="ind.ias_kt"] .value').textContent,
        alt: document.querySelector('.readout[data-key="ind.alt_ft"] .value').textContent,
        altRow: document.querySelector('#values tr[data-key="ind.alt_ft"] td.num').textContent,
        squawk: document.querySelector('form.write[data-key="xpdr.code_sqk"] input').value,
        keys: Array.from(document.querySelectorAll('#gps-keys li'), (li) => li.textContent),
      }));
    await until(async () => (await shown()).alt === '5500' && (await shown()).keys.length === 3, 'the first snapshot');

    // Behind, the page missed X-Plane stopping and coming back with fewer
    // values, and the service counting its keys from 1 again. What it is
    // sent again: the status, the values and the keys as the service holds
    // them now (no welcome).
    const cases = [
      {
        name: 'a key missing from the values sent again',
        resend: [
          { ...sims({ demo: 'connected', xplane: 'connected' }), source: 'xplane' },
          { type: 'values', source: 'xplane', values: { 'ind.ias_kt': reading(124), 'xpdr.code_sqk': reading(2000) } },
          { type: 'gps_replay', source: 'xplane', seq: 1, commands: ['gps.ent'] },
        ],
        want: { live: 'true', ias: '124', alt: '—', altRow: '—', squawk: '2000', keys: ['gps.ent (X-Plane)'] },
      },
      {
        name: 'no values sent again: the service holds none of the source',
        resend: [{ ...sims({ demo: 'connected', xplane: 'connected' }), source: 'xplane' }, { type: 'gps_replay', source: 'xplane', seq: 0, commands: [] }],
        want: { live: 'false', ias: '—', alt: '—', squawk: '', keys: [] },
      },
    ];
    for (const { name, resend, want } of cases) {
      for (const message of resend) send(message);
      await until(async () => {
        const now = await shown();
        return Object.entries(want).every(([k, v]) => JSON.stringify(now[k]) === JSON.stringify(v));
      }, name).catch(async (error) => {
        error.message += `: ${JSON.stringify(await shown())}`;
        throw error;
      });
    }

    // The count started again: the keys after it show, each once.
    send({ type: 'values', source: 'xplane', values: { 'ind.ias_kt': reading(125) } });
    for (const [command, seq] of [
      ['gps2.cdi', 1],
      ['gps.obs', 2],
      ['gps2.cdi', 1],
    ]) {
      send({ type: 'gps_key', source: 'xplane', command, seq });
    }
    await until(async () => (await shown()).keys.length === 2, 'the keys after the count started again');
    assert.deepEqual((await shown()).keys, ['gps.obs (X-Plane)', 'gps2.cdi (X-Plane)']);

    // A status that leaves a source out: the service knows nothing of it,
    // so its readings are gone, and not shown should it become the active
    // source again.
    send({ ...sims({ demo: 'connected' }), source: 'demo' });
    send({ type: 'values', source: 'demo', values: { 'ind.ias_kt': reading(101) } });
    await until(async () => (await shown()).ias === '101', 'the demo flight');
    send({ ...sims({ xplane: 'connected' }), source: 'xplane' });
    send({ type: 'values', source: 'xplane', values: { 'ind.ias_kt': reading(126) } });
    await until(async () => (await shown()).ias === '126', 'X-Plane again');
    send({ ...sims({ demo: 'connected', xplane: 'not_running' }), source: 'demo' });
    await until(async () => (await page.locator('#source').textContent()) === 'Demo flight', 'the demo flight active');
    assert.deepEqual(await shown(), { live: 'false', ias: '—', alt: '—', altRow: '—', squawk: '', keys: [] }, 'readings of a source the service left out, shown as live');
  });
  await opened.context.close();
});

test('a page with no values yet never says that its last known values are greyed', async () => {
  // The socket is made but says nothing yet, as after a reload: the page
  // connects to a service that answers, and has nothing to grey.
  let socket;
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
        socket = ws;
      }),
  });
  await withScreenshot(opened, 'no-values-yet', async () => {
    const { page } = opened;
    const notes = () => page.evaluate(() => ['#flight-live', '#controls-live', '#values-live'].map((s) => document.querySelector(s).textContent));
    await until(async () => (await notes()).every((words) => words.startsWith('Not live: connecting')), 'the pages to say they connect');
    assert.deepEqual(await notes(), Array(3).fill('Not live: connecting to the service.'));
    assert.equal(await page.locator('.readout[data-key="ind.ias_kt"] .value').textContent(), '—');
    // With values, and the connector then quiet: those are greyed, and said to be.
    socket.send(welcome());
    socket.send(status('Demo flight'));
    socket.send(values({ 'ind.ias_kt': { v: 101.0, validity: 'ok' } }));
    await until(async () => (await page.locator('.readout[data-key="ind.ias_kt"] .value').textContent()) === '101', 'the reading');
    socket.send(JSON.stringify({ sims: { demo: { detail: null, state: 'connecting' } }, source: 'demo', ts: Date.now(), type: 'status' }));
    await until(async () => (await notes()).every((words) => words === 'Not live: Demo flight sends no value updates; the last known values are greyed.'), 'the last known value said greyed');
  });
  await opened.context.close();
});

test('a service started again with the same token is reconnected; with a new one the page stops', async () => {
  const welcomes = [];
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, {
    before: (page) =>
      page.on('websocket', (ws) =>
        ws.on('framereceived', (frame) => {
          if (typeof frame.payload === 'string' && frame.payload.includes('"type":"welcome"')) welcomes.push(Date.now());
        }),
      ),
  });
  await withScreenshot(opened, 'restart', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const { port, token } = service;
    const welcomesBefore = welcomes.length;

    // Stopped: nothing the page still shows reads as live.
    assert.equal(await page.locator('#sim-status li[data-state="connected"]').count(), 1);
    assert.equal(await service.stop(), 0);
    service = null;
    await page.locator('#connection[data-state="waiting"]').waitFor({ timeout: WAIT_MS });
    await until(async () => (await page.locator('.readout[data-live="true"], #values tr[data-live="true"]').count()) === 0, 'every reading marked not live');
    assert.ok((await page.locator('.readout[data-live="false"]').count()) > 0);
    assert.match((await page.locator('#flight-live').textContent()) ?? '', /^Not live/);
    assert.equal(await page.locator('#sim-status li[data-state="connected"]').count(), 0, 'a simulator still reads as connected');
    assert.match((await page.locator('#sim-status li[data-sim="demo"]').textContent()) ?? '', /state unknown/);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shoot(page, `not-live-${size.width}x${size.height}`);
    }
    service = await startService({ port, token });
    await until(() => welcomes.length > welcomesBefore, 'a welcome from the new service', 60000);
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    // Readings flow again without a reload, and are live again.
    await page.locator('.readout[data-key="ind.ias_kt"][data-live="true"]').waitFor({ timeout: WAIT_MS });
    await page.locator('#sim-status li[data-sim="demo"][data-state="connected"]').waitFor({ timeout: WAIT_MS });
    const ias = page.locator('.readout[data-key="ind.ias_kt"] .value');
    const first = await ias.textContent();
    await until(async () => (await ias.textContent()) !== first, 'values after the restart');

    assert.equal(await service.stop(), 0);
    service = null;
    service = await startService({ port, token: 'a'.repeat(48) });
    await until(async () => /new access key/.test((await page.locator('#banner').textContent()) ?? ''), 'the reopen message', 60000);
    const counted = opened.requests.length;
    await new Promise((resolve) => setTimeout(resolve, 15000));
    const later = opened.requests.slice(counted).map((r) => `${r.method()} ${new URL(r.url()).pathname}`);
    assert.ok(later.length <= 3, `requests after stopping: ${later.join(', ')}`);
  });
  await opened.context.close();
});
