// The two looks (light and dark), chosen per aircraft with a default, and
// the panel last shown for the aircraft in use. Every page of the app has
// the same switch in its header and follows the same choice.

import { byId, el } from './dom';
import type { PanelSocket } from './panel-socket';
import { aircraftId } from './names';
import { isTablet } from './server';
import { Settings } from './settings';

export const LOOKS = ['light', 'dark'] as const;

// On a tablet the look is chosen here and kept here. On the PC the settings
// hold it; the last look shown is kept here too, so the next page starts in
// it instead of flashing the light look while the settings load.
const LOOK_KEY = 'vantrel.look';

function apply(look: string): void {
  const word = look === 'dark' ? 'dark' : 'light';
  document.documentElement.setAttribute('data-look', word);
  if (!isTablet()) {
    try {
      localStorage.setItem(LOOK_KEY, word);
    } catch {
      // Storage refused: the next page starts light until its settings load.
    }
  }
}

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

/**
 * The header's look switch. `socket` tells the aircraft in use (none on
 * the pairing page); `panel` is recorded as the aircraft's last panel when
 * given.
 */
export function buildLookSwitch(socket: PanelSocket | null, settings: Settings, panel: string | null): HTMLElement {
  if (isTablet()) return buildTabletLookSwitch();
  let aircraft: string | null = null;
  let lastSent = '';
  // Until the settings are in, the look last shown stands.
  let loaded = false;
  const button = el('button', { type: 'button', id: 'look', class: 'ghost', text: 'Dark' });
  const current = () => {
    if (!loaded) return storedLook();
    const looks = settings.data.looks ?? {};
    return (aircraft && looks[aircraft]) || settings.data.default_look || 'light';
  };
  const refresh = () => {
    const look = current();
    apply(look);
    button.textContent = look === 'dark' ? 'Light look' : 'Dark look';
  };
  settings.onChange(() => {
    loaded = true;
    refresh();
  });
  button.addEventListener('click', () => {
    const look = current() === 'dark' ? 'light' : 'dark';
    apply(look);
    const change = aircraft ? { default_look: look, looks: { [aircraft]: look } } : { default_look: look };
    void settings.change(change).catch(() => undefined);
  });
  socket?.listen({
    status: (sims, source) => {
      const id = source ? aircraftId(sims[source]?.detail ?? null) : null;
      if (id === aircraft) return;
      aircraft = id;
      refresh();
      const key = `${id}/${panel}`;
      if (id && panel && key !== lastSent) {
        lastSent = key;
        void settings.change({ last: { aircraft: id, panel } }).catch(() => undefined);
      }
    },
  });
  refresh();
  return button;
}

/** The look switch in the header of a page without settings of its own. */
export function mountLookSwitch(socket: PanelSocket | null): void {
  const settings = new Settings();
  byId('header-tools').appendChild(buildLookSwitch(socket, settings, null));
  if (!isTablet()) void settings.load().catch(() => undefined);
}
