// Words a person reads for the service's own words.

export const SIM_NAMES: Record<string, string> = {
  xplane: 'X-Plane',
  msfs: 'Microsoft Flight Simulator',
  demo: 'Demo flight',
};

export const STATE_NAMES: Record<string, string> = {
  connecting: 'connecting',
  connected: 'connected',
  unavailable: 'unavailable',
  not_running: 'not running',
};

export function simName(word: string | null): string {
  if (word === null) return 'none';
  return SIM_NAMES[word] ?? word;
}

/** "ap.hdg_bug_deg" -> "ap hdg bug deg" style label for a command word. */
export function keyLabel(word: string): string {
  return word.replace(/_/g, ' ');
}

/** Panel ids allow [a-z0-9_-]{1,48}: an aircraft title turned into one. */
export function aircraftId(detail: string | null): string | null {
  if (!detail) return null;
  const id = detail.toLowerCase().replace(/[^a-z0-9_-]/g, '-').slice(0, 48);
  return id.length ? id : null;
}
