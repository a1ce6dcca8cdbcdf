// The two looks (light and dark), chosen per aircraft with a default, and
// the panel last shown for the aircraft in use.

import { el } from '../shared/dom';
import type { PanelSocket } from '../shared/panel-socket';
import { aircraftId } from '../shared/names';
import { isTablet } from '../shared/server';
import type { Settings } from './settings';

export const LOOKS = ['light', 'dark'] as const;

function apply(look: string): void {
  document.documentElement.setAttribute('data-look', look === 'dark' ? 'dark' : 'light');
}

const LOOK_KEY = 'vantrel.look';

function storedLook(): string {
  try {
    return localStorage.getItem(LOOK_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

// A tablet has no settings route: its look stays on the tablet.
function buildTabletLookSwitch(): HTMLElement {
  const button = el('button', { type: 'button', id: 'look', class: 'ghost' });
  const refresh = () => {
    const look = storedLook();
    apply(look);
    button.textContent = look === 'dark' ? 'Light look' : 'Dark look';
  };
  button.addEventListener('click', () => {
    try {
      localStorage.setItem(LOOK_KEY, storedLook() === 'dark' ? 'light' : 'dark');
    } catch {
      // Storage refused: the look lasts for this page.
      apply(storedLook() === 'dark' ? 'light' : 'dark');
      return;
    }
    refresh();
  });
  refresh();
  return button;
}

export function buildLookSwitch(socket: PanelSocket, settings: Settings, panel: string): HTMLElement {
  if (isTablet()) return buildTabletLookSwitch();
  let aircraft: string | null = null;
  let lastSent = '';
  const button = el('button', { type: 'button', id: 'look', class: 'ghost', text: 'Dark' });
  const current = () => {
    const looks = settings.data.looks ?? {};
    return (aircraft && looks[aircraft]) || settings.data.default_look || 'light';
  };
  const refresh = () => {
    const look = current();
    apply(look);
    button.textContent = look === 'dark' ? 'Light look' : 'Dark look';
  };
  settings.onChange(refresh);
  button.addEventListener('click', () => {
    const look = current() === 'dark' ? 'light' : 'dark';
    apply(look);
    const change = aircraft ? { default_look: look, looks: { [aircraft]: look } } : { default_look: look };
    void settings.change(change).catch(() => undefined);
  });
  socket.listen({
    status: (sims, source) => {
      const id = source ? aircraftId(sims[source]?.detail ?? null) : null;
      if (id === aircraft) return;
      aircraft = id;
      refresh();
      const key = `${id}/${panel}`;
      if (id && key !== lastSent) {
        lastSent = key;
        void settings.change({ last: { aircraft: id, panel } }).catch(() => undefined);
      }
    },
  });
  refresh();
  return button;
}
