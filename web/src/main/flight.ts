// The flight values: the demo flight's readouts.

import { el, setText } from '../shared/dom';
import { simName } from '../shared/names';
import { readingValue, type PanelSocket, type Reading } from '../shared/panel-socket';
import { keySpec } from '../shared/vocabulary';
import { isAnswering, onReachability } from '../shared/api';
import { notHeardReason } from '../shared/silence';
import { placesText } from '../shared/places';

// The catalogue writes units as short words ("c", "inhg", "deg"); every
// page shows them as the symbols a pilot reads.
const UNIT_SYMBOLS: Record<string, string> = {
  c: '°C',
  f: '°F',
  deg: '°',
  dps: '°/s',
  inhg: 'inHg',
  khz: 'kHz',
  ktps: 'kt/s',
  gph: 'gal/h',
  sec: 's',
  a: 'A',
  v: 'V',
};

/** A catalogue unit as shown on the pages. */
export function unitText(unit: string | undefined): string {
  if (!unit) return '';
  return UNIT_SYMBOLS[unit] ?? unit;
}

interface Readout {
  key: string;
  label: string;
  digits: number;
}

export const READOUTS: readonly Readout[] = [
  { key: 'ind.ias_kt', label: 'Airspeed', digits: 0 },
  { key: 'ind.alt_ft', label: 'Altitude', digits: 0 },
  { key: 'ind.vsi_fpm', label: 'Vertical speed', digits: 0 },
  { key: 'ind.hdg_deg', label: 'Heading', digits: 0 },
  { key: 'ind.pitch_deg', label: 'Pitch', digits: 1 },
  { key: 'ind.roll_deg', label: 'Bank', digits: 1 },
  { key: 'ind.turn_rate_dps', label: 'Turn rate', digits: 1 },
  { key: 'ind.slip_deg', label: 'Slip', digits: 1 },
  { key: 'ind.press_alt_ft', label: 'Pressure altitude', digits: 0 },
  { key: 'ind.baro_inhg', label: 'Altimeter setting', digits: 2 },
  { key: 'env.oat_c', label: 'Outside air', digits: 1 },
  { key: 'eng.rpm[1]', label: 'Engine', digits: 0 },
  { key: 'eng.hobbs_h[1]', label: 'Hobbs', digits: 1 },
];

/** The text of a reading: the number while valid, else its validity word. */
export function readingText(reading: Reading | null, digits: number): string {
  const v = readingValue(reading);
  if (reading === null || v === null) return '—';
  const number = v.toFixed(digits);
  return reading.validity === 'ok' ? number : `${number} (${reading.validity})`;
}

/**
 * Why the service uses no simulator, as the end of a sentence. The demo
 * flight is not used for the rest of the run once a simulator has
 * connected: a demo that runs while nothing is used says that happened.
 */
export function noSourceReason(socket: PanelSocket): string {
  if (socket.sims.demo?.state === 'connected') {
    return 'no simulator is connected, and the demo flight is not used once a simulator has connected since Vantrel started';
  }
  return 'no simulator is connected';
}

/**
 * Why the readings are not live, as the end of a sentence (while every
 * place is held, sentences of their own), or null while they are live.
 */
export function notLiveReason(socket: PanelSocket): string | null {
  if (socket.isLive()) return null;
  if (socket.connection === 'stale') return 'the service does not accept this page (see the message above)';
  if (socket.connection === 'full') return placesText('data', socket.refusal);
  // A first try, or one after a refusal, while the service answers: nothing is lost.
  if (socket.connection === 'connecting' && isAnswering()) return 'connecting to the service';
  if (socket.connection !== 'open') return notHeardReason();
  const source = socket.activeSource;
  if (source === null) return noSourceReason(socket);
  return `${simName(source)} sends no value updates`;
}

/** Why the readings shown are not live, or null while they are. */
export function notLiveText(socket: PanelSocket): string | null {
  const why = notLiveReason(socket);
  if (why === null) return null;
  if (socket.connection === 'full') return `No values: ${why}`;
  if (socket.connection === 'open' && socket.activeSource === null) return `No values: ${why}. Values come back when a simulator connects.`;
  // Said only over values to grey: a page just loaded has none yet.
  const greyed = socket.connection !== 'stale' && socket.hasReadings() ? '; the last known values are greyed' : '';
  return `Not live: ${why}${greyed}.`;
}

/** Why the keys of a mirror page do nothing now, or null while its values are live. */
export function keysOffText(socket: PanelSocket): string | null {
  if (socket.isLive()) return null;
  if (socket.connection === 'stale') return 'Keys off: the service does not accept this page (see the message above).';
  if (socket.connection === 'full') return `Keys off: ${placesText('data', socket.refusal)}`;
  if (socket.connection === 'connecting' && isAnswering()) return 'Keys off: connecting to the service. They come back once the page is live.';
  if (socket.connection !== 'open') return `Keys off: ${notHeardReason()}. They come back once the page is live.`;
  const source = socket.activeSource;
  if (source === null) return `Keys off: ${noSourceReason(socket)}. They come back when a simulator connects.`;
  return `Keys off: ${simName(source)} sends no value updates. They come back once it does.`;
}

/**
 * Marks `card` and its `cells` live or not, with the reason in `note`
 * (`why`, by default notLiveText). Called on every change of connection,
 * status or reachability (the reason may change while the socket stays
 * down).
 */
export function showLiveness(socket: PanelSocket, card: HTMLElement, note: HTMLElement, cells: Iterable<HTMLElement>, why = notLiveText(socket)): void {
  const live = String(why === null);
  // Flight calls this for every batch of values: most change nothing here.
  if (card.getAttribute('data-live') === live && note.hidden === (why === null) && note.textContent === (why ?? '')) return;
  card.setAttribute('data-live', live);
  for (const cell of cells) cell.setAttribute('data-live', live);
  note.hidden = why === null;
  setText(note, why ?? '');
}

/**
 * Why Flight is not live: as notLiveText, and also while the active source
 * has sent no value yet (its status comes before its values, a page just
 * let in has no values yet): readouts that all read "—" are not live.
 */
function flightNotLiveText(socket: PanelSocket): string | null {
  const why = notLiveText(socket);
  if (why !== null || socket.hasReadings()) return why;
  return `Not live: waiting for ${simName(socket.activeSource)}'s values.`;
}

export function buildFlight(socket: PanelSocket): HTMLElement {
  const cells = new Map<string, { value: HTMLElement; box: HTMLElement; digits: number }>();
  const grid = el('div', { class: 'readouts' });
  for (const readout of READOUTS) {
    const value = el('span', { class: 'value', text: '—' });
    const box = el(
      'div',
      { class: 'readout', 'data-key': readout.key, 'data-validity': 'unavailable' },
      el('span', { class: 'label', text: readout.label }),
      value,
      el('span', { class: 'unit', text: unitText(keySpec(readout.key)?.unit) }),
    );
    cells.set(readout.key, { value, box, digits: readout.digits });
    grid.appendChild(box);
  }
  const refresh = (keys: Iterable<string>) => {
    for (const key of keys) {
      const cell = cells.get(key);
      if (!cell) continue;
      const reading = socket.reading(key);
      cell.box.setAttribute('data-validity', reading?.validity ?? 'unavailable');
      cell.value.textContent = readingText(reading, cell.digits);
    }
  };
  const note = el('p', { class: 'not-live', id: 'flight-live', hidden: true });
  const card = el('section', { class: 'card wide', id: 'flight', 'data-live': 'false' }, el('h2', { text: 'Flight' }), note, grid);
  const boxes = Array.from(cells.values(), (cell) => cell.box);
  const liveness = () => showLiveness(socket, card, note, boxes, flightNotLiveText(socket));
  socket.listen({
    values: (source, keys) => {
      if (source !== socket.activeSource) return;
      refresh(keys);
      liveness();
    },
    status: () => {
      refresh(cells.keys());
      liveness();
    },
    connection: () => {
      refresh(cells.keys());
      liveness();
    },
  });
  onReachability(liveness);
  liveness();
  return card;
}
