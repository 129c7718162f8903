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

test('a body rendered a block at a time renders as the whole does, line numbers and all', () => {
  const whole = renderBody(body, 7);
  for (const every of [1, 2]) {
    const blocks = splitBlocks(body, every);
    assert.ok(blocks.length > 2, `${blocks.length} blocks at ${every}`);
    assert.equal(blocks.map((p) => p.text).join('\n'), body);
    assert.equal(blocks.map((p) => renderBody(p.text, 7 + p.line)).join(''), whole, `blocks at ${every}`);
  }
});

test('a line typed near the top of a long body leaves the blocks after it as they were', () => {
  const days = [];
  for (let d = 1; d <= 100; d++) {
    days.push(`## Day ${d}`, '', `- [ ] task ${d}`, '');
    for (let p = 0; p < 6; p++) days.push(`Paragraph ${p} of day ${d}, with words enough to fill a line.`, '');
  }
  const before = splitBlocks(days.join('\n'));
  const after = splitBlocks(['A first line.', ...days].join('\n'));
  assert.ok(before.length > 150, `${before.length} blocks`);
  // All but the first block are the same text, a line further down.
  assert.equal(after.length, before.length);
  for (let i = 1; i < before.length; i++) {
    assert.equal(after[i].text, before[i].text);
    assert.equal(after[i].line, before[i].line + 1);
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
