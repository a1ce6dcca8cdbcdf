// The open pages while X-Plane stops and starts again, against the running
// service following a fake X-Plane beside the demo flight: the GPS keys
// pressed in the simulator since it came back show on the main page and the
// GPS page as on a page opened then, and Flight is called live only once it
// shows values.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT_MS, clean, openPage, sharedBrowser, startService, until, withScreenshot } from './harness.mjs';
import { followXPlane, startXPlane } from './xplane.mjs';

const browser = sharedBrowser();
const AIRCRAFT = { 'xpdr.code_sqk': 1200, 'ap.hdg_bug_deg': 265 };
// The service's own CLR presses that put X-Plane's GPS units on their NAV
// page at every connection are switched off: the keys each test presses are
// then all the service counts.
const env = { VANTREL_XPLANE_GPS_SYNC: '0' };

let xplane;
let service;

before(async () => {
  xplane = await startXPlane({ values: AIRCRAFT });
  service = await startService({ prefix: followXPlane(xplane.port), env });
});

after(async () => {
  if (service) assert.equal(await service.stop(), 0, 'the service ends cleanly on SIGTERM');
  await xplane?.stop();
});

/** X-Plane's command behind a GPS key: "gps2.ent" is the second unit's ENT. */
const commandOf = (key) => {
  const [unit, name] = key.split('.');
  return `sim/GPS/g430n${unit === 'gps2' ? 2 : 1}_${name}`;
};

/** The keys each list of a page shows, newest first. */
function lists(page) {
  return page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('ol.keys'), (list) => [list.id, Array.from(list.children, (item) => item.textContent)])));
}

/** What the main page's list shows for `keys` pressed in that order. */
const shownAs = (keys) => keys.map((key) => `${key} (X-Plane)`).reverse();

/**
 * Records, from the page's first script on, each state of the Flight card:
 * called live or not, and whether every readout is "—".
 */
function recordFlight() {
  document.addEventListener('DOMContentLoaded', () => {
    window.__flight = [];
    const card = document.querySelector('#flight');
    const note = () => {
      const now = { live: card.dataset.live, blank: Array.from(card.querySelectorAll('.readout .value')).every((v) => v.textContent === '—') };
      const last = window.__flight.at(-1);
      if (!last || last.live !== now.live || last.blank !== now.blank) window.__flight.push({ at: Date.now(), ...now });
    };
    note();
    new MutationObserver(note).observe(card, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

test('after X-Plane stops and starts again, the open pages show the GPS keys pressed since as a page opened then does, and Flight is live only with values', async () => {
  const main = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.addInitScript(recordFlight) });
  const gps = await openPage(browser, `${service.base}/gps-mirror.html?t=${service.token}`);
  await withScreenshot(main, 'sim-return', async () => {
    const flightLive = () => main.page.evaluate(() => document.querySelector('#flight').dataset.live === 'true');
    // X-Plane's keys count only once X-Plane is the active source.
    const xplaneLive = async () => (await flightLive()) && (await main.page.locator('#source').textContent()) === 'X-Plane';
    await until(xplaneLive, 'Flight live with X-Plane');
    const pressAll = async (keys) => {
      for (const key of keys) await xplane.press(commandOf(key));
    };
    const showsAll = async (keys) => {
      const [onMain, onGps] = await Promise.all([lists(main.page), lists(gps.page)]);
      return (
        JSON.stringify(onMain['gps-keys']) === JSON.stringify(shownAs(keys)) &&
        JSON.stringify(onGps['keys-gps']) === JSON.stringify(shownAs(keys.filter((k) => k.startsWith('gps.')))) &&
        JSON.stringify(onGps['keys-gps2']) === JSON.stringify(shownAs(keys.filter((k) => k.startsWith('gps2.'))))
      );
    };

    const before = ['gps.direct', 'gps2.ent', 'gps.menu', 'gps2.msg', 'gps.ent', 'gps2.fpl'];
    await pressAll(before);
    await until(() => showsAll(before), 'the keys pressed before the stop on both pages');

    const port = xplane.port;
    await xplane.stop();
    xplane = null;
    await until(async () => !(await flightLive()) && (await main.page.locator('#source').textContent()) === 'none', 'no source once X-Plane stopped');
    // With no source the service lists no key, and neither does a page.
    await until(() => showsAll([]), 'no key listed once X-Plane stopped');
    xplane = await startXPlane({ port, values: AIRCRAFT });
    await until(xplaneLive, 'Flight live once X-Plane is back', WAIT_MS + 20000);

    // The service counts the keys of X-Plane from 1 again; a page opened
    // now is sent them all.
    const since = ['gps.proc', 'gps2.cdi', 'gps.fpl', 'gps2.direct', 'gps.obs', 'gps2.menu'];
    await pressAll(since);
    const fresh = await openPage(browser, `${service.base}/?t=${service.token}`);
    await until(async () => JSON.stringify((await lists(fresh.page))['gps-keys']) === JSON.stringify(shownAs(since)), 'the keys on a page opened after the return');
    await until(() => showsAll(since), 'the open pages to show the keys pressed since the return').catch(async () => {
      const [onMain, onGps] = await Promise.all([lists(main.page), lists(gps.page)]);
      assert.fail(`open pages after the return: main ${JSON.stringify(onMain)}, GPS page ${JSON.stringify(onGps)}; a page opened then: ${JSON.stringify((await lists(fresh.page))['gps-keys'])}`);
    });
    await fresh.context.close();

    // Each state Flight was in, from the page's first script to now.
    const states = await main.page.evaluate(() => window.__flight);
    assert.ok(states.some((s) => s.live === 'false') && states.some((s) => s.live === 'true'), JSON.stringify(states));
    assert.deepEqual(
      states.filter((s) => s.live === 'true' && s.blank),
      [],
      `Flight called live with every readout "—": ${JSON.stringify(states)}`,
    );
    await clean(main);
  });
  await main.context.close();
  await gps.context.close();
});
