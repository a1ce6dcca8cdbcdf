// Which server this page came from and the credentials its calls carry.
//
// On the PC (127.0.0.1 or localhost) that is the session token. Anywhere
// else the page came through the home network, and the credentials are the
// paired device's id and key, kept in this origin's localStorage: a tablet
// that reaches the PC by another name or port has none there.
//
// The PC's own pages are opened with the session token in the address
// (?t=...). It is taken out of the address before anything else runs, so it
// never shows in the address bar, the history, a Referer or a log entry,
// and kept in sessionStorage: same-tab navigation and window.open without
// "noopener" carry it to the other pages.

const TOKEN_KEY = 'vantrel.token';

function takeTokenFromAddress(): void {
  // Read the way the service reads it: the first "t=" piece of the query,
  // taken literally (no percent-decoding, "+" is not a blank).
  const query = window.location.search.replace(/^\?/, '');
  if (!query) return;
  const pieces = query.split('&');
  const found = pieces.find((piece) => piece.startsWith('t='));
  if (found === undefined) return;
  const token = found.slice(2);
  try {
    sessionStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Storage refused (private mode): the token still works for this page.
    memoryToken = token;
  }
  const rest = pieces.filter((piece) => !piece.startsWith('t=')).join('&');
  const { pathname, hash } = window.location;
  window.history.replaceState(window.history.state, '', pathname + (rest ? `?${rest}` : '') + hash);
}

let memoryToken: string | null = null;
takeTokenFromAddress();

/** True when the page came from the PC's own server (127.0.0.1 or localhost). */
export function isLocal(): boolean {
  const host = window.location.hostname;
  return host === '127.0.0.1' || host === 'localhost';
}

/** True on a tablet: the page came through the home network. */
export const isTablet = (): boolean => !isLocal();

export function token(): string {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? memoryToken ?? '';
  } catch {
    return memoryToken ?? '';
  }
}

export interface DeviceCredentials {
  device_id: string;
  key: string;
}

const DEVICE_KEY = 'vantrel.device';

export function device(): DeviceCredentials | null {
  try {
    const raw = localStorage.getItem(DEVICE_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Partial<DeviceCredentials> | null;
    if (parsed && typeof parsed.device_id === 'string' && typeof parsed.key === 'string') return { device_id: parsed.device_id, key: parsed.key };
  } catch {
    // Unreadable: as good as none.
  }
  return null;
}

export function storeDevice(credentials: DeviceCredentials): void {
  localStorage.setItem(DEVICE_KEY, JSON.stringify({ device_id: credentials.device_id, key: credentials.key }));
  localStorage.removeItem(UNPAIRED_KEY);
}

// Set when the PC refused this tablet's credentials, so the pairing page
// can say why it opened; cleared by the next pairing.
const UNPAIRED_KEY = 'vantrel.unpaired';

export function noteUnpaired(): void {
  try {
    localStorage.setItem(UNPAIRED_KEY, '1');
  } catch {
    // Storage refused: the pairing page opens without the reason.
  }
}

export function wasUnpaired(): boolean {
  try {
    return localStorage.getItem(UNPAIRED_KEY) === '1';
  } catch {
    return false;
  }
}

export function forgetDevice(): void {
  try {
    localStorage.removeItem(DEVICE_KEY);
  } catch {
    // Nothing stored.
  }
}

/** Headers that authorise an HTTP call to this server. */
export function authHeaders(): Record<string, string> {
  if (isTablet()) {
    const d = device();
    return d ? { 'x-vantrel-device': d.device_id, 'x-vantrel-key': d.key } : {};
  }
  const t = token();
  return t ? { 'x-vantrel-token': t } : {};
}

/** ws:// address of a socket route on this server, with the token on the PC. */
export function socketUrl(path: string): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const t = isTablet() ? '' : token();
  // As it came: the service compares the query text literally.
  const query = t ? `?t=${t}` : '';
  return `${scheme}//${window.location.host}${path}${query}`;
}

/** The first frame a tablet sends on every socket; null on the PC. */
export function helloFrame(): string | null {
  if (!isTablet()) return null;
  const d = device();
  return JSON.stringify({ type: 'hello', device_id: d?.device_id ?? '', key: d?.key ?? '' });
}

/** Opens another page of this app in the same tab, keeping the token. */
export function openPage(path: string): void {
  window.location.assign(path);
}

/** A tablet without credentials goes to the pairing page. True when it left. */
export function leaveUnlessPaired(): boolean {
  if (!isTablet() || device()) return false;
  window.location.replace('/pair');
  return true;
}

/**
 * Sockets of a tablet open one after another, each once the previous one
 * has its first message (or has ended): the LAN server admits only two per
 * address before their hello is checked. On the PC they open at once.
 */
let gateTail: Promise<void> = Promise.resolve();
export function socketTurn(): Promise<() => void> {
  if (!isTablet()) return Promise.resolve(() => undefined);
  let release: () => void = () => undefined;
  const done = new Promise<void>((resolve) => (release = resolve));
  // A socket that neither answers nor ends must not hold the others back.
  const held = (): void => void window.setTimeout(release, 5000);
  const turn = gateTail.then(() => {
    held();
    return release;
  });
  gateTail = gateTail.then(() => done);
  return turn;
}

/**
 * Runs `leave` when the page is left and `back` when it is shown again from
 * the back-forward cache. A page that is left closes its sockets itself, at
 * once: the LAN server keeps only a few mirror places, and the next page of
 * the same tab needs them.
 */
export function onPageLeave(leave: () => void, back: () => void): void {
  // Not beforeunload: it also comes for a navigation that never happens.
  window.addEventListener('pagehide', leave);
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) back();
  });
}
