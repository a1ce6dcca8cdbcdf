// Key buttons of a mirrored instrument: each sends one command and shows
// its result in the keypad's outcome line.
//
// While the page's values are not live (the service or the simulator does
// not answer) the keys look withdrawn and do nothing, with the reason above
// them, as Controls do: a press would act on a state nobody sees.

import { onReachability } from './api';
import { el, setOutcome, setText } from './dom';
import type { PanelSocket } from './panel-socket';

export function keyButton(socket: PanelSocket, command: string, label: string, outcome: HTMLElement): HTMLButtonElement {
  const button = el('button', { type: 'button', class: 'key', 'data-command': command, title: command, text: label });
  button.addEventListener('click', () => {
    if (button.disabled) return;
    setOutcome(outcome, 'busy', `${label}: sending…`);
    void socket.command(command).then((result) => setOutcome(outcome, result.ok ? 'ok' : 'error', `${label}: ${result.ok ? 'done' : (result.reason ?? 'refused')}`));
  });
  return button;
}

/** A labelled mirror: canvas, status line and the place for its keys. */
export function mirrorBlock(id: string, title: string): { block: HTMLElement; canvas: HTMLCanvasElement; status: HTMLElement; keys: HTMLElement; outcome: HTMLElement; note: HTMLElement } {
  const canvas = el('canvas', { class: 'mirror', width: 640, height: 480 });
  const status = el('p', { class: 'mirror-status', 'data-mirror': 'idle', text: 'Connecting…' });
  const note = el('p', { class: 'not-live keys-live', hidden: true });
  const keys = el('div', { class: 'keypad', 'data-live': 'false' });
  const outcome = el('p', { class: 'outcome', 'data-state': 'idle' });
  const block = el('section', { class: 'card wide', id }, el('h2', { text: title }), el('div', { class: 'mirror-frame' }, canvas), status, note, keys, outcome);
  return { block, canvas, status, keys, outcome, note };
}

export interface Keypad {
  keys: HTMLElement;
  outcome: HTMLElement;
  note: HTMLElement;
}

/**
 * Keeps the buttons of `pads` withdrawn while `why` gives a reason the
 * page is not live, and offers them again as soon as it is. Results shown
 * before are cleared when the page stops being live: they are not the
 * state now.
 */
export function keysFollowLiveness(socket: PanelSocket, why: () => string | null, pads: Keypad[]): void {
  let wasLive: boolean | null = null;
  const apply = () => {
    const reason = why();
    const live = reason === null;
    for (const pad of pads) {
      pad.keys.setAttribute('data-live', String(live));
      pad.note.hidden = live;
      setText(pad.note, reason ?? '');
      for (const button of Array.from(pad.keys.querySelectorAll('button'))) button.disabled = !live;
      if (!live && wasLive !== false) setOutcome(pad.outcome, 'idle', '');
    }
    wasLive = live;
  };
  socket.listen({ connection: apply, status: apply, welcome: apply });
  onReachability(apply);
  apply();
}
