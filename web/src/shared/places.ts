// The PC serves only a few sockets of each kind to tablets and phones, all
// devices together, and refuses one more at its upgrade with 503. A browser
// shows a refused upgrade only as a socket that closed, so a socket that
// ended before its first message asks the same path again as a plain GET:
// while every place is held the LAN server answers that with 503 and
// {"error":"too many connections","limit":N}, and the page says so where
// the data or the picture would be, instead of calling it a lost link.

import { field, get } from './api';
import { isTablet } from './server';
import { report } from './weblog';

export type PlaceKind = 'data' | 'picture';

// The check is asked at every refused try; it must not hold the next one.
const ASK_MS = 3000;

/** The route's limit when all its places are held now, else null. */
export async function placesFull(path: string): Promise<number | null> {
  // Only the LAN server counts places across devices.
  if (!isTablet()) return null;
  try {
    const reply = await get(path, ASK_MS);
    const limit = field(reply.json, 'limit');
    if (reply.status === 503 && field(reply.json, 'error') === 'too many connections' && typeof limit === 'number') return limit;
  } catch {
    // No answer: nothing is known of the places.
  }
  return null;
}

/** Where the data or picture of a refused socket would be: a sentence for a picture, the end of one ("No values: ...") for data. */
export function placesFullText(kind: PlaceKind, limit: number): string {
  return kind === 'picture'
    ? `The PC shows at most ${limit} pictures on tablets and phones at once, and all ${limit} are in use. This one comes as soon as one of them is closed.`
    : `the PC serves live values to at most ${limit} pages on tablets and phones at once, and all ${limit} are in use. This page connects as soon as one of them is closed.`;
}

const logged = new Set<PlaceKind>();

/** Puts the first refusal of each kind on this page into the service's log. */
export function logPlacesFull(kind: PlaceKind, limit: number, path: string): void {
  if (logged.has(kind)) return;
  logged.add(kind);
  report('warning', `${path} refused: all ${limit} ${kind === 'picture' ? 'picture' : 'live-value'} places of the PC are in use; trying again`);
}
