// A mirror socket (GET /mirror/{unit}) drawn onto a canvas.
//
// Pictures arrive as 8 bytes of capture time (little-endian double) and one
// JPEG. Only the newest picture per animation frame is decoded; it is
// decoded with createImageBitmap, which the page's content policy allows
// where an <img> with a blob: address is blocked, and every bitmap is closed
// once drawn.
//
// A picture is the sign of a live mirror: while pictures come the server
// sends no further status, so the first one drawn turns the status to
// "streaming". Any other status, or a lost socket, greys the last picture
// (the canvas gets the class "not-live"); "no-window" clears it.
//
// Liveness follows the time the last picture (or "streaming" for a still
// screen, which the service repeats every 2 s) came, not an open socket: a
// page that was in the background, or a socket that went quiet, shows its
// last picture greyed until a new one comes. A picture that came before a
// status that ended the live picture is never drawn after it.
//
// A picture is live only while the page hears the service: once its panel
// socket lost the service, no picture is called live, however recent,
// until the panel socket is open and a picture or "streaming" comes again.
//
// A socket is given up when it brings nothing for SOCKET_SILENT_MS, or
// for SILENCE_MS once the page found the service silent on every socket:
// then its own silence is the outage's too, and its tries go on with the
// page's other sockets.
//
// A socket that ended before its first message may have been refused for
// want of a place (places.ts): then the line says so, and keeps saying it
// through the tries that follow, until a try gets in or ends otherwise.

import { Backoff, KNOCK_MS, accessChecked, isAnswering, isStale, markStale, noteAnswered, noteUnheard, onReachability, onWake, staleWhy } from './api';
import { helloFrame, onPageLeave, socketTurn, socketUrl } from './server';
import { skipCheck, unheardTry, type PanelSocket } from './panel-socket';
import { PlaceWatch, logPlacesRefused, placesRefusal, placesText, placesWait, sameWait, type PlacesRefusal } from './places';
import { notHeardReason, silence } from './silence';

// A refused place (503) frees up as soon as another session ends, so a
// mirror tries again within a few seconds, never after half a minute: a
// refused picture is live within 8 s of a place freeing.
const MIRROR_RETRY_MAX_MS = 4000;
// A picture older than this is no longer called live. The service repeats
// "streaming" every 2 s while the screen stands still.
const PICTURE_STALE_MS = 5000;
// A socket that brought nothing for this long is dead even if the browser
// has not noticed: statuses repeat every 2 s, and "no-window" pauses for
// at most 10 s after an "opening".
const SOCKET_SILENT_MS = 15000;
const SILENCE_MS = 3000;
// A socket without its first message this long after it was made is given
// up and tried again: its handshake waits on a link or a service that does
// not answer.
const HANDSHAKE_MS = 5000;

interface Picture {
  data: ArrayBuffer;
  /** The era it came in: drawn only while no status ended it. */
  era: number;
  receivedAt: number;
}

// Views that run now: the page closes their sockets when it is left and
// opens them again if the browser shows it once more from its cache.
const running = new Set<MirrorView>();

// The page found the service silent: a view whose socket is silent too
// gives it up now rather than after SOCKET_SILENT_MS.
let silenceWired = false;
function wireSilence(): void {
  if (silenceWired) return;
  silenceWired = true;
  onReachability((answering) => {
    for (const view of Array.from(running)) {
      if (!answering) view.checkAge();
      // The reason the page does not hear the service may have changed:
      // each line gives the page's one reason of now.
      view.retell();
    }
  });
}
// Set from the moment the page's panel socket lost the service until it is
// open again (a page still making its first socket has lost nothing).
let panelLost = false;
function serviceHeard(): boolean {
  return !panelLost && isAnswering();
}

/**
 * The mirrors of this page call no picture live from the moment `socket`,
 * the page's panel socket, lost the service until it is open again.
 */
export function mirrorsFollow(socket: PanelSocket): void {
  socket.listen({
    connection: (state) => {
      if (state === 'open') panelLost = false;
      else if (state !== 'connecting') panelLost = true;
      for (const view of Array.from(running)) view.checkAge();
    },
  });
}

let leaveWired = false;
function wireLeave(): void {
  if (leaveWired) return;
  leaveWired = true;
  let paused: MirrorView[] = [];
  onPageLeave(
    () => {
      paused = [...running];
      for (const view of paused) view.stop();
    },
    () => {
      for (const view of paused) view.start();
      paused = [];
    },
  );
}

export const MIRROR_UNITS = ['pfd', 'mfd', 'gps', 'gps-small'] as const;
export type MirrorUnit = (typeof MIRROR_UNITS)[number];

export interface MirrorStatus {
  /** The status word ("no-window", "streaming", "blocked", ...) or our own. */
  mirror: string;
  why: string | null;
}

export interface MirrorListener {
  status(status: MirrorStatus): void;
  /** Capture time of the picture just drawn, in ms since 1970. */
  frame?(atMs: number): void;
}

export class MirrorView {
  private ws: WebSocket | null = null;
  private newest: Picture | null = null;
  private drawing = false;
  private scheduled = false;
  // A mirror refused while the service answers is woken with the page's
  // other sockets when the service comes back, so it keeps its own pace.
  private backoff = new Backoff(MIRROR_RETRY_MAX_MS, MIRROR_RETRY_MAX_MS);
  private retryTimer: number | undefined;
  private stopped = false;
  // True from asking for a socket turn until the socket exists: a second
  // open in that time would hold two sockets of one unit.
  private opening = false;
  // True while the check after a dropped socket is on its way.
  private checking = false;
  private release: () => void = () => undefined;
  private state = '';
  private status: MirrorStatus = { mirror: '', why: null };
  // Counts statuses that end a live picture, so a picture still decoding
  // when one comes is not drawn after it.
  private era = 0;
  // performance.now() of the last picture or "streaming", and of the last
  // message of any kind.
  private lastFresh = 0;
  private lastMessage = 0;
  private answered = false;
  // While 'no-place': why no place was free.
  private refusal: PlacesRefusal | null = null;
  // The try now running was made while the page did not hear the service.
  private triedUnheard = false;
  private askingPlaces = false;
  // A wake came while a try or its check was on its way: should it fail,
  // the next try goes at once.
  private wokenMeanwhile = false;
  private ageTimer: number | undefined;
  // While 'no-place': asks whether a place is free, and tries once one is.
  private readonly placeWatch: PlaceWatch;
  private unwake: () => void = () => undefined;

  constructor(
    readonly unit: MirrorUnit,
    private readonly canvas: HTMLCanvasElement,
    private readonly listener: MirrorListener,
  ) {
    this.placeWatch = new PlaceWatch(`/mirror/${unit}`, {
      refused: () => !this.stopped && this.state === 'no-place',
      trying: () => this.ws !== null || this.opening || this.checking,
      tryNow: () => {
        if (this.retryTimer !== undefined) window.clearTimeout(this.retryTimer);
        this.retryTimer = undefined;
        this.open();
      },
      stillRefused: (now) => {
        this.refusal = sameWait(this.refusal, now);
        const why = placesText('picture', this.refusal);
        if (why !== this.status.why) this.setStatus({ mirror: 'no-place', why });
      },
    });
  }

  start(): void {
    this.stopped = false;
    wireLeave();
    running.add(this);
    // No picture yet: the frame shows its placeholder until one is drawn.
    this.canvas.classList.add('empty');
    this.unwake();
    this.unwake = onWake(() => this.wake());
    wireSilence();
    if (this.ageTimer === undefined)
      this.ageTimer = window.setInterval(() => {
        this.checkAge();
        this.countDown();
      }, 500);
    this.open();
  }

  stop(): void {
    this.stopped = true;
    running.delete(this);
    noteUnheard(this);
    this.unwake();
    this.unwake = () => undefined;
    if (this.ageTimer !== undefined) window.clearInterval(this.ageTimer);
    this.ageTimer = undefined;
    this.placeWatch.stop();
    this.release();
    this.release = () => undefined;
    if (this.retryTimer !== undefined) window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = null;
      ws.onmessage = null;
      ws.onclose = null;
      ws.close();
    }
  }

  /** Tells the listener the status again, for words that follow the page's reason. */
  retell(): void {
    if (!this.stopped && REASONED.has(this.state)) this.listener.status(this.status);
  }

  private setStatus(status: MirrorStatus): void {
    if (status.mirror !== 'no-place') {
      this.refusal = null;
      this.placeWatch.stop();
    }
    this.state = status.mirror;
    this.status = status;
    if (status.mirror === 'streaming') {
      // A still screen: the picture shown is the current one.
      this.lastFresh = performance.now();
      this.canvas.classList.remove('not-live');
    } else {
      this.era += 1;
      this.canvas.classList.add('not-live');
      if (status.mirror === 'no-window') this.canvas.classList.add('empty');
    }
    this.listener.status(status);
    if (status.mirror === 'no-place') this.placeWatch.start();
  }

  private open(): void {
    if (this.stopped || this.ws || this.opening) return;
    if (isStale()) return this.setStatus(staleStatus());
    // A try of a refused picture is still a refused picture until it gets in.
    if (this.state !== 'no-place') this.setStatus({ mirror: 'connecting', why: null });
    this.opening = true;
    void accessChecked()
      .then(() => socketTurn())
      .then((release) => {
        this.opening = false;
        this.openNow(release);
      });
  }

  private openNow(release: () => void): void {
    if (this.stopped || isStale() || this.ws) {
      release();
      if (!this.stopped && isStale()) this.setStatus(staleStatus());
      return;
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl(`/mirror/${this.unit}`));
    } catch {
      release();
      this.retry();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.release = release;
    const hello = helloFrame();
    ws.onopen = () => {
      if (hello !== null && this.ws === ws) ws.send(hello);
    };
    this.answered = false;
    this.triedUnheard = !isAnswering();
    this.lastMessage = performance.now();
    ws.onmessage = (event) => {
      if (this.ws !== ws) return;
      this.answered = true;
      this.wokenMeanwhile = false;
      release();
      noteAnswered(this);
      this.backoff.reset();
      this.lastMessage = performance.now();
      if (typeof event.data === 'string') this.onText(event.data);
      else if (event.data instanceof ArrayBuffer) this.onPicture(event.data);
    };
    ws.onclose = () => {
      // A socket closed before its first message may have had its hello
      // refused: the page's other sockets wait for the check below.
      if (this.ws !== ws || this.answered) release();
      if (this.ws !== ws) return;
      this.dropped(release);
    };
  }

  /** `gaveUp`: the page gave up on the socket (it did not end by itself). */
  private dropped(release: () => void, gaveUp = false): void {
    const ws = this.ws;
    this.ws = null;
    noteUnheard(this);
    if (ws) {
      ws.onopen = null;
      ws.onmessage = null;
      ws.onclose = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    }
    // A socket that never answered lost nothing yet: the checks below
    // tell whether it was refused for want of a place.
    const answered = this.answered;
    if (answered) this.setStatus({ mirror: 'disconnected', why: null });
    const path = `/mirror/${this.unit}`;
    this.checking = true;
    void skipCheck(gaveUp)
      .then(async (form) => ({ form, full: form === 'long' && !answered ? await placesRefusal(path) : null }))
      .then(({ form, full }) => {
        this.checking = false;
        if (this.stopped) return;
        if (form === 'short') {
          markStale();
          this.setStatus(staleStatus());
          return;
        }
        if (full !== null) {
          logPlacesRefused('picture', full, path);
          this.refusal = sameWait(this.state === 'no-place' ? this.refusal : null, full);
          this.setStatus({ mirror: 'no-place', why: placesText('picture', this.refusal) });
        } else if (this.ws === null && !(this.state === 'no-place' && form === 'long' && !answered)) this.setStatus({ mirror: 'disconnected', why: null });
        // Otherwise a refused picture's try was refused as a place was
        // freeing: it is still a refused picture, and its next try likely
        // gets in.
        release();
        // What this try and its check waited for nothing counts as waited.
        this.retry(performance.now() - this.lastMessage);
      });
  }

  /**
   * A reason to try at once: waiting for the next try, it goes now. Its
   * delays go on from where they were: a mirror refused while the service
   * answers keeps its own pace however often the page wakes it.
   */
  private wake(): void {
    this.checkAge();
    if (this.stopped || isStale()) return;
    this.askPlaces();
    // A try made while the service was not heard, still without an answer,
    // most likely waits in the network for a link that is back: the next
    // goes now, not after its grown delay.
    if (this.ws && !this.answered && this.triedUnheard && isAnswering()) {
      this.wokenMeanwhile = true;
      return this.dropped(this.release);
    }
    if (this.retryTimer === undefined) {
      // A try or the check after a drop is on its way (the check's own
      // answer may be the wake). Should it fail, the next try goes now.
      if (!this.ws || !this.answered) this.wokenMeanwhile = true;
      return;
    }
    window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.open();
  }

  /**
   * Back after an outage, this picture's next try may wait its turn behind
   * the page's other sockets, each checked in turn: while every place is
   * held the line says so now, not "connecting" until its own try is
   * refused.
   */
  private askPlaces(): void {
    if (this.askingPlaces || !isAnswering() || !REASONED.has(this.state)) return;
    this.askingPlaces = true;
    const path = `/mirror/${this.unit}`;
    void placesRefusal(path).then((full) => {
      this.askingPlaces = false;
      // A try that got in meanwhile says what it found itself.
      if (full === null || this.stopped || !REASONED.has(this.state)) return;
      logPlacesRefused('picture', full, path);
      this.refusal = full;
      this.setStatus({ mirror: 'no-place', why: placesText('picture', full) });
    });
  }

  /**
   * Greys a picture that is no longer new or that the page can no longer
   * vouch for, and gives up on a dead socket.
   */
  checkAge(): void {
    const ws = this.ws;
    if (!ws || this.stopped) return;
    const now = performance.now();
    if (this.state === 'streaming' && !serviceHeard()) this.setStatus(unheardStatus());
    else if (this.state === 'streaming' && now - this.lastFresh > PICTURE_STALE_MS) this.setStatus({ mirror: 'quiet', why: null });
    const quiet = now - this.lastMessage;
    const limit = !this.answered ? (unheardTry(ws) ? KNOCK_MS : HANDSHAKE_MS) : isAnswering() ? SOCKET_SILENT_MS : SILENCE_MS;
    if (quiet > limit) this.dropped(this.release, true);
  }

  private retry(waitedMs = 0): void {
    if (this.stopped || isStale() || this.retryTimer !== undefined) return;
    const delay = placesWait(this.refusal, this.backoff.next(waitedMs));
    const woken = this.wokenMeanwhile;
    this.wokenMeanwhile = false;
    this.retryTimer = window.setTimeout(
      () => {
        this.retryTimer = undefined;
        this.open();
      },
      woken ? 0 : delay,
    );
  }

  /** A refusal with a time left says how much is left now. */
  private countDown(): void {
    if (this.stopped || this.state !== 'no-place' || !this.refusal?.earlier) return;
    const why = placesText('picture', this.refusal);
    if (why !== this.status.why) this.setStatus({ mirror: 'no-place', why });
  }

  private onText(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const { mirror, why } = message as { mirror?: unknown; why?: unknown };
    if (typeof mirror !== 'string') return;
    if (mirror === 'streaming' && !serviceHeard()) return this.setStatus(unheardStatus());
    this.setStatus({ mirror, why: typeof why === 'string' ? why : null });
  }

  private onPicture(data: ArrayBuffer): void {
    if (data.byteLength < 9) return;
    const receivedAt = performance.now();
    this.lastFresh = receivedAt;
    this.newest = { data, era: this.era, receivedAt };
    if (!this.scheduled) {
      this.scheduled = true;
      window.requestAnimationFrame(() => {
        this.scheduled = false;
        void this.draw();
      });
    }
  }

  private async draw(): Promise<void> {
    if (this.drawing) return;
    const picture = this.newest;
    if (!picture) return;
    this.newest = null;
    // A status that ended the live picture came after it: not drawn.
    if (picture.era !== this.era) return;
    const { data, era } = picture;
    this.drawing = true;
    try {
      const atMs = new DataView(data).getFloat64(0, true);
      const bitmap = await createImageBitmap(new Blob([data.slice(8)], { type: 'image/jpeg' }));
      // A status that ended the picture came while it decoded: not drawn.
      // One that waited too long (a page in the background) is drawn, but
      // greyed, and not called live.
      // One that came while the page does not hear the service is drawn
      // greyed too.
      const current = era === this.era && !this.stopped;
      const fresh = performance.now() - picture.receivedAt <= PICTURE_STALE_MS;
      const live = current && fresh && serviceHeard();
      try {
        if (current) {
          if (this.canvas.width !== bitmap.width) this.canvas.width = bitmap.width;
          if (this.canvas.height !== bitmap.height) this.canvas.height = bitmap.height;
          this.canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
          this.canvas.classList.remove('empty');
          this.canvas.classList.toggle('not-live', !live);
        }
      } finally {
        bitmap.close();
      }
      if (live) {
        if (this.state !== 'streaming') this.setStatus({ mirror: 'streaming', why: null });
        this.listener.frame?.(atMs);
      } else if (current && this.state === 'streaming') this.setStatus(serviceHeard() ? { mirror: 'quiet', why: null } : unheardStatus());
    } catch {
      // A picture that does not decode is skipped; the next one may.
    } finally {
      this.drawing = false;
    }
    if (this.newest) void this.draw();
  }
}

// Statuses whose words follow the page's reason for not hearing the service.
const REASONED = new Set(['connecting', 'disconnected', 'unheard']);

/** A person's words for a mirror status. */
export function describeMirror(status: MirrorStatus): string {
  // Offline, every line of the page gives that one reason: the link this
  // picture came by is this device's, not the PC's.
  if (REASONED.has(status.mirror) && silence() === 'offline') return `Not live: ${notHeardReason()}; the picture comes back once it is online again.`;
  switch (status.mirror) {
    case 'connecting':
      return 'Connecting…';
    case 'disconnected':
      return 'Connection lost; trying again…';
    case 'no-place':
      return status.why ?? 'All the places for pictures are in use; trying again…';
    case 'key-refused':
      return 'Not shown: the service does not accept this page\'s access key.';
    case 'no-key':
      return 'Not shown: this address has no access key.';
    case 'quiet':
      return 'No new picture for a few seconds; the last one is greyed.';
    case 'unheard':
      return `Not live: ${notHeardReason()}; the last picture is greyed.`;
    case 'no-window':
      return 'No window of this screen is open in the simulator.';
    case 'found':
      return 'Window found; starting the picture…';
    case 'streaming':
      return 'Live';
    case 'opening':
      return 'Opening the pop-out window in the simulator…';
    case 'blocked':
      return `Could not open the pop-out window: ${status.why ?? 'blocked'}`;
    default:
      return status.mirror;
  }
}

/** The status of a mirror whose page does not hear the service. */
function unheardStatus(): MirrorStatus {
  return { mirror: 'unheard', why: notHeardReason() };
}

/** The status of a mirror on a page the service does not accept. */
function staleStatus(): MirrorStatus {
  return { mirror: staleWhy() === 'no-key' ? 'no-key' : 'key-refused', why: null };
}
