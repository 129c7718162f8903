import assert from 'node:assert/strict';
import { test } from 'node:test';

import { renderBody, splitBlocks } from '../src/core/render.js';
import { indexEntry } from '../src/core/indexer.js';

// Markdown whose rendering depends on what is around a blank line: loose
// lists, indented code, quotes, fences with blank lines, a table, tasks.
const body = [
  '# Day 1', '', 'A paragraph with [[Mooring plan]] and #harbour.', '',
  '- loose item one', '', '- loose item two', '', '  still item two', '',
  '1. first', '', '2. second', '',
  '    indented code', '', '    more code', '',
  '> a quote', '', '> more quote', '',
  '```', 'fenced', '', 'with a blank line', '```', '',
  '| a | b |', '| - | - |', '| 1 | 2 |', '',
  '- [ ] open task', '- [x] done task', '',
  '## Day 2', '', 'Closing words.', '',
].join('\n');

test('a body rendered a piece at a time renders as the whole does, line numbers and all', () => {
  const whole = renderBody(body, 7);
  for (const size of [1, 30]) {
    const pieces = splitBlocks(body, size);
    assert.ok(pieces.length > 3, `${pieces.length} pieces at ${size}`);
    assert.equal(pieces.map((p) => p.text).join('\n'), body);
    assert.equal(pieces.map((p) => renderBody(p.text, 7 + p.line)).join(''), whole, `pieces of ${size}`);
  }
});

test('the byte offsets of many links are those of the whole text', () => {
  const lines = [];
  for (let i = 0; i < 300; i++) lines.push(`é ${'ü'.repeat(i % 7)} see [[Note ${i}]] and ![[att:${(i + 4096).toString(16)}]] 🚢`);
  const text = `---\ntitle: Log ✓\n---\n${lines.join('\n')}\n`;
  const entry = indexEntry('n1', text);
  assert.equal(entry.wikilinks.length, 600);
  const bytes = Buffer.from(text);
  entry.wikilinks.forEach((l, i) => {
    const want = i % 2 ? `![[att:${((i >> 1) + 4096).toString(16)}]]` : `[[Note ${i >> 1}]]`;
    assert.equal(bytes.subarray(l.byteStart, l.byteEnd).toString(), want);
  });
});
