// Key buttons of a mirrored instrument: each sends one command and shows
// its result in the keypad's outcome line.

import { el, setOutcome } from './dom';
import type { PanelSocket } from './panel-socket';

export function keyButton(socket: PanelSocket, command: string, label: string, outcome: HTMLElement): HTMLButtonElement {
  const button = el('button', { type: 'button', class: 'key', 'data-command': command, title: command, text: label });
  button.addEventListener('click', () => {
    setOutcome(outcome, 'busy', `${label}: sending…`);
    void socket.command(command).then((result) => setOutcome(outcome, result.ok ? 'ok' : 'error', `${label}: ${result.ok ? 'done' : (result.reason ?? 'refused')}`));
  });
  return button;
}

/** A labelled mirror: canvas, status line and the place for its keys. */
export function mirrorBlock(id: string, title: string): { block: HTMLElement; canvas: HTMLCanvasElement; status: HTMLElement; keys: HTMLElement; outcome: HTMLElement } {
  const canvas = el('canvas', { class: 'mirror', width: 640, height: 480 });
  const status = el('p', { class: 'mirror-status', 'data-mirror': 'idle', text: 'Connecting…' });
  const keys = el('div', { class: 'keypad' });
  const outcome = el('p', { class: 'outcome', 'data-state': 'idle' });
  const block = el('section', { class: 'card wide', id }, el('h2', { text: title }), el('div', { class: 'mirror-frame' }, canvas), status, keys, outcome);
  return { block, canvas, status, keys, outcome };
}
