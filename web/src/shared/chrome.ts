// Page furniture every page shares: the connection pill, the active
// source, the stopped banner and the GPS key echo.

import '../styles/app.css';
import { STALE_TEXTS, isAnswering, onReachability, onStale, staleWhy, type StaleWhy } from './api';
import { byId, el, setText } from './dom';
import { simName } from './names';
import { isTablet } from './server';
import type { Connection, PanelSocket } from './panel-socket';
import { silence } from './silence';

const CONNECTION_TEXT: Record<Exclude<Connection, 'stale'>, string> = {
  connecting: 'Connecting…',
  open: 'Connected',
  waiting: 'Connection lost; trying again…',
  full: 'No free place; waiting…',
};

// A page the service does not accept says why, not merely that it stopped.
const STALE_PILL: Record<StaleWhy, string> = {
  'no-key': 'No access key',
  refused: 'Access key refused',
};

function connectionText(state: Connection): string {
  if (state === 'stale') return STALE_PILL[staleWhy() ?? 'refused'];
  // Offline, the link lost is this device's own, as the banner says.
  if (state === 'waiting' && silence() === 'offline') return 'Offline; trying again…';
  return CONNECTION_TEXT[state];
}

// On the PC the page talks to the service itself; a tablet reaches it
// through the PC, which it knows as such.
const UNREACHABLE = isTablet() ? 'The PC stopped answering. This page keeps trying to reach it.' : 'The Vantrel service stopped answering. This page keeps trying to reach it.';
// With no network at all the fault is this device's, not the service's.
const OFFLINE = 'This device is offline. This page keeps trying, and connects again once the device is back online.';
const RETURNING = 'This device is back online. This page is connecting again.';

// The newest keys a list shows.
const KEYS_SHOWN = 12;

/**
 * The GPS keys pressed in the active simulator since it became active, as
 * the service lists them, newest first; `prefix` keeps one unit's keys.
 */
export function buildGpsKeys(socket: PanelSocket, prefix?: string): HTMLElement {
  const list = el('ol', { class: 'keys', id: prefix ? `keys-${prefix}` : 'gps-keys' });
  const ours = (command: string) => !prefix || command.startsWith(`${prefix}.`);
  const item = (source: string, command: string) => el('li', { class: 'mono', text: `${command} (${simName(source)})` });
  socket.listen({
    gpsKey: (source, command) => {
      if (!ours(command)) return;
      list.insertBefore(item(source, command), list.firstChild);
      while (list.children.length > KEYS_SHOWN) list.removeChild(list.lastChild as Node);
    },
    gpsKeys: (source, commands) => {
      if (source === null) return list.replaceChildren();
      list.replaceChildren(...commands.filter(ours).slice(-KEYS_SHOWN).reverse().map((command) => item(source, command)));
    },
  });
  return list;
}

/** Header status and the stopped banner, shared by every page. */
export function wireChrome(socket: PanelSocket): void {
  const pill = byId('connection');
  const source = byId('source');
  const banner = byId('banner');
  // The banner lies over the header bar and covers it whole, whatever
  // height the bar has at this size.
  const coverBar = () => {
    if (banner.hidden || banner.getAttribute('data-why') === 'stale') return;
    const bar = document.querySelector('header.bar');
    if (bar) banner.style.minHeight = `${Math.ceil(bar.getBoundingClientRect().height)}px`;
  };
  window.addEventListener('resize', coverBar);
  const showPill = () => {
    if (pill.getAttribute('data-state') !== 'stale' || socket.connection === 'stale') setText(pill, connectionText(socket.connection));
  };
  socket.listen({
    connection: (state) => {
      pill.setAttribute('data-state', state);
      setText(pill, connectionText(state));
      // The source is the service's word; without the service it is not known.
      if (state !== 'open') setText(source, 'unknown');
    },
    welcome: (s) => setText(source, simName(s)),
    status: (_sims, s) => setText(source, simName(s)),
  });
  // The service stopped answering (stopped, frozen, the PC switched off,
  // the link lost, or LAN access off): say so and keep trying; a tablet
  // stays paired. Shown over the header bar, so nothing below it moves.
  const showReach = () => {
    if (banner.getAttribute('data-why') === 'stale') return;
    showPill();
    const answering = isAnswering();
    const why = silence();
    banner.hidden = answering;
    banner.setAttribute('data-why', answering ? '' : why === 'offline' ? 'offline' : 'unreachable');
    if (answering) return;
    setText(banner, why === 'offline' ? OFFLINE : why === 'returning' ? RETURNING : UNREACHABLE);
    coverBar();
  };
  onReachability(showReach);
  window.addEventListener('online', showReach);
  window.addEventListener('offline', showReach);
  onStale((why) => {
    banner.setAttribute('data-why', 'stale');
    banner.setAttribute('data-stale', why);
    banner.hidden = false;
    setText(banner, STALE_TEXTS[why]);
    banner.style.minHeight = '';
    pill.setAttribute('data-state', 'stale');
    setText(pill, STALE_PILL[why]);
    // Nothing on the page can reach the service any more: no control
    // pretends it could (once the cards being built now are in place).
    window.setTimeout(() => {
      for (const control of Array.from(document.querySelectorAll<HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>('main button, main input, main select, main textarea'))) {
        control.disabled = true;
      }
    }, 0);
  });
}

