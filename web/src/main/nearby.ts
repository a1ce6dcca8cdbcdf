// Navigation lookup at the aircraft's position (GET /navdata/near). The
// service loads the data on the first question and answers 503
// {"loading":true} meanwhile, so the page asks again while it loads.

import { field, get, textOf } from '../shared/api';
import { clear, el, setOutcome } from '../shared/dom';
import type { PanelSocket } from '../shared/panel-socket';

const RETRY_MS = 2000;
const MAX_TRIES = 60;

function position(socket: PanelSocket): { lat: number; lon: number } | null {
  const lat = socket.reading('gps.lat_deg');
  const lon = socket.reading('gps.lon_deg');
  if (!lat || !lon || lat.validity !== 'ok' || lon.validity !== 'ok' || lat.v === null || lon.v === null) return null;
  return { lat: lat.v, lon: lon.v };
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
  return el('tr', {}, el('td', { text: text('kind') }), el('td', { class: 'mono', text: text('id') }), el('td', { text: text('name') }), el('td', { class: 'num', text: num('distNm', 1) }), el('td', { class: 'num', text: num('brgTrue', 0) }));
}

export function buildNearby(socket: PanelSocket): HTMLElement {
  const button = el('button', { type: 'button', id: 'nearby-ask', text: 'What is near the aircraft?' });
  const outcome = el('p', { class: 'outcome', id: 'nearby-outcome' });
  const results = el('div', { id: 'nearby-results' });
  let tries = 0;
  let timer: number | undefined;

  const ask = async (): Promise<void> => {
    timer = undefined;
    const at = position(socket);
    if (!at) {
      setOutcome(outcome, 'error', 'The aircraft has no known position yet, so there is nothing to look up.');
      button.disabled = false;
      return;
    }
    if (document.visibilityState !== 'visible') {
      timer = window.setTimeout(() => void ask(), RETRY_MS);
      return;
    }
    tries += 1;
    const reply = await get(`/navdata/near?lat=${at.lat.toFixed(6)}&lon=${at.lon.toFixed(6)}`);
    if (reply.status === 503 && field(reply.json, 'loading') === true && tries < MAX_TRIES) {
      setOutcome(outcome, 'busy', 'Loading the navigation data…');
      timer = window.setTimeout(() => void ask(), RETRY_MS);
      return;
    }
    button.disabled = false;
    if (reply.status !== 200) {
      const error = field(reply.json, 'error');
      setOutcome(outcome, 'error', typeof error === 'string' ? error : textOf(reply));
      return;
    }
    clear(results);
    const items = field(reply.json, 'items');
    const airspaces = field(reply.json, 'airspaces');
    const source = field(reply.json, 'source');
    const count = Array.isArray(items) ? items.length : 0;
    setOutcome(outcome, 'ok', `${count} places within ${String(field(reply.json, 'nm'))} nm` + (typeof source === 'string' ? ` (from ${source})` : '') + '.');
    if (Array.isArray(items) && items.length) {
      const body = el('tbody');
      for (const item of items.slice(0, 30)) body.appendChild(itemRow(item));
      results.appendChild(el('table', { class: 'values' }, el('thead', {}, el('tr', {}, el('th', { text: 'Kind' }), el('th', { text: 'Id' }), el('th', { text: 'Name' }), el('th', { text: 'nm' }), el('th', { text: 'Bearing' }))), body));
    }
    if (Array.isArray(airspaces) && airspaces.length) {
      const list = el('ul', { class: 'airspaces' });
      for (const space of airspaces.slice(0, 10)) {
        const inside = field(space, 'inside') === true;
        list.appendChild(el('li', { text: `${String(field(space, 'name') ?? '')} (${String(field(space, 'cls') ?? '')}, ${String(field(space, 'low') ?? '')}–${String(field(space, 'high') ?? '')})${inside ? ' — inside' : ''}` }));
      }
      results.appendChild(list);
    }
  };

  button.addEventListener('click', () => {
    if (timer !== undefined) return;
    button.disabled = true;
    tries = 0;
    clear(results);
    setOutcome(outcome, 'busy', 'Asking…');
    ask().catch((error: Error) => {
      button.disabled = false;
      setOutcome(outcome, 'error', error.message);
    });
  });
  return el('section', { class: 'card', id: 'nearby' }, el('h2', { text: 'Nearby' }), button, outcome, results);
}
