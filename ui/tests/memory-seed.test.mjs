import test from 'node:test';
import assert from 'node:assert/strict';
import { seedErrorText, seedProgressText, seedStatusText } from '../src/views/memory-seed.js';

test('seed errors, progress and status read as sentences', () => {
  assert.equal(seedErrorText({ kind: 'Engine', detail: 'no_model' }), 'The model could not answer (no_model).');
  assert.match(seedErrorText({ kind: 'RemoteConsentRequired' }), /remote provider/);
  assert.equal(seedErrorText({ kind: 'Other' }), null);
  assert.equal(seedProgressText({ phase: 'reading', done: 2, total: 5 }), 'Reading notes: 2 of 5');
  assert.equal(seedProgressText({ phase: 'asking', done: 0, total: 1 }), 'Asking the model\u2026');
  assert.equal(seedStatusText({ notes: 3, folders: 2, tags: 1, seedEntries: 0, seededAt: null, provider: 'onboard', remote: false }),
    '3 notes in 2 folders, 1 tags; not seeded yet; model: onboard.');
  assert.equal(seedStatusText({ notes: 0, folders: 0, tags: 0, seedEntries: 4, seededAt: 9, provider: 'remote', remote: true }),
    '0 notes in 0 folders, 0 tags; 4 seeded entries; model: remote (remote provider).');
});
