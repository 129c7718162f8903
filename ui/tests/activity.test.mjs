import assert from 'node:assert/strict';
import { test } from 'node:test';

import { activityReporter } from '../src/core/activity.js';

test('input is reported at most every interval, and at once after a lock warning', () => {
  let clock = 0;
  const sent = [];
  const r = activityReporter({ now: () => clock, send: () => sent.push(clock), interval: 10000 });
  assert.equal(r.input(), true);
  clock = 9999;
  assert.equal(r.input(), false);
  clock = 10000;
  assert.equal(r.input(), true);
  // A warning 2 s later: the next keystroke must reach the host within the grace.
  clock = 12000;
  r.warned();
  clock = 12500;
  assert.equal(r.input(), true);
  clock = 13000;
  assert.equal(r.input(), false);
  assert.deepEqual(sent, [0, 10000, 12500]);
});
