// The tablet pairing page. Pairing itself comes with the LAN server; until
// then the page says how a tablet gets here.

import '../shared/server';
import '../styles/app.css';
import { byId, el } from '../shared/dom';
import { installErrorReporting } from '../shared/weblog';

installErrorReporting();
// No live connection on this page.
byId('connection').hidden = true;
for (const node of Array.from(document.querySelectorAll<HTMLElement>('.source-label'))) node.hidden = true;
byId('app').appendChild(
  el('section', { class: 'card wide' }, el('h2', { text: 'Pair a tablet' }), el('p', { text: 'Pairing a tablet needs the home-network connection switched on in the Vantrel app.' })),
);
