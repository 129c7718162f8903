import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findSnippet, highlight, queryTerms } from '../src/core/snippets.js';

test('snippets find the first line with a term and mark every term', () => {
  const text = '# Plan\nnothing here\nThe Harbour master calls at dawn; harbour fees rise';
  const terms = queryTerms('harbour  DAWN!');
  assert.deepEqual(terms, ['harbour', 'dawn']);
  const s = findSnippet(text, terms);
  assert.equal(s.line, 2);
  assert.deepEqual(highlight('The Harbour at dawn', terms), [
    { text: 'The ', hit: false }, { text: 'Harbour', hit: true }, { text: ' at ', hit: false }, { text: 'dawn', hit: true },
  ]);
  assert.equal(findSnippet(text, queryTerms('absent')), null);
  assert.equal(findSnippet(text, []), null);
  // A long line is cut around the hit.
  const long = `${'x'.repeat(500)} harbour ${'y'.repeat(500)}`;
  const cut = findSnippet(long, ['harbour'], 60).text;
  assert.ok(cut.startsWith('…') && cut.endsWith('…') && cut.includes('harbour') && cut.length <= 62);
  // Markup in a note is just text in a snippet.
  assert.deepEqual(highlight('<b>harbour</b>', ['harbour']).map((p) => p.text).join(''), '<b>harbour</b>');
});
