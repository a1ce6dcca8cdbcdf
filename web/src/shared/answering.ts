// Actions that only the service can carry out are not offered while it does
// not answer: a press would only end in an error, or seem to do something.

import type { PanelSocket } from './panel-socket';

type Control = HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

/** Whether the service answers this page now: its panel socket is open. */
export function answering(socket: PanelSocket): boolean {
  return socket.connection === 'open';
}

/**
 * Keeps `control` disabled while the service does not answer, and while
 * `busy` says its last action is still under way. Returns the call that
 * applies both again (after `busy` changed).
 */
export function needsService(socket: PanelSocket, control: Control, busy: () => boolean = () => false): () => void {
  const apply = () => {
    control.disabled = !answering(socket) || busy();
  };
  socket.listen({ connection: apply });
  apply();
  return apply;
}
