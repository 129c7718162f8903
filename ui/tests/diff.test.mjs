import assert from 'node:assert/strict';
import { test } from 'node:test';

import { lineDiff } from '../src/core/diff.js';

const short = (d) => d.map((p) => `${{ same: ' ', del: '-', add: '+' }[p.kind]}${p.text}`);

test('a line diff keeps the common lines and marks the rest removed or added, in order', () => {
  const cases = [
    ['a\nb\nc', 'a\nb\nc', [' a', ' b', ' c']],
    ['a\nb\nc', 'a\nx\nc', [' a', '-b', '+x', ' c']],
    ['a\nc', 'a\nb\nc', [' a', '+b', ' c']],
    ['a\nb', 'b', ['-a', ' b']],
    ['', 'new', ['-', '+new']],
    ['one\ntwo\nthree\nfour', 'zero\none\nthree\nfour\nfive', ['+zero', ' one', '-two', ' three', ' four', '+five']],
  ];
  for (const [a, b, want] of cases) assert.deepEqual(short(lineDiff(a, b)), want, `${a} → ${b}`);
});

test('texts too long for the table show whole removed then added, around their common ends', () => {
  const a = ['head', ...Array.from({ length: 2100 }, (_, i) => `a${i}`), 'tail'].join('\n');
  const b = ['head', ...Array.from({ length: 2100 }, (_, i) => `b${i}`), 'tail'].join('\n');
  const d = lineDiff(a, b);
  assert.equal(d.length, 2 + 4200);
  assert.deepEqual([d[0].kind, d[1].kind, d[2101].kind, d.at(-2).kind, d.at(-1).kind], ['same', 'del', 'add', 'add', 'same']);
});
