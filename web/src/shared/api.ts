// HTTP calls to this page's server, with the credentials of server.ts.
//
// A 401 to a call that carried the token means the token is stale: the
// service was started again with a new one. Every further call would be
// refused too, and on the PC the service counts refusals and starts to
// delay them, so the first 401 stops all calls of the page for good.
// On a tablet a 401 means the device is not paired (any more): its
// credentials are dropped and the pairing page opens, which says why.
//
// On the PC the page first asks GET /health, which never refuses: its
// short form tells a key the service does not know before any call is
// refused, and a page opened without any key makes no call at all.

import { authHeaders, forgetDevice, isTablet, noteUnpaired, socketUrl, token } from './server';

export interface Reply {
  status: number;
  /** Parsed JSON body, or null when the body is not JSON. */
  json: unknown;
  /** The body as text (empty for JSON bodies read as JSON). */
  text: string;
}

/** Why the page stopped: no key in its address, or a key the service refuses. */
export type StaleWhy = 'no-key' | 'refused';

// The start script prints the address with the key as its "Panel page".
const REOPEN = 'Open the "Panel page" address the service printed when it started (it ends in ?t= and the access key), or open the panels from the Vantrel app.';

export const STALE_TEXTS: Record<StaleWhy, string> = {
  'no-key': `This address has no access key, so the page cannot reach the service. ${REOPEN}`,
  refused:
    'The service does not accept this page\'s access key: it was most likely started again with a new access key, so this page stopped. ' +
    `Open it again from the Vantrel app, or open the "Panel page" address the service printed when it started.`,
};

type StaleListener = (why: StaleWhy) => void;
let stale: StaleWhy | null = null;
const staleListeners: StaleListener[] = [];

export function isStale(): boolean {
  return stale !== null;
}

/** Why the page stopped, or null while it runs. */
export function staleWhy(): StaleWhy | null {
  return stale;
}

/** Marks the token stale (once) and tells every listener. */
export function markStale(why: StaleWhy = 'refused'): void {
  if (stale) return;
  stale = why;
  if (isTablet()) {
    forgetDevice();
    noteUnpaired();
    window.location.replace('/pair');
  }
  for (const listener of staleListeners) listener(why);
}

let access: Promise<void> | null = null;

/**
 * Resolves once the page may call the service. On the PC the first caller
 * asks GET /health; a short answer (or no key at all) stops the page before
 * any refused call. An unreachable service is left to the callers.
 */
export function accessChecked(): Promise<void> {
  if (isTablet()) return Promise.resolve();
  if (!access) {
    access = (async () => {
      if (!token()) return markStale('no-key');
      const form = await probeOnce();
      if (form === 'short') markStale('refused');
    })();
  }
  return access;
}

// Whether the service answers, as the page judges it. A socket that heard
// from the service within HEARING_MS hears it; one check that went
// unanswered (a probe of a dropped socket) says nothing while another socket
// hears the service: that socket's own end is what failed. Only when no
// socket hears it and a check went unanswered does the service count as not
// answering, until anything of it comes again.
const HEARING_MS = 3000;
const heard = new Map<object, number>();
let answering = true;
// performance.now() when anything of the service last came.
let lastHeardAt = -Infinity;

type ReachListener = (reachable: boolean) => void;
const reachListeners: ReachListener[] = [];

/**
 * Told when the service stops answering (false), when it answers again
 * (true), and when the reason it is not heard changes (silence()).
 */
export function onReachability(listener: ReachListener): void {
  reachListeners.push(listener);
}

/** False while no socket hears the service and its last check went unanswered. */
export function isAnswering(): boolean {
  return answering;
}

/** True while the browser says this device has no network. */
export function isOffline(): boolean {
  return typeof navigator !== 'undefined' && navigator.onLine === false;
}

function hearing(): boolean {
  const since = performance.now() - HEARING_MS;
  for (const at of heard.values()) if (at > since) return true;
  return false;
}

function setAnswering(now: boolean): void {
  if (answering === now) return;
  answering = now;
  tellReach();
  // Back after an outage: every socket still waiting for its next try goes
  // now, not when its delay runs out.
  if (now) wakeAll();
  else listenForReturn();
}

// While the service is not heard, the page asks about once a second whether
// it answers again: a socket's try made while the link was down waits in
// the network until its own limit, seconds after the link is back, and the
// page would learn of the return only then.
//
// A tablet knocks first: a socket to a mirror of no screen, which the LAN
// server refuses at once without taking a place, given up after KNOCK_MS.
// That is a few seconds, not one: a PC busy with a simulator can take over a
// second to answer, and a knock (or a try, panel-socket.ts) given up before
// its answer never finds a PC that is back. A knock given up has waited
// long enough: the next goes at once, its first packet on a link that may
// carry again. Only a knock that ended by itself (the link carries again)
// is followed by an HTTP check. The browser keeps
// connecting for a request given up while the link is down, and with a few
// of those waiting it opens no new connection to the PC: every call made
// once the link is back would wait for one of them to get through, seconds
// later. A socket given up stops connecting.
const LISTEN_EVERY_MS = 1000;
const LISTEN_MS = 1000;
export const KNOCK_MS = 3000;
let listening = false;

function listenForReturn(): void {
  if (listening || typeof window === 'undefined') return;
  listening = true;
  const next = (delay = LISTEN_EVERY_MS): void => {
    window.setTimeout(() => {
      if (answering || stale) {
        listening = false;
        return;
      }
      // Offline or hidden, the browser tells when it is back or shown.
      if (isOffline() || document.visibilityState === 'hidden') return next();
      if (!isTablet()) {
        // Unanswered, it says nothing new: the sockets' own checks tell.
        void probeOnce(LISTEN_MS).then((form) => {
          if (form !== 'down') noteAnswered();
          next();
        });
        return;
      }
      // The sockets of a tablet ask nothing after a try they gave up while
      // the PC is not heard: what these checks find is all there is.
      const askedAt = performance.now();
      let gaveUp = false;
      void knock()
        .then((carries) => {
          gaveUp = !carries && performance.now() - askedAt >= KNOCK_MS;
          return carries ? probeOnce() : 'down';
        })
        .then((form) => {
          noteReachable(form !== 'down', askedAt);
          next(gaveUp ? 0 : LISTEN_EVERY_MS);
        });
    }, delay);
  };
  next();
}

/** True when a knock at the LAN server ended by itself within KNOCK_MS. */
function knock(): Promise<boolean> {
  return new Promise((resolve) => {
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl('/mirror/knock'));
    } catch {
      return resolve(false);
    }
    const timer = window.setTimeout(() => {
      ws.onclose = null;
      ws.close();
      resolve(false);
    }, KNOCK_MS);
    ws.onclose = () => {
      window.clearTimeout(timer);
      resolve(true);
    };
  });
}

function tellReach(): void {
  for (const listener of reachListeners) listener(answering);
}

// Set while what the page missed is this device's doing: it went offline,
// and nothing of the service came since, nor did a check fail while online.
// A check that failed offline says nothing of the service.
let offlineSpell = false;
// performance.now() when this device last came back online, and whether a
// check asked since then failed.
let backOnlineAt = -Infinity;
let failedSinceBack = false;

/**
 * Why the page does not hear the service: 'offline' while this device has
 * no network, 'returning' once it is back until the service answers (or a
 * check fails), 'silent' otherwise.
 */
export function silence(): 'offline' | 'returning' | 'silent' {
  if (isOffline()) return 'offline';
  return offlineSpell ? 'returning' : 'silent';
}

if (typeof window !== 'undefined') {
  window.addEventListener('offline', () => {
    offlineSpell = true;
    tellReach();
  });
  // Back online, the page does not know yet whether the service answers:
  // it is not said to be silent for what went unanswered while offline.
  window.addEventListener('online', () => {
    backOnlineAt = performance.now();
    failedSinceBack = false;
    if (!answering && offlineSpell) setAnswering(true);
    else tellReach();
  });
}

/** The result of a check asked at `askedAt` (performance.now()): did the service answer it? */
export function noteReachable(answered: boolean, askedAt = performance.now()): void {
  if (answered) return noteAnswered();
  // The service answered since it was asked: this check failed on a link
  // that is back, and says nothing of the service now.
  if (askedAt < lastHeardAt) return;
  // Asked while this device was offline, it failed for that.
  if (!isOffline() && askedAt < backOnlineAt) return;
  // Just back online, a device's network may not carry yet: the first
  // failed check leaves it "connecting again", a second one blames the
  // service.
  if (!isOffline() && offlineSpell && !failedSinceBack) {
    failedSinceBack = true;
    return;
  }
  const before = silence();
  offlineSpell = isOffline();
  if (!hearing()) setAnswering(false);
  if (silence() !== before) tellReach();
}

/**
 * Something of the service came (a message, a reply). `socket` names the
 * socket that heard it, which counts as hearing the service for a while.
 */
export function noteAnswered(socket?: object): void {
  lastHeardAt = performance.now();
  if (socket) heard.set(socket, lastHeardAt);
  offlineSpell = false;
  setAnswering(true);
}

/** `socket` dropped or went quiet: it no longer hears the service. */
export function noteUnheard(socket: object): void {
  heard.delete(socket);
}

type WakeListener = () => void;
const wakeListeners = new Set<WakeListener>();
let wakeWired = false;

function wakeAll(): void {
  for (const listener of Array.from(wakeListeners)) listener();
}

/**
 * Calls `listener` whenever a waiting socket should try again at once: the
 * service answered again, the page is shown again, or the browser is back
 * online. Returns the call that ends it.
 */
export function onWake(listener: WakeListener): () => void {
  if (!wakeWired) {
    wakeWired = true;
    window.addEventListener('online', wakeAll);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') wakeAll();
    });
  }
  wakeListeners.add(listener);
  return () => wakeListeners.delete(listener);
}

export function onStale(listener: StaleListener): void {
  staleListeners.push(listener);
  if (stale) listener(stale);
}

export class StaleError extends Error {
  constructor() {
    super('this page has no access key the service accepts');
  }
}

// A call the service does not answer within its limit is given up: a
// silent link or a frozen service would otherwise hold it (and the button
// that made it) until the network gives up, minutes later, and then hand
// over an answer for a moment long past. Routes that wait on slow work of
// their own are given a longer limit by their callers.
const CALL_MS = 5000;

/** A call given up: the service did not answer within its limit. */
export class NoAnswerError extends Error {
  constructor(limitMs: number) {
    super(`The service did not answer within ${Math.round(limitMs / 1000)} s.`);
  }
}

export async function call(method: 'GET' | 'POST', path: string, body?: unknown, limitMs = CALL_MS): Promise<Reply> {
  await accessChecked();
  if (stale) throw new StaleError();
  const headers: Record<string, string> = { ...authHeaders() };
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  const init: RequestInit = { method, headers, cache: 'no-store', credentials: 'omit', signal: controller?.signal };
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  // Without AbortController (older tablets) the request runs on, but its
  // answer is no longer waited for.
  let timer: number | undefined;
  const givenUp = new Promise<never>((_, reject) => {
    timer = window.setTimeout(() => {
      controller?.abort();
      reject(new NoAnswerError(limitMs));
    }, limitMs);
  });
  givenUp.catch(() => undefined);
  try {
    const response = await Promise.race([fetch(path, init), givenUp]);
    noteAnswered();
    if (response.status === 401) {
      markStale();
      throw new StaleError();
    }
    const text = await Promise.race([response.text(), givenUp]);
    let json: unknown = null;
    if ((response.headers.get('content-type') ?? '').includes('json')) {
      try {
        json = JSON.parse(text);
      } catch {
        json = null;
      }
    }
    return { status: response.status, json, text };
  } catch (error) {
    // The abort's own error stands for the limit that caused it.
    if (controller?.signal.aborted) throw new NoAnswerError(limitMs);
    throw error;
  } finally {
    window.clearTimeout(timer);
  }
}

export const get = (path: string, limitMs?: number) => call('GET', path, undefined, limitMs);
export const post = (path: string, body?: unknown, limitMs?: number) => call('POST', path, body, limitMs);

/**
 * After a socket dropped: may this page go on? "long" means yes (back off
 * and reconnect), "short" that its credentials are refused (stop), "down"
 * that the service did not answer. The PC asks GET /health which form it
 * gets for the token. A tablet cannot tell a refused hello from a slow one
 * by the close, so it checks its credentials with an empty POST /log/web:
 * only a 401 there unpairs it.
 */
export async function probeHealth(): Promise<'long' | 'short' | 'down'> {
  if (!isTablet() && !token()) return 'short';
  const askedAt = performance.now();
  const form = await probeOnce();
  noteReachable(form !== 'down', askedAt);
  return form;
}

// A check the service does not answer within this long counts as
// unanswered: a lost link or a frozen service would otherwise keep it
// waiting on the network's own retries, for a minute or more.
const PROBE_MS = 3000;

async function probeOnce(limitMs = PROBE_MS): Promise<'long' | 'short' | 'down'> {
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = controller ? window.setTimeout(() => controller.abort(), limitMs) : undefined;
  const signal = controller?.signal;
  try {
    if (isTablet()) {
      const response = await fetch('/log/web', { method: 'POST', headers: { ...authHeaders(), 'content-type': 'application/json' }, body: '[]', cache: 'no-store', credentials: 'omit', signal });
      return response.status === 401 ? 'short' : 'long';
    }
    const response = await fetch('/health', { headers: authHeaders(), cache: 'no-store', credentials: 'omit', signal });
    if (!response.ok) return 'down';
    const body = (await response.json()) as Record<string, unknown>;
    return typeof body.version === 'string' ? 'long' : 'short';
  } catch {
    return 'down';
  } finally {
    window.clearTimeout(timer);
  }
}

// A page in view tries again at least this often, so it is live again
// within a few seconds of the service answering; a hidden page backs off
// further and tries at once when it is shown (onWake).
const VISIBLE_RETRY_MAX_MS = 2000;

/**
 * Reconnect delays: 1 s doubling to `maxMs` (30 s), at most `visibleMaxMs`
 * (2 s) while the page is visible, each within a tenth either way; a
 * delay the failed try's own wait already covered is up to a fifth of it.
 */
export class Backoff {
  private delay = 1000;
  constructor(
    private readonly maxMs = 30000,
    private readonly visibleMaxMs = VISIBLE_RETRY_MAX_MS,
  ) {}
  /**
   * The next delay. `waitedMs` is how long the failed try already waited
   * for an answer that never came (a silent socket, a check that timed
   * out): that wait counts towards the delay, so a page that lost its link
   * tries again as soon as it has waited its due, and one whose tries are
   * refused at once still keeps its pace.
   */
  next(waitedMs = 0): number {
    const visible = document.visibilityState !== 'hidden';
    const base = Math.min(this.delay, visible ? this.visibleMaxMs : this.maxMs);
    this.delay = Math.min(this.delay * 2, this.maxMs);
    // The spread comes after the wait is taken off: pages that lost the
    // service at the same moment have all waited their due, and would
    // otherwise try again in step.
    const spread = base * 0.1;
    return Math.max(0, base - spread - waitedMs) + Math.random() * 2 * spread;
  }
  reset(): void {
    this.delay = 1000;
  }
}

/** A field of a JSON object, or undefined. */
export function field(value: unknown, name: string): unknown {
  if (value && typeof value === 'object' && !Array.isArray(value)) return (value as Record<string, unknown>)[name];
  return undefined;
}

export function textOf(reply: Reply): string {
  return reply.text.trim() || `HTTP ${reply.status}`;
}
