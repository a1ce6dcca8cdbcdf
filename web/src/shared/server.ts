// Which server this page came from and the credentials its calls carry.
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

export function token(): string {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? memoryToken ?? '';
  } catch {
    return memoryToken ?? '';
  }
}

/** Headers that authorise an HTTP call to this server. */
export function authHeaders(): Record<string, string> {
  const t = token();
  return t ? { 'x-vantrel-token': t } : {};
}

/** ws:// address of a socket route on this server, with the token. */
export function socketUrl(path: string): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const t = token();
  // As it came: the service compares the query text literally.
  const query = t ? `?t=${t}` : '';
  return `${scheme}//${window.location.host}${path}${query}`;
}

/** Opens another page of this app in the same tab, keeping the token. */
export function openPage(path: string): void {
  window.location.assign(path);
}
