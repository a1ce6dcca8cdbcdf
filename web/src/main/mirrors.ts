// The instrument-screen mirrors inside the main app: one screen at a time.

import { el, setText } from '../shared/dom';
import { MIRROR_UNITS, MirrorView, describeMirror, type MirrorUnit } from '../shared/mirror-socket';

const UNIT_NAMES: Record<MirrorUnit, string> = {
  pfd: 'G1000 PFD',
  mfd: 'G1000 MFD',
  gps: 'GPS 530',
  'gps-small': 'GPS 430',
};

export function buildMirrors(): HTMLElement {
  const canvas = el('canvas', { class: 'mirror', width: 640, height: 480 });
  const status = el('p', { class: 'mirror-status', 'data-mirror': 'idle', text: 'Choose a screen.' });
  const tabs = el('div', { class: 'tabs', role: 'tablist' });
  let view: MirrorView | null = null;
  const show = (unit: MirrorUnit) => {
    view?.stop();
    canvas.getContext('2d')?.clearRect(0, 0, canvas.width, canvas.height);
    for (const tab of Array.from(tabs.children)) tab.setAttribute('aria-selected', String(tab.getAttribute('data-unit') === unit));
    view = new MirrorView(unit, canvas, {
      status: (s) => {
        status.setAttribute('data-mirror', s.mirror);
        setText(status, describeMirror(s));
      },
    });
    view.start();
  };
  for (const unit of MIRROR_UNITS) {
    const tab = el('button', { type: 'button', role: 'tab', 'data-unit': unit, text: UNIT_NAMES[unit] });
    tab.addEventListener('click', () => show(unit));
    tabs.appendChild(tab);
  }
  const links = el(
    'p',
    { class: 'links' },
    el('a', { href: '/g1000.html', text: 'G1000 screens with their keys' }),
    ' · ',
    el('a', { href: '/gps-mirror.html', text: 'GPS screens with their keys' }),
  );
  window.setTimeout(() => show('pfd'), 0);
  return el('section', { class: 'card', id: 'mirrors' }, el('h2', { text: 'Screens' }), tabs, el('div', { class: 'mirror-frame' }, canvas), status, links);
}
