// The GPS page: the GPS 530 and GPS 430 mirrors with their keys and the
// echo of keys pressed in the simulator.

import { leaveUnlessPaired } from '../shared/server';
import { buildGpsKeys, wireChrome } from '../shared/chrome';
import { byId, el, setText } from '../shared/dom';
import { keyButton, keysFollowLiveness, mirrorBlock, type Keypad } from '../shared/keypad';
import { MirrorView, describeMirror, mirrorsFollow, type MirrorUnit } from '../shared/mirror-socket';
import { keysOffText } from '../main/flight';
import { mountLookSwitch } from '../shared/looks';
import { keyLabel } from '../shared/names';
import { PanelSocket } from '../shared/panel-socket';
import { COMMANDS } from '../shared/vocabulary';
import { installErrorReporting } from '../shared/weblog';

function run(): void {
  installErrorReporting();
  const socket = new PanelSocket();
  wireChrome(socket);
  mountLookSwitch(socket);
  const app = byId('app');
  mirrorsFollow(socket);
  const pads: Keypad[] = [];

  function unitBlock(unit: MirrorUnit, prefix: 'gps' | 'gps2', title: string): void {
    const parts = mirrorBlock(unit, title);
    const grid = el('div', { class: 'keys-grid' });
    for (const command of COMMANDS) {
      if (!command.startsWith(`${prefix}.`)) continue;
      grid.appendChild(keyButton(socket, command, keyLabel(command.slice(prefix.length + 1)), parts.outcome));
    }
    parts.keys.appendChild(grid);
    parts.keys.appendChild(el('h3', { text: 'Pressed in the simulator' }));
    parts.keys.appendChild(buildGpsKeys(socket, prefix));
    app.appendChild(parts.block);
    pads.push(parts);
    new MirrorView(unit, parts.canvas, {
      status: (s) => {
        parts.status.setAttribute('data-mirror', s.mirror);
        setText(parts.status, describeMirror(s));
      },
    }).start();
  }

  unitBlock('gps', 'gps', 'GPS 530');
  unitBlock('gps-small', 'gps2', 'GPS 430');
  keysFollowLiveness(socket, () => keysOffText(socket), pads);
  socket.start();
}

if (!leaveUnlessPaired()) run();
