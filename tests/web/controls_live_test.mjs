// The PC's page while the service or the simulator comes and goes, against
// the running service following a fake X-Plane beside the demo flight:
// Controls are greyed with Flight's words and send nothing while the values
// are not live (a press on a withdrawn Set says so on its row), Set sends
// what its field shows however it is activated, a refused entry never
// stands in a field as the aircraft's, the actions that need the service
// wait for it, an unused demo flight is explained, and Nearby says its
// bearings are true.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { SIZES, WAIT_MS, clean, openPage, setLook, sharedBrowser, shoot, startService, tempDir, until, withScreenshot } from './harness.mjs';
import { followXPlane, startXPlane } from './xplane.mjs';

const browser = sharedBrowser();
const PHONE = { width: 390, height: 844 };
const AIRCRAFT = { 'xpdr.code_sqk': 1200, 'ap.hdg_bug_deg': 265, 'ind.baro_inhg': 29.92, 'gps.lat_deg': 47.2, 'gps.lon_deg': 8.2 };
// Why Flight and Controls have no values once X-Plane stopped beside the demo flight, and how they say it.
const NO_SIMULATOR_REASON = 'no simulator is connected, and the demo flight is not used once a simulator has connected since Vantrel started';
const NO_SIMULATOR = `No values: ${NO_SIMULATOR_REASON}. Values come back when a simulator connects.`;

let xplane;
let xplanePort = 0;
let service;
let port;
let token;
// The hand-written X-Plane tree, so Nearby is answered from real files.
const local = tempDir('local');
const env = { LOCALAPPDATA: local };

before(async () => {
  writeFileSync(join(local, 'x-plane_install_12.txt'), `${fileURLToPath(new URL('../navdata/fixtures/xp12', import.meta.url))}\n`);
  xplane = await startXPlane({ values: AIRCRAFT });
  service = await startService({ prefix: followXPlane(xplane.port), env });
  ({ port, token } = service);
});

after(async () => {
  if (service) assert.equal(await service.stop(), 0, 'the service ends cleanly on SIGTERM');
  await xplane?.stop();
  rmSync(local, { recursive: true, force: true });
});

// A test that failed while something was away leaves it to the next.
async function everythingUp() {
  if (!xplane) xplane = await startXPlane({ port: xplanePort, values: AIRCRAFT });
  if (!service) service = await startService({ port, token, prefix: followXPlane(xplane.port), env });
}

const text = async (page, selector) => ((await page.locator(selector).textContent()) ?? '').trim();
const row = (page, key) => page.locator(`form.write[data-key="${key}"]`);
const field = (page, key) => row(page, key).locator('input, select');

/** Opens the main page and waits for X-Plane's values in Controls. */
async function openLive() {
  const opened = await openPage(browser, `${service.base}/?t=${token}`);
  await live(opened.page, 'the page live');
  return opened;
}

/** Controls live: X-Plane's values shown at full strength and Set offered. */
async function live(page, what, timeout = WAIT_MS) {
  await until(
    () =>
      page.evaluate(() => {
        const card = document.querySelector('#controls');
        const squawk = document.querySelector('form.write[data-key="xpdr.code_sqk"]');
        // A card that never greys counts as live.
        return card.dataset.live !== 'false' && squawk.dataset.live !== 'false' && squawk.querySelector('input').value !== '' && !squawk.querySelector('button').disabled;
      }),
    what,
    timeout,
  );
}

/** What Controls show and offer now. */
function controls(page) {
  return page.evaluate(() => {
    const card = document.querySelector('#controls');
    const forms = Array.from(card.querySelectorAll('form.write'));
    const buttons = Array.from(card.querySelectorAll('button'));
    return {
      live: card.dataset.live ?? 'true',
      note: document.querySelector('#controls-live')?.hidden === false ? document.querySelector('#controls-live').textContent : null,
      flightNote: document.querySelector('#flight-live').hidden ? null : document.querySelector('#flight-live').textContent,
      greyed: forms.filter((form) => form.dataset.live === 'false').length,
      forms: forms.length,
      enabled: buttons.filter((button) => !button.disabled).map((button) => button.textContent),
      results: Array.from(card.querySelectorAll('.outcome')).map((node) => node.textContent).filter(Boolean),
      squawk: card.querySelector('form.write[data-key="xpdr.code_sqk"] input').value,
      opacity: getComputedStyle(card.querySelector('form.write[data-key="xpdr.code_sqk"] input')).opacity,
    };
  });
}

/** The actions of the page that only the service can carry out, and whether each is offered. */
function serviceActions(page) {
  return page.evaluate(() =>
    Object.fromEntries(['#scan', '#default-sim', '#start-default-sim', '#nearby-ask', '#export', '#support button[type="submit"]'].map((s) => [s, !document.querySelector(s).disabled])),
  );
}

async function shots(page, name, selector = '#controls') {
  for (const look of ['light', 'dark']) {
    // The look switch itself needs the service: set the look directly.
    await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    for (const size of [...SIZES, PHONE]) {
      await page.setViewportSize(size);
      // The card's top just below the header, which stays in view.
      await page.evaluate((s) => window.scrollTo(0, document.querySelector(s).getBoundingClientRect().top + window.scrollY - document.querySelector('header.bar').getBoundingClientRect().height - 16), selector);
      await shoot(page, `${name}-${look}-${size.width}x${size.height}`);
    }
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-look', 'light'));
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('while the service does not answer, Controls are greyed with the words of Flight, send nothing and forget old results; the service actions wait for it', async (t) => {
  await everythingUp();
  const opened = await openLive();
  await withScreenshot(opened, 'controls-service-away', async () => {
    const { page } = opened;
    // A result and a command result on the card, as a pilot leaves them.
    await field(page, 'ap.hdg_bug_deg').fill('270');
    await row(page, 'ap.hdg_bug_deg').getByRole('button', { name: 'Set' }).click();
    await until(async () => (await text(page, 'form.write[data-key="ap.hdg_bug_deg"] .outcome')) === 'done', 'the write result');
    await page.locator('button[data-command="ap.hdg"]').click();
    await until(async () => (await text(page, '#command-outcome')) === 'ap.hdg: done', 'the command result');
    const shown = await controls(page);
    assert.equal(shown.live, 'true');
    assert.equal(shown.greyed, 0);
    assert.equal(shown.opacity, '1');
    assert.deepEqual(Object.values(await serviceActions(page)).filter((on) => !on), [], 'every service action offered while it answers');

    assert.equal(await service.stop(), 0);
    service = null;
    const stopped = Date.now();
    await until(async () => (await controls(page)).live === 'false', 'Controls to be greyed', WAIT_MS);
    const away = await controls(page);
    const greyedAfter = Date.now() - stopped;
    assert.equal(away.note, 'Not live: the service does not answer; the last known values are greyed.');
    assert.equal(away.note, away.flightNote, 'Controls and Flight give the same reason');
    assert.equal(away.greyed, away.forms, 'every control greyed');
    assert.ok(Number(away.opacity) < 1, `the squawk field at opacity ${away.opacity}`);
    assert.deepEqual(away.enabled, [], 'a Set or command button still offered');
    assert.deepEqual(away.results, [], 'old results still shown');
    assert.equal(away.squawk, '1200', 'the last known value stays, greyed');
    await until(async () => Object.values(await serviceActions(page)).every((on) => !on), 'the service actions to be withdrawn');
    // Enter in a field sends nothing either.
    await field(page, 'ap.hdg_bug_deg').fill('90');
    await field(page, 'ap.hdg_bug_deg').press('Enter');
    assert.deepEqual((await controls(page)).results, [], 'a write went out while the service does not answer');
    await field(page, 'ap.hdg_bug_deg').fill('');
    await page.getByRole('heading', { name: 'Controls' }).click();
    await shots(page, 'controls-service-away');
    await shots(page, 'sims-service-away', '#sims');

    service = await startService({ port, token, prefix: followXPlane(xplane.port), env });
    await live(page, 'Controls live again');
    const back = await controls(page);
    assert.equal(back.note, null);
    assert.equal(back.greyed, 0);
    assert.ok(back.enabled.includes('Set') && back.enabled.includes('ap.hdg'));
    await until(async () => Object.values(await serviceActions(page)).every((on) => on), 'the service actions to be offered again');
    t.diagnostic(`Controls greyed ${greyedAfter} ms after the service stopped`);
    // The page's tries while the service was away fail, as they should.
    assert.deepEqual((await opened.problems()).violations, []);
  });
  await opened.context.close();
});

test('a refused entry gives way to the aircraft value once the field is left, and a field with the focus is never overwritten', async () => {
  await everythingUp();
  // The aircraft as at the start, whatever an earlier test set.
  await xplane.set(AIRCRAFT);
  const opened = await openLive();
  await withScreenshot(opened, 'controls-refused', async () => {
    const { page } = opened;
    const cases = [
      // Refused by the page.
      { key: 'xpdr.code_sqk', typed: '7800', says: '7800 is outside what xpdr.code_sqk accepts: a squawk code of up to four digits, each 0 to 7 (123 is 0123).' },
      { key: 'ind.baro_inhg', typed: '35', says: '35 is outside what ind.baro_inhg accepts: 27.9 to 31.5.' },
      { key: 'ap.hdg_bug_deg', typed: '-5', says: '-5 is outside what ap.hdg_bug_deg accepts: 0 to 360.' },
      { key: 'xpdr.code_sqk', typed: '12a0', says: 'Type a squawk code of up to four digits, each 0 to 7 (123 is 0123).' },
      { key: 'xpdr.code_sqk', typed: '', says: 'Type a value.' },
      // Refused by the simulator, through the service.
      { key: 'xpdr.code_sqk', typed: '7700', says: 'X-Plane refused the value (403 Forbidden)', simulatorRefuses: true },
      { key: 'ind.baro_inhg', typed: '30.12', says: 'X-Plane refused the value (403 Forbidden)', simulatorRefuses: true },
    ];
    // What the aircraft reports for the key (All values), as the field writes it.
    const reported = async (key) => {
      const cell = await text(page, `#values tr[data-key="${key}"] td.num`);
      return key === 'xpdr.code_sqk' ? cell.padStart(4, '0') : String(Number(cell));
    };
    const showsAircraft = async (key) => (await field(page, key).inputValue()) === (await reported(key));
    for (const { key, typed, says, simulatorRefuses } of cases) {
      if (simulatorRefuses) await xplane.send('refuse-writes');
      const outcome = row(page, key).locator('.outcome');
      const result = async () => {
        await until(async () => ((await outcome.getAttribute('data-state')) ?? 'busy') !== 'busy', `the result for ${key} ${typed}`);
        return { state: await outcome.getAttribute('data-state'), text: await outcome.textContent() };
      };
      const check = (got, how) => {
        assert.equal(got.state, 'error', `${key} "${typed}" ${how}: ${got.text}`);
        assert.equal(got.text, says, `${key} "${typed}" ${how}`);
      };

      // Set pressed: the field is left, and shows the aircraft's value at once.
      await field(page, key).fill(typed);
      await row(page, key).getByRole('button', { name: 'Set' }).click();
      check(await result(), 'by Set');
      await until(() => showsAircraft(key), `${key} to show the aircraft's value after "${typed}" was refused`);
      check(await result(), 'by Set, once the field shows the aircraft value');

      // Enter: the field keeps the focus and what was typed, even when a
      // value of its key comes; leaving it brings the aircraft's value.
      await markWaiting(page, key);
      await field(page, key).fill(typed);
      await field(page, key).press('Enter');
      check(await result(), 'by Enter');
      for (const value of [AIRCRAFT[key] + 1, AIRCRAFT[key]]) {
        await xplane.set({ [key]: value });
        await until(async () => Number(await text(page, `#values tr[data-key="${key}"] td.num`)) === value, `${key} at ${value} in All values`);
      }
      assert.equal(await field(page, key).inputValue(), typed, `${key}: the field with the focus was overwritten`);
      if (key === 'xpdr.code_sqk' && typed === '7800') await shots(page, 'controls-refused-typing');
      await page.getByRole('heading', { name: 'Controls' }).click();
      await until(() => showsAircraft(key), `${key} to show the aircraft's value once left`);
      check(await result(), 'once the field is left');
      if (simulatorRefuses) await xplane.send('accept-writes');
    }
    await shots(page, 'controls-refused');

    // A refused entry does not come back with the next values, nor after
    // the simulator and the service start again.
    await field(page, 'xpdr.code_sqk').fill('7800');
    await row(page, 'xpdr.code_sqk').getByRole('button', { name: 'Set' }).click();
    await until(async () => (await field(page, 'xpdr.code_sqk').inputValue()) === '1200', 'the squawk back at 1200');
    await shots(page, 'controls-squawk-refused', 'form.write[data-key="xpdr.code_sqk"]');
    await xplane.set({ 'xpdr.code_sqk': 2000 });
    await until(async () => (await field(page, 'xpdr.code_sqk').inputValue()) === '2000', 'the squawk to follow the aircraft');
    await xplane.set({ 'xpdr.code_sqk': 1200 });
    await until(async () => (await field(page, 'xpdr.code_sqk').inputValue()) === '1200', 'the squawk to follow the aircraft back');
    await clean(opened);
  });
  await opened.context.close();
});

/** Marks a row's result as awaited, so the next one is told from the last. */
async function markWaiting(page, key) {
  await page.evaluate((k) => {
    const node = document.querySelector(`form.write[data-key="${k}"] .outcome`);
    node.setAttribute('data-state', 'busy');
  }, key);
}

/** From now on, records every value the fields of `keys` are given, with the row's result at that moment. */
function recordShown(page, keys) {
  return page.evaluate((list) => {
    window.__shown = [];
    for (const key of list) {
      const node = document.querySelector(`form.write[data-key="${key}"] input, form.write[data-key="${key}"] select`);
      const own = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(node), 'value');
      const outcome = node.closest('form').querySelector('.outcome');
      Object.defineProperty(node, 'value', {
        configurable: true,
        get() {
          return own.get.call(this);
        },
        set(v) {
          own.set.call(this, v);
          window.__shown.push({ key, value: own.get.call(this), outcome: outcome.textContent });
        },
      });
    }
  }, keys);
}

test('after "done" a field shows the value written, never the one it replaced, and "done" gives way once the simulator sets another value', async () => {
  await everythingUp();
  await xplane.set({ ...AIRCRAFT, 'sw.landing_bool': 0 });
  const opened = await openLive();
  await withScreenshot(opened, 'controls-done', async () => {
    const { page } = opened;
    const reported = (key) => text(page, `#values tr[data-key="${key}"] td.num`);
    const outcome = (key) => text(page, `form.write[data-key="${key}"] .outcome`);
    await until(async () => (await reported('sw.landing_bool')) === '0', 'the landing light off');
    await recordShown(page, ['ap.hdg_bug_deg', 'sw.landing_bool']);
    const cases = [
      { key: 'ap.hdg_bug_deg', before: '265', written: '270', enter: (f) => f.fill('270'), after: 280 },
      { key: 'sw.landing_bool', before: '0', written: '1', enter: (f) => f.selectOption('1'), after: 0 },
    ];
    for (const { key, before, written, enter, after } of cases) {
      assert.equal(await field(page, key).inputValue(), before);
      await enter(field(page, key));
      await row(page, key).getByRole('button', { name: 'Set' }).click();
      await until(async () => (await outcome(key)) === 'done', `${key}: done`);
      await until(async () => (await reported(key)) === written, `${key}: ${written} reported by the simulator`);
      assert.equal(await field(page, key).inputValue(), written);
      const shown = await page.evaluate(() => window.__shown);
      const sinceDone = shown.filter((entry) => entry.key === key).slice(shown.filter((entry) => entry.key === key).findIndex((entry) => entry.outcome === 'done'));
      assert.ok(sinceDone.length > 0, `${key}: the field was not shown anew after "done"`);
      assert.deepEqual(
        sinceDone.filter((entry) => entry.value !== written),
        [],
        `${key}: an older value shown after "done"`,
      );
      if (key === 'sw.landing_bool') await shots(page, 'controls-done', 'form.write[data-key="sw.landing_bool"]');

      // The simulator puts another value: "done" no longer speaks of it.
      await xplane.set({ [key]: after });
      await until(async () => (await reported(key)) === String(after), `${key}: ${after} reported`);
      await until(async () => (await outcome(key)) === '', `${key}: "done" to give way`);
      assert.equal(await field(page, key).inputValue(), String(after));
    }
    await shots(page, 'controls-done-gave-way', 'form.write[data-key="sw.landing_bool"]');
    await clean(opened);
  });
  await opened.context.close();
});

test('when the simulator stops, Flight, Controls and Simulators say why no values are shown beside a running demo flight, and none from before is shown live once it is back', async () => {
  await everythingUp();
  await xplane.set(AIRCRAFT);
  const opened = await openLive();
  await withScreenshot(opened, 'sim-stopped', async () => {
    const { page } = opened;
    await until(async () => (await text(page, '#values tr[data-key="ap.hdg_bug_deg"] td.num')) === '265', 'the heading at 265');
    // From now on, every heading bug the page shows, with whether it calls it live.
    await page.evaluate(() => {
      window.__heading = [];
      const note = () => {
        const cell = document.querySelector('#values tr[data-key="ap.hdg_bug_deg"]');
        const form = document.querySelector('form.write[data-key="ap.hdg_bug_deg"]');
        const now = { cellLive: cell.dataset.live, cell: cell.querySelector('td.num').textContent, formLive: form.dataset.live, field: form.querySelector('input').value };
        const last = window.__heading.at(-1);
        if (!last || Object.keys(now).some((k) => now[k] !== last[k])) window.__heading.push(now);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    xplanePort = xplane.port;
    await xplane.stop();
    xplane = null;
    const why = NO_SIMULATOR;
    await until(async () => (await controls(page)).flightNote === why, 'Flight to say why it shows no values', WAIT_MS);
    const shown = await controls(page);
    assert.equal(shown.note, why, 'Controls give the same reason');
    assert.deepEqual(shown.enabled, [], 'Set or a command offered with no simulator');
    assert.equal(shown.squawk, '');
    assert.equal(await text(page, '#active-source'), 'Active source: none (no simulator is connected, and the demo flight is not used once a simulator has connected since Vantrel started)');
    assert.match(await text(page, '#sim-status li[data-sim="demo"]'), /connected/);
    // The service answers: what it does is offered.
    assert.deepEqual(Object.values(await serviceActions(page)).filter((on) => !on), []);
    await shots(page, 'flight-no-source', '#flight');
    await shots(page, 'sims-no-source', '#sims');

    // Back with another heading set meanwhile: the one from before the stop
    // is never shown as live.
    xplane = await startXPlane({ port: xplanePort, values: { ...AIRCRAFT, 'ap.hdg_bug_deg': 300 } });
    await live(page, 'live again once X-Plane is back', WAIT_MS + 20000);
    assert.equal((await controls(page)).flightNote, null);
    assert.equal(await text(page, '#active-source'), 'Active source: X-Plane');
    await until(async () => (await text(page, '#values tr[data-key="ap.hdg_bug_deg"] td.num')) === '300', 'the heading X-Plane holds now');
    const headings = await page.evaluate(() => window.__heading);
    const sinceStop = headings.slice(headings.findIndex((s) => s.cellLive === 'false'));
    assert.deepEqual(
      sinceStop.filter((s) => (s.cellLive === 'true' && s.cell === '265') || (s.formLive === 'true' && s.field === '265')),
      [],
      `the heading from before the stop shown as live: ${JSON.stringify(headings)}`,
    );
    await clean(opened);
  });
  await opened.context.close();
});

test('an edit that could not be sent is never left in a field as the aircraft value once the simulator is back', async (t) => {
  await everythingUp();
  await xplane.set(AIRCRAFT);
  const opened = await openLive();
  await withScreenshot(opened, 'controls-unsent', async () => {
    const { page } = opened;
    const squawk = field(page, 'xpdr.code_sqk');
    const leave = () => page.getByRole('heading', { name: 'Controls' }).click();
    // While live a typed value stays until it is set, also once left.
    await squawk.fill('4321');
    await leave();
    await xplane.set({ 'ap.hdg_bug_deg': 266 });
    await until(async () => Number(await text(page, '#values tr[data-key="ap.hdg_bug_deg"] td.num')) === 266, 'a value pushed after the edit');
    assert.equal(await squawk.inputValue(), '4321', 'an edit was dropped while the values are live');

    // The simulator stops before it was set: it can no longer be sent.
    xplanePort = xplane.port;
    await xplane.stop();
    xplane = null;
    await until(async () => (await controls(page)).live === 'false', 'Controls to be greyed', WAIT_MS);
    assert.equal(await squawk.inputValue(), '', 'the unsent edit still stands once the values stopped');
    // Typed while the values are not live: the field goes back once left.
    await squawk.fill('7000');
    await leave();
    assert.equal(await squawk.inputValue(), '', 'an edit made while nothing can be sent stayed once left');
    // Still typing when the simulator comes back: kept under the finger,
    // and given back once the field is left.
    await squawk.fill('6000');
    xplane = await startXPlane({ port: xplanePort, values: AIRCRAFT });
    await until(async () => (await controls(page)).enabled.includes('Set'), 'Set offered again', WAIT_MS + 20000);
    assert.equal(await squawk.inputValue(), '6000', 'the field with the focus was overwritten');
    await leave();
    await until(async () => (await squawk.inputValue()) === '1200', "the squawk to show the aircraft's 1200");
    assert.deepEqual((await controls(page)).results, [], 'a result for a write nobody sent');

    // Set activated once the simulator is back, the field still selected:
    // Set sends what the field shows, never the aircraft's value that
    // leaving the field would bring back.
    const outcome = row(page, 'xpdr.code_sqk').locator('.outcome');
    const reported = () => text(page, '#values tr[data-key="xpdr.code_sqk"] td.num');
    const activate = {
      click: () => row(page, 'xpdr.code_sqk').getByRole('button', { name: 'Set' }).click(),
      'Tab then Enter': async () => {
        await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
      },
      'Tab then Space': async () => {
        await page.keyboard.press('Tab');
        await page.keyboard.press('Space');
      },
      'Enter in the field': () => squawk.press('Enter'),
    };
    const cases = [
      ...Object.keys(activate).map((how) => ({ how, when: 'typed while X-Plane is away', typed: '5000' })),
      ...Object.keys(activate).map((how) => ({ how, when: 'typed live and left unsent when X-Plane stopped', typed: '4567' })),
    ];
    const got = [];
    const wanted = [];
    for (const { how, when: what, typed } of cases) {
      const when = `${what}, ${how}`;
      await xplane.set(AIRCRAFT);
      await until(async () => (await reported()) === '1200', `${when}: the aircraft at 1200`);
      const live = when.startsWith('typed live');
      if (live) await squawk.fill(typed);
      await xplane.stop();
      xplane = null;
      await until(async () => (await controls(page)).live === 'false', `${when}: Controls greyed`, WAIT_MS);
      if (!live) await squawk.fill(typed);
      xplane = await startXPlane({ port: xplanePort, values: AIRCRAFT });
      await until(async () => (await controls(page)).enabled.includes('Set'), `${when}: Set offered again`, WAIT_MS + 20000);
      assert.equal(await squawk.inputValue(), typed, `${when}: the field with the focus was overwritten`);
      await activate[how]();
      await until(async () => !['busy', 'idle', null].includes(await outcome.getAttribute('data-state')), `${when}: the result of Set`);
      const said = await outcome.textContent();
      if (said === 'done') await until(async () => (await reported()) === typed, `${when}: X-Plane to hold ${typed}`).catch(() => undefined);
      got.push({ when, said, xplane: await reported(), field: await squawk.inputValue() });
      wanted.push({ when, said: 'done', xplane: typed, field: typed });
    }
    t.diagnostic(got.map((c) => `${c.when}: "${c.said}", X-Plane holds ${c.xplane}`).join('; '));
    assert.deepEqual(got, wanted, 'what Set said, what X-Plane holds and what the field shows');
    await clean(opened);
  });
  await opened.context.close();
});

test('a press on Set sends what the field showed when the press began, whatever values or status come while Set is held, and one on a withdrawn Set says on its row what it did not send and why', async (t) => {
  await everythingUp();
  await xplane.set(AIRCRAFT);
  // Every write the page sends, as it goes out.
  const sent = [];
  const opened = await openPage(browser, `${service.base}/?t=${token}`, {
    before: (page) =>
      page.on('websocket', (ws) => {
        if (new URL(ws.url()).pathname !== '/ws') return;
        ws.on('framesent', (frame) => {
          const message = JSON.parse(String(frame.payload));
          if (message.type === 'set') sent.push(message);
        });
      }),
  });
  await live(opened.page, 'the page live');
  await withScreenshot(opened, 'controls-press', async () => {
    const { page } = opened;
    const squawk = field(page, 'xpdr.code_sqk');
    const set = row(page, 'xpdr.code_sqk').getByRole('button', { name: 'Set' });
    const outcome = row(page, 'xpdr.code_sqk').locator('.outcome');
    const reported = () => text(page, '#values tr[data-key="xpdr.code_sqk"] td.num');
    const xplaneLine = () => text(page, '#sim-status li[data-sim="xplane"]');
    // What comes from the simulator while Set is held, and the sign that the page has it.
    const during = {
      values: async () => {
        await xplane.set({ 'xpdr.code_sqk': 2000 });
        await until(async () => (await reported()) === '2000', 'the squawk X-Plane reports now');
      },
      status: async () => {
        await xplane.send('set sim/time/paused 1');
        await until(async () => (await xplaneLine()).includes('(paused)'), 'the status of X-Plane paused');
      },
      stop: async () => {
        xplanePort = xplane.port;
        await xplane.stop();
        xplane = null;
        await until(async () => (await controls(page)).live === 'false', 'Controls greyed once X-Plane stopped', WAIT_MS);
      },
    };
    const cases = [
      { name: 'typed while live, a status while Set is held', typed: '4000', away: false, comes: 'status' },
      { name: 'typed while X-Plane is away, its values while Set is held', typed: '5000', away: true, comes: 'values' },
      { name: 'typed while X-Plane is away, a status while Set is held', typed: '5100', away: true, comes: 'status' },
      { name: 'typed while X-Plane is away, the press given up', typed: '5200', away: true, comes: 'values', givenUp: true },
      // Set is withdrawn under the finger: nothing goes, and Controls and
      // the row say why.
      { name: 'typed while live, X-Plane stops while Set is held', typed: '4100', away: false, comes: 'stop', gone: true },
      { name: 'typed while X-Plane is away, X-Plane stops while Set is held', typed: '5400', away: true, comes: 'stop', gone: true },
      // Set pressed while it is withdrawn.
      { name: 'typed while X-Plane is away, Set pressed while it is away', typed: '5300', away: true, stillAway: true, gone: true },
    ];
    const got = [];
    const wanted = [];
    for (const { name, typed, away, stillAway, comes, givenUp, gone } of cases) {
      await everythingUp();
      await xplane.set(AIRCRAFT);
      await xplane.send('set sim/time/paused 0');
      await until(async () => (await reported()) === '1200' && !(await xplaneLine()).includes('(paused)'), `${name}: the aircraft at 1200, running`);
      // What the row said while X-Plane was away is not said once it is back.
      await until(async () => (await outcome.textContent()) === '', `${name}: the row to say nothing`);
      if (away) {
        xplanePort = xplane.port;
        await xplane.stop();
        xplane = null;
        await until(async () => (await controls(page)).live === 'false', `${name}: Controls greyed`, WAIT_MS);
        await squawk.fill(typed);
        if (!stillAway) {
          xplane = await startXPlane({ port: xplanePort, values: AIRCRAFT });
          await until(async () => (await controls(page)).enabled.includes('Set'), `${name}: Set offered again`, WAIT_MS + 20000);
        }
      } else {
        await squawk.fill(typed);
      }
      assert.equal(await squawk.inputValue(), typed, `${name}: the field before the press`);
      const sentBefore = sent.length;
      const box = await set.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      if (comes) await during[comes]();
      const held = await squawk.inputValue();
      if (givenUp) {
        // Let go elsewhere: no click, nothing sent, and the field is given
        // back as leaving it would.
        await page.mouse.move(box.x + box.width / 2, box.y - 200);
        await page.mouse.up();
        await until(async () => (await squawk.inputValue()) === '2000', `${name}: the field back at the aircraft's 2000`);
        got.push({ name, held, sent: sent.slice(sentBefore).map((frame) => frame.value), said: await outcome.textContent() });
        wanted.push({ name, held: typed, sent: [], said: '' });
        continue;
      }
      await page.mouse.up();
      if (gone) {
        // Once the press is over the field shows what is known of the
        // aircraft, nothing, and the row what became of the code.
        await until(async () => (await squawk.inputValue()) === '', `${name}: the field given back`);
        got.push({ name, held, sent: sent.slice(sentBefore).map((frame) => frame.value), said: await outcome.textContent(), note: (await controls(page)).note });
        wanted.push({ name, held: typed, sent: [], said: `${typed} was not sent: ${NO_SIMULATOR_REASON}.`, note: NO_SIMULATOR });
        continue;
      }
      await until(async () => !['busy', 'idle', null].includes(await outcome.getAttribute('data-state')), `${name}: the result of Set`);
      got.push({ name, held, sent: sent.slice(sentBefore).map((frame) => frame.value), said: await outcome.textContent() });
      wanted.push({ name, held: typed, sent: [Number(typed)], said: 'done' });
      if (got.at(-1).said === 'done') await until(async () => (await reported()) === String(got.at(-1).sent[0]), `${name}: X-Plane to hold what was sent`);
    }
    t.diagnostic(got.map((c) => `${c.name}: the field showed ${c.held} while Set was held; sent ${c.sent.join(', ') || 'nothing'}${c.said ? `, "${c.said}"` : ''}`).join('; '));
    assert.deepEqual(got, wanted);
    // The last press was on a withdrawn Set: what its row says.
    await shots(page, 'controls-not-sent', 'form.write[data-key="xpdr.code_sqk"]');
    await clean(opened);
    // The reason it gives is the one of now (the page's tries while the
    // service is away fail, as they should), and goes once Set is offered
    // again.
    assert.equal(await service.stop(), 0);
    service = null;
    await until(async () => (await outcome.textContent()) === `${got.at(-1).held} was not sent: the service does not answer.`, 'the row to give the reason of now', WAIT_MS);
    await everythingUp();
    await live(page, 'the page live again', WAIT_MS + 20000);
    assert.equal(await outcome.textContent(), '');
  });
  await opened.context.close();
});

test('Nearby says its bearings are true, from the service answer at the aircraft position', async () => {
  await everythingUp();
  const opened = await openLive();
  opened.expectRefusal('/navdata/near');
  await withScreenshot(opened, 'nearby-true', async () => {
    const { page } = opened;
    await page.locator('#nearby-ask').click();
    await until(async () => /^\d+ places within \d+ nm \(from X-Plane 12\)\.$/.test(await text(page, '#nearby-outcome')), 'the lookup result', 60000);
    const headers = await page.locator('#nearby-results th').allTextContents();
    assert.ok(headers.includes('Bearing (true)'), `the headers: ${headers}`);
    const bearings = await page.locator('#nearby-results tbody tr td:nth-child(4)').allTextContents();
    assert.ok(bearings.length > 0);
    for (const b of bearings) assert.match(b, /^\d{3}°$/);
    await shots(page, 'nearby-true', '#nearby');
    await clean(opened);
  });
  await opened.context.close();
});
