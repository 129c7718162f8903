import test from 'node:test';
import assert from 'node:assert/strict';
import { batchPrompts, endpointErrorText } from '../src/views/local-ai.js';
import { errorSentence } from '../src/core/messages.js';

test('a batch takes one prompt a non-blank line', () => {
  assert.deepEqual(batchPrompts(' a \n\n b\n  \nc'), ['a', 'b', 'c']);
  assert.deepEqual(batchPrompts(''), []);
});

test('endpoint refusals read as sentences; other errors fall through', () => {
  assert.match(endpointErrorText({ kind: 'Rejected', detail: { reason: 'not_loopback' } }), /this machine/);
  assert.match(endpointErrorText({ kind: 'Parse' }), /cannot be read/);
  assert.equal(endpointErrorText('NotReady'), null);
  assert.match(errorSentence('Deferred'), /stopped/);
});
