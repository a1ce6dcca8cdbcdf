// The PC serves only a few sockets of each kind to tablets and phones, all
// devices together, and refuses one more at its upgrade with 503. A browser
// shows a refused upgrade only as a socket that closed, so a socket that
// ended before its first message asks the same path again as a plain GET:
// while every place is held the LAN server answers that with 503 and
// {"error":"too many connections","limit":N}, and the page says so where
// the data or the picture would be, instead of calling it a lost link.
//
// A device back on another network address may find the places kept by its
// own earlier connections, which the PC ends only at its idle limit. The
// server then adds "earlier_places" (how many they keep) and
// "free_within_s" (at most how long until the first is free for this
// address), and the page says that, with the time left.

import { field, get } from './api';
import { isTablet } from './server';
import { report } from './weblog';

export type PlaceKind = 'data' | 'picture';

/** Why a socket found no place. */
export interface PlacesRefusal {
  /** How many sockets of this kind the PC serves at most. */
  limit: number;
  /**
   * Set while this device's own earlier connections, from another network
   * address, keep places it could take: how many, and the performance.now()
   * by which the first of them is free for this page.
   */
  earlier: { places: number; freeAt: number } | null;
}

// The check is asked at every refused try; it must not hold the next one.
const ASK_MS = 3000;

/**
 * What the route says of its places now: why it refuses this page's
 * sockets, 'free' when it does not refuse them for want of a place, or null
 * when nothing answered (and on the PC, where places are not counted).
 */
export async function placesNow(path: string): Promise<PlacesRefusal | 'free' | null> {
  // Only the LAN server counts places across devices.
  if (!isTablet()) return null;
  try {
    const reply = await get(path, ASK_MS);
    const limit = field(reply.json, 'limit');
    if (reply.status !== 503 || field(reply.json, 'error') !== 'too many connections' || typeof limit !== 'number') return 'free';
    const places = field(reply.json, 'earlier_places');
    const within = field(reply.json, 'free_within_s');
    const earlier = typeof places === 'number' && places > 0 && typeof within === 'number' && within >= 0 ? { places, freeAt: performance.now() + within * 1000 } : null;
    return { limit, earlier };
  } catch {
    // No answer: nothing is known of the places.
  }
  return null;
}

/** Why the route refuses this page's sockets now, or null when it does not say so. */
export async function placesRefusal(path: string): Promise<PlacesRefusal | null> {
  const now = await placesNow(path);
  return now === 'free' ? null : now;
}

// Refused for want of a place, a socket asks this often whether one is
// free (a plain GET, far lighter than a try) and tries as soon as one frees:
// a freed place is asked for within a second. Its tries go on beside it at
// their own pace, for a place that only this device's own hello could take.
const PLACE_ASK_MS = 500;

/** What a socket refused for want of a place lets its PlaceWatch see and do. */
export interface WatchedSocket {
  /** Still refused for want of a place, and still wanted. */
  refused(): boolean;
  /** A try, or the check after one, is on its way: it finds out itself. */
  trying(): boolean;
  /** A place is free: try now. The socket stays refused until the try gets in. */
  tryNow(): void;
  /** Still refused: why, as the route says now. */
  stillRefused(refusal: PlacesRefusal): void;
}

/**
 * While its socket is refused for want of a place, asks the socket's route
 * every PLACE_ASK_MS whether one is free, and has it try at once when the
 * route no longer says every place is held, rather than at its next try
 * seconds away. A route that goes on saying a place is free while tries are
 * refused (for another reason, or each place taken first by another) gets
 * no more than the socket's own tries at their pace.
 */
export class PlaceWatch {
  private timer: number | undefined;
  // The last the socket heard of the route said every place is held.
  private sawFull = false;

  constructor(
    private readonly path: string,
    private readonly socket: WatchedSocket,
  ) {}

  /**
   * The socket was refused for want of a place: asks from PLACE_ASK_MS on,
   * or goes on asking as it was.
   */
  start(): void {
    this.sawFull = true;
    this.arm();
  }

  stop(): void {
    if (this.timer !== undefined) window.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private arm(): void {
    if (this.timer !== undefined) return;
    this.timer = window.setTimeout(() => {
      this.timer = undefined;
      void this.ask();
    }, PLACE_ASK_MS);
  }

  private async ask(): Promise<void> {
    if (!this.socket.refused()) return;
    if (this.socket.trying()) return this.arm();
    const now = await placesNow(this.path);
    // Stopped, or a try got in or ended otherwise, while it was asked.
    if (!this.socket.refused()) return;
    if (now === 'free') {
      if (this.sawFull && !this.socket.trying()) this.socket.tryNow();
      this.sawFull = false;
    } else if (now !== null) {
      this.sawFull = true;
      this.socket.stillRefused(now);
    }
    // Watched on until a try gets in: a try refused as the place was taken
    // again leaves the socket refused.
    this.arm();
  }
}

/** Whole seconds until the first earlier place is free, counting down to 0. */
function secondsLeft(freeAt: number): number {
  return Math.ceil(Math.max(0, freeAt - performance.now()) / 1000);
}

/**
 * Where the data or picture of a refused socket would be: a sentence for a
 * picture, the end of one ("No values: ...") for data.
 */
export function placesText(kind: PlaceKind, refusal: PlacesRefusal): string {
  const { limit, earlier } = refusal;
  if (!earlier) {
    return kind === 'picture'
      ? `The PC shows at most ${limit} pictures on tablets and phones at once, and all ${limit} are in use. This one comes as soon as one of them is closed.`
      : `the PC serves live values to at most ${limit} pages on tablets and phones at once, and all ${limit} are in use. This page connects as soon as one of them is closed.`;
  }
  const held = earlier.places >= limit ? `all ${limit}` : `${earlier.places} of the ${limit}`;
  const seconds = secondsLeft(earlier.freeAt);
  const when = seconds > 0 ? `within ${seconds} s` : 'any moment now';
  const first = earlier.places === 1 ? 'It is' : 'The first is';
  return kind === 'picture'
    ? `This device's earlier connections from another network address still keep ${held} places for pictures on tablets and phones. ${first} free ${when}, and this picture comes then.`
    : `this device's earlier connections from another network address still keep ${held} places for live values on tablets and phones. ${first} free ${when}, and this page connects then.`;
}

/**
 * `next`, keeping the sooner time of `prev` when both name the same wait:
 * the service rounds the time up to whole seconds, so each answer moves it
 * by up to a second, and the words would count up now and then.
 */
export function sameWait(prev: PlacesRefusal | null, next: PlacesRefusal): PlacesRefusal {
  const was = prev?.earlier;
  const now = next.earlier;
  if (!was || !now || was.freeAt < performance.now() || Math.abs(now.freeAt - was.freeAt) >= 1000) return next;
  return { ...next, earlier: { ...now, freeAt: Math.min(was.freeAt, now.freeAt) } };
}

// A try just after the place is free, not just before.
const PAST_FREE_MS = 200;

/** How long a refused socket may wait for its next try: until the first earlier place is free, if that comes sooner. */
export function placesWait(refusal: PlacesRefusal | null, delayMs: number): number {
  if (!refusal?.earlier) return delayMs;
  return Math.min(delayMs, Math.max(0, refusal.earlier.freeAt - performance.now()) + PAST_FREE_MS);
}

const logged = new Set<PlaceKind>();

/** Puts the first refusal of each kind on this page into the service's log. */
export function logPlacesRefused(kind: PlaceKind, refusal: PlacesRefusal, path: string): void {
  if (logged.has(kind)) return;
  logged.add(kind);
  const what = kind === 'picture' ? 'picture' : 'live-value';
  const { limit, earlier } = refusal;
  report(
    'warning',
    earlier
      ? `${path} refused: ${earlier.places} of the ${limit} ${what} places of the PC are kept by this device's earlier connections from another address, for at most ${secondsLeft(earlier.freeAt)} s; trying again`
      : `${path} refused: all ${limit} ${what} places of the PC are in use; trying again`,
  );
}
