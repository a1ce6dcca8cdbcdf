// The main app of index.html and panel.html.

import '../shared/server';
import { buildGpsKeys, wireChrome } from '../shared/chrome';
import { byId, el } from '../shared/dom';
import { PanelSocket } from '../shared/panel-socket';
import { installErrorReporting } from '../shared/weblog';
import { buildControls } from './controls';
import { buildFlight } from './flight';
import { buildHelp } from './help';
import { buildLookSwitch } from './looks';
import { buildMirrors } from './mirrors';
import { buildNearby } from './nearby';
import { Settings } from './settings';
import { buildSims } from './sims';
import { buildUpdate } from './update';
import { buildValues } from './values';

function start(): void {
  installErrorReporting();
  const view = document.body.getAttribute('data-view') === 'panel' ? 'panel' : 'main';
  const socket = new PanelSocket();
  const settings = new Settings();
  wireChrome(socket);
  byId('header-tools').appendChild(buildLookSwitch(socket, settings, view));

  const main = byId('app');
  main.appendChild(buildFlight(socket));
  if (view === 'main') {
    main.appendChild(buildSims(socket, settings));
    main.appendChild(buildUpdate());
  }
  main.appendChild(buildMirrors());
  main.appendChild(el('section', { class: 'card', id: 'gps' }, el('h2', { text: 'GPS keys pressed' }), buildGpsKeys(socket)));
  if (view === 'main') main.appendChild(buildNearby(socket));
  main.appendChild(buildControls(socket));
  if (view === 'main') main.appendChild(buildHelp());
  main.appendChild(buildValues(socket));

  socket.start();
  void settings.load().catch(() => undefined);
}

start();
