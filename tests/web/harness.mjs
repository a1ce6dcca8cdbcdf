// Shared pieces of the browser tests: the built service started as a child
// process, headless Chromium from the system, and a page that records what
// must never happen (content-policy violations, console errors, failed
// requests) plus stubs for routes the service does not serve yet.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const BIN = process.env.VANTREL_BIN;
if (!BIN) throw new Error('VANTREL_BIN must name the built vantrel-core');

// Generous: the service under test is built with sanitizers and CI runs
// these beside every other test.
export const READY_MS = 60000;
export const WAIT_MS = 20000;

const CONTRACTS = new URL('./contracts/', import.meta.url);
export function contract(name) {
  return JSON.parse(readFileSync(new URL(name, CONTRACTS), 'utf8'));
}
export function contractBytes(name) {
  return readFileSync(new URL(name, CONTRACTS));
}

// The folders this file's tests made, and the services they started. When
// the test file's process ends, failed tests and all, every folder goes; a
// service still running then (the process ended on an uncaught error) is
// killed first rather than left behind. A service that does not get ready
// is killed at once.
const madeDirs = new Set();
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of madeDirs) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // What cannot be removed is left; the rest still goes.
    }
  }
});

/** A folder that is removed when the test file ends. */
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `vantrel-web-${prefix}-`));
  madeDirs.add(dir);
  return dir;
}

/**
 * Starts the service with the demo flight. `port` and `token` pin them (for
 * a restart on the same address); otherwise both are the service's choice.
 */
export async function startService({ port = 0, token, dataDir, env = {}, prefix = [] } = {}) {
  const home = tempDir('home');
  const data = dataDir ?? tempDir('data');
  const args = ['--sims', 'demo', '--demo-start', '30', '--port-base', String(port), '--data-dir', data];
  if (port) args.push('--port-count', '1');
  if (token) args.push('--token', token);
  // A proxy at a closed loopback port: outside calls (the support message)
  // fail on this machine and never ask a resolver for an outside name.
  const proxy = 'http://127.0.0.1:9';
  // `prefix` runs it through another program (ip netns exec NS).
  const child = spawn(prefix[0] ?? BIN, prefix.length ? [...prefix.slice(1), BIN, ...args] : args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, no_proxy: '', ...env },
  });
  running.add(child);
  child.on('exit', () => running.delete(child));
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
    if (stderr.length > 200000) stderr = stderr.slice(-100000);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const readyLine = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_MS} ms:\n${stderr}`)), READY_MS);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (!line.startsWith('VANTREL_READY ')) return;
      clearTimeout(timer);
      resolve(JSON.parse(line.slice('VANTREL_READY '.length)));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`service ended before it was ready (${code ?? signal}):\n${stderr}`));
    });
  });
  let ready;
  try {
    ready = await readyLine;
  } catch (error) {
    // A service that never got ready goes at once, not with the test file.
    child.kill('SIGKILL');
    await exited;
    throw error;
  }
  const service = {
    port: ready.port,
    token: ready.token,
    dataDir: data,
    home,
    base: `http://127.0.0.1:${ready.port}`,
    stderr: () => stderr,
    /** Sends `signal` to the service (SIGSTOP freezes it, SIGCONT wakes it). */
    signal(signal) {
      child.kill(signal);
    },
    /** Ends the service with SIGTERM and returns its exit code. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), READY_MS);
      const { code, signal } = await exited;
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
      return code ?? signal;
    },
  };
  return service;
}

export async function launchBrowser({ executablePath = '/usr/bin/chromium', resolve = 'MAP tablet.test 127.0.0.1' } = {}) {
  // Playwright starts Chromium with a fresh profile folder of its own.
  return chromium.launch({
    executablePath,
    args: ['--headless', '--no-sandbox', `--host-resolver-rules=${resolve}`, '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/**
 * Stands for an object that exists only once a `before` hook made it: the
 * tests of a file name it from the start, and use it once it is there.
 */
function lateBound(what) {
  const slot = { target: null };
  slot.proxy = new Proxy(
    {},
    {
      get(_, key) {
        if (!slot.target) throw new Error(`${what} is not started yet`);
        const value = slot.target[key];
        return typeof value === 'function' ? value.bind(slot.target) : value;
      },
    },
  );
  return slot;
}

/** A headless browser for every test of the calling file, closed after the last. */
export function sharedBrowser(options) {
  const browser = lateBound('the browser');
  before(async () => {
    browser.target = await launchBrowser(options);
  });
  after(async () => {
    await browser.target?.close();
  });
  return browser.proxy;
}

/**
 * The service (startService with `options`) and a headless browser for
 * every test of the calling file: both start before the first test and end
 * after the last, and the service must end cleanly.
 */
export function sharedService(options = {}) {
  const service = lateBound('the service');
  before(async () => {
    service.target = await startService(options);
  });
  const browser = sharedBrowser();
  after(async () => {
    if (service.target) assert.equal(await service.target.stop(), 0, 'the service ends cleanly on SIGTERM');
  });
  return { service: service.proxy, browser };
}

/**
 * Fails the test when the page met a content-policy violation, a console
 * error or a failed request. `navigated`: the page left (for the pairing
 * page), which cuts what was still loading.
 */
export async function clean(opened, { navigated = false } = {}) {
  const { violations, consoleErrors, failed: all } = await opened.problems();
  const failed = navigated ? all.filter((f) => !f.endsWith('net::ERR_ABORTED')) : all;
  assert.deepEqual(violations, [], 'no content-policy violation');
  assert.deepEqual(consoleErrors, [], 'no console error');
  assert.deepEqual(failed, [], 'no failed request');
}

function json(route, status, body) {
  return route.fulfill({ status, contentType: 'application/json', headers: { 'cache-control': 'no-store' }, body: JSON.stringify(body) });
}

// Routes a test may still answer from a stub, for answers the running
// service cannot give on this machine (a support error holding markup; a
// mirror socket's pictures and "blocked" reasons, which need a simulator
// window on a display).
const STUB_PATTERNS = {
  update: '**/update',
  install: '**/update/install',
  export: '**/diagnostics/export',
  support: '**/support/send',
  navdata: '**/navdata/near?*',
};

/**
 * Every route reaches the service unless a test hands a handler for it in
 * `overrides` ({ support: (route) => ..., mirror: (ws) => ... }).
 */
export async function stubRoutes(page, overrides = {}) {
  for (const [name, pattern] of Object.entries(STUB_PATTERNS)) {
    if (overrides[name]) await page.route(pattern, overrides[name]);
  }
  if (overrides.mirror) await page.routeWebSocket(/\/mirror\/[a-z-]+/, overrides.mirror);
}

/**
 * Opens a page with every watcher in place. Returns the page and a report
 * of what went wrong so far (call problems() at the end of a test).
 */
export async function openPage(browser, url, { stubs = {}, before } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const consoleErrors = [];
  const failed = [];
  const requests = [];
  // Refusals a test provokes on purpose (a start of a simulator that is not
  // installed answers 404) show as "Failed to load resource" console errors;
  // a test names the paths whose refusals it expects.
  const expected = new Set();
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    const at = message.location()?.url ?? '';
    if (text.startsWith('Failed to load resource') && at && expected.has(new URL(at).pathname)) return;
    consoleErrors.push(`${text}${at ? ` (${at})` : ''}`);
  });
  page.on('pageerror', (error) => consoleErrors.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => failed.push(`${request.method()} ${request.url()}: ${request.failure()?.errorText}`));
  page.on('request', (request) => requests.push(request));
  await stubRoutes(page, stubs);
  if (before) await before(page);
  await page.goto(url);
  return {
    page,
    context,
    requests,
    consoleErrors,
    expectRefusal(path) {
      expected.add(path);
    },
    async problems() {
      const violations = await page.evaluate(() => window.__violations).catch(() => []);
      return { violations, consoleErrors: [...consoleErrors], failed: [...failed] };
    },
  };
}

/** The window sizes every layout is checked at: desktop, small laptop, portrait tablet. */
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 768 },
  { width: 768, height: 1024 },
];

/**
 * Keeps a screenshot of the window (or of the element `selector` names)
 * under the folder VANTREL_WEB_SHOTS names, for a person to look at;
 * without it, nothing is written.
 */
export async function shoot(page, name, selector) {
  const dir = process.env.VANTREL_WEB_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name.replace(/[^a-z0-9-]+/gi, '-')}.png`);
  if (selector) await page.locator(selector).screenshot({ path });
  else await page.screenshot({ path });
}

/** Runs `body` and keeps a screenshot when it fails. */
export async function withScreenshot(opened, name, body) {
  try {
    await body();
  } catch (error) {
    const dir = join(tmpdir(), 'vantrel-web-failures');
    mkdirSync(dir, { recursive: true });
    const path = join(dir, `${name.replace(/[^a-z0-9-]+/gi, '-')}-${Date.now()}.png`);
    await opened.page.screenshot({ path, fullPage: true }).catch(() => undefined);
    error.message += `\n(screenshot: ${path})`;
    throw error;
  }
}

/** Waits until `predicate` (run in the test) holds. */
export async function until(predicate, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A tablet's view: the pages under the LAN server's policy on a name that is
// not loopback, so the page is an insecure context as on a real tablet.
export const TABLET = 'http://tablet.test:47810';
const DIST = new URL('../../web/dist/', import.meta.url);
const SOCKET_PATHS = ['/ws', '/mirror/pfd', '/mirror/mfd', '/mirror/gps', '/mirror/gps-small'];
const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css', png: 'image/png', woff2: 'font/woff2', webmanifest: 'application/manifest+json', svg: 'image/svg+xml' };

function distFile(path) {
  const clean = path.replace(/^\/+|\/+$/g, '');
  const candidates = clean ? [clean, `${clean}.html`, `${clean}/index.html`] : ['index.html'];
  for (const name of candidates) {
    if (name.split('/').includes('..')) return null;
    try {
      return { name, body: readFileSync(new URL(name, DIST)) };
    } catch {
      // next candidate
    }
  }
  return null;
}

/** What the LAN server's static fallback sends, from web/dist. */
export function serveDist(route) {
  const url = new URL(route.request().url());
  const found = distFile(url.pathname);
  if (!found) return route.fulfill({ status: 404, body: '' });
  const ext = found.name.split('.').pop();
  return route.fulfill({
    status: 200,
    body: found.body,
    headers: {
      'content-type': TYPES[ext] ?? 'application/octet-stream',
      'cache-control': 'no-cache',
      'x-content-type-options': 'nosniff',
      'content-security-policy': `default-src 'self'; connect-src 'self' ws://${url.host}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'`,
    },
  });
}

export const sendJson = json;

/**
 * Opens a tablet page. `api` maps "METHOD /path" (or "METHOD /prefix*") to
 * a handler for the LAN server's routes; everything else is a file of
 * web/dist. `sockets(ws, path)` serves every socket. `device` seeds the
 * credentials once, as a finished pairing would have left them.
 */
// `refusals` lists paths whose failed loads are expected from the first
// request on (a refusal at page load comes before the caller could say so).
export async function openTablet(browser, path, { api = {}, sockets, device, before, refusals = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  await context.addInitScript((seed) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
    if (seed && !sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('vantrel.device', JSON.stringify(seed));
    }
  }, device ?? null);
  const page = await context.newPage();
  const consoleErrors = [];
  const failed = [];
  const requests = [];
  // A socket that closed before its first message has its page ask the
  // same path as a plain GET, which the LAN server refuses (400, or 503
  // while every place is held): the browser logs that refusal.
  const expected = new Set([...refusals, ...SOCKET_PATHS]);
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    const at = message.location()?.url ?? '';
    if (text.startsWith('Failed to load resource') && at && expected.has(new URL(at).pathname)) return;
    consoleErrors.push(`${text}${at ? ` (${at})` : ''}`);
  });
  page.on('pageerror', (error) => consoleErrors.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => failed.push(`${request.method()} ${request.url()}: ${request.failure()?.errorText}`));
  page.on('request', (request) => requests.push(request));
  await page.route(`${TABLET}/**`, (route) => {
    const request = route.request();
    const { pathname } = new URL(request.url());
    const key = `${request.method()} ${pathname}`;
    const handler = api[key] ?? Object.entries(api).find(([k]) => k.endsWith('*') && key.startsWith(k.slice(0, -1)))?.[1];
    if (handler) return handler(route, request);
    // The plain GET of a socket's path while its places are free.
    if (SOCKET_PATHS.includes(pathname)) return route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad request' });
    if (pathname.startsWith('/lan/') || pathname === '/log/web' || pathname === '/navdata/near') return route.fulfill({ status: 404, body: '' });
    return serveDist(route);
  });
  await page.routeWebSocket(/^ws:\/\/tablet\.test:47810\//, (ws) => {
    if (sockets) return sockets(ws, new URL(ws.url()).pathname);
    return undefined;
  });
  if (before) await before(page);
  await page.goto(`${TABLET}${path}`);
  return {
    page,
    context,
    requests,
    consoleErrors,
    failed,
    expectRefusal(p) {
      expected.add(p);
    },
    async problems() {
      const violations = await page.evaluate(() => window.__violations).catch(() => []);
      return { violations, consoleErrors: [...consoleErrors], failed: [...failed] };
    },
  };
}

/**
 * Stands in for the service's panel socket (page.routeWebSocket), for the
 * page's answer to what a simulator sends: a welcome for `source`, the
 * status of `sims`, the readings of `values`, a heartbeat every second and a
 * result for every write or command (`result(frame)`, ok by default).
 * The returned object sends more while the page runs.
 */
export function fakePanelSocket({ source = 'xplane', sims = { xplane: { state: 'connected', detail: 'Cessna 172' } }, values = {}, result = () => ({ ok: true }) } = {}) {
  const fake = {
    sockets: [],
    frames: [],
    sims,
    send(message) {
      for (const ws of fake.sockets) ws.send(JSON.stringify({ source, ts: Date.now(), ...message }));
    },
    values(entries) {
      fake.send({ type: 'values', values: entries });
    },
    status(next) {
      fake.sims = next;
      fake.send({ type: 'status', sims: next });
    },
    handler(ws) {
      fake.sockets.push(ws);
      const beat = setInterval(() => ws.send(JSON.stringify({ source, ts: Date.now(), type: 'heartbeat' })), 1000);
      beat.unref();
      ws.onClose(() => {
        clearInterval(beat);
        fake.sockets = fake.sockets.filter((s) => s !== ws);
      });
      ws.onMessage((text) => {
        const frame = JSON.parse(String(text));
        fake.frames.push(frame);
        if (frame.type === 'set' || frame.type === 'command') ws.send(JSON.stringify({ ...result(frame), ref: frame.ref, ts: Date.now(), type: 'command_result' }));
      });
      ws.send(JSON.stringify({ app: 'vantrel-core', source, ts: Date.now(), type: 'welcome', v: 1, version: '0.2.0' }));
      ws.send(JSON.stringify({ source, ts: Date.now(), type: 'status', sims: fake.sims }));
      ws.send(JSON.stringify({ source, ts: Date.now(), type: 'values', values }));
    },
  };
  return fake;
}

/** Switches the page to the dark look or back, as a user does. */
export async function setLook(page, look) {
  const current = await page.evaluate(() => document.documentElement.dataset.look);
  if (current !== look) await page.locator('#look').click();
  await until(async () => (await page.evaluate(() => document.documentElement.dataset.look)) === look, `the ${look} look`);
}

/** What a pilot sees, read in the page: is everything live, the banner's words, are the mirrors back. */
function pilotView() {
  const ias = document.querySelector('.readout[data-key="ind.ias_kt"]');
  const banner = document.querySelector('#banner');
  const mirrors = Array.from(document.querySelectorAll('.mirror-status')).map((node) => node.textContent);
  return {
    live: document.querySelector('#connection').textContent === 'Connected' && (ias === null || ias.getAttribute('data-live') === 'true'),
    banner: banner.hidden ? null : banner.textContent,
    mirrorsBack: mirrors.every((words) => !/Connection lost|Connecting/.test(words)),
  };
}

/** What a pilot sees: is everything live, the banner's words, are the mirrors back. */
export function seen(page) {
  return page.evaluate(pilotView);
}

/** From now on, records how far any control moves in the frame the banner appears (px). */
export function watchBannerShift(page) {
  return page.evaluate(() => {
    const where = () => Array.from(document.querySelectorAll('main button, main input, main select, main a')).map((node) => node.getBoundingClientRect().top + window.scrollY);
    let last = where();
    window.__bannerShift = [];
    const tick = () => {
      last = where();
      window.requestAnimationFrame(tick);
    };
    window.requestAnimationFrame(tick);
    const banner = document.querySelector('#banner');
    new MutationObserver(() => {
      if (banner.hidden) return;
      const now = where();
      window.__bannerShift.push(Math.max(0, ...now.map((top, i) => Math.abs(top - (last[i] ?? top)))));
    }).observe(banner, { attributes: true, attributeFilter: ['hidden'] });
  });
}

/**
 * From now on the page records, as it happens, each change of what a pilot
 * sees (as seen() reads it) with the time it came. Timings read from this
 * record do not include the delay of asking the page, which a busy machine
 * stretches.
 */
export async function recordSeen(page) {
  // The same reading as seen(), handed to the page once.
  await page.evaluate(`window.__pilotView = ${pilotView.toString()}`);
  return page.evaluate(() => {
    const look = window.__pilotView;
    window.__seenLog = [];
    const note = () => {
      const now = look();
      const last = window.__seenLog.at(-1);
      if (!last || last.live !== now.live || last.banner !== now.banner || last.mirrorsBack !== now.mirrorsBack) window.__seenLog.push({ at: Date.now(), ...now });
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

/**
 * The first time, at or after `since`, that the page showed (by its record,
 * recordSeen) a state `wanted` accepts: `since` itself if it showed one
 * then already; null if never.
 */
export async function firstSeen(page, since, wanted) {
  const log = await page.evaluate(() => window.__seenLog);
  const then = log.filter((entry) => entry.at < since).at(-1);
  if (then && wanted(then)) return since;
  return log.find((entry) => entry.at >= since && wanted(entry))?.at ?? null;
}

/**
 * Asks `url` again and again, each ask given up after a short while, and
 * resolves with the time the first answer came: for a service that is
 * frozen or cut off, when it answers again.
 */
export async function firstAnswer(url) {
  for (;;) {
    try {
      const response = await fetch(url, { signal: AbortSignal.timeout(500) });
      const at = Date.now();
      await response.arrayBuffer();
      return at;
    } catch {
      // Not yet.
    }
  }
}
