// A paired tablet when the PC goes silent: the wire loses every packet with
// no reset and no link change, or the service is frozen. The tablet notices
// the silence, says the PC stopped answering without moving a control, and
// is live again soon after the PC answers. A failed check while the panel
// socket is live changes nothing. The service and the PC's browser run in
// network namespace A, the tablet's browser in B. Needs root (CI runs as
// root); otherwise the tests here are skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { before, test } from 'node:test';
import { SIZES, WAIT_MS, firstSeen, recordSeen, seen, shoot, until, watchBannerShift } from './harness.mjs';
import { ROOT, SKIP as skip, cutWire, mendWire, pcAndTablet, wireOf } from './netns.mjs';

// Not live within 5 s of silence; live within 3 s of the PC answering
// again. The margins are for the sanitized build on a busy machine. The
// times are the tablet page's own record of what it showed; a frozen
// service answers again when the PC's own page first hears from it after it
// goes on (a loaded machine's sanitized service takes a while to catch up,
// which is not the tablet's doing).
const NOT_LIVE_MS = 5000;
const LIVE_MS = 3000;
const MARGIN_MS = 1000;
// As long as a pilot saw it: long enough that a connection's own retries
// have grown far apart.
const OUTAGE_MS = 40000;
const STOPPED = 'The PC stopped answering. This page keeps trying to reach it.';

// The banner lies over the look switch and takes the taps that land on it:
// the look is set on the page alone.
const setLook = (page, look) => page.evaluate((word) => document.documentElement.setAttribute('data-look', word), look);

const net = wireOf('sil', 'vs', 0);

const scene = pcAndTablet(net, 'silence');
let service;
let lan;
let tablet;

before(async () => {
  await scene.ready;
  if (!ROOT) return;
  ({ service, lan } = scene);
  // Paired once by the QR link's secret; every page of the tests is a tab
  // of this tablet.
  const secret = await scene.control('POST', '/lan/pair/new');
  assert.equal(secret.status, 200, secret.body);
  tablet = await scene.tabletBrowser.newContext({ viewport: SIZES[2] });
  const page = await tablet.newPage();
  await page.goto(`${lan.base}/pair#s=${JSON.parse(secret.body).secret}`);
  await page.locator('#pair-go').click();
  await page.waitForURL(`${lan.base}/`, { timeout: WAIT_MS });
  await page.close();
});

/** A tab of the paired tablet at `path`, live, with its panel socket's frames counted. */
async function tabletTab(path, { before: prepare } = {}) {
  const page = await tablet.newPage();
  const tab = { page, heartbeats: [] };
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname !== '/ws') return;
    // The service's own time of each heartbeat: when it reaches the test
    // is stretched by a busy machine, when the service sent it is not.
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string' && payload.includes('"type":"heartbeat"')) tab.heartbeats.push(JSON.parse(payload).ts);
    });
  });
  if (prepare) await prepare(page);
  await page.goto(`${lan.base}${path}`);
  await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
  return tab;
}

test('the LAN panel socket brings a heartbeat every second', { skip }, async () => {
  const { page, heartbeats } = await tabletTab('/');
  await until(() => heartbeats.length >= 4, 'four heartbeats');
  const gaps = heartbeats.slice(1).map((at, i) => at - heartbeats[i]);
  assert.ok(gaps.every((ms) => ms <= 1500), `heartbeat gaps ${gaps.join(', ')} ms`);
  await page.close();
});

/**
 * The time the service first answers the PC's own page, asked again and
 * again from there (each ask given up after a short while).
 */
function firstAnswerOnThePc() {
  return scene.pc.evaluate(async () => {
    for (;;) {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), 500);
      try {
        await fetch('/health', { cache: 'no-store', signal: controller.signal });
        return Date.now();
      } catch {
        // Not yet.
      } finally {
        clearTimeout(timer);
      }
    }
  });
}

/**
 * Watches for the LAN server's first answer to the tablet's side of the
 * wire: a helper in the tablet's namespace, started ahead so that starting
 * it costs nothing then, asks once told to, after the wire is mended: a
 * new ask every 200 ms, each waiting up to 5 s for a slow service, no more
 * than 4 on their way at once (few of the tablet address's places), all
 * within 60 s. One ask held or lost on its way does not make the PC's
 * answer look later than it was. `go()` resolves with the time of the
 * first answer.
 */
function answerWatcher() {
  const url = `http://${net.addressA}:${lan.port}/health`;
  const script = `
    const http = require('node:http');
    process.stdin.once('data', () => {
      const deadline = Date.now() + 60000;
      let asking = 0;
      const ask = () => {
        if (Date.now() > deadline) process.exit(1);
        if (asking >= 4) return;
        asking += 1;
        const request = http.get(${JSON.stringify(url)}, { timeout: 5000 }, () => {
          console.log(Date.now());
          process.exit(0);
        });
        request.on('timeout', () => request.destroy());
        request.on('error', () => (asking -= 1));
      };
      ask();
      setInterval(ask, 200);
    });`;
  const helper = spawn('ip', ['netns', 'exec', net.b, process.execPath, '-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  helper.stdout.on('data', (chunk) => (out += chunk));
  const done = new Promise((resolve, reject) =>
    helper.on('close', (code) => (code === 0 ? resolve(Number(out.trim())) : reject(new Error(`no answer across the mended wire (${code})`)))),
  );
  // Its failure is the test's once it is told to go.
  done.catch(() => undefined);
  return {
    // Told once the wire is mended: an ask lost before would wait its limit.
    go: () => new Promise((resolve) => setImmediate(resolve)).then(() => helper.stdin.end('go\n')).then(() => done),
    stop: () => helper.kill(),
  };
}

// `answered`: when the PC answers the tablet's side again, asked as the
// outage ends. The tablet is judged from then: a loaded machine's sanitized
// service takes a while to catch up after the wire is mended or the service
// goes on, which is not the tablet's doing; what the tablet adds (its own
// checks, tries and their turns) is what the bound holds.
const OUTAGES = [
  { name: 'the wire loses every packet', tag: 'wire', watch: answerWatcher, cut: () => cutWire(net), mend: () => mendWire(net), answered: (watcher) => watcher.go() },
  { name: 'the service is frozen', tag: 'frozen', cut: () => service.signal('SIGSTOP'), mend: () => service.signal('SIGCONT'), answered: () => firstAnswerOnThePc() },
];

for (const outage of OUTAGES) {
  test(`${outage.name}: the tablet is not live within 5 s, says the PC stopped answering without moving a control, and is live within 3 s of the PC answering`, { skip }, async (t) => {
    const { page } = await tabletTab('/');
    await page.locator('.readout[data-key="ind.ias_kt"][data-live="true"]').waitFor({ timeout: WAIT_MS });
    await until(async () => (await seen(page)).mirrorsBack, 'the mirror to answer');
    await watchBannerShift(page);
    await recordSeen(page);

    const watcher = outage.watch?.();
    const cut = Date.now();
    outage.cut();
    let notLive;
    let stopped = null;
    let answered;
    let ended;
    try {
      await until(async () => !(await seen(page)).live, 'the tablet not live', NOT_LIVE_MS + 20000);
      notLive = (await firstSeen(page, cut, (e) => !e.live)) - cut;
      // The words come once a check went unanswered too; an outage lasts
      // OUTAGE_MS, and the banner has that long to come.
      await until(async () => (await seen(page)).banner === STOPPED || Date.now() - cut > OUTAGE_MS, 'the banner or the end of the outage', OUTAGE_MS + 5000);
      if ((await seen(page)).banner === STOPPED) {
        stopped = (await firstSeen(page, cut, (e) => e.banner === STOPPED)) - cut;
        for (const look of ['light', 'dark']) {
          await setLook(page, look);
          await shoot(page, `tablet-${outage.tag}-stopped-${look}-${SIZES[2].width}x${SIZES[2].height}`);
        }
        await setLook(page, 'light');
      }
      const left = OUTAGE_MS - (Date.now() - cut);
      if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
    } finally {
      ended = Date.now();
      const asked = outage.answered(watcher);
      outage.mend();
      try {
        answered = await asked;
      } finally {
        watcher?.stop();
      }
    }
    const again = (e) => e.live && e.banner === null;
    await until(async () => again(await seen(page)), 'the tablet live again', 60000);
    const live = (await firstSeen(page, ended, again)) - answered;
    await until(async () => (await seen(page)).mirrorsBack, 'the mirror back', 60000);
    const mirror = (await firstSeen(page, ended, (e) => e.mirrorsBack)) - answered;
    const shifts = await page.evaluate(() => window.__bannerShift);
    t.diagnostic(`${outage.tag}: not live ${notLive} ms after the cut, banner ${stopped ?? 'never'} ms after it; the PC answered ${answered - ended} ms from the end of the outage; live ${live} ms and the mirror ${mirror} ms after the PC answered; controls moved ${shifts.join(', ') || 'no'} px`);

    assert.ok(notLive <= NOT_LIVE_MS + MARGIN_MS, `not live ${notLive} ms after the cut`);
    assert.notEqual(stopped, null, 'the tablet said the PC stopped answering');
    assert.ok(live <= LIVE_MS + MARGIN_MS, `live again ${live} ms after the PC answered`);
    assert.ok(mirror <= LIVE_MS + MARGIN_MS, `the mirror back ${mirror} ms after the PC answered`);
    assert.ok(shifts.length > 0 && shifts.every((px) => px < 1), `controls moved ${shifts.join(', ')} px when the banner came`);
    await page.close();
  });
}

test('a failed check while the panel socket is live shows no banner and leaves the mirrors their pace', { skip }, async (t) => {
  // The PC refuses both mirrors after their hello (no place free), and
  // every check of the tablet fails, while the panel socket stays live.
  const tries = { '/mirror/pfd': [], '/mirror/mfd': [] };
  let checks = 0;
  const { page } = await tabletTab('/g1000.html', {
    before: async (p) => {
      await p.routeWebSocket(/\/mirror\/(pfd|mfd)$/, (ws) => {
        tries[new URL(ws.url()).pathname].push(Date.now());
        ws.onMessage(() => ws.close());
      });
      await p.route('**/log/web', (route) => {
        checks += 1;
        return route.abort('connectionrefused');
      });
    },
  });
  await watchBannerShift(page);
  await page.evaluate(() => {
    window.__banners = 0;
    const banner = document.querySelector('#banner');
    new MutationObserver(() => {
      if (!banner.hidden) window.__banners += 1;
    }).observe(banner, { attributes: true, attributeFilter: ['hidden'] });
  });
  // Six tries of each mirror: with delays of 1, 2 and then 4 s between
  // them that is well over 10 s; woken after every failed check, it is
  // about one a second.
  const start = Date.now();
  await until(() => Object.values(tries).every((list) => list.length >= 6), 'six tries of each mirror', 60000);
  const took = Math.min(...Object.values(tries).map((list) => list[5] - list[0]));
  const banners = await page.evaluate(() => window.__banners);
  const shifts = await page.evaluate(() => window.__bannerShift);
  t.diagnostic(`${checks} failed checks; six tries took ${took} ms; the banner came ${banners} times, moving the controls ${shifts.join(', ') || 'no'} px; ${Date.now() - start} ms watched`);
  assert.ok(checks > 0, 'the mirrors\' drops were checked');
  assert.equal(banners, 0, 'the banner came while the panel socket was live');
  assert.equal((await seen(page)).live, true, 'the page is live');
  assert.ok(took >= 10000, `six tries of a mirror in ${took} ms`);
  await page.close();
});
