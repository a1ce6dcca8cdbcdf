// Simulators: what the connectors see, the default simulator, looking
// again, the installed simulators with their start buttons, and whether the
// default simulator starts with the service.

import { field, get, onReachability, post, textOf, type Reply } from '../shared/api';
import { clear, el, setOutcome, setText } from '../shared/dom';
import type { PanelSocket, SimStatus } from '../shared/panel-socket';
import { STATE_NAMES, simName } from '../shared/names';
import type { Settings } from '../shared/settings';
import { answering, needsService } from '../shared/answering';

// Finding and starting a simulator reads the disks on the service's side,
// which a busy or sleeping drive makes slow.
const DISK_MS = 30000;
import { noSourceReason } from './flight';
import { notHeardReason } from '../shared/silence';

function statusLine(word: string, status: SimStatus, live: boolean): HTMLElement {
  const version = status.simVersion ? ` (${status.simVersion})` : '';
  // What the service said before it stopped answering is not its state now.
  if (!live) {
    return el(
      'li',
      { 'data-sim': word, 'data-state': 'unknown' },
      el('span', { class: 'dot' }),
      el('strong', { text: simName(word) + version }),
      ` state unknown: ${notHeardReason()}`,
    );
  }
  return el(
    'li',
    { 'data-sim': word, 'data-state': status.state },
    el('span', { class: 'dot' }),
    el('strong', { text: simName(word) + version }),
    ` ${STATE_NAMES[status.state] ?? status.state}`,
    status.detail ? el('span', { class: 'detail', text: ` — ${status.detail}` }) : null,
  );
}

function startText(reply: Reply): string {
  const started = field(reply.json, 'started');
  if (started === true) return `Started ${String(field(reply.json, 'version'))} (${String(field(reply.json, 'via'))}).`;
  const reason = field(reply.json, 'reason');
  if (reason === 'not_installed') return 'Not started: it is not installed on this PC.';
  if (typeof reason === 'string') return `Not started: ${reason}`;
  return `Not started: ${textOf(reply)}`;
}

export function buildSims(socket: PanelSocket, settings: Settings): HTMLElement {
  const list = el('ul', { class: 'sims', id: 'sim-status' });
  const active = el('p', { id: 'active-source', text: 'Active source: none' });
  const render = () => {
    const live = socket.connection === 'open';
    clear(list);
    for (const [word, status] of Object.entries(socket.sims)) list.appendChild(statusLine(word, status, live));
    if (!live) setText(active, `Active source: unknown while ${notHeardReason()}`);
    else if (socket.activeSource === null) setText(active, `Active source: none (${noSourceReason(socket)})`);
    else setText(active, `Active source: ${simName(socket.activeSource)}`);
  };
  socket.listen({ status: render, connection: render });
  onReachability(render);

  // Default simulator.
  const choice = el('select', { id: 'default-sim' }, el('option', { value: 'auto', text: 'Automatic' }), el('option', { value: 'xplane', text: 'X-Plane' }), el('option', { value: 'msfs', text: 'Microsoft Flight Simulator' }));
  const choiceOutcome = el('span', { class: 'outcome', id: 'default-sim-outcome' });
  choice.addEventListener('change', () => {
    setOutcome(choiceOutcome, 'busy', 'saving…');
    post('/prefs', { default_sim: choice.value })
      .then((reply) => {
        const word = field(reply.json, 'default_sim');
        if (reply.status === 200 && typeof word === 'string') setOutcome(choiceOutcome, 'ok', `Default simulator: ${word === 'auto' ? 'automatic' : simName(word)}.`);
        else setOutcome(choiceOutcome, 'error', textOf(reply));
      })
      .catch((error: Error) => setOutcome(choiceOutcome, 'error', error.message));
  });
  needsService(socket, choice);
  // Asked again once the service answers when it did not at first.
  const loadChoice = (): Promise<boolean> =>
    get('/health')
      .then((reply) => {
        const word = field(reply.json, 'default_sim');
        if (typeof word !== 'string') return false;
        choice.value = word;
        return true;
      })
      .catch(() => false);
  let choiceKnown = loadChoice();

  // Look again.
  const scan = el('button', { type: 'button', id: 'scan', text: 'Look for simulators again' });
  const scanOutcome = el('span', { class: 'outcome', id: 'scan-outcome' });
  let scanning = false;
  const scanOffered = needsService(socket, scan, () => scanning);
  scan.addEventListener('click', () => {
    scanning = true;
    scanOffered();
    setOutcome(scanOutcome, 'busy', 'looking…');
    post('/scan')
      .then((reply) => {
        const at = field(reply.json, 'scanned_ms');
        if (reply.status === 200 && typeof at === 'number') {
          setOutcome(scanOutcome, 'ok', `Looked again at ${new Date(at).toLocaleTimeString()}; active source: ${simName((field(reply.json, 'source') as string | null) ?? null)}.`);
        } else setOutcome(scanOutcome, 'error', textOf(reply));
      })
      .catch((error: Error) => setOutcome(scanOutcome, 'error', error.message))
      .finally(() => {
        scanning = false;
        scanOffered();
      });
  });

  // Start with the service.
  const autoStart = el('input', { type: 'checkbox', id: 'start-default-sim' });
  const autoOutcome = el('span', { class: 'outcome', id: 'start-default-sim-outcome' });
  needsService(socket, autoStart);
  settings.onChange((s) => (autoStart.checked = s.start_default_sim === true));
  autoStart.addEventListener('change', () => {
    setOutcome(autoOutcome, 'busy', 'saving…');
    settings
      .change({ start_default_sim: autoStart.checked })
      .then((text) => setOutcome(autoOutcome, text ? 'error' : 'ok', text ?? 'Saved.'))
      .catch((error: Error) => setOutcome(autoOutcome, 'error', error.message));
  });

  // Installed simulators. Start is offered only where there is something
  // to start, and not for a simulator the service reports connecting or
  // connected: pressing it would start a second copy.
  const installed = el('div', { id: 'installed' }, el('p', { class: 'muted', text: 'Looking for installed simulators…' }));
  const startOutcome = el('p', { class: 'outcome', id: 'start-outcome' });
  const start = (sim: string, version?: string) => {
    setOutcome(startOutcome, 'busy', `Starting ${simName(sim)}…`);
    post('/start', version ? { sim, version } : { sim }, DISK_MS)
      .then((reply) => setOutcome(startOutcome, field(reply.json, 'started') === true ? 'ok' : 'error', startText(reply)))
      .catch((error: Error) => setOutcome(startOutcome, 'error', error.message));
  };
  const offers: { sim: string; buttons: HTMLButtonElement[]; note: HTMLElement }[] = [];
  const showOffers = () => {
    const live = socket.connection === 'open';
    for (const { sim, buttons, note } of offers) {
      const state = socket.sims[sim]?.state;
      const running = state === 'connecting' || state === 'connected';
      for (const button of buttons) button.hidden = !live || running;
      note.hidden = live && !running;
      if (!live) setText(note, `Start is offered once the service answers and tells whether ${simName(sim)} runs.`);
      else if (state === 'connected') setText(note, `${simName(sim)} is running and connected, so it is not started again.`);
      else if (state === 'connecting') setText(note, `${simName(sim)} is running and being connected, so it is not started again.`);
    }
  };
  socket.listen({ status: showOffers, connection: showOffers });
  const showInstalled = (reply: Reply) => {
    clear(installed);
    offers.length = 0;
    const entries = field(reply.json, 'simulators');
    if (reply.status !== 200 || !Array.isArray(entries)) {
      installed.appendChild(el('p', { class: 'outcome', 'data-state': 'error', text: textOf(reply) }));
      return;
    }
    for (const entry of entries) {
      const sim = field(entry, 'sim');
      if (typeof sim !== 'string') continue;
      const installs = field(entry, 'installs');
      const rows = el('ul', { class: 'installs' });
      const found = Array.isArray(installs) && installs.length > 0;
      const buttons: HTMLButtonElement[] = [];
      if (Array.isArray(installs) && found) {
        for (const install of installs) {
          const version = String(field(install, 'version') ?? '');
          const path = field(install, 'path');
          const button = el('button', { type: 'button', text: `Start ${version}` });
          button.addEventListener('click', () => start(sim, version));
          buttons.push(button);
          rows.appendChild(el('li', {}, el('span', { text: `${version} via ${String(field(install, 'via') ?? '')}` }), typeof path === 'string' ? el('span', { class: 'detail mono', text: ` ${path}` }) : null, ' ', button));
        }
      } else rows.appendChild(el('li', { class: 'muted', text: 'Not found on this PC, so it cannot be started from here.' }));
      let button: HTMLButtonElement | null = null;
      let note: HTMLElement | null = null;
      if (found) {
        button = el('button', { type: 'button', 'data-start': sim, text: `Start ${simName(sim)}` });
        button.addEventListener('click', () => start(sim));
        note = el('p', { class: 'muted start-note', hidden: true });
        offers.push({ sim, buttons: [button, ...buttons], note });
      }
      installed.appendChild(el('div', { class: 'install', 'data-sim': sim, 'data-installed': String(found) }, el('h3', {}, simName(sim), button ? ' ' : null, button), rows, note));
    }
    showOffers();
  };
  const loadInstalled = () =>
    get('/simulators', DISK_MS)
      .then(showInstalled)
      .catch((error: Error) => {
        clear(installed);
        installed.appendChild(el('p', { class: 'outcome', 'data-state': 'error', text: error.message }));
      });
  let installedShown = loadInstalled();

  // What was asked while the service did not answer is asked again once it
  // does; a result from before it stopped answering is no longer news.
  let wasAnswering = answering(socket);
  socket.listen({
    connection: () => {
      const now = answering(socket);
      if (now === wasAnswering) return;
      wasAnswering = now;
      if (!now) {
        for (const outcome of [scanOutcome, choiceOutcome, autoOutcome, startOutcome]) setOutcome(outcome, 'idle', '');
        return;
      }
      void choiceKnown.then((known) => {
        if (!known) choiceKnown = loadChoice();
      });
      void installedShown.then(() => {
        if (installed.querySelector('[data-state="error"]')) installedShown = loadInstalled();
      });
    },
  });

  return el(
    'section',
    { class: 'card', id: 'sims' },
    el('h2', { text: 'Simulators' }),
    list,
    active,
    el('div', { class: 'row' }, scan, scanOutcome),
    el('div', { class: 'row' }, el('label', { for: 'default-sim', text: 'Default simulator ' }), choice, choiceOutcome),
    el('div', { class: 'row' }, autoStart, el('label', { for: 'start-default-sim', text: ' Start the default simulator with Vantrel' }), autoOutcome),
    el('h3', { text: 'Installed' }),
    installed,
    startOutcome,
  );
}
