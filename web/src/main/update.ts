// The update offer the desktop app relays (GET /update) and the request to
// install it (POST /update/install). Asked on focus and each minute, only
// while the page is visible.

import { field, get, isStale, onStale, post, textOf, type Reply } from '../shared/api';
import { clear, el, setOutcome } from '../shared/dom';
import type { PanelSocket } from '../shared/panel-socket';
import { answering } from '../shared/answering';

const EVERY_MS = 60000;

export function buildUpdate(socket: PanelSocket): HTMLElement {
  const body = el('div', { id: 'update-body' }, el('p', { class: 'muted', text: 'Checking…' }));
  const outcome = el('p', { class: 'outcome', id: 'update-outcome' });
  const section = el('section', { class: 'card', id: 'update', 'data-available': 'unknown' }, el('h2', { text: 'Updates' }), body, outcome);
  let last = '';
  // Installing is asked through the service: not offered while it does not
  // answer.
  let install: HTMLButtonElement | null = null;
  let installing = false;
  const offerInstall = () => {
    if (install) install.disabled = installing || !answering(socket);
  };
  socket.listen({ connection: offerInstall });

  const unknown = (text: string) => {
    last = '';
    section.setAttribute('data-available', 'unknown');
    clear(body);
    body.appendChild(el('p', { class: 'muted', text }));
  };
  const show = (reply: Reply) => {
    if (reply.status !== 200) {
      if (section.getAttribute('data-available') === 'unknown') unknown(`Could not check for updates: ${textOf(reply)}`);
      return;
    }
    const available = field(reply.json, 'available');
    const requested = field(reply.json, 'requested') === true;
    const version = field(available, 'version');
    const notes = field(available, 'notes');
    const shape = JSON.stringify([version, notes, requested]);
    if (shape === last) return;
    last = shape;
    clear(body);
    if (typeof version !== 'string') {
      section.setAttribute('data-available', 'no');
      body.appendChild(el('p', { class: 'muted', text: 'No update is waiting.' }));
      return;
    }
    section.setAttribute('data-available', 'yes');
    body.appendChild(el('p', {}, 'Version ', el('strong', { text: version }), ' is ready to install.'));
    if (typeof notes === 'string' && notes) body.appendChild(el('pre', { class: 'notes', id: 'update-notes', text: notes }));
    if (requested) {
      body.appendChild(el('p', { class: 'outcome', 'data-state': 'ok', text: 'Installation asked for; the Vantrel app will install it.' }));
      return;
    }
    const button = el('button', { type: 'button', id: 'update-install', text: 'Install it' });
    install = button;
    offerInstall();
    button.addEventListener('click', () => {
      installing = true;
      offerInstall();
      setOutcome(outcome, 'busy', 'Asking the Vantrel app…');
      post('/update/install')
        .then((r) => {
          if (r.status === 200) {
            setOutcome(outcome, 'ok', 'Asked. The Vantrel app will install the update.');
            show(r);
          } else setOutcome(outcome, 'error', textOf(r));
        })
        .catch((error: Error) => setOutcome(outcome, 'error', error.message))
        .finally(() => {
          installing = false;
          offerInstall();
        });
    });
    body.appendChild(button);
  };

  const check = () => {
    if (isStale() || document.visibilityState !== 'visible') return;
    get('/update')
      .then(show)
      .catch(() => {
        if (!isStale() && section.getAttribute('data-available') === 'unknown') unknown('Could not check for updates: the service did not answer.');
      });
  };
  onStale((why) => unknown(why === 'no-key' ? 'Not checked: this address has no access key (see the message above).' : "Not checked: the service does not accept this page's access key (see the message above)."));
  window.addEventListener('focus', check);
  document.addEventListener('visibilitychange', check);
  window.setInterval(check, EVERY_MS);
  check();
  return section;
}
