// Navigation lookup at the aircraft's position (GET /navdata/near). The
// service loads the data on the first question and answers 503
// {"loading":true} meanwhile: that is the normal course, so the page asks
// again quietly until the data is in.

import { field, get, textOf } from '../shared/api';
import { clear, el, setOutcome, setText } from '../shared/dom';
import type { PanelSocket } from '../shared/panel-socket';
import { needsService } from '../shared/answering';

const RETRY_MS = 2000;
// A large scenery library takes minutes to read on a slow disk.
const MAX_TRIES = 300;
// Rows of a kind shown at first; the rest one press away.
const FIRST_ROWS = 10;
// Distances and bearings are from where the list was asked, not from the
// aircraft now. A distance is off by at most the way flown since, so within
// this much of that point each is still right to about a mile (though shown
// to a tenth, and a near place's bearing may have swung far); farther on,
// the list is called old. The bound is a choice, not the display's
// precision: a tenth of a mile would call the list old within seconds of
// flight.
const OLD_AFTER_NM = 1;
const EARTH_NM = 3440.065;

// Airports first: they are what a pilot looks for.
const KINDS: readonly { kind: string; words: string }[] = [
  { kind: 'apt', words: 'airports' },
  { kind: 'vor', words: 'VORs' },
  { kind: 'ndb', words: 'NDBs' },
  { kind: 'dme', words: 'DMEs' },
  { kind: 'int', words: 'intersections' },
];

function heading(words: string, count: number): string {
  return `${words.charAt(0).toUpperCase()}${words.slice(1)} (${count})`;
}

function position(socket: PanelSocket): { lat: number; lon: number } | null {
  const lat = socket.reading('gps.lat_deg');
  const lon = socket.reading('gps.lon_deg');
  if (!lat || !lon || lat.validity !== 'ok' || lon.validity !== 'ok' || lat.v === null || lon.v === null) return null;
  return { lat: lat.v, lon: lon.v };
}

/** Great-circle distance in nautical miles. */
function distanceNm(a: { lat: number; lon: number }, b: { lat: number; lon: number }): number {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_NM * Math.asin(Math.min(1, Math.sqrt(h)));
}

/** A true bearing in whole degrees, as a pilot writes it: "005°". */
function bearing(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  const whole = Math.round(value) % 360;
  return `${String(whole).padStart(3, '0')}°`;
}

function itemRow(item: unknown): HTMLElement {
  const num = (name: string, digits: number) => {
    const v = field(item, name);
    return typeof v === 'number' ? v.toFixed(digits) : '';
  };
  const text = (name: string) => {
    const v = field(item, name);
    return typeof v === 'string' ? v : '';
  };
  return el('tr', {}, el('td', { class: 'mono', text: text('id') }), el('td', { text: text('name') }), el('td', { class: 'num', text: num('distNm', 1) }), el('td', { class: 'num', text: bearing(field(item, 'brgTrue')) }));
}

/** One kind's places, nearest first, the first few shown and the rest on request. */
function kindGroup(words: string, items: unknown[]): HTMLElement {
  const body = el('tbody');
  const table = el('table', { class: 'values' }, el('thead', {}, el('tr', {}, el('th', { text: 'Id' }), el('th', { text: 'Name' }), el('th', { text: 'nm' }), el('th', { text: 'Bearing (true)', title: 'True bearing from the aircraft, in degrees' }))), body);
  for (const item of items.slice(0, FIRST_ROWS)) body.appendChild(itemRow(item));
  const group = el('div', { class: 'nearby-kind' }, el('h3', { text: heading(words, items.length) }), table);
  if (items.length > FIRST_ROWS) {
    const rest = items.length - FIRST_ROWS;
    const more = el('button', { type: 'button', class: 'ghost', text: `Show ${rest} more ${words}` });
    more.addEventListener('click', () => {
      for (const item of items.slice(FIRST_ROWS)) body.appendChild(itemRow(item));
      more.remove();
    });
    group.appendChild(more);
  }
  return group;
}

export function buildNearby(socket: PanelSocket): HTMLElement {
  const button = el('button', { type: 'button', id: 'nearby-ask', text: 'What is near the aircraft?' });
  const outcome = el('p', { class: 'outcome', id: 'nearby-outcome' });
  const results = el('div', { id: 'nearby-results' });
  const old = el('p', { class: 'not-live', id: 'nearby-old', hidden: true });
  // Where the shown list was asked; null while none is shown.
  let listedAt: { lat: number; lon: number } | null = null;
  const judgeAge = () => {
    const now = position(socket);
    const away = listedAt && now ? distanceNm(listedAt, now) : 0;
    const isOld = away > OLD_AFTER_NM;
    old.hidden = !isOld;
    results.setAttribute('data-old', String(isOld));
    if (isOld) setText(old, `These places are from an earlier position, ${away.toFixed(away < 10 ? 1 : 0)} nm from the aircraft now. Ask again for the places near it.`);
  };
  const forgetList = () => {
    listedAt = null;
    clear(results);
    judgeAge();
  };
  socket.listen({
    values: (source, keys) => {
      if (source === socket.activeSource && (keys.includes('gps.lat_deg') || keys.includes('gps.lon_deg'))) judgeAge();
    },
  });
  let tries = 0;
  let timer: number | undefined;
  // The lookup is the service's: not offered while it does not answer.
  let asking = false;
  const offered = needsService(socket, button, () => asking);
  const settle = () => {
    asking = false;
    offered();
  };

  const ask = async (): Promise<void> => {
    timer = undefined;
    const at = position(socket);
    if (!at) {
      setOutcome(outcome, 'error', 'The aircraft has no known position yet, so there is nothing to look up.');
      settle();
      return;
    }
    if (document.visibilityState !== 'visible') {
      timer = window.setTimeout(() => void ask().catch(failed), RETRY_MS);
      return;
    }
    tries += 1;
    const reply = await get(`/navdata/near?lat=${at.lat.toFixed(6)}&lon=${at.lon.toFixed(6)}`);
    const loading = reply.status === 503 && field(reply.json, 'loading') === true;
    if (loading && tries < MAX_TRIES) {
      setOutcome(outcome, 'busy', 'Loading the navigation data…');
      timer = window.setTimeout(() => void ask().catch(failed), RETRY_MS);
      return;
    }
    settle();
    if (loading) {
      setOutcome(outcome, 'error', 'The navigation data is still loading. Ask again in a while.');
      return;
    }
    if (reply.status !== 200) {
      const error = field(reply.json, 'error');
      setOutcome(outcome, 'error', typeof error === 'string' ? error : textOf(reply));
      return;
    }
    forgetList();
    const center = field(reply.json, 'center');
    const lat = field(center, 'lat');
    const lon = field(center, 'lon');
    listedAt = typeof lat === 'number' && typeof lon === 'number' ? { lat, lon } : at;
    const items = field(reply.json, 'items');
    const airspaces = field(reply.json, 'airspaces');
    const source = field(reply.json, 'source');
    const list = Array.isArray(items) ? items : [];
    setOutcome(outcome, 'ok', `${list.length} places within ${String(field(reply.json, 'nm'))} nm` + (typeof source === 'string' ? ` (from ${source})` : '') + '.');
    const known = new Set(KINDS.map((k) => k.kind));
    for (const { kind, words } of KINDS) {
      const ofKind = list.filter((item) => field(item, 'kind') === kind);
      if (ofKind.length) results.appendChild(kindGroup(words, ofKind));
    }
    const others = list.filter((item) => !known.has(String(field(item, 'kind'))));
    if (others.length) results.appendChild(kindGroup('other places', others));
    if (Array.isArray(airspaces) && airspaces.length) {
      const spaces = el('ul', { class: 'airspaces' });
      for (const space of airspaces) {
        const inside = field(space, 'inside') === true;
        spaces.appendChild(el('li', { text: `${String(field(space, 'name') ?? '')} (${String(field(space, 'cls') ?? '')}, ${String(field(space, 'low') ?? '')}–${String(field(space, 'high') ?? '')})${inside ? ' — inside' : ''}` }));
      }
      results.appendChild(el('div', { class: 'nearby-kind' }, el('h3', { text: heading('airspaces', airspaces.length) }), spaces));
    }
    // The aircraft may have moved on while the answer came.
    judgeAge();
  };
  const failed = (error: Error) => {
    settle();
    setOutcome(outcome, 'error', error.message);
  };

  button.addEventListener('click', () => {
    if (timer !== undefined || asking) return;
    asking = true;
    offered();
    tries = 0;
    forgetList();
    setOutcome(outcome, 'busy', 'Asking…');
    ask().catch(failed);
  });
  return el('section', { class: 'card', id: 'nearby' }, el('h2', { text: 'Nearby' }), button, outcome, old, results);
}
