// The LAN page of the PC: whether tablets can connect and where, pairing a
// tablet by QR code or by its four-digit code, and the paired devices.
// Switching LAN access on or off, the checks and the firewall repair are the
// desktop app's: this page only says where to find them.

import { generate } from 'lean-qr';
import { field, get, isStale, post, textOf, type Reply } from '../shared/api';
import { clear, el, setOutcome, setText } from '../shared/dom';
import { answering as socketAnswers } from '../shared/answering';
import type { PanelSocket } from '../shared/panel-socket';
import './lan.css';

// The page shows a device coming or going within 1.5 s of the service: one
// round of every call, all at once, and the next round this long after.
const POLL_MS = 1000;
// Make a new secret a little before the shown one runs out.
const RENEW_EARLY_S = 10;

const REASONS: Record<string, string> = {
  not_listening: 'Tablet access is switched on, but the PC is not listening for tablets. The Vantrel app on this PC shows what is wrong.',
  no_network: 'This PC has no network address a tablet could reach. Connect it to your home network.',
  link_local_only: 'This PC only has a self-assigned address (169.254.x.x), so the network gave it none. Check its network connection.',
  only_virtual: 'Every address of this PC is on an adapter that looks virtual (a bridge, a VPN or virtual machines): a tablet reaches such an address only from the network that adapter is on.',
};

// The ranking calls an adapter virtual by its name; a bridge of virtual
// machines or a VPN can still be on the tablets' network. Once a tablet is
// connected through such an address it plainly can be reached.
const REACHED_VIRTUAL = 'Each address below is on an adapter that looks virtual (a bridge, a VPN or virtual machines): a tablet reaches it only from the network that adapter is on.';

function connectedText(count: number): string {
  return count === 1 ? '1 device connected' : `${count} devices connected`;
}

/** Tablets are connected although every address looks virtual. */
function reachedVirtual(info: unknown, connected: number): boolean {
  return field(info, 'status_reason') === 'only_virtual' && (connected > 0 || numberOf(field(info, 'running_sockets')) > 0);
}

/** The status word and its reason as a sentence. */
export function statusSentence(info: unknown, connected: number): string {
  const status = field(info, 'status');
  const reason = field(info, 'status_reason');
  if (reachedVirtual(info, connected)) return `Ready: ${connected > 0 ? connectedText(connected) : 'tablets are connected'}. ${REACHED_VIRTUAL}`;
  if (status === 'off') return 'Tablet access is off. Switch it on in the Vantrel app on this PC.';
  if (status === 'ready') return 'Ready: tablets on your home network can connect.';
  if (status === 'n_connected') return `Ready: ${connectedText(connected)}.`;
  if (typeof reason === 'string' && REASONS[reason]) return `Needs attention. ${REASONS[reason]}`;
  return `Needs attention (${String(reason ?? status)}).`;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function numberOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The pairing page at the PC's best address, or null when it has none. */
function addressPairBase(info: unknown): string | null {
  const addresses = field(info, 'addresses');
  const first = Array.isArray(addresses) ? addresses.find((a) => typeof a === 'string') : undefined;
  if (typeof first !== 'string') return null;
  return `http://${first}:${String(numberOf(field(info, 'port')))}/pair`;
}

/** Where a tablet should open the pairing page, or null when nowhere. */
export function pairBase(info: unknown): string | null {
  // The .local name works only while this PC answers for it; otherwise the
  // best address with the port.
  if (field(info, 'name_responder') === 'on' && text(field(info, 'pair_url_base'))) return text(field(info, 'pair_url_base'));
  return addressPairBase(info);
}

function ago(ms: number): string {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return 'less than a minute ago';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return new Date(ms).toLocaleDateString();
}

/**
 * What is known of a device's presence. `last_seen` is the time of its last
 * accepted hello, which is when its newest connection began, not when it
 * was last there: a device that is not connected now is told by the time
 * this page last saw it connected, when it did.
 */
export function presence(connected: boolean, lastHello: number, seenConnectedAt: number | undefined): string {
  if (connected) return 'connected now';
  if (seenConnectedAt !== undefined) return `not connected; last seen connected ${ago(seenConnectedAt)}`;
  if (!lastHello) return 'not connected yet';
  return `not connected; its last connection began ${ago(lastHello)}`;
}

function refusal(reply: Reply): string {
  const message = field(reply.json, 'message');
  return typeof message === 'string' ? message : textOf(reply);
}

/**
 * Mounts the page in `view`. `socket` tells whether the service answers:
 * while it does not, nothing here can act and the status is not known.
 */
export function mountLanPage(view: HTMLElement, socket: PanelSocket | null = null): { setActive(active: boolean): void } {
  // Status and addresses.
  const status = el('p', { id: 'lan-status', class: 'lan-status' });
  const how = el('p', {
    id: 'lan-how',
    hidden: true,
    text: 'Until then no tablet can pair or connect, so no address or pairing code is shown here. Without the app, the service switches it on when it is sent POST /lan/enable.',
  });
  const addresses = el('ul', { id: 'lan-addresses', class: 'lan-addresses' });
  const nameLine = el('p', { id: 'lan-name', class: 'muted' });
  const hidden = el('ul', { id: 'lan-hidden', class: 'muted' });
  const hiddenBlock = el('details', { id: 'lan-hidden-block', hidden: true }, el('summary', { text: 'Addresses a tablet should not use' }), hidden);
  const where = el('div', { id: 'lan-where' }, el('h3', { text: 'Open on the tablet' }), addresses, nameLine, hiddenBlock);
  view.appendChild(el('section', { class: 'card wide', id: 'lan-info' }, el('h2', { text: 'Tablets' }), status, how, where));

  // Pairing by QR code.
  const qr = el('canvas', { id: 'lan-qr', class: 'qr', width: 1, height: 1, hidden: true });
  const link = el('p', { id: 'lan-pair-link', class: 'mono link-text' });
  // Not every device looks up .local names, nor on every network: one that
  // cannot gets its browser's error page for a link by name, so the same
  // link by the PC's address stands beside it.
  const addressLink = el('p', { id: 'lan-pair-address-link', class: 'mono link-text' });
  const addressBlock = el(
    'div',
    { id: 'lan-pair-address', hidden: true },
    el('p', { class: 'muted', text: 'If the tablet cannot open that link, type this one, with the PC\'s address:' }),
    addressLink,
  );
  const qrOutcome = el('p', { class: 'outcome', id: 'lan-qr-outcome' });
  const qrButton = el('button', { type: 'button', id: 'lan-pair-new', text: 'Show a pairing code' });
  const qrCard = view.appendChild(
    el(
      'section',
      { class: 'card', id: 'lan-qr-card' },
      el('h2', { text: 'Pair by QR code' }),
      el('p', { class: 'muted', text: 'Scan the code with the tablet, or type the link into its browser.' }),
      qrButton,
      qr,
      link,
      addressBlock,
      qrOutcome,
    ),
  );

  // Pairing by the tablet's request.
  const pending = el('div', { id: 'lan-pending' }, el('p', { class: 'muted', text: 'No tablet is asking.' }));
  const pendingOutcome = el('p', { class: 'outcome', id: 'lan-pending-outcome' });
  const lock = el('p', { id: 'lan-lock', class: 'muted' });
  const requestCard = view.appendChild(el('section', { class: 'card', id: 'lan-request' }, el('h2', { text: 'Tablet asking to connect' }), pending, pendingOutcome, lock));

  // Paired devices.
  const devices = el('ul', { id: 'lan-devices', class: 'devices' });
  const devicesLine = el('p', { id: 'lan-connected', class: 'muted' });
  const devicesOutcome = el('p', { class: 'outcome', id: 'lan-devices-outcome' });
  view.appendChild(el('section', { class: 'card', id: 'lan-devices-card' }, el('h2', { text: 'Paired devices' }), devicesLine, devices, devicesOutcome));

  let info: unknown = null;
  let connected = 0;
  let active = false;
  let timer: number | undefined;
  let secret: { value: string; until: number } | null = null;
  let shownPending = '';
  let shownDevices = '';
  // When this page last saw each device connected (Date.now()).
  const seenConnected = new Map<string, number>();
  let makingCode = false;
  const answering = () => socket === null || socketAnswers(socket);
  // Every action here is the service's: none is offered while it does not
  // answer.
  const offer = () => {
    view.setAttribute('data-answering', String(answering()));
    for (const button of Array.from(view.querySelectorAll('button'))) button.disabled = !answering() || (button === qrButton && makingCode);
  };
  socket?.listen({
    connection: () => {
      offer();
      if (answering()) return;
      setText(status, 'Not known while the service does not answer. This page asks again once it answers.');
      status.setAttribute('data-status', 'unknown');
    },
  });
  offer();

  // Whether a listener runs: only then does an address answer a tablet, so
  // only then are addresses, pairing and a QR code offered.
  const listening = () => field(info, 'enabled') === true;

  const showInfo = () => {
    setText(status, info === null ? '' : statusSentence(info, connected));
    status.setAttribute('data-status', reachedVirtual(info, connected) ? 'n_connected' : text(field(info, 'status')));
    const on = listening();
    how.hidden = field(info, 'status') !== 'off';
    where.hidden = !on;
    qrCard.hidden = !on;
    requestCard.hidden = !on;
    if (!on && secret) {
      // A code made while access was on leads nowhere now.
      secret = null;
      qr.hidden = true;
      setText(link, '');
      showAddressLink(null);
      setOutcome(qrOutcome, 'idle', '');
    }
    clear(addresses);
    const port = numberOf(field(info, 'port'));
    const list = field(info, 'addresses');
    for (const address of Array.isArray(list) ? list : []) {
      if (typeof address === 'string') addresses.appendChild(el('li', { class: 'mono', text: `http://${address}:${port}/` }));
    }
    if (!addresses.childElementCount) addresses.appendChild(el('li', { class: 'muted', text: 'No address a tablet could use.' }));
    const nameUrl = text(field(info, 'name_url'));
    const responder = field(info, 'name_responder');
    setText(nameLine, nameUrl ? `By name: ${nameUrl}${responder === 'on' ? '' : ' (not answered by this PC right now; use an address above)'}` : '');
    clear(hidden);
    const hiddenList = field(info, 'hidden');
    for (const entry of Array.isArray(hiddenList) ? hiddenList : []) {
      hidden.appendChild(el('li', { text: `${text(field(entry, 'address'))} (${text(field(entry, 'adapter'))}): ${text(field(entry, 'reason'))}` }));
    }
    hiddenBlock.hidden = !hidden.childElementCount;
    showLink();
  };

  const showAddressLink = (url: string | null) => {
    addressBlock.hidden = url === null;
    setText(addressLink, url ?? '');
  };

  const showLink = () => {
    if (!secret || !listening()) return;
    const base = pairBase(info);
    if (!base) {
      qr.hidden = true;
      setText(link, '');
      showAddressLink(null);
      setOutcome(qrOutcome, 'error', 'There is no address a tablet could use.');
      return;
    }
    const byAddress = addressPairBase(info);
    showAddressLink(byAddress !== null && byAddress !== base ? `${byAddress}#s=${secret.value}` : null);
    const url = `${base}#s=${secret.value}`;
    if (link.textContent !== url) {
      // Black on white with the quiet zone scanners need, in any look.
      generate(url).toCanvas(qr, { on: [0, 0, 0, 255], off: [255, 255, 255, 255], pad: 4 });
      qr.hidden = false;
      setText(link, url);
      setOutcome(qrOutcome, 'idle', '');
    }
  };

  const newSecret = async () => {
    makingCode = true;
    offer();
    setOutcome(qrOutcome, 'busy', 'Making a code…');
    try {
      const reply = await post('/lan/pair/new');
      const value = field(reply.json, 'secret');
      if (reply.status !== 200 || typeof value !== 'string') {
        setOutcome(qrOutcome, 'error', refusal(reply));
        return;
      }
      const expires = Math.max(RENEW_EARLY_S * 2, numberOf(field(reply.json, 'expires_s')));
      secret = { value, until: Date.now() + (expires - RENEW_EARLY_S) * 1000 };
      setText(link, '');
      showLink();
    } finally {
      makingCode = false;
      offer();
    }
  };
  qrButton.addEventListener('click', () => void newSecret().catch((error: Error) => setOutcome(qrOutcome, 'error', error.message)));

  const answer = (req: string, verb: 'approve' | 'deny') => {
    setOutcome(pendingOutcome, 'busy', verb === 'approve' ? 'Approving…' : 'Denying…');
    post(`/lan/pair/${verb}/${encodeURIComponent(req)}`)
      .then((reply) => {
        if (reply.status === 200) setOutcome(pendingOutcome, 'ok', verb === 'approve' ? 'Approved. The tablet finishes pairing by itself.' : 'Denied.');
        else setOutcome(pendingOutcome, 'error', refusal(reply));
        void poll();
      })
      .catch((error: Error) => setOutcome(pendingOutcome, 'error', error.message));
  };

  const showPending = (reply: Reply) => {
    if (reply.status !== 200) return;
    const request = field(reply.json, 'pending');
    const req = text(field(request, 'req'));
    const shape = JSON.stringify(request ?? null);
    if (shape === shownPending) return;
    shownPending = shape;
    clear(pending);
    if (!req) {
      pending.appendChild(el('p', { class: 'muted', text: 'No tablet is asking.' }));
      return;
    }
    const approve = el('button', { type: 'button', id: 'lan-approve', text: 'Approve' });
    const deny = el('button', { type: 'button', id: 'lan-deny', class: 'ghost', text: 'Deny' });
    approve.addEventListener('click', () => answer(req, 'approve'));
    deny.addEventListener('click', () => answer(req, 'deny'));
    pending.appendChild(el('p', {}, el('strong', { id: 'lan-pending-name', text: text(field(request, 'name')) }), ' asks to connect. Its code is ', el('strong', { id: 'lan-pending-code', class: 'mono code', text: text(field(request, 'code')) }), '.'));
    pending.appendChild(el('p', { class: 'muted', text: 'Approve only when the tablet shows the same code.' }));
    pending.appendChild(el('div', { class: 'row' }, approve, deny));
    offer();
  };

  const showLock = (reply: Reply) => {
    if (reply.status !== 200) return;
    const seconds = numberOf(field(reply.json, 'locked_for_s'));
    const count = numberOf(field(reply.json, 'devices'));
    const max = numberOf(field(reply.json, 'max_devices'));
    const locked = field(reply.json, 'locked') === true;
    lock.setAttribute('data-locked', String(locked));
    setText(lock, (locked ? `Pairing is locked for ${seconds} s after too many wrong tries. ` : 'Pairing is open. ') + `${count} of ${max} devices paired.`);
  };

  const forget = (id: string, name: string) => {
    setOutcome(devicesOutcome, 'busy', `Forgetting ${name}…`);
    post(`/lan/devices/${encodeURIComponent(id)}/forget`)
      .then((reply) => {
        if (reply.status === 200) setOutcome(devicesOutcome, 'ok', `${name} was forgotten.`);
        else {
          const error = field(reply.json, 'error');
          setOutcome(devicesOutcome, 'error', field(reply.json, 'message') !== undefined ? refusal(reply) : typeof error === 'string' ? error : textOf(reply));
        }
        void poll();
      })
      .catch((error: Error) => setOutcome(devicesOutcome, 'error', error.message));
  };

  const showDevices = (reply: Reply) => {
    if (reply.status !== 200) return;
    const list = field(reply.json, 'devices');
    const entries = Array.isArray(list) ? list : [];
    connected = entries.filter((d) => numberOf(field(d, 'connected')) > 0).length;
    setText(devicesLine, `${entries.length} paired; ${connectedText(connected)}.`);
    const now = Date.now();
    for (const d of entries) if (numberOf(field(d, 'connected')) > 0) seenConnected.set(text(field(d, 'id')), now);
    const words = (d: unknown) => presence(numberOf(field(d, 'connected')) > 0, numberOf(field(d, 'last_seen')), seenConnected.get(text(field(d, 'id'))));
    const shape = JSON.stringify(entries.map((d) => [field(d, 'id'), field(d, 'name'), numberOf(field(d, 'connected')) > 0, words(d)]));
    if (shape === shownDevices) return;
    shownDevices = shape;
    clear(devices);
    for (const entry of entries) {
      const id = text(field(entry, 'id'));
      const name = text(field(entry, 'name'));
      const on = numberOf(field(entry, 'connected')) > 0;
      const button = el('button', { type: 'button', class: 'ghost', 'data-forget': id, text: 'Forget' });
      button.addEventListener('click', () => forget(id, name));
      devices.appendChild(
        el('li', { 'data-device': id, 'data-connected': String(on) }, el('span', { class: 'dot' }), el('strong', { class: 'name', text: name }), ` ${words(entry)} `, button),
      );
    }
    if (!entries.length) devices.appendChild(el('li', { class: 'muted', text: 'No tablet is paired yet.' }));
    offer();
  };

  const poll = async (): Promise<void> => {
    const [infoReply, pendingReply, stateReply, devicesReply] = await Promise.all([get('/lan/info'), get('/lan/pair/pending'), get('/lan/pair/state'), get('/lan/devices')]);
    showLock(stateReply);
    showDevices(devicesReply);
    if (infoReply.status === 200) info = infoReply.json;
    showInfo();
    showPending(pendingReply);
    if (secret && Date.now() >= secret.until && active && listening()) await newSecret();
  };

  const loop = () => {
    timer = undefined;
    if (!active) return;
    const next = () => {
      if (active && timer === undefined) timer = window.setTimeout(loop, POLL_MS);
    };
    if (document.visibilityState !== 'visible') return next();
    // A stale token stops every call (api.ts); the loop ends with it. A
    // service that does not answer is asked again on the next round.
    poll().then(next, () => {
      if (!isStale()) next();
    });
  };
  document.addEventListener('visibilitychange', () => {
    if (active && document.visibilityState === 'visible' && timer === undefined) loop();
  });

  return {
    setActive(on: boolean) {
      active = on;
      if (!on && timer !== undefined) {
        window.clearTimeout(timer);
        timer = undefined;
      }
      if (on && timer === undefined) loop();
    },
  };
}
