import assert from 'node:assert/strict';
import { test } from 'node:test';

import { indexEntry } from '../src/core/indexer.js';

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
