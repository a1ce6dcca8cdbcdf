// Diagnostics export and the support form.

import { field, post, textOf } from '../shared/api';
import { el, setOutcome } from '../shared/dom';
import type { PanelSocket } from '../shared/panel-socket';
import { needsService } from '../shared/answering';

// Both wait on slow work of the service: the archive reads every log, and
// the message goes out over the internet with a 20 s limit of its own.
const EXPORT_MS = 30000;
const SEND_MS = 60000;

export function buildHelp(socket: PanelSocket): HTMLElement {
  const exportButton = el('button', { type: 'button', id: 'export', text: 'Save a diagnostics file' });
  const exportOutcome = el('p', { class: 'outcome', id: 'export-outcome' });
  // Both go through the service: not offered while it does not answer.
  let exporting = false;
  const exportOffered = needsService(socket, exportButton, () => exporting);
  exportButton.addEventListener('click', () => {
    exporting = true;
    exportOffered();
    setOutcome(exportOutcome, 'busy', 'Saving…');
    post('/diagnostics/export', undefined, EXPORT_MS)
      .then((reply) => {
        const path = field(reply.json, 'path');
        if (reply.status === 200 && typeof path === 'string') setOutcome(exportOutcome, 'ok', `Saved to ${path}`);
        else setOutcome(exportOutcome, 'error', `Could not save it: ${textOf(reply)}`);
      })
      .catch((error: Error) => setOutcome(exportOutcome, 'error', error.message))
      .finally(() => {
        exporting = false;
        exportOffered();
      });
  });

  const email = el('input', { type: 'email', id: 'support-email', name: 'email', autocomplete: 'email', required: true });
  const message = el('textarea', { id: 'support-message', name: 'message', rows: 4, required: true });
  const attach = el('input', { type: 'checkbox', id: 'support-attach', checked: true });
  const send = el('button', { type: 'submit', text: 'Send to support' });
  const sendOutcome = el('p', { class: 'outcome', id: 'support-outcome' });
  let sending = false;
  const sendOffered = needsService(socket, send, () => sending);
  const form = el(
    'form',
    { id: 'support', class: 'stack' },
    el('label', { for: 'support-email', text: 'Your e-mail address' }),
    email,
    el('label', { for: 'support-message', text: 'What happened?' }),
    message,
    el('div', { class: 'row' }, attach, el('label', { for: 'support-attach', text: ' Attach the diagnostics file' })),
    send,
    sendOutcome,
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (send.disabled) return;
    sending = true;
    sendOffered();
    setOutcome(sendOutcome, 'busy', 'Sending…');
    post('/support/send', { email: email.value, message: message.value, include_diagnostics: attach.checked }, SEND_MS)
      .then((reply) => {
        if (field(reply.json, 'ok') === true) {
          setOutcome(sendOutcome, 'ok', 'Sent. Thank you; support will answer by e-mail.');
          message.value = '';
          return;
        }
        const error = field(reply.json, 'error');
        setOutcome(sendOutcome, 'error', typeof error === 'string' ? error : textOf(reply));
      })
      .catch((error: Error) => setOutcome(sendOutcome, 'error', error.message))
      .finally(() => {
        sending = false;
        sendOffered();
      });
  });
  return el('section', { class: 'card', id: 'help' }, el('h2', { text: 'Help' }), exportButton, exportOutcome, el('h3', { text: 'Write to support' }), form);
}
