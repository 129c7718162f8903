import assert from 'node:assert/strict';
import { test } from 'node:test';

import { allowedValue, allowedVariable, circleLayout, layoutText, parseLayout, sanitisedEntries } from '../src/core/palette.js';

test('only plain custom properties with plain values reach the page', () => {
  const palette = {
    '--paper': '#fff', '--_private': '#000', 'color': 'red', '--ink-1': 'rgb(0, 0, 0)',
    '--x': 'red; background: url(http://x)', '--y': '}', '--z': 'a\\62 c', '--tint': '0.4',
  };
  assert.deepEqual(sanitisedEntries(palette), [['--ink-1', 'rgb(0, 0, 0)'], ['--paper', '#fff'], ['--tint', '0.4']]);
  assert.equal(allowedVariable('--' + 'a'.repeat(64)), true);
  assert.equal(allowedVariable('--' + 'a'.repeat(65)), false);
  assert.equal(allowedValue('URL(x)'), false);
  assert.deepEqual(sanitisedEntries(null), []);
});

test('a stored layout is read back, anything else is computed anew', () => {
  const positions = { a: [10, 20], b: [-5, 7.5] };
  assert.deepEqual(parseLayout(layoutText(positions)), positions);
  for (const text of [null, '', 'not json', '{"version":2,"positions":{}}', '[]'])
    assert.equal(parseLayout(text), null, String(text));
  assert.deepEqual(parseLayout('{"version":1,"positions":{"a":[1],"b":[1,2],"c":["x",1]}}'), { b: [1, 2] });
  const laid = circleLayout(['a', 'b', 'c'], 200, 200, { b: [1, 1] });
  assert.deepEqual(laid.b, [1, 1]);
  assert.equal(Object.keys(laid).length, 3);
  assert.notDeepEqual(laid.a, laid.c);
});
