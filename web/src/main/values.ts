// All values: every canonical key with its reading and validity.

import { el } from '../shared/dom';
import { readingValue, type PanelSocket } from '../shared/panel-socket';
import { KEYS } from '../shared/vocabulary';
import { showLiveness, unitText } from './flight';

function format(v: number): string {
  return Number.isInteger(v) ? String(v) : v.toFixed(Math.abs(v) >= 100 ? 1 : 3);
}

export function buildValues(socket: PanelSocket): HTMLElement {
  const rows = new Map<string, { value: HTMLElement; validity: HTMLElement; row: HTMLElement }>();
  const body = el('tbody');
  for (const key of KEYS) {
    const value = el('td', { class: 'num', text: '—' });
    const validity = el('td', { class: 'validity', text: 'no value' });
    const row = el('tr', { 'data-key': key.name, 'data-validity': 'none' }, el('td', { class: 'mono', text: key.name }), value, el('td', { text: unitText(key.unit) }), validity);
    rows.set(key.name, { value, validity, row });
    body.appendChild(row);
  }
  const refresh = (keys: Iterable<string>) => {
    for (const key of keys) {
      const cells = rows.get(key);
      if (!cells) continue;
      const reading = socket.reading(key);
      const v = readingValue(reading);
      cells.row.setAttribute('data-validity', reading ? reading.validity : 'none');
      cells.value.textContent = v === null ? '—' : format(v);
      cells.validity.textContent = reading ? reading.validity : 'no value';
    }
  };
  const note = el('p', { class: 'not-live', id: 'values-live', hidden: true });
  const card = el('section', { class: 'card wide', id: 'values', 'data-live': 'false' });
  const cells = Array.from(rows.values(), (r) => r.row);
  const liveness = () => showLiveness(socket, card, note, cells);
  socket.listen({
    values: (source, keys) => {
      if (source === socket.activeSource) refresh(keys);
    },
    status: () => {
      refresh(rows.keys());
      liveness();
    },
    connection: () => {
      refresh(rows.keys());
      liveness();
    },
  });
  liveness();
  const table = el(
    'table',
    { class: 'values' },
    el('thead', {}, el('tr', {}, el('th', { text: 'Key' }), el('th', { text: 'Value' }), el('th', { text: 'Unit' }), el('th', { text: 'Validity' }))),
    body,
  );
  card.appendChild(el('details', {}, el('summary', { text: `All values (${KEYS.length} keys)` }), note, el('div', { class: 'scroll' }, table)));
  return card;
}
