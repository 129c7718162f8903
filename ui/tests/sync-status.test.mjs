import assert from 'node:assert/strict';
import { test } from 'node:test';

import { progressText, progressWorthWatching, statusText } from '../src/views/sync-status.js';

const counts = (done, total, active) => ({ done, total, generation: 1, active });

test('the progress line shows a run of fetches only while it runs', () => {
  const cases = [
    [undefined, ''],
    [null, ''],
    [{ done: 0, total: 0, generation: 0, active: false }, ''],
    [counts(0, 600, true), 'Fetching 0 of 600.'],
    [counts(512, 600, true), 'Fetching 512 of 600.'],
    [counts(600, 600, false), ''],
  ];
  for (const [progress, text] of cases) assert.equal(progressText(progress), text, JSON.stringify(progress));
});

test('the progress is read again while a sync runs or its fetches have not ended', () => {
  const cases = [
    [{ state: 'syncing' }, counts(0, 0, false), false, true],
    [{ state: 'idle' }, counts(3, 600, true), false, true],
    [{ state: 'idle' }, counts(600, 600, false), true, true],
    [undefined, undefined, true, true],
    [{ state: 'idle' }, counts(600, 600, false), false, false],
    [{ state: 'error', detail: 'Io' }, undefined, false, false],
    [undefined, undefined, false, false],
  ];
  for (const [status, progress, asked, worth] of cases)
    assert.equal(progressWorthWatching(status, progress, asked), worth, JSON.stringify([status, progress, asked]));
});

test('an unfinished removal and unreadable retired keys say what to do; other failures keep their detail', () => {
  const fp = 'ab'.repeat(32);
  assert.equal(statusText({ state: 'error', detail: `removal_incomplete: ${fp}` }),
    `Removing a member did not complete. Remove them again to finish it: ${fp}`);
  assert.match(statusText({ state: 'error', detail: 'retired_keys_unreadable' }), /vault\.retired-keys.*Check the disk/);
  assert.equal(statusText({ state: 'error', detail: 'rate_limited' }), 'Sync failed: rate_limited');
  assert.equal(statusText({ state: 'idle' }), 'Sync: idle');
});
