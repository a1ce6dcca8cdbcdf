// The G1000 page: the PFD and MFD mirrors with the keys of each display.

import { leaveUnlessPaired } from '../shared/server';
import { wireChrome } from '../shared/chrome';
import { byId, el, setText } from '../shared/dom';
import { keyButton, keysFollowLiveness, mirrorBlock, type Keypad } from '../shared/keypad';
import { MirrorView, describeMirror, mirrorsFollow, type MirrorUnit } from '../shared/mirror-socket';
import { keysOffText } from '../main/flight';
import { mountLookSwitch } from '../shared/looks';
import { keyLabel } from '../shared/names';
import { PanelSocket } from '../shared/panel-socket';
import { G1000_COMMANDS } from '../shared/vocabulary';
import { installErrorReporting } from '../shared/weblog';

function run(): void {
  installErrorReporting();
  const socket = new PanelSocket();
  wireChrome(socket);
  mountLookSwitch(socket);
  const app = byId('app');
  mirrorsFollow(socket);
  const pads: Keypad[] = [];

  function display(unit: MirrorUnit, title: string): void {
    const prefix = `g1000.${unit}.`;
    const parts = mirrorBlock(unit, title);
    const softkeys = el('div', { class: 'softkeys' });
    const others = el('div', { class: 'keys-grid' });
    const autopilot = el('div', { class: 'keys-grid autopilot' });
    for (const command of G1000_COMMANDS) {
      if (!command.startsWith(prefix)) continue;
      const word = command.slice(prefix.length);
      const softkey = /^softkey_(\d+)$/.exec(word);
      if (softkey) softkeys.appendChild(keyButton(socket, command, softkey[1] ?? word, parts.outcome));
      else if (word.startsWith('ap_')) autopilot.appendChild(keyButton(socket, command, keyLabel(word.slice(3)).toUpperCase(), parts.outcome));
      else others.appendChild(keyButton(socket, command, keyLabel(word), parts.outcome));
    }
    parts.keys.appendChild(softkeys);
    if (autopilot.childElementCount) parts.keys.appendChild(el('h3', { text: 'Autopilot' }));
    if (autopilot.childElementCount) parts.keys.appendChild(autopilot);
    parts.keys.appendChild(el('details', {}, el('summary', { text: 'Keys and knobs' }), others));
    app.appendChild(parts.block);
    pads.push(parts);
    new MirrorView(unit, parts.canvas, {
      status: (s) => {
        parts.status.setAttribute('data-mirror', s.mirror);
        setText(parts.status, describeMirror(s));
      },
    }).start();
  }

  display('pfd', 'PFD');
  display('mfd', 'MFD');
  const backupOutcome = el('p', { class: 'outcome' });
  const backupNote = el('p', { class: 'not-live keys-live', hidden: true });
  const backupKeys = el('div', { class: 'keypad' }, keyButton(socket, 'g1000.audio.display_backup', 'Display backup', backupOutcome));
  app.appendChild(el('section', { class: 'card', id: 'audio' }, el('h2', { text: 'Audio panel' }), backupNote, backupKeys, backupOutcome));
  pads.push({ keys: backupKeys, outcome: backupOutcome, note: backupNote });
  keysFollowLiveness(socket, () => keysOffText(socket), pads);
  socket.start();
}

if (!leaveUnlessPaired()) run();
