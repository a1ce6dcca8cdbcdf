// The user settings this app uses (GET/POST /settings): the look of each
// aircraft's panel, the panel last shown and start_default_sim. Other keys
// are the desktop shell's and are never sent from here.

import { get, post, textOf } from './api';

export interface SettingsData {
  default_look?: string | null;
  looks?: Record<string, string>;
  last?: { aircraft: string; panel: string } | null;
  start_default_sim?: boolean;
}

type Listener = (settings: SettingsData) => void;

export class Settings {
  data: SettingsData = {};
  private listeners: Listener[] = [];

  onChange(listener: Listener): void {
    this.listeners.push(listener);
  }

  private take(json: unknown): void {
    if (json && typeof json === 'object') {
      this.data = json as SettingsData;
      for (const listener of this.listeners) listener(this.data);
    }
  }

  async load(): Promise<void> {
    const reply = await get('/settings');
    if (reply.status === 200) this.take(reply.json);
  }

  /** Sends a partial change; null when it was taken, else the refusal. */
  async change(change: SettingsData): Promise<string | null> {
    const reply = await post('/settings', change);
    if (reply.status !== 200) return textOf(reply);
    this.take(reply.json);
    return null;
  }
}
