// A mirror socket (GET /mirror/{unit}) drawn onto a canvas.
//
// Pictures arrive as 8 bytes of capture time (little-endian double) and one
// JPEG. Only the newest picture per animation frame is decoded; it is
// decoded with createImageBitmap, which the page's content policy allows
// where an <img> with a blob: address is blocked, and every bitmap is closed
// once drawn.

import { Backoff, isStale, markStale, probeHealth } from './api';
import { helloFrame, socketTurn, socketUrl } from './server';

export const MIRROR_UNITS = ['pfd', 'mfd', 'gps', 'gps-small'] as const;
export type MirrorUnit = (typeof MIRROR_UNITS)[number];

export interface MirrorStatus {
  /** The status word ("no-window", "streaming", "blocked", ...) or our own. */
  mirror: string;
  why: string | null;
}

export interface MirrorListener {
  status(status: MirrorStatus): void;
  /** Capture time of the picture just drawn, in ms since 1970. */
  frame?(atMs: number): void;
}

export class MirrorView {
  private ws: WebSocket | null = null;
  private newest: ArrayBuffer | null = null;
  private drawing = false;
  private scheduled = false;
  private backoff = new Backoff();
  private retryTimer: number | undefined;
  private stopped = false;
  private release: () => void = () => undefined;

  constructor(
    readonly unit: MirrorUnit,
    private readonly canvas: HTMLCanvasElement,
    private readonly listener: MirrorListener,
  ) {}

  start(): void {
    this.stopped = false;
    // No picture yet: the frame shows its placeholder until one is drawn.
    this.canvas.classList.add('empty');
    this.open();
  }

  stop(): void {
    this.stopped = true;
    this.release();
    if (this.retryTimer !== undefined) window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = null;
      ws.onmessage = null;
      ws.onclose = null;
      ws.close();
    }
  }

  private open(): void {
    if (this.stopped) return;
    if (isStale()) return this.listener.status({ mirror: 'stopped', why: null });
    this.listener.status({ mirror: 'connecting', why: null });
    void socketTurn().then((release) => this.openNow(release));
  }

  private openNow(release: () => void): void {
    if (this.stopped || isStale()) {
      release();
      return;
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl(`/mirror/${this.unit}`));
    } catch {
      release();
      this.retry();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.release = release;
    const hello = helloFrame();
    ws.onopen = () => {
      if (hello !== null && this.ws === ws) ws.send(hello);
    };
    let answered = false;
    ws.onmessage = (event) => {
      if (this.ws !== ws) return;
      answered = true;
      release();
      this.backoff.reset();
      if (typeof event.data === 'string') this.onText(event.data);
      else if (event.data instanceof ArrayBuffer) this.onPicture(event.data);
    };
    ws.onclose = () => {
      // A socket closed before its first message may have had its hello
      // refused: the page's other sockets wait for the check below.
      if (answered || this.ws !== ws) release();
      if (this.ws !== ws) return;
      this.ws = null;
      this.listener.status({ mirror: 'disconnected', why: null });
      void probeHealth().then((form) => {
        if (form === 'short') {
          markStale();
          this.listener.status({ mirror: 'stopped', why: null });
          return;
        }
        release();
        this.retry();
      });
    };
  }

  private retry(): void {
    if (this.stopped || isStale() || this.retryTimer !== undefined) return;
    this.retryTimer = window.setTimeout(() => {
      this.retryTimer = undefined;
      this.open();
    }, this.backoff.next());
  }

  private onText(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const { mirror, why } = message as { mirror?: unknown; why?: unknown };
    if (typeof mirror !== 'string') return;
    this.listener.status({ mirror, why: typeof why === 'string' ? why : null });
  }

  private onPicture(data: ArrayBuffer): void {
    if (data.byteLength < 9) return;
    this.newest = data;
    if (!this.scheduled) {
      this.scheduled = true;
      window.requestAnimationFrame(() => {
        this.scheduled = false;
        void this.draw();
      });
    }
  }

  private async draw(): Promise<void> {
    if (this.drawing) return;
    const data = this.newest;
    if (!data) return;
    this.newest = null;
    this.drawing = true;
    try {
      const atMs = new DataView(data).getFloat64(0, true);
      const bitmap = await createImageBitmap(new Blob([data.slice(8)], { type: 'image/jpeg' }));
      try {
        if (this.canvas.width !== bitmap.width) this.canvas.width = bitmap.width;
        if (this.canvas.height !== bitmap.height) this.canvas.height = bitmap.height;
        this.canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
        this.canvas.classList.remove('empty');
      } finally {
        bitmap.close();
      }
      this.listener.frame?.(atMs);
    } catch {
      // A picture that does not decode is skipped; the next one may.
    } finally {
      this.drawing = false;
    }
    if (this.newest) void this.draw();
  }
}

/** A person's words for a mirror status. */
export function describeMirror(status: MirrorStatus): string {
  switch (status.mirror) {
    case 'connecting':
      return 'Connecting…';
    case 'disconnected':
      return 'Connection lost; trying again…';
    case 'stopped':
      return 'Stopped.';
    case 'no-window':
      return 'No window of this screen is open in the simulator.';
    case 'found':
      return 'Window found; starting the picture…';
    case 'streaming':
      return 'Live';
    case 'opening':
      return 'Opening the pop-out window in the simulator…';
    case 'blocked':
      return `Could not open the pop-out window: ${status.why ?? 'blocked'}`;
    default:
      return status.mirror;
  }
}
