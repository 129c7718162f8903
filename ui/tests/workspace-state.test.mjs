import assert from 'node:assert/strict';
import { test } from 'node:test';

import { descriptorOf, leftTabOf, openNoteOf, windowSizeOf } from '../src/views/workspace-state.js';

test('the workspace descriptor keeps the open note, the window size and the left tab', () => {
  const text = descriptorOf('n1', { width: 900, height: 650 }, 'tags');
  assert.equal(openNoteOf(text), 'n1');
  assert.deepEqual(windowSizeOf(text), { width: 900, height: 650 });
  assert.equal(leftTabOf(text), 'tags');
  // An older descriptor, and values the page cannot use.
  const old = JSON.stringify({ version: 1, openNote: 'n2' });
  assert.equal(openNoteOf(old), 'n2');
  assert.equal(windowSizeOf(old), null);
  assert.equal(leftTabOf(old), null);
  assert.equal(windowSizeOf(JSON.stringify({ window: { width: -1, height: 2.5 } })), null);
  assert.equal(leftTabOf(JSON.stringify({ leftTab: '"><x' })), null);
  assert.equal(windowSizeOf('not json'), null);
});
