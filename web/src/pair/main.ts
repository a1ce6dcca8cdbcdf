// The tablet pairing page. With a pairing secret in the address (#s=...,
// from the QR code on the PC) it claims it; otherwise it asks the PC and
// shows the four-digit code to compare while the PC answers. The
// credentials it gets are kept in this origin's localStorage.
//
// It logs nothing: before it holds credentials the LAN server would refuse
// the log lines, and each refusal counts against this address.

import '../styles/app.css';
import { field } from '../shared/api';
import { byId, clear, el, setOutcome, setText } from '../shared/dom';
import { mountLookSwitch } from '../shared/looks';
import { device, isLocal, storeDevice, wasUnpaired } from '../shared/server';

// Read and removed at once: the secret must not stay in the address bar or
// the history.
const secretInAddress = ((): string | null => {
  const match = /^#s=([^&]*)/.exec(window.location.hash);
  if (!match) return null;
  window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  return match[1] ?? '';
})();

const POLL_MS = 1000;

interface Answer {
  status: number;
  json: unknown;
}

async function send(method: 'GET' | 'POST', path: string, body?: unknown): Promise<Answer> {
  const init: RequestInit = { method, cache: 'no-store', credentials: 'omit' };
  if (body !== undefined) {
    init.headers = { 'content-type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let json: unknown = null;
  try {
    json = JSON.parse(await response.text());
  } catch {
    json = null;
  }
  return { status: response.status, json };
}

/** A refusal of the PC as a person reads it: its message, and when to retry. */
export function refusalText(answer: Answer): string {
  const message = field(answer.json, 'message');
  const retry = field(answer.json, 'retry_s');
  const base = typeof message === 'string' && message ? message : `The PC refused (HTTP ${answer.status}).`;
  return typeof retry === 'number' && Number.isFinite(retry) ? `${base} Try again in ${Math.max(1, Math.ceil(retry))} s.` : base;
}

const ASK_HINT = 'The PC will show a four-digit code to compare.';

const unreachable = 'The PC did not answer. Check that the tablet is on the same network and that tablet access is on in the Vantrel app.';

function credentials(json: unknown): { device_id: string; key: string } | null {
  const id = field(json, 'device_id');
  const key = field(json, 'key');
  return typeof id === 'string' && typeof key === 'string' && id && key ? { device_id: id, key } : null;
}

function start(): void {
  mountLookSwitch(null);
  byId('connection').hidden = true;
  for (const node of Array.from(document.querySelectorAll<HTMLElement>('.source-label'))) node.hidden = true;
  const app = byId('app');
  if (isLocal()) {
    app.appendChild(
      el(
        'section',
        { class: 'card wide' },
        el('h2', { text: 'Pair a tablet' }),
        el('p', {}, 'This page is for the tablet. On this PC, open ', el('a', { href: '/index.html#lan', text: 'Tablets' }), ' to show a pairing code.'),
      ),
    );
    return;
  }

  // Until this tablet is paired every other page sends it back here: no
  // link offers one.
  if (!device()) {
    byId('nav').hidden = true;
    document.querySelector('.bar .brand')?.removeAttribute('href');
  }

  const host = el('p', { id: 'pair-host', text: 'Looking for the PC…' });
  const hint = el('span', { id: 'pair-hint' });
  const name = el('input', { type: 'text', id: 'pair-name', maxlength: 40, autocomplete: 'off', placeholder: 'Kitchen tablet' });
  const go = el('button', { type: 'submit', id: 'pair-go', text: secretInAddress !== null ? 'Pair this tablet' : 'Ask the PC', disabled: true });
  const code = el('p', { id: 'pair-code', class: 'mono code pair-code', hidden: true });
  const outcome = el('p', { class: 'outcome', id: 'pair-outcome' });
  const form = el('form', { id: 'pair-form', class: 'stack' }, el('label', { for: 'pair-name', text: 'A name for this tablet (optional)' }), name, go);
  const note = el('p', {
    class: 'muted',
    id: 'pair-note',
    text: `Pairing is kept for this address only (${window.location.host}). A tablet that opened the panels by another name or port pairs again here, and becomes a new device on the PC.`,
  });
  const already = el('p', { id: 'pair-already', hidden: true });
  // The PC refused this tablet's credentials (it was forgotten there): the
  // panels sent it here, and this says why.
  const removed = el('p', {
    id: 'pair-removed',
    class: 'outcome',
    'data-state': 'error',
    hidden: !wasUnpaired() || device() !== null,
    text: 'This PC removed this tablet from its paired devices, so the panels stopped. To use them again, pair it again: scan a new code from Tablets on the PC, or ask the PC here and approve the request there.',
  });
  app.appendChild(el('section', { class: 'card wide', id: 'pair' }, el('h2', { text: 'Pair this tablet' }), removed, host, already, form, code, outcome, note));

  if (device()) {
    already.hidden = false;
    already.appendChild(document.createTextNode('This tablet is paired with this PC already. '));
    already.appendChild(el('a', { href: '/', id: 'pair-open', text: 'Open the panels' }));
  }

  let busy = false;
  const done = (json: unknown): boolean => {
    const got = credentials(json);
    if (!got) return false;
    storeDevice(got);
    setOutcome(outcome, 'ok', 'Paired. Opening the panels…');
    window.location.replace('/');
    return true;
  };
  const finish = (state: 'error' | 'idle', text: string) => {
    busy = false;
    go.disabled = false;
    code.hidden = true;
    setOutcome(outcome, state, text);
  };

  const claim = async (secret: string) => {
    const answer = await send('POST', '/lan/pair/claim', { secret, name: name.value });
    if (answer.status === 200 && done(answer.json)) return;
    // The secret is used up or wrong either way: the next try asks the PC,
    // and the line above says so instead of offering the used code.
    go.textContent = 'Ask the PC instead';
    pairWithSecret = null;
    setText(hint, ASK_HINT);
    finish('error', refusalText(answer));
  };

  const watch = async (req: string) => {
    for (;;) {
      await new Promise((resolve) => window.setTimeout(resolve, POLL_MS));
      if (document.visibilityState !== 'visible') continue;
      let answer: Answer;
      try {
        answer = await send('GET', `/lan/pair/status/${encodeURIComponent(req)}`);
      } catch {
        continue;  // a dropped poll; the request lives on for its minute
      }
      if (answer.status !== 200) return finish('error', answer.status === 404 ? 'The PC no longer knows this request. Ask again.' : refusalText(answer));
      const status = field(answer.json, 'status');
      if (status === 'pending') continue;
      if (status === 'approved' && done(answer.json)) return;
      if (status === 'denied') return finish('error', 'The PC said no.');
      if (status === 'expired') return finish('error', 'Nobody answered on the PC in time. Ask again.');
      return finish('error', 'The PC gave an answer this page does not know.');
    }
  };

  const ask = async () => {
    const answer = await send('POST', '/lan/pair/request', { name: name.value });
    const req = field(answer.json, 'req');
    const digits = field(answer.json, 'code');
    if (answer.status !== 200 || typeof req !== 'string' || typeof digits !== 'string') return finish('error', refusalText(answer));
    code.hidden = false;
    setText(code, digits);
    setOutcome(outcome, 'busy', 'Check that the PC shows the same code, and approve there.');
    await watch(req);
  };

  let pairWithSecret = secretInAddress;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    go.disabled = true;
    setOutcome(outcome, 'busy', 'Asking the PC…');
    const job = pairWithSecret !== null ? claim(pairWithSecret) : ask();
    job.catch(() => finish('error', unreachable));
  });

  send('GET', '/lan/hello')
    .then((answer) => {
      const pc = field(answer.json, 'host');
      if (answer.status !== 200 || typeof pc !== 'string') {
        setText(host, unreachable);
        return;
      }
      clear(host);
      host.appendChild(document.createTextNode('Pair with '));
      host.appendChild(el('strong', { id: 'pair-pc', text: pc }));
      host.appendChild(document.createTextNode('. '));
      setText(hint, pairWithSecret !== null ? 'The code from the PC is ready to use.' : ASK_HINT);
      host.appendChild(hint);
      go.disabled = false;
    })
    .catch(() => setText(host, unreachable));
}

start();
