import assert from 'node:assert/strict';
import { test } from 'node:test';

import { exportFileName, pdfErrorText } from '../src/views/note-print.js';
import { plainFileErrorText } from '../src/views/plain-files.js';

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
