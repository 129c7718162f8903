import assert from 'node:assert/strict';
import { test } from 'node:test';

import { timedNotice } from '../src/core/notice.js';

// A manual clock: timers run only when the test advances it.
function clock() {
  let now = 0, next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => { timers.set(next, { fn, at: now + ms }); return next++; },
    clearTimeout: (h) => timers.delete(h),
    advance(ms) {
      now += ms;
      for (const [h, t] of [...timers]) if (t.at <= now) { timers.delete(h); t.fn(); }
    },
  };
}

function shown() {
  const seen = { text: null, visible: false, hides: 0 };
  const notice = (c) => timedNotice({
    show: (t) => { seen.text = t; seen.visible = true; },
    hide: () => { seen.visible = false; seen.hides += 1; },
  }, 6000, c);
  return { seen, notice };
}

test('a notice hides 6000 ms after its last event, each event starting the wait anew', () => {
  const c = clock();
  const { seen, notice } = shown();
  const n = notice(c);
  n.raise('first');
  c.advance(5999);
  assert.equal(seen.visible, true);
  n.raise('second');
  c.advance(5999);
  assert.deepEqual(seen, { text: 'second', visible: true, hides: 0 });
  c.advance(1);
  assert.deepEqual(seen, { text: 'second', visible: false, hides: 1 });
  c.advance(60000);
  assert.equal(seen.hides, 1);
});

test('dismissing hides the notice at once and drops its pending hide', () => {
  const c = clock();
  const { seen, notice } = shown();
  const n = notice(c);
  n.raise('one');
  c.advance(1000);
  n.dismiss();
  assert.equal(seen.visible, false);
  // Raised again soon after: the earlier wait does not cut the new one short.
  c.advance(1000);
  n.raise('two');
  c.advance(5000);
  assert.equal(seen.visible, true);
  c.advance(1000);
  assert.equal(seen.visible, false);
  assert.equal(seen.hides, 2);
});
