// Page furniture every page shares: the connection pill, the active
// source, the stopped banner and the GPS key echo.

import '../styles/app.css';
import { STALE_TEXTS, onReachability, onStale } from './api';
import { byId, el, setText } from './dom';
import { simName } from './names';
import type { Connection, PanelSocket } from './panel-socket';

const CONNECTION_TEXT: Record<Connection, string> = {
  connecting: 'Connecting…',
  open: 'Connected',
  waiting: 'Connection lost; trying again…',
  stale: 'Stopped',
};

export function buildGpsKeys(socket: PanelSocket, prefix?: string): HTMLElement {
  const list = el('ol', { class: 'keys', id: prefix ? `keys-${prefix}` : 'gps-keys' });
  socket.listen({
    gpsKey: (source, command) => {
      if (prefix && !command.startsWith(`${prefix}.`)) return;
      list.insertBefore(el('li', { class: 'mono', text: `${command} (${simName(source)})` }), list.firstChild);
      while (list.children.length > 12) list.removeChild(list.lastChild as Node);
    },
  });
  return list;
}

/** Header status and the stopped banner, shared by every page. */
export function wireChrome(socket: PanelSocket): void {
  const pill = byId('connection');
  const source = byId('source');
  const banner = byId('banner');
  socket.listen({
    connection: (state) => {
      pill.setAttribute('data-state', state);
      setText(pill, CONNECTION_TEXT[state]);
      // The source is the service's word; without the service it is not known.
      if (state !== 'open') setText(source, 'unknown');
    },
    welcome: (s) => setText(source, simName(s)),
    status: (_sims, s) => setText(source, simName(s)),
  });
  // The PC stopped answering (switched off, or LAN access off): say so and
  // keep trying; a tablet stays paired.
  onReachability((reachable) => {
    if (banner.getAttribute('data-why') === 'stale') return;
    banner.hidden = reachable;
    banner.setAttribute('data-why', reachable ? '' : 'unreachable');
    if (!reachable) setText(banner, 'The PC stopped answering. This page keeps trying to reach it.');
  });
  socket.listen({ welcome: () => noteOpen() });
  const noteOpen = () => {
    if (banner.getAttribute('data-why') === 'unreachable') {
      banner.hidden = true;
      banner.setAttribute('data-why', '');
    }
  };
  onStale((why) => {
    banner.setAttribute('data-why', 'stale');
    banner.setAttribute('data-stale', why);
    banner.hidden = false;
    setText(banner, STALE_TEXTS[why]);
    pill.setAttribute('data-state', 'stale');
    setText(pill, CONNECTION_TEXT.stale);
    // Nothing on the page can reach the service any more: no control
    // pretends it could (once the cards being built now are in place).
    window.setTimeout(() => {
      for (const control of Array.from(document.querySelectorAll<HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>('main button, main input, main select, main textarea'))) {
        control.disabled = true;
      }
    }, 0);
  });
}

