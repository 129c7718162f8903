import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findSnippet, highlight, orderHits, queryTerms } from '../src/core/snippets.js';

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

test('a snippet comes from the body, never the front matter, with its line in the whole note', () => {
  const text = '---\ntitle: Harbour\ntags: [harbour]\n---\n# Plan\nthe harbour at dawn';
  assert.deepEqual(findSnippet(text, ['harbour']), { line: 5, text: 'the harbour at dawn' });
  // Only the front matter matches: no snippet rather than its lines.
  assert.equal(findSnippet('---\ntags: [harbour]\n---\nboats', ['harbour']), null);
  // An unclosed block is text.
  assert.equal(findSnippet('---\nharbour', ['harbour']).line, 1);
});

test('equal scores put a title hit first; otherwise the host order stands', () => {
  const hit = (id, score, title) => ({ note_id: id, score, matched_in: { title, body: !title } });
  const ordered = orderHits([hit('a', 2, false), hit('b', 1, false), hit('c', 2, true), hit('d', 1, true), hit('e', 1, false)]);
  assert.deepEqual(ordered.map((h) => h.note_id), ['c', 'a', 'd', 'b', 'e']);
});
