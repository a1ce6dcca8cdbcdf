// The main app of index.html and panel.html.

import { isTablet, leaveUnlessPaired } from '../shared/server';
import { buildGpsKeys, wireChrome } from '../shared/chrome';
import { byId, el } from '../shared/dom';
import { PanelSocket } from '../shared/panel-socket';
import { mirrorsFollow } from '../shared/mirror-socket';
import { installErrorReporting } from '../shared/weblog';
import { buildControls } from './controls';
import { buildFlight } from './flight';
import { buildHelp } from './help';
import { buildLookSwitch } from '../shared/looks';
import { buildMirrors } from './mirrors';
import { buildNearby } from './nearby';
import { Settings } from '../shared/settings';
import { buildSims } from './sims';
import { buildUpdate } from './update';
import { buildValues } from './values';

// The LAN page is the PC's alone and loads only when it is asked for.
function wireLanPage(main: HTMLElement, socket: PanelSocket): void {
  const view = el('main', { id: 'lan-view', class: 'grid', hidden: true });
  main.after(view);
  let page: Promise<{ setActive(active: boolean): void }> | null = null;
  const route = () => {
    const lan = window.location.hash === '#lan';
    main.hidden = lan;
    view.hidden = !lan;
    if (lan && !page) page = import('../lan/lan').then((m) => m.mountLanPage(view, socket));
    void page?.then((p) => p.setActive(lan));
  };
  byId('nav').appendChild(el('a', { href: '#lan', id: 'nav-lan', text: 'Tablets' }));
  window.addEventListener('hashchange', route);
  route();
}

function start(): void {
  if (leaveUnlessPaired()) return;
  installErrorReporting();
  const view = document.body.getAttribute('data-view') === 'panel' ? 'panel' : 'main';
  // A tablet reaches only the LAN server, which has none of the PC's
  // settings, simulator, update, diagnostics or support routes.
  const pc = !isTablet();
  const socket = new PanelSocket();
  const settings = new Settings();
  wireChrome(socket);
  byId('header-tools').appendChild(buildLookSwitch(socket, settings, view));

  const main = byId('app');
  main.appendChild(buildFlight(socket));
  if (view === 'main' && pc) {
    main.appendChild(buildSims(socket, settings));
    main.appendChild(buildUpdate(socket));
  }
  mirrorsFollow(socket);
  main.appendChild(buildMirrors());
  main.appendChild(el('section', { class: 'card', id: 'gps' }, el('h2', { text: 'GPS keys pressed' }), buildGpsKeys(socket)));
  if (view === 'main') main.appendChild(buildNearby(socket));
  main.appendChild(buildControls(socket));
  if (view === 'main' && pc) main.appendChild(buildHelp(socket));
  main.appendChild(buildValues(socket));
  if (view === 'main' && pc) wireLanPage(main, socket);

  socket.start();
  if (pc) {
    // Settings the service could not give while it did not answer are
    // asked again once it does.
    let asked: Promise<boolean> | null = null;
    const load = () => {
      asked = settings.load().then(
        () => true,
        () => false,
      );
    };
    load();
    socket.listen({ welcome: () => void asked?.then((loaded) => loaded || load()) });
  }
}

start();
