import assert from 'node:assert/strict';
import { test } from 'node:test';

import { debounce, latestOnly } from '../src/core/timing.js';
import { matchShortcut } from '../src/core/shortcuts.js';
import { confirmWords, pickConfirmPositions, strengthHint, takeSecret } from '../src/core/secrets.js';
import { createStore } from '../src/core/store.js';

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

test('debounce runs the last call once the calls pause', () => {
  const c = clock();
  const seen = [];
  const d = debounce((q) => seen.push(q), 200, c);
  d('h'); c.advance(100); d('ha'); c.advance(100); d('har');
  c.advance(199);
  assert.deepEqual(seen, []);
  c.advance(1);
  assert.deepEqual(seen, ['har']);
  d('x'); d.cancel(); c.advance(500);
  d('y'); d.flush(); c.advance(500);
  assert.deepEqual(seen, ['har', 'y']);
});

test('an older answer that arrives late is dropped', async () => {
  const resolvers = [];
  const search = latestOnly((q) => new Promise((ok) => resolvers.push(() => ok(q))));
  const first = search('ha');
  const second = search('harbour');
  resolvers[1]();
  resolvers[0]();
  assert.deepEqual(await second, { current: true, value: 'harbour' });
  assert.deepEqual(await first, { current: false });
});

test('shortcuts match with Ctrl or Cmd, not with Alt', () => {
  const key = (k, o = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...o });
  assert.equal(matchShortcut(key('n', { ctrlKey: true })).action, 'newNote');
  assert.equal(matchShortcut(key('S', { metaKey: true })).action, 'save');
  assert.equal(matchShortcut(key('D', { ctrlKey: true, shiftKey: true })).action, 'dailyNote');
  assert.equal(matchShortcut(key('n')), null);
  assert.equal(matchShortcut(key('l', { ctrlKey: true, altKey: true })), null);
});

test('secrets leave their field when taken', () => {
  const input = { value: 'correct horse battery staple' };
  assert.equal(takeSecret(input), 'correct horse battery staple');
  assert.equal(input.value, '');
});

test('phrase confirmation asks distinct words and checks them', () => {
  const phrase = ['shy', 'miracle', 'wide', 'shy', 'spatial'];
  let seed = 0;
  const positions = pickConfirmPositions(phrase.length, 3, () => [0.1, 0.1, 0.5, 0.9][seed++ % 4]);
  assert.deepEqual(positions, [0, 2, 4]);
  assert.equal(confirmWords(phrase, positions, [' SHY ', 'wide', 'spatial']), true);
  assert.equal(confirmWords(phrase, positions, ['shy', 'wide', 'miracle']), false);
  assert.equal(confirmWords(phrase, positions, ['shy', 'wide']), false);
  assert.equal(confirmWords(phrase, [], []), false);
  assert.equal(pickConfirmPositions(2, 3).length, 2);
});

test('the strength hint grows with length and variety', () => {
  const scores = ['', 'short1', 'twelve chars', 'Twelve chars1', 'a much longer pass phrase here'].map((p) => strengthHint(p).score);
  assert.deepEqual(scores, [0, 0, 1, 2, 3]);
});

test('the store notifies watchers of changed values only', () => {
  const s = createStore({ a: 1 });
  const seen = [];
  const stop = s.watch('a', (v) => seen.push(v));
  s.set('a', 1); s.set('a', 2); stop(); s.set('a', 3);
  assert.deepEqual(seen, [2]);
  let got = null;
  s.on('open-note', (id) => { got = id; });
  s.emit('open-note', 'n1');
  assert.equal(got, 'n1');
});
