// The panel socket (GET /ws): live values, statuses, GPS key echoes, and the
// writes and commands of this page with their results.
//
// A refused handshake shows in the browser only as close code 1006, so after
// every drop the page asks GET /health which form it gets: the long form
// means the service knows the token (back off and reconnect), the short form
// that the service was started again with a new token (stop for good). A
// tablet sends its device hello as the first frame and checks its
// credentials instead (api.ts). A tablet's socket that ended before its
// first message may have been refused for want of a place (places.ts): the
// page is then 'full', not a lost connection, until a try gets in or ends
// otherwise, and tries as soon as the route stops saying every place is held.

import { Backoff, KNOCK_MS, accessChecked, isAnswering, markStale, isStale, noteAnswered, noteUnheard, onWake, probeHealth } from './api';
import { PlaceWatch, logPlacesRefused, placesRefusal, placesText, placesWait, sameWait, type PlacesRefusal } from './places';
import { helloFrame, isTablet, onPageLeave, socketTurn, socketUrl } from './server';

export type Validity = 'ok' | 'unpowered' | 'failed' | 'unavailable';
export const VALIDITIES: readonly Validity[] = ['ok', 'unpowered', 'failed', 'unavailable'];

export interface Reading {
  v: number | null;
  validity: Validity;
}

/** The number of `reading`, or null for a reading the aircraft does not have. */
export function readingValue(reading: Reading | null): number | null {
  return reading && reading.validity !== 'unavailable' ? reading.v : null;
}

export interface SimStatus {
  state: string;
  detail: string | null;
  simVersion: string | null;
}

export interface WriteResult {
  ok: boolean;
  reason: string | null;
}

export type Connection = 'connecting' | 'open' | 'waiting' | 'full' | 'stale';

export interface PanelListener {
  /** Also told again each second while 'full' counts down the time a place frees in. */
  connection?(state: Connection): void;
  welcome?(source: string | null): void;
  status?(sims: Record<string, SimStatus>, source: string | null): void;
  /** Keys of `source` whose reading changed. */
  values?(source: string, keys: string[]): void;
  /** A GPS key pressed in the simulator, to add to the list. */
  gpsKey?(source: string, command: string, seq: number): void;
  /** The keys pressed in `source` since it became the active source, oldest first: the list as it is now. */
  gpsKeys?(source: string | null, commands: string[]): void;
}

// The hub sends a heartbeat every second: a socket that hears nothing for
// this long is dead, even if the browser has not noticed (a link that loses
// every packet, a frozen service).
const SILENCE_MS = 3000;
// A socket without its first message this long after it was made is given
// up: the handshake waits on a link or a service that does not answer.
// Short, so a try made while the link was down does not hold the next one
// back long after the link is back.
const HANDSHAKE_MS = 5000;
const NOT_CONNECTED = 'not connected to the service';
const LOST = 'the connection to the service was lost before an answer came';

function asObject(value: unknown): Record<string, unknown> | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function asText(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function asReading(value: unknown): Reading | null {
  const entry = asObject(value);
  if (!entry) return null;
  const word = entry.validity;
  // Judge a reading by its validity word alone; a word we do not know is
  // no reading rather than a guess.
  const validity = VALIDITIES.includes(word as Validity) ? (word as Validity) : 'unavailable';
  const v = typeof entry.v === 'number' && Number.isFinite(entry.v) ? entry.v : null;
  return { v, validity: v === null && validity === 'ok' ? 'unavailable' : validity };
}

/**
 * A tablet's try that has not reached the PC while the PC is not heard: it
 * is given up as soon as a knock would be (api.ts). While it connects it
 * holds back the page's other sockets, and the browser connects only one
 * socket to the PC at a time.
 */
export function unheardTry(ws: WebSocket): boolean {
  return isTablet() && !isAnswering() && ws.readyState === WebSocket.CONNECTING;
}

/**
 * The check after a dropped socket, or 'down' without asking for a try of a
 * tablet that the page gave up while the PC is not heard: it found nothing
 * new, and a call made while the link is down keeps the browser connecting
 * long after it is given up (api.ts).
 */
export function skipCheck(gaveUp: boolean): Promise<'long' | 'short' | 'down'> {
  return gaveUp && isTablet() && !isAnswering() ? Promise.resolve('down') : probeHealth();
}

export class PanelSocket {
  /** Readings per source: merged from every "values" message, replaced by a snapshot. */
  readonly store = new Map<string, Map<string, Reading>>();
  activeSource: string | null = null;
  sims: Record<string, SimStatus> = {};
  connection: Connection = 'connecting';
  /** While 'full': why no place was free. */
  refusal: PlacesRefusal = { limit: 0, earlier: null };

  private ws: WebSocket | null = null;
  // Sources whose readings are kept from before the service last called
  // them not connected: only the last known ones, dropped when the source
  // comes back, since what it holds now may differ from all of them.
  private gone = new Set<string>();
  private listeners: PanelListener[] = [];
  private nextRef = 1;
  private pending = new Map<number, (result: WriteResult) => void>();
  // The hub counts the GPS keys of the active source from 1 again at every
  // change of the active source: this is the source the count belongs to
  // and the number of the newest key shown.
  private gps: { source: string | null; seq: number } = { source: null, seq: 0 };
  // The type of the message before, and the keys of the last "values": a
  // "gps_replay" comes only at the end of what a new or lagging connection
  // is sent, right after the status and the values the service holds now.
  private lastType: unknown = null;
  private lastValues: { source: string; keys: string[] } | null = null;
  private lastMessage = 0;
  private backoff = new Backoff();
  private retryTimer: number | undefined;
  // While 'full' with a time left: tells the listeners again each second.
  private countdown: number | undefined;
  private watchdog: number | undefined;
  private started = false;
  private release: () => void = () => undefined;
  private answered = false;
  // The try now running was made while the page did not hear the service.
  private triedUnheard = false;
  private leaveWired = false;
  private opening = false;
  // True while the check after a dropped socket is on its way.
  private checking = false;
  private askingPlaces = false;
  // A wake came while a try or its check was on its way: should it fail,
  // the next try goes at once.
  private wokenMeanwhile = false;

  // While 'full': asks whether a place is free, and tries once one is.
  private readonly placeWatch: PlaceWatch;

  constructor(private readonly path = '/ws') {
    this.placeWatch = new PlaceWatch(path, {
      refused: () => this.started && this.connection === 'full',
      trying: () => this.ws !== null || this.opening || this.checking,
      tryNow: () => {
        if (this.retryTimer !== undefined) window.clearTimeout(this.retryTimer);
        this.retryTimer = undefined;
        this.open();
      },
      // The listeners are told only when the words change.
      stillRefused: (now) => {
        const next = sameWait(this.refusal, now);
        if (placesText('data', next) !== placesText('data', this.refusal)) this.refused(now);
        else this.refusal = next;
      },
    });
  }

  listen(listener: PanelListener): void {
    this.listeners.push(listener);
  }

  start(): void {
    if (this.started) return;
    if (!this.leaveWired) {
      this.leaveWired = true;
      onPageLeave(
        () => this.leave(),
        () => this.start(),
      );
      onWake(() => this.wake());
    }
    this.started = true;
    this.watchdog = window.setInterval(() => this.checkSilence(), 500);
    this.open();
  }

  /** The page is left: its socket closes now, not when the browser gets to it. */
  private leave(): void {
    if (!this.started) return;
    this.started = false;
    this.stop();
    noteUnheard(this);
    const ws = this.ws;
    this.ws = null;
    this.release();
    this.release = () => undefined;
    if (ws) {
      ws.onopen = null;
      ws.onmessage = null;
      ws.onclose = null;
      ws.close();
    }
    for (const resolve of this.pending.values()) resolve({ ok: false, reason: LOST });
    this.pending.clear();
    this.setConnection('waiting');
  }

  /**
   * Whether the readings of `source` are live: the socket is open and the
   * service reports that source connected. Readings kept from before a drop,
   * or of a connector that stopped, are only the last known ones.
   */
  isLive(source = this.activeSource): boolean {
    if (this.connection !== 'open' || source === null) return false;
    const sim = this.sims[source];
    return sim === undefined || sim.state === 'connected';
  }

  /** Whether any reading of `source` is kept, live or last known. */
  hasReadings(source = this.activeSource): boolean {
    if (source === null) return false;
    return (this.store.get(source)?.size ?? 0) > 0;
  }

  reading(key: string, source = this.activeSource): Reading | null {
    if (source === null) return null;
    return this.store.get(source)?.get(key) ?? null;
  }

  set(key: string, value: number): Promise<WriteResult> {
    return this.request({ type: 'set', id: key, value });
  }

  command(name: string): Promise<WriteResult> {
    return this.request({ type: 'command', id: name });
  }

  private request(frame: Record<string, unknown>): Promise<WriteResult> {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN || this.connection !== 'open') {
      return Promise.resolve({ ok: false, reason: NOT_CONNECTED });
    }
    // A counter, not crypto.randomUUID: older tablets lack it.
    const ref = this.nextRef++;
    return new Promise((resolve) => {
      this.pending.set(ref, resolve);
      ws.send(JSON.stringify({ ...frame, ref }));
    });
  }

  private emit<K extends keyof PanelListener>(name: K, ...args: Parameters<NonNullable<PanelListener[K]>>): void {
    for (const listener of this.listeners) {
      const fn = listener[name] as ((...a: unknown[]) => void) | undefined;
      if (fn) fn.apply(listener, args);
    }
  }

  private setConnection(state: Connection): void {
    if (this.connection === state) return;
    this.connection = state;
    if (state !== 'full') {
      this.stopCountdown();
      this.placeWatch.stop();
    }
    this.emit('connection', state);
  }

  /** 'full' for `refusal`; its words count down the time left, if it has one. */
  private refused(refusal: PlacesRefusal): void {
    this.refusal = this.connection === 'full' ? sameWait(this.refusal, refusal) : refusal;
    if (this.connection === 'full') this.emit('connection', 'full');
    else this.setConnection('full');
    if (this.started) this.placeWatch.start();
    if (!this.refusal.earlier) return this.stopCountdown();
    if (this.countdown !== undefined) return;
    this.countdown = window.setInterval(() => {
      if (this.connection === 'full') this.emit('connection', 'full');
    }, 1000);
  }

  private stopCountdown(): void {
    if (this.countdown !== undefined) window.clearInterval(this.countdown);
    this.countdown = undefined;
  }

  private open(): void {
    if (isStale()) return this.setConnection('stale');
    if (this.ws || this.opening) return;
    // A try of a refused page is still a refused page until it gets in.
    if (this.connection !== 'full') this.setConnection('connecting');
    this.opening = true;
    void accessChecked()
      .then(() => socketTurn())
      .then((release) => {
        this.opening = false;
        this.openNow(release);
      });
  }

  private openNow(release: () => void): void {
    if (isStale()) {
      release();
      return this.setConnection('stale');
    }
    if (!this.started || this.ws) {
      release();
      return;
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl(this.path));
    } catch {
      release();
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    this.release = release;
    this.answered = false;
    this.triedUnheard = !isAnswering();
    this.lastMessage = performance.now();
    const hello = helloFrame();
    ws.onopen = () => {
      if (hello !== null && this.ws === ws) ws.send(hello);
    };
    ws.onmessage = (event) => {
      if (this.ws !== ws) return;
      this.answered = true;
      this.wokenMeanwhile = false;
      release();
      noteAnswered(this);
      this.lastMessage = performance.now();
      if (typeof event.data === 'string') this.handle(event.data);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.dropped();
    };
  }

  /**
   * Gives up on the current socket and decides how to go on. `gaveUp`: the
   * page gave up on it (it did not end by itself).
   */
  private dropped(gaveUp = false): void {
    const ws = this.ws;
    this.ws = null;
    noteUnheard(this);
    // A socket closed before its first message may have had its hello
    // refused: the page's other sockets wait for the check below.
    const release = this.release;
    this.release = () => undefined;
    if (this.answered) release();
    if (ws) {
      ws.onopen = null;
      ws.onmessage = null;
      ws.onclose = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    }
    for (const resolve of this.pending.values()) resolve({ ok: false, reason: LOST });
    this.pending.clear();
    // A socket that never answered lost nothing yet: the checks below tell
    // whether it was refused for want of a place.
    const answered = this.answered;
    if (answered) this.setConnection('waiting');
    this.checking = true;
    void skipCheck(gaveUp)
      .then(async (form) => ({ form, full: form === 'long' && !answered ? await placesRefusal(this.path) : null }))
      .then(({ form, full }) => {
        this.checking = false;
        if (!this.started) return;
        if (form === 'short') {
          markStale();
          this.stop();
          this.setConnection('stale');
          return;
        }
        if (full !== null) {
          logPlacesRefused('data', full, this.path);
          this.refused(full);
        } else if (!(this.connection === 'full' && form === 'long' && !answered)) this.setConnection('waiting');
        // Otherwise a refused page's try was refused as a place was freeing:
        // it is still a refused page, and its next try likely gets in.
        release();
        // What this try and its check waited for nothing counts as waited.
        this.scheduleRetry(performance.now() - this.lastMessage);
      });
  }

  private scheduleRetry(waitedMs = 0): void {
    if (this.retryTimer !== undefined || isStale()) return;
    const delay = this.backoff.next(waitedMs);
    const woken = this.wokenMeanwhile;
    this.wokenMeanwhile = false;
    this.retryTimer = window.setTimeout(
      () => {
        this.retryTimer = undefined;
        this.open();
      },
      woken ? 0 : this.connection === 'full' ? placesWait(this.refusal, delay) : delay,
    );
  }

  /**
   * A reason to try at once: a socket waiting for its next try goes now.
   * Its delays go on growing from where they were, so a wake-up that comes
   * again and again is no storm of tries.
   */
  private wake(): void {
    if (!this.started || isStale()) return;
    this.askPlaces();
    // A try made while the service was not heard, still without an answer,
    // most likely waits in the network for a link that is back: a new one
    // goes now rather than when its limit runs out (or its grown delay).
    if (this.ws && !this.answered && this.triedUnheard && isAnswering()) {
      this.wokenMeanwhile = true;
      return this.dropped();
    }
    if (this.retryTimer === undefined) {
      // A try or the check after a drop is on its way (the check's own
      // answer may be the wake). Should it fail, the next try goes now,
      // not after a delay that grew while the service was away.
      if (!this.ws || !this.answered) this.wokenMeanwhile = true;
      return;
    }
    window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.open();
  }

  /**
   * Back after an outage, the next try may wait its turn behind the page's
   * other sockets, each checked in turn: while every place is held the page
   * says so now, not that it is connecting until its own try is refused.
   */
  private askPlaces(): void {
    if (this.askingPlaces || !isAnswering() || (this.connection !== 'connecting' && this.connection !== 'waiting')) return;
    this.askingPlaces = true;
    void placesRefusal(this.path).then((full) => {
      this.askingPlaces = false;
      // A try that got in meanwhile says what it found itself.
      if (full === null || !this.started || (this.connection !== 'connecting' && this.connection !== 'waiting')) return;
      logPlacesRefused('data', full, this.path);
      this.refused(full);
    });
  }

  private stop(): void {
    this.stopCountdown();
    this.placeWatch.stop();
    if (this.watchdog !== undefined) window.clearInterval(this.watchdog);
    if (this.retryTimer !== undefined) window.clearTimeout(this.retryTimer);
    this.watchdog = undefined;
    this.retryTimer = undefined;
  }

  private checkSilence(): void {
    if (isStale()) {
      this.stop();
      this.setConnection('stale');
      return;
    }
    const ws = this.ws;
    if (!ws) return;
    const quiet = performance.now() - this.lastMessage;
    if (quiet > (this.answered ? SILENCE_MS : unheardTry(ws) ? KNOCK_MS : HANDSHAKE_MS)) this.dropped(true);
  }

  private handle(text: string): void {
    let message: Record<string, unknown> | null;
    try {
      message = asObject(JSON.parse(text));
    } catch {
      return;
    }
    if (!message) return;
    switch (message.type) {
      case 'welcome':
        this.backoff.reset();
        // The snapshot that follows brings every reading afresh; what was
        // kept from before is not shown as current.
        this.store.clear();
        this.gone.clear();
        this.activeSource = asText(message.source);
        this.setConnection('open');
        this.emit('welcome', this.activeSource);
        // The list the service holds comes with the replay that follows;
        // none comes while no source is active.
        this.restartGpsKeys(this.activeSource);
        break;
      case 'status':
        this.onStatus(message);
        break;
      case 'heartbeat':
        this.onSource(message.source);
        break;
      case 'values':
        this.onValues(message);
        break;
      case 'gps_key':
        this.onGpsKey(message);
        break;
      case 'gps_replay':
        this.onGpsReplay(message);
        break;
      case 'command_result':
        this.onResult(message);
        break;
      default:
        break;
    }
    this.lastType = message.type;
  }

  private onSource(value: unknown): void {
    const source = asText(value);
    if (source !== this.activeSource) {
      this.activeSource = source;
      this.emit('status', this.sims, source);
    }
  }

  private onStatus(message: Record<string, unknown>): void {
    const sims = asObject(message.sims) ?? {};
    const next: Record<string, SimStatus> = {};
    for (const [name, raw] of Object.entries(sims)) {
      const entry = asObject(raw);
      if (!entry) continue;
      next[name] = {
        state: asText(entry.state) ?? 'not_running',
        detail: asText(entry.detail),
        simVersion: asText(entry.sim_version),
      };
    }
    for (const source of Array.from(this.store.keys())) {
      const state = next[source]?.state;
      // Every status lists every source the service knows: one it leaves
      // out has no readings there.
      if (state === undefined) {
        this.store.delete(source);
        this.gone.delete(source);
      } else if (state !== 'connected') this.gone.add(source);
      else this.forgetGone(source);
    }
    this.sims = next;
    this.activeSource = asText(message.source);
    this.emit('status', this.sims, this.activeSource);
    if (this.activeSource !== this.gps.source) this.restartGpsKeys(this.activeSource);
  }

  /** A change of the active source: the hub's list of keys is empty and its count starts again. */
  private restartGpsKeys(source: string | null): void {
    this.gps = { source, seq: 0 };
    this.emit('gpsKeys', source, []);
  }

  private onValues(message: Record<string, unknown>): void {
    const source = asText(message.source);
    const values = asObject(message.values);
    if (!source || !values) return;
    this.lastValues = { source, keys: Object.keys(values) };
    this.forgetGone(source);
    let readings = this.store.get(source);
    if (!readings) this.store.set(source, (readings = new Map()));
    const changed: string[] = [];
    for (const [key, raw] of Object.entries(values)) {
      const reading = asReading(raw);
      if (!reading) continue;
      const old = readings.get(key);
      if (old && old.v === reading.v && old.validity === reading.validity) continue;
      readings.set(key, reading);
      changed.push(key);
    }
    if (changed.length) this.emit('values', source, changed);
  }

  /** Drops the readings of `source` whose keys are not in `keys`, and tells the listeners. */
  private keepOnly(source: string, keys: Set<string>): void {
    const readings = this.store.get(source);
    if (!readings) return;
    const dropped = Array.from(readings.keys()).filter((key) => !keys.has(key));
    for (const key of dropped) readings.delete(key);
    if (readings.size === 0) this.store.delete(source);
    if (dropped.length) this.emit('values', source, dropped);
  }

  /** A source back after it was gone: its old readings are not current. */
  private forgetGone(source: string): void {
    if (this.gone.delete(source)) this.store.delete(source);
  }

  private onGpsKey(message: Record<string, unknown>): void {
    const source = asText(message.source);
    const command = asText(message.command);
    const seq = message.seq;
    if (!source || !command || typeof seq !== 'number') return;
    // A key of a source no longer active belongs to a count that ended; one
    // not above the count came with the replay already.
    if (source !== this.gps.source || seq <= this.gps.seq) return;
    this.gps.seq = seq;
    this.emit('gpsKey', source, command, seq);
  }

  /** The list as the hub holds it now (a new or lagging connection): it replaces what the page shows. */
  private onGpsReplay(message: Record<string, unknown>): void {
    const source = asText(message.source);
    const seq = message.seq;
    if (!source || typeof seq !== 'number' || !Array.isArray(message.commands)) return;
    const commands = message.commands.filter((command): command is string => typeof command === 'string');
    // What came just before is what the service holds now, and replaces
    // what the page holds: a snapshot without values means it holds none.
    if (this.lastType === 'values' && this.lastValues?.source === source) this.keepOnly(source, new Set(this.lastValues.keys));
    else if (this.lastType === 'status') this.keepOnly(source, new Set());
    this.gps = { source, seq };
    this.emit('gpsKeys', source, commands);
  }

  private onResult(message: Record<string, unknown>): void {
    const ref = message.ref;
    if (typeof ref !== 'number') return;
    const resolve = this.pending.get(ref);
    if (!resolve) return;
    this.pending.delete(ref);
    resolve({ ok: message.ok === true, reason: asText(message.reason) });
  }
}
