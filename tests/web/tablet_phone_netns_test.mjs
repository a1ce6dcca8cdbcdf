// A tablet and a phone against the running service, as a pilot uses them:
// the service and the PC's browser in network namespace A, the tablet's
// browser in B and the phone's in C, each on a wire of its own, with
// simulator windows on a private X display. The PC serves at most 4 LAN
// pictures and 4 LAN data pages to all devices together: a page refused
// for want of a place says so where its picture or data would be, never
// that a connection was lost, and is live soon after a place frees; a page
// back on its link after the places were taken says so at once. The
// PC's Tablets page follows the device list and tells a device's presence
// truly. Offline, a phone's picture lines say so. Needs root (CI runs as
// root); otherwise the tests here are skipped.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT_MS, shoot, until } from './harness.mjs';
import { ROOT, SKIP as skip, cutWire, mendWire, pcAndTablet, simulatorWindow, wireOf } from './netns.mjs';

const net = wireOf('plc', 'vq', 75, { phone: true });
const scene = pcAndTablet(net, 'places', { windows: true });
const TABLET = { width: 768, height: 1024 };
const PHONE = { width: 390, height: 844 };
// A refused page is live within this long of a place freeing.
const FREED_MS = 8000;
// A refused picture or data page asks for a freed place within this long:
// within 1 s is the aim; the bound leaves room for a sanitized service on a
// busy machine to end the closed page's session.
const ASKED_MS = 1500;
// The Tablets page shows a change of GET /lan/devices within this long.
const FOLLOW_MS = 1500;
const LOST = /Connection lost|does not answer/;

let tablet;
let phone;
const ids = {};
let windows = [];

// Every page of the devices records, as it happens, each change of its
// header, banner, picture lines and notes, with the time it came.
function recorder() {
  // Every socket the page makes, with the time it was made.
  window.__tries = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      window.__tries.push({ at: Date.now(), path: new URL(url, window.location.href).pathname });
    }
  };
  window.__lines = [];
  const last = {};
  const note = () => {
    for (const node of document.querySelectorAll('#connection, #banner, .mirror-status, .keys-live, #flight-live')) {
      const where = node.closest('section[id]')?.id ?? '';
      const key = node.classList.contains('mirror-status') ? `${where} picture` : node.classList.contains('keys-live') ? `${where} keys` : node.id;
      const text = node.hidden ? '' : (node.textContent ?? '');
      if (last[key] === text) continue;
      last[key] = text;
      window.__lines.push({ at: Date.now(), key, text, state: node.getAttribute('data-mirror') ?? node.getAttribute('data-state') });
    }
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

const lines = (page) => page.evaluate(() => window.__lines);
// How often the service's log has `words` (from the pages' own reports).
const logged = (words) => scene.service.stderr().split('\n').filter((line) => line.includes(words)).length;
const text = async (page, selector) => ((await page.locator(selector).textContent()) ?? '').trim();

/** A device paired by a QR secret: its browser context, whose tabs are its pages. */
async function paired(browser, viewport, name) {
  const secret = await scene.control('POST', '/lan/pair/new');
  assert.equal(secret.status, 200, secret.body);
  const context = await browser.newContext({ viewport });
  await context.addInitScript(recorder);
  const page = await context.newPage();
  await page.goto(`${scene.lan.base}/pair#s=${JSON.parse(secret.body).secret}`);
  await page.fill('#pair-name', name);
  await page.locator('#pair-go').click();
  await page.waitForURL(`${scene.lan.base}/`, { timeout: WAIT_MS });
  ids[name] = await page.evaluate(() => JSON.parse(localStorage.getItem('vantrel.device')).device_id);
  await page.close();
  return context;
}

async function open(context, path) {
  const page = await context.newPage();
  await page.goto(`${scene.lan.base}${path}`);
  return page;
}

const live = (page, unit) => page.locator(`#${unit} .mirror-status[data-mirror="streaming"]`).count().then((n) => n === 1);

/** The device list as GET /lan/devices gives it, asked from the PC's page. */
async function devices() {
  const reply = await scene.control('GET', '/lan/devices');
  assert.equal(reply.status, 200, reply.body);
  return JSON.parse(reply.body).devices;
}

async function shots(page, name, size) {
  for (const look of ['light', 'dark']) {
    await page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);
    await page.setViewportSize(size);
    await shoot(page, `${name}-${look}-${size.width}x${size.height}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-look', 'light'));
}

before(async () => {
  await scene.ready;
  if (!ROOT) return;
  if (scene.display) windows = await Promise.all(['pilot-1000', 'center-1000', 'pilot-530', 'copilot-430'].map((title) => simulatorWindow(scene.display, title)));
  tablet = await paired(scene.tabletBrowser, TABLET, 'Kneeboard tablet');
  phone = await paired(scene.phoneBrowser, PHONE, 'Phone');
});

after(async () => {
  await Promise.all(windows.map((w) => w.close()));
});

const pages = {};

/** Closes every page of `contexts` and waits until the service counts their devices gone. */
async function closeAll(...contexts) {
  for (const context of contexts) for (const page of context.pages()) await page.close();
  for (const key of Object.keys(pages)) if (pages[key]?.isClosed()) delete pages[key];
  const names = contexts.map((context) => (context === tablet ? 'Kneeboard tablet' : 'Phone'));
  await until(async () => (await devices()).every((d) => !names.some((name) => ids[name] === d.id) || d.connected === 0), 'the devices counted gone', WAIT_MS);
}

test('a fifth picture over a tablet and a phone says that all 4 places are in use, asks for a freed place at once, and is live within 8 s of another picture closing', { skip }, async (t) => {
  if (!scene.display) return t.skip('no X display for simulator windows');
  await closeAll(tablet, phone);
  // The tablet's main page and G1000 page: 3 pictures. The phone's GPS page
  // brings 2 more, one past the limit.
  pages.tabletMain = await open(tablet, '/');
  await until(() => live(pages.tabletMain, 'mirrors'), 'the picture of the tablet main page', WAIT_MS + 20000);
  pages.tabletG1000 = await open(tablet, '/g1000.html');
  await until(async () => (await live(pages.tabletG1000, 'pfd')) && (await live(pages.tabletG1000, 'mfd')), 'the tablet G1000 pictures', WAIT_MS + 20000);
  pages.phoneGps = await open(phone, '/gps-mirror.html');
  const page = pages.phoneGps;
  // One picture comes; the other's line settles on what the page makes of
  // the refusal (its first words, "Connecting…", come before any answer).
  let refused = null;
  await until(async () => {
    for (const [unit, other] of [['gps', 'gps-small'], ['gps-small', 'gps']]) {
      if (!(await live(page, other))) continue;
      const record = (await lines(page)).filter((line) => line.key === `${unit} picture`);
      if (record.some((line) => line.state !== 'connecting' && line.state !== 'idle')) refused = unit;
    }
    return refused !== null;
  }, 'one phone picture live and the other refused', WAIT_MS + 20000);
  const said = await text(page, `#${refused} .mirror-status`);
  await shots(page, 'phone-picture-refused', PHONE);
  await page.locator(`#${refused}`).scrollIntoViewIfNeeded();
  await shoot(page, 'phone-picture-refused-card', `#${refused}`);

  await pages.tabletMain.close();
  const freed = Date.now();
  await until(() => live(page, refused), 'the refused picture live', FREED_MS + WAIT_MS);
  const record = (await lines(page)).filter((line) => line.key === `${refused} picture`);
  const liveAt = record.find((line) => line.state === 'streaming' && line.at >= freed)?.at;
  // The try that got the place: the last one before the picture was live.
  const tries = (await page.evaluate(() => window.__tries)).filter((one) => one.path === `/mirror/${refused}`);
  const asked = tries.filter((one) => one.at <= liveAt).at(-1).at - freed;
  t.diagnostic(`refused ${refused}: "${said}"; its lines: ${JSON.stringify(record.map((l) => l.text))}; asked ${asked} ms and live ${liveAt - freed} ms after a picture page closed`);
  assert.equal(said, 'The PC shows at most 4 pictures on tablets and phones at once, and all 4 are in use. This one comes as soon as one of them is closed.');
  assert.deepEqual(record.filter((line) => LOST.test(line.text)), [], 'the refused picture was called a lost connection');
  assert.ok(liveAt - freed <= FREED_MS, `live ${liveAt - freed} ms after a place freed`);
  assert.ok(asked <= ASKED_MS, `the freed place asked for ${asked} ms after it freed`);
  // The page's tries were refused again and again; the service's log says why once.
  await until(() => logged(`/mirror/${refused} refused`) > 0, 'the refusal in the service log');
  assert.equal(logged(`/mirror/${refused} refused: all 4 picture places`), 1, scene.service.stderr().slice(-3000));
});

test('a fifth data page over a tablet and a phone says why in its header and key notes, asks for a freed place at once, and is live within 8 s of another page closing', { skip }, async (t) => {
  await closeAll(tablet, phone);
  // Four data pages over both devices, each live before the next; the
  // phone's G1000 page is the fifth.
  for (const [name, context, path] of [
    ['tabletG1000', tablet, '/g1000.html'],
    ['phoneGps', phone, '/gps-mirror.html'],
    ['tabletPanel', tablet, '/panel.html'],
    ['phoneMain', phone, '/'],
  ]) {
    pages[name] = await open(context, path);
    await pages[name].locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  }
  pages.phoneG1000 = await open(phone, '/g1000.html');
  const page = pages.phoneG1000;
  // The header settles on what the page makes of the refusal.
  await until(async () => (await lines(page)).some((line) => line.key === 'connection' && line.state !== 'connecting'), 'the header after the refusal', WAIT_MS);
  await until(async () => (await lines(page)).some((line) => line.key === 'pfd keys' && line.text && !/connecting/.test(line.text)), 'the key note after the refusal', WAIT_MS);
  const header = await text(page, '#connection');
  const note = await text(page, '#pfd .keys-live');
  await shots(page, 'phone-data-refused', PHONE);
  await shots(page, 'tablet-size-data-refused', TABLET);
  await page.setViewportSize(PHONE);

  await pages.phoneMain.close();
  const freed = Date.now();
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: FREED_MS + WAIT_MS });
  const record = await lines(page);
  const openAt = record.find((line) => line.key === 'connection' && line.state === 'open' && line.at >= freed)?.at;
  // The try that got the place: the last one before the page was live.
  const tries = (await page.evaluate(() => window.__tries)).filter((one) => one.path === '/ws');
  const asked = tries.filter((one) => one.at <= openAt).at(-1).at - freed;
  const said = record.filter((line) => line.key === 'connection' || line.key.endsWith('keys') || line.key === 'banner');
  t.diagnostic(`header "${header}", key note "${note}"; asked ${asked} ms and live ${openAt - freed} ms after a page closed; ${JSON.stringify([...new Set(said.map((l) => l.text))])}`);
  assert.equal(header, 'No free place; waiting…');
  assert.equal(note, 'Keys off: the PC serves live values to at most 4 pages on tablets and phones at once, and all 4 are in use. This page connects as soon as one of them is closed.');
  assert.deepEqual(said.filter((line) => LOST.test(line.text)), [], 'the refused page was called a lost connection');
  assert.deepEqual(said.filter((line) => line.key === 'banner' && line.text), [], 'a banner on the refused page');
  assert.ok(openAt - freed <= FREED_MS, `live ${openAt - freed} ms after a place freed`);
  assert.ok(asked <= ASKED_MS, `the freed place asked for ${asked} ms after it freed`);
  await until(() => logged('/ws refused') > 0, 'the refusal in the service log');
  assert.equal(logged('/ws refused: all 4 live-value places'), 1, scene.service.stderr().slice(-3000));
});

test("the phone's G1000 page offline for 10 s: its picture lines say the device is offline, never that a connection was lost", { skip }, async (t) => {
  if (!scene.display) return t.skip('no X display for simulator windows');
  await closeAll(tablet, phone);
  pages.phoneG1000 = await open(phone, '/g1000.html');
  const page = pages.phoneG1000;
  // The tablet page that vanishes in the last test opens now, so that its
  // connection is old by then.
  pages.tabletPanel = await open(tablet, '/panel.html');
  await until(async () => (await live(page, 'pfd')) && (await live(page, 'mfd')), 'the phone G1000 pictures', WAIT_MS + 20000);
  await phone.setOffline(true);
  const from = Date.now();
  let during;
  let now;
  try {
    // Offline as long as a pilot would notice: the sockets' own tries and
    // drops come and go meanwhile.
    await until(() => Date.now() - from >= 10000, '10 s offline', 15000);
    during = (await lines(page)).filter((line) => line.at >= from && line.key.endsWith('picture'));
    now = [await text(page, '#pfd .mirror-status'), await text(page, '#mfd .mirror-status')];
    await shots(page, 'phone-g1000-offline', PHONE);
  } finally {
    await phone.setOffline(false);
  }
  t.diagnostic(`picture lines while offline: ${JSON.stringify([...new Set(during.map((l) => l.text))])}`);
  assert.deepEqual(during.filter((line) => /Connection lost/.test(line.text)), [], 'a picture line said a connection was lost while the device was offline');
  assert.ok(now.every((words) => /this device is offline/.test(words)), JSON.stringify(now));
  await until(async () => (await live(page, 'pfd')) && (await live(page, 'mfd')), 'the pictures live once the phone is back online', WAIT_MS + 20000);
});

// A page back on its link says within this long why its pictures and
// values do not come: it knocks at the PC once a second while it does not
// hear it, and then asks. Within 2 s is the aim (under 1 s on a loaded
// optimized build); the bound leaves room for a sanitized one on a busy
// machine.
const BACK_MS = 3000;
const AWAY_MS = 30000;
const PLACES_PICTURE = 'The PC shows at most 4 pictures on tablets and phones at once, and all 4 are in use. This one comes as soon as one of them is closed.';

/**
 * Runs in a page of a paired device: opens a panel socket that says its
 * hello and keeps it. True once it is welcome; false when it was refused.
 */
async function holdPanelPlace() {
  const ws = new WebSocket(`ws://${window.location.host}/ws`);
  const stored = JSON.parse(localStorage.getItem('vantrel.device'));
  ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', device_id: stored.device_id, key: stored.key }));
  const welcome = await new Promise((resolve) => {
    ws.onmessage = (event) => resolve(JSON.parse(event.data).type === 'welcome');
    ws.onclose = () => resolve(false);
  });
  if (welcome) (window.__held ??= []).push(ws);
  return welcome;
}

test("a tablet's G1000 page back on its link after the phone took every place says so, never that the PC stopped answering", { skip }, async (t) => {
  if (!scene.display) return t.skip('no X display for simulator windows');
  await closeAll(tablet, phone);
  pages.tabletG1000 = await open(tablet, '/g1000.html');
  const page = pages.tabletG1000;
  await until(async () => (await live(page, 'pfd')) && (await live(page, 'mfd')), 'the tablet G1000 pictures', WAIT_MS + 20000);
  cutWire(net);
  const cut = Date.now();
  let back;
  try {
    // The PC gives the silent tablet's places back; the phone takes all 8:
    // its G1000 and GPS pages the 4 pictures and 2 live-value places, and
    // two more panel sockets of its own the other 2.
    pages.phoneG1000 = await open(phone, '/g1000.html');
    pages.phoneGps = await open(phone, '/gps-mirror.html');
    let missing = [];
    const held = async () => {
      missing = [];
      for (const name of ['phoneG1000', 'phoneGps']) if ((await pages[name].locator('#connection[data-state="open"]').count()) !== 1) missing.push(name);
      for (const [name, unit] of [['phoneG1000', 'pfd'], ['phoneG1000', 'mfd'], ['phoneGps', 'gps'], ['phoneGps', 'gps-small']]) if (!(await live(pages[name], unit))) missing.push(`${name} ${unit}: ${await text(pages[name], `#${unit} .mirror-status`)}`);
      return missing.length === 0;
    };
    await until(held, 'the phone holding every picture place', WAIT_MS + 40000).catch(async (error) => {
      throw new Error(`${error.message}: ${missing.join('; ')}; ${JSON.stringify(await devices())}`);
    });
    await until(() => pages.phoneGps.evaluate(holdPanelPlace), 'a third live-value place for the phone', WAIT_MS);
    await until(() => pages.phoneGps.evaluate(holdPanelPlace), 'a fourth live-value place for the phone', WAIT_MS);
    // Away half a minute, as a tablet carried out of range: every try the
    // page made meanwhile has long been given up.
    await until(() => Date.now() - cut >= AWAY_MS, `the tablet away for ${AWAY_MS} ms`, AWAY_MS + 5000);
  } finally {
    mendWire(net);
    back = Date.now();
  }
  // What the page says until a while after, once every try made during the
  // outage has ended; the record below tells when each line came.
  await until(() => Date.now() - back >= 12000, '12 s after the link came back', 20000);
  const record = (await lines(page)).filter((line) => line.at >= back);
  const firstSaid = (key, state) => record.find((line) => line.key === key && line.state === state)?.at - back;
  // The banner that said the PC stopped answering is gone once the page heard it.
  const heard = record.find((line) => line.key === 'banner' && !line.text)?.at ?? Infinity;
  t.diagnostic(`cut ${back - cut} ms; since the link came back: ${JSON.stringify(record.map((l) => `${l.at - back} ${l.key}: ${l.text}`))}`);
  for (const [key, state] of [
    ['connection', 'full'],
    ['pfd picture', 'no-place'],
    ['mfd picture', 'no-place'],
  ]) {
    assert.ok(firstSaid(key, state) <= BACK_MS, `${key}: ${state} ${firstSaid(key, state)} ms after the link came back`);
    assert.deepEqual(record.filter((line) => line.key === key && line.at > back + firstSaid(key, state) && line.state !== state), [], `${key}: another word once it said ${state}`);
  }
  for (const unit of ['pfd', 'mfd']) assert.equal(await text(page, `#${unit} .mirror-status`), PLACES_PICTURE);
  assert.deepEqual(record.filter((line) => line.key === 'banner' && line.text && line.at > heard), [], 'a banner after the service answered');
  assert.equal(await page.locator('#banner').isHidden(), true);
});

/** The Tablets page's record of each device row's state, with the time it came. */
function watchRows(pc) {
  return pc.evaluate(() => {
    window.__rowsWatch?.disconnect();
    window.__rows = [];
    const last = {};
    const note = () => {
      for (const row of document.querySelectorAll('#lan-devices li[data-device]')) {
        const id = row.getAttribute('data-device');
        const words = row.textContent;
        if (last[id] === words) continue;
        last[id] = words;
        window.__rows.push({ at: Date.now(), id, connected: row.getAttribute('data-connected') === 'true', words });
      }
    };
    note();
    window.__rowsWatch = new MutationObserver(note);
    window.__rowsWatch.observe(document.querySelector('#lan-devices'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

/** Each change of `id`'s connected state in GET /lan/devices, asked every 100 ms from the PC's page until `stop()`. */
function watchList(pc, id) {
  return pc.evaluate((device) => {
    window.__list = [];
    window.__listOn = true;
    let was = null;
    const ask = async () => {
      while (window.__listOn) {
        const response = await fetch('/lan/devices', { headers: { 'x-vantrel-token': sessionStorage.getItem('vantrel.token') ?? '' }, cache: 'no-store' });
        const at = Date.now();
        const entry = (await response.json()).devices.find((d) => d.id === device);
        const now = entry !== undefined && entry.connected > 0;
        if (now !== was) window.__list.push({ at, connected: now });
        was = now;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    void ask();
  }, id);
}

test('the Tablets page shows a device connecting and leaving within 1.5 s of GET /lan/devices, both ways', { skip }, async (t) => {
  const { pc } = scene;
  await pc.evaluate(() => (window.location.hash = '#lan'));
  const id = ids.Phone;
  pages.tabletPanel ??= await open(tablet, '/panel.html');
  await pc.locator(`#lan-devices li[data-device="${id}"]`).waitFor({ timeout: WAIT_MS });
  await watchRows(pc);
  await watchList(pc, id);
  // The phone's pages all closed, then one opened, three times over.
  const openPages = () => phone.pages();
  const listSays = async (connected) => until(async () => (await pc.evaluate(() => window.__list.at(-1)?.connected)) === connected, `GET /lan/devices to say ${connected ? '' : 'not '}connected`, WAIT_MS);
  const pageSays = async (connected) => until(async () => (await pc.locator(`#lan-devices li[data-device="${id}"]`).getAttribute('data-connected')) === String(connected), `the row to say ${connected ? '' : 'not '}connected`, WAIT_MS);
  for (let round = 0; round < 3; round += 1) {
    for (const page of openPages()) await page.close();
    await listSays(false);
    await pageSays(false);
    const page = await open(phone, '/panel.html');
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await listSays(true);
    await pageSays(true);
  }
  await pc.evaluate(() => (window.__listOn = false));
  const list = await pc.evaluate(() => window.__list);
  const rows = (await pc.evaluate(() => window.__rows)).filter((row) => row.id === id);
  // Each change against the first row in that state since the change
  // before it: a page that saw it before the test's own ask did is on time.
  const lags = list.slice(1).map((change, i) => {
    const row = rows.find((r) => r.at > list[i].at && r.connected === change.connected);
    return row ? Math.max(0, row.at - change.at) : Infinity;
  });
  t.diagnostic(`the page followed GET /lan/devices in ${lags.join(', ')} ms`);
  await shots(pc, 'pc-tablets-page', { width: 1280, height: 800 });
  assert.ok(lags.length >= 5, `changes ${JSON.stringify(list)}`);
  assert.ok(lags.every((ms) => ms <= FOLLOW_MS), `lags ${lags.join(', ')} ms`);
});

test('15 s after a tablet with open pages vanished silently, the Tablets page does not call it last seen a minute or more ago', { skip }, async (t) => {
  const { pc } = scene;
  await pc.evaluate(() => (window.location.hash = '#lan'));
  const id = ids['Kneeboard tablet'];
  pages.tabletPanel ??= await open(tablet, '/panel.html');
  await pages.tabletPanel.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  // Its newest connection began more than a minute ago: the time the list
  // calls last_seen is that old.
  await until(async () => {
    const entry = (await devices()).find((d) => d.id === id);
    return entry.connected > 0 && Date.now() - entry.last_seen > 61000;
  }, 'the tablet connected for over a minute', 90000);
  await watchRows(pc);
  cutWire(net);
  const cut = Date.now();
  await until(async () => !(await devices()).find((d) => d.id === id).connected, 'the service to count the tablet gone', WAIT_MS + 20000);
  await pc.locator(`#lan-devices li[data-device="${id}"][data-connected="false"]`).waitFor({ timeout: WAIT_MS });
  // The Tablets page as it reads 15 s after the tablet vanished.
  await until(() => Date.now() - cut >= 15000, '15 s after the tablet vanished', 20000);
  const rows = (await pc.evaluate(() => window.__rows)).filter((row) => row.id === id);
  await shots(pc, 'pc-tablets-vanished', { width: 1280, height: 800 });
  await shots(pc, 'pc-tablets-vanished', TABLET);
  t.diagnostic(`the row since the tablet vanished: ${JSON.stringify(rows.map((r) => `${r.at - cut} ms: ${r.words}`))}`);
  assert.deepEqual(rows.filter((row) => /\d+ (min|h) ago/.test(row.words)), [], 'the tablet called last seen a minute or more ago');
  assert.match(rows.at(-1).words, /not connected; last seen connected less than a minute ago/);
});
