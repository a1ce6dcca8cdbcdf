// A simulator that comes and goes for the browser tests: the fake X-Plane
// web API (fake_xplane_program, every dataref and command of the X-Plane
// mapping) as a child process, and the service started to follow it beside
// the demo flight.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { READY_MS } from './harness.mjs';

export const FAKE_XPLANE = process.env.VANTREL_FAKE_XPLANE;
if (!FAKE_XPLANE) throw new Error('VANTREL_FAKE_XPLANE must name the built fake_xplane_program');

// Datarefs behind the keys the tests watch.
export const DATAREFS = {
  'xpdr.code_sqk': 'sim/cockpit2/radios/actuators/transponder_code',
  'ap.hdg_bug_deg': 'sim/cockpit2/autopilot/heading_dial_deg_mag_pilot',
  'ind.baro_inhg': 'sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot',
  'gps.lat_deg': 'sim/flightmodel/position/latitude',
  'gps.lon_deg': 'sim/flightmodel/position/longitude',
};

/**
 * Starts the fake X-Plane on `port` (0: a free one) with `values` (canonical
 * key to number). Returns its port, `send(line)` for the commands the
 * program reads, and `stop()`.
 */
export async function startXPlane({ port = 0, values = {} } = {}) {
  const child = spawn(FAKE_XPLANE, [String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const exited = new Promise((resolve) => child.once('exit', resolve));
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the fake X-Plane did not answer')), READY_MS);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const ready = await next();
  if (!ready.startsWith('ready ')) throw new Error(`the fake X-Plane did not start: ${ready}`);
  const fake = {
    port: Number(ready.slice('ready '.length)),
    async send(line) {
      const answer = next();
      child.stdin.write(`${line}\n`);
      const got = await answer;
      if (got !== 'ok') throw new Error(`fake X-Plane: ${line}: ${got}`);
    },
    /** Sets canonical keys to numbers, all at once for the next push. */
    async set(entries) {
      for (const [key, value] of Object.entries(entries)) await fake.send(`set ${DATAREFS[key]} ${JSON.stringify(value)}`);
    },
    /** X-Plane quits: its port stops answering. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.stdin.end();
      await exited;
    },
  };
  await fake.set(values);
  return fake;
}

/**
 * The `prefix` for startService that makes the service follow the fake
 * X-Plane at `port` beside the demo flight (later options win).
 */
export function followXPlane(port) {
  return ['/bin/sh', '-c', `exec "$0" "$@" --sims xplane,demo --xplane-port ${port}`];
}
