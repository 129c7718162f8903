import assert from 'node:assert/strict';
import { test } from 'node:test';

import { exportFileName, pdfErrorText } from '../src/views/note-print.js';
import { holdOpened, plainFileErrorText } from '../src/views/plain-files.js';

test('export file names keep the title and lose what a file name cannot hold', () => {
  assert.equal(exportFileName('Plan', 'pdf'), 'Plan.pdf');
  assert.equal(exportFileName('a/b: c?', 'png'), 'a_b_ c_.png');
  assert.equal(exportFileName('   ', 'pdf'), 'Untitled.pdf');
  assert.equal(exportFileName(null, 'pdf'), 'Untitled.pdf');
});

test('export and plain-file errors in plain words', () => {
  assert.match(pdfErrorText({ kind: 'PayloadMissing' }), /locked/);
  assert.match(pdfErrorText({ kind: 'CaptureFailed', detail: { capture_failure_kind: 'Timeout' } }), /Timeout/);
  assert.equal(pdfErrorText({ kind: 'Io', detail: { io_error_kind: 'NoSpace' } }), null);
  assert.match(plainFileErrorText({ kind: 'conflict' }), /changed on disk/);
  assert.match(plainFileErrorText({ kind: 'gate_off' }), /switched off/);
  assert.equal(plainFileErrorText({ kind: 'io', detail: { io_error_kind: 'Other' } }), null);
});

test('an opened file the view holds is not replaced by a later report of the same open', () => {
  const held = new Map();
  // The event comes first and the file is saved from it ...
  holdOpened(held, { handle: 2, name: 'notes.md', content: 'one\ntwo\n', baseHash: 'b0' });
  Object.assign(held.get(2), { content: 'one\nedited\n', baseHash: 'b1' });
  // ... then the take answer, read before the save, arrives.
  holdOpened(held, { handle: 2, name: 'notes.md', content: 'one\ntwo\n', baseHash: 'b0' });
  assert.deepEqual(held.get(2), { handle: 2, name: 'notes.md', content: 'one\nedited\n', baseHash: 'b1' });
  holdOpened(held, { handle: 3, name: 'other.md', content: 'other\n', baseHash: 'c0' });
  assert.deepEqual([...held.keys()], [2, 3]);
});
