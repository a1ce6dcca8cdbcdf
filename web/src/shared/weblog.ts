// Reports the page's own uncaught errors to the service's log (POST
// /log/web) in small batches. The page field is the path alone: the query
// could hold the token.

import { isStale, post } from './api';

interface Entry {
  level: string;
  message: string;
  where: string;
  page: string;
}

const MAX_BATCH = 20;
const MAX_BYTES = 16 * 1024;
const PER_MINUTE = 30;
const FIELD_CHARS = 500;

const queue: Entry[] = [];
let sentThisMinute = 0;
let minuteStart = Date.now();
let timer: number | undefined;

function cut(text: string): string {
  return text.length > FIELD_CHARS ? text.slice(0, FIELD_CHARS) : text;
}

/** Where an error happened, with any query left out of the script address. */
function place(file: string | undefined, line?: number, column?: number): string {
  if (!file) return '';
  let path = file;
  try {
    path = new URL(file, window.location.href).pathname;
  } catch {
    path = file.split('?')[0] ?? '';
  }
  return line ? `${path}:${line}:${column ?? 0}` : path;
}

export function report(level: string, message: string, where = ''): void {
  if (queue.length >= MAX_BATCH * 2) return;
  queue.push({ level, message: cut(message), where: cut(where), page: window.location.pathname });
  if (timer === undefined) timer = window.setTimeout(flush, 1000);
}

async function flush(): Promise<void> {
  timer = undefined;
  if (isStale() || queue.length === 0) {
    queue.length = 0;
    return;
  }
  if (Date.now() - minuteStart >= 60000) {
    minuteStart = Date.now();
    sentThisMinute = 0;
  }
  const room = Math.min(MAX_BATCH, PER_MINUTE - sentThisMinute);
  if (room <= 0) {
    timer = window.setTimeout(flush, 60000 - (Date.now() - minuteStart));
    return;
  }
  const batch: Entry[] = [];
  let bytes = 2;
  while (batch.length < room && queue.length > 0) {
    const size = JSON.stringify(queue[0]).length + 1;
    if (bytes + size > MAX_BYTES) break;
    batch.push(queue.shift() as Entry);
    bytes += size;
  }
  if (batch.length === 0) queue.shift();  // an entry too large on its own
  sentThisMinute += batch.length;
  try {
    if (batch.length) await post('/log/web', batch);
  } catch {
    // Nowhere left to report to.
  }
  if (queue.length && timer === undefined) timer = window.setTimeout(flush, 1000);
}

export function installErrorReporting(): void {
  window.addEventListener('error', (event) => {
    report('error', event.message || 'script error', place(event.filename, event.lineno, event.colno));
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason as { message?: unknown; stack?: unknown } | undefined;
    const message = reason && typeof reason.message === 'string' ? reason.message : String(event.reason);
    report('error', `unhandled rejection: ${message}`);
  });
}
