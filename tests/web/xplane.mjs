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
  'sw.landing_bool': 'sim/cockpit2/switches/landing_lights_on',
};

/**
 * The fake's answers, one line per command in order: each call of the
 * returned function waits for the next line, at most `timeoutMs`. Once an
 * answer failed to come, later lines can no longer be told apart (the late
 * answer or the next one), so every later wait fails at once and says why,
 * and no line is handed to a waiter it was not meant for.
 */
export function lineQueue(lines, timeoutMs = READY_MS) {
  const waiting = [];
  let lost = null;
  const outOfStep = () => new Error(`the fake X-Plane's answers are out of step: ${lost}`);
  lines.on('line', (line) => {
    if (!lost) waiting.shift()?.take(line);
  });
  return () =>
    new Promise((resolve, reject) => {
      if (lost) return reject(outOfStep());
      const waiter = {
        take(line) {
          clearTimeout(timer);
          resolve(line);
        },
        fail(error) {
          clearTimeout(timer);
          reject(error);
        },
      };
      const timer = setTimeout(() => {
        lost = `no answer within ${timeoutMs} ms to an earlier command`;
        waiting.splice(waiting.indexOf(waiter), 1);
        // Those queued behind it could only get the wrong answers.
        for (const other of waiting.splice(0)) other.fail(outOfStep());
        reject(new Error('the fake X-Plane did not answer'));
      }, timeoutMs);
      waiting.push(waiter);
    });
}

/**
 * Starts the fake X-Plane on `port` (0: a free one) with `values` (canonical
 * key to number). Returns its port, `send(line)` for the commands the
 * program reads, and `stop()`.
 */
export async function startXPlane({ port = 0, values = {} } = {}) {
  const child = spawn(FAKE_XPLANE, [String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lineQueue(createInterface({ input: child.stdout }));
  const exited = new Promise((resolve) => child.once('exit', resolve));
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
    /**
     * A key pressed and let go in the simulator: the command `path` is
     * activated through X-Plane's own web API, which the fake shows to the
     * service as command activity.
     */
    async press(path) {
      const api = `http://127.0.0.1:${fake.port}/api/v3`;
      const found = await (await fetch(`${api}/commands?filter[name]=${encodeURIComponent(path)}`)).json();
      const id = found?.data?.[0]?.id;
      if (id === undefined) throw new Error(`fake X-Plane: no command ${path}`);
      const answer = await fetch(`${api}/command/${id}/activate`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"duration":0}' });
      if (!answer.ok) throw new Error(`fake X-Plane: ${path} activated: ${answer.status}`);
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
