// The fake X-Plane's answers are matched to its commands in order: a wait
// that timed out leaves no waiter behind that takes a line meant for a later
// command, and a later command is told at once that the answers are out of
// step instead of being handed the late answer of another.
import assert from 'node:assert/strict';
import { PassThrough } from 'node:stream';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { lineQueue } from './xplane.mjs';

test('a wait that timed out takes no later line, and later waits say the answers are out of step', async () => {
  const input = new PassThrough();
  const next = lineQueue(createInterface({ input }), 200);

  const first = next();
  input.write('ready 4711\n');
  assert.equal(await first, 'ready 4711');

  // A command whose answer does not come in time.
  await assert.rejects(next(), /did not answer/);
  // Its answer comes late; then a later command waits for its own.
  input.write('ok\n');
  const later = next();
  input.write('error unknown command: x\n');
  await assert.rejects(later, /out of step: no answer within 200 ms to an earlier command/);
});

test('waits queued behind one that timed out fail with it rather than take the wrong lines', async () => {
  const input = new PassThrough();
  const next = lineQueue(createInterface({ input }), 200);
  const stuck = next();
  const behind = next();
  await assert.rejects(stuck, /did not answer/);
  await assert.rejects(behind, /out of step/);
});
