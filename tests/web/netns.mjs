// A wire for the tablet tests: two network namespaces, A for the service and
// the PC's browser and B for a tablet's browser, joined by a veth pair that
// reaches no other network. Making them needs root; the tests skip without.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { WAIT_MS, launchBrowser, startService, tempDir } from './harness.mjs';

export const ROOT = process.getuid?.() === 0;
export const SKIP = ROOT ? false : 'network namespaces need root';

/**
 * The names of one test file's wire: `tag` names its namespaces, `tabletEnd`
 * its tablet's veth end and `first` the second byte of its subnet, so files
 * that run at once never share a name or a subnet.
 */
// `bridge`: the PC's end is held by a Linux bridge that carries its address,
// as on a PC whose tablets reach it through a bridge of virtual machines.
// `phone`: a third namespace C, a phone, on a wire of its own to A (a
// subnet of its own, its third byte above any tablet wire's).
export function wireOf(tag, tabletEnd, first, { bridge = false, phone = false } = {}) {
  const pid = process.pid;
  const subnet = `10.${first + (pid % 100)}.${Math.floor(pid / 100) % 250}`;
  const phoneNet = `10.${first + (pid % 100)}.${250 + (pid % 5)}`;
  return {
    phone: phone
      ? { c: `vt${tag}${pid}c`, vethA: `lan${pid}${tag[0]}p`.slice(0, 15), vethC: `${tabletEnd}${pid}c`.slice(0, 15), addressA: `${phoneNet}.1`, addressC: `${phoneNet}.2` }
      : null,
    a: `vt${tag}${pid}a`,
    b: `vt${tag}${pid}b`,
    // The PC's end is named as a home adapter ("lan"): a veth is otherwise
    // ranked virtual, and the Tablets page would warn about it.
    vethA: `lan${pid}${tag[0]}`.slice(0, 15),
    vethB: `${tabletEnd}${pid}b`.slice(0, 15),
    bridge: bridge ? `br${pid}${tag[0]}`.slice(0, 15) : null,
    subnet,
    addressA: `${subnet}.1`,
    addressB: `${subnet}.2`,
  };
}

function ip(args, ns) {
  const argv = ns ? ['netns', 'exec', ns, 'ip', ...args] : args;
  const out = spawnSync('ip', argv, { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`ip ${argv.join(' ')}: ${out.stderr}`);
}

export function removeWire(net) {
  for (const ns of [net.a, net.b, net.phone?.c]) if (ns) spawnSync('ip', ['netns', 'del', ns]);
}

/** Makes both namespaces anew, with the veth pair up and addressed. */
export function makeWire(net) {
  removeWire(net);
  ip(['netns', 'add', net.a]);
  ip(['netns', 'add', net.b]);
  ip(['link', 'add', net.vethA, 'netns', net.a, 'type', 'veth', 'peer', 'name', net.vethB, 'netns', net.b]);
  if (net.bridge) {
    ip(['link', 'add', net.bridge, 'type', 'bridge'], net.a);
    ip(['link', 'set', net.vethA, 'master', net.bridge], net.a);
    ip(['link', 'set', net.vethA, 'up'], net.a);
  }
  for (const [ns, dev, addr] of [
    [net.a, net.bridge ?? net.vethA, net.addressA],
    [net.b, net.vethB, net.addressB],
  ]) {
    ip(['link', 'set', 'lo', 'up'], ns);
    ip(['addr', 'add', `${addr}/24`, 'dev', dev], ns);
    ip(['link', 'set', dev, 'up'], ns);
  }
  const { phone } = net;
  if (!phone) return;
  ip(['netns', 'add', phone.c]);
  ip(['link', 'add', phone.vethA, 'netns', net.a, 'type', 'veth', 'peer', 'name', phone.vethC, 'netns', phone.c]);
  ip(['link', 'set', 'lo', 'up'], phone.c);
  for (const [ns, dev, addr] of [
    [net.a, phone.vethA, phone.addressA],
    [phone.c, phone.vethC, phone.addressC],
  ]) {
    ip(['addr', 'add', `${addr}/24`, 'dev', dev], ns);
    ip(['link', 'set', dev, 'up'], ns);
  }
}

/** A Chromium whose every process lives in namespace `ns` (a script in `folder`). */
export function chromiumIn(folder, ns) {
  const path = join(folder, `chromium-${ns}`);
  writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${ns} /usr/lib/chromium/chromium "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

/** A call of the control API from the PC's page `pc`, with its token. */
export function controlFrom(pc, method, path) {
  return pc.evaluate(
    async ([m, p]) => {
      const response = await fetch(p, { method: m, headers: { 'x-vantrel-token': sessionStorage.getItem('vantrel.token') ?? '' } });
      return { status: response.status, body: await response.text() };
    },
    [method, path],
  );
}

function macOf(ns, dev) {
  const out = spawnSync('ip', ['netns', 'exec', ns, 'ip', '-j', 'link', 'show', 'dev', dev], { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`ip link show ${dev}: ${out.stderr}`);
  return JSON.parse(out.stdout)[0].address;
}

/**
 * Cuts the wire silently, as a Wi-Fi link that loses every packet: each end
 * sends to a hardware address nobody has, so the other end drops every frame
 * unseen. Neither side gets a reset, an unreachable error or a link change.
 */
// The wire's two ends: the tablet's, or (`phone`) the phone's.
function endsOf(net, phone) {
  if (!phone) return { a: net.a, far: net.b, vethA: net.vethA, vethFar: net.vethB, addressA: net.addressA, addressFar: net.addressB };
  const p = net.phone;
  return { a: net.a, far: p.c, vethA: p.vethA, vethFar: p.vethC, addressA: p.addressA, addressFar: p.addressC };
}

// `phone`: the phone's wire instead of the tablet's.
export function cutWire(net, { phone = false } = {}) {
  const e = endsOf(net, phone);
  ip(['neigh', 'replace', e.addressFar, 'lladdr', '02:00:00:00:0b:0b', 'dev', e.vethA, 'nud', 'permanent'], e.a);
  ip(['neigh', 'replace', e.addressA, 'lladdr', '02:00:00:00:0a:0a', 'dev', e.vethFar, 'nud', 'permanent'], e.far);
}

/** Joins the wire again after cutWire. */
export function mendWire(net, { phone = false } = {}) {
  const e = endsOf(net, phone);
  ip(['neigh', 'replace', e.addressFar, 'lladdr', macOf(e.far, e.vethFar), 'dev', e.vethA, 'nud', 'permanent'], e.a);
  ip(['neigh', 'replace', e.addressA, 'lladdr', macOf(e.a, e.vethA), 'dev', e.vethFar, 'nud', 'permanent'], e.far);
}

// Simulator windows for the mirrors: a private X display (filesystem
// socket only, so the service reaches it from its namespace) and the test
// window program under the titles of the pop-outs.
const WINDOW = process.env.VANTREL_TEST_WINDOW;

/** Starts Xvfb; resolves with its DISPLAY and its end, or null without one. */
export async function startDisplay() {
  if (!WINDOW || !existsSync(WINDOW) || spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return null;
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1920x1080x24'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: false });
  const number = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), WAIT_MS);
    createInterface({ input: xvfb.stdio[3] }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    xvfb.once('exit', () => resolve(null));
  });
  if (!number) {
    xvfb.kill();
    return null;
  }
  return { display: `:${number}`, stop: () => xvfb.kill() };
}

/** A simulator pop-out window titled `title` on `display`; ends with its `close()`. */
export async function simulatorWindow(display, title) {
  const child = spawn(WINDOW, ['X-System', '1000', '700', title], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'ignore'] });
  const ready = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), WAIT_MS);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.startsWith('ready '));
    });
  });
  assert.ok(ready, `the ${title} window did not open`);
  return {
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      }),
  };
}

/**
 * What the tablet tests start from, on the wire `net`: the service in A with
 * tablet access on, the PC's page open on it there, and a browser in B that
 * finds the service by its announced name. Filled in by a `before` this
 * registers; the file's own `before` hooks start alongside it, so they wait
 * for `scene.ready` first. Its `after` wakes a frozen service, ends it all
 * and removes the wire. A test that starts the service anew stores it in
 * `scene.service`, so it is ended too.
 */
// `windows`: the service gets a private X display for simulator windows
// (scene.display, null where Xvfb or the window program is missing). A wire
// with a phone gets a browser there too (scene.phoneBrowser).
export function pcAndTablet(net, tag, { windows = false } = {}) {
  let made;
  const scene = { ready: new Promise((resolve) => (made = resolve)), display: null };
  scene.startService = (options = {}) => startService({ ...options, prefix: ['ip', 'netns', 'exec', net.a], env: { COMPUTERNAME: '', HOSTNAME: '', DISPLAY: scene.display ?? '' } });
  scene.control = (method, path) => controlFrom(scene.pc, method, path);
  before(async () => {
    if (!ROOT) return made();
    try {
      await setUp();
    } finally {
      made();
    }
  });
  async function setUp() {
    makeWire(net);
    scene.scripts = tempDir(`netns-${tag}`);
    if (windows) {
      scene.screen = await startDisplay();
      scene.display = scene.screen?.display ?? null;
    }
    scene.service = await scene.startService();
    scene.pcBrowser = await launchBrowser({ executablePath: chromiumIn(scene.scripts, net.a) });
    scene.pc = await (await scene.pcBrowser.newContext()).newPage();
    await scene.pc.goto(`${scene.service.base}/?t=${scene.service.token}`);
    await scene.pc.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const enabled = await scene.control('POST', '/lan/enable');
    assert.equal(enabled.status, 200, enabled.body);
    scene.lan = JSON.parse(enabled.body);
    scene.lan.base = `http://vantrel-${scene.lan.host_id}.local:${scene.lan.port}`;
    scene.tabletBrowser = await launchBrowser({ executablePath: chromiumIn(scene.scripts, net.b), resolve: `MAP vantrel-${scene.lan.host_id}.local ${net.addressA}` });
    if (net.phone) scene.phoneBrowser = await launchBrowser({ executablePath: chromiumIn(scene.scripts, net.phone.c), resolve: `MAP vantrel-${scene.lan.host_id}.local ${net.phone.addressA}` });
  }
  after(async () => {
    // A test that failed midway leaves no frozen service behind.
    scene.service?.signal('SIGCONT');
    await scene.tabletBrowser?.close().catch(() => undefined);
    await scene.phoneBrowser?.close().catch(() => undefined);
    await scene.pcBrowser?.close().catch(() => undefined);
    if (scene.service) assert.equal(await scene.service.stop(), 0, 'the service ends cleanly on SIGTERM');
    scene.screen?.stop();
    if (ROOT) removeWire(net);
    if (scene.scripts) rmSync(scene.scripts, { recursive: true, force: true });
  });
  return scene;
}
