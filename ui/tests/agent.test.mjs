import test from 'node:test';
import assert from 'node:assert/strict';
import { approvalKind, grantFor, grantOfRequest, previewEdit, endSentence } from '../src/views/agent.js';

test('a chosen scope becomes its grant, and a scope request the grant that answers it', () => {
  assert.deepEqual(grantFor('note', 'n1', ''), { kind: 'notes', value: ['n1'] });
  assert.deepEqual(grantFor('note', null, ''), { kind: 'notes', value: [] });
  assert.deepEqual(grantFor('folder', 'n1', 'Work'), { kind: 'folder', value: 'Work' });
  assert.deepEqual(grantFor('templates'), { kind: 'allTemplates' });
  assert.deepEqual(grantFor('vault'), { kind: 'vault' });
  assert.deepEqual(grantOfRequest({ kind: 'folder', folder: 'Private' }), { kind: 'folder', value: 'Private' });
  assert.deepEqual(grantOfRequest({ kind: 'template', id: 't', title: null }), { kind: 'templates', value: ['t'] });
  assert.deepEqual(grantOfRequest({ kind: 'allTemplates' }), { kind: 'allTemplates' });
});

test('one approved item is individual, several bulk', () => {
  assert.equal(approvalKind(1), 'individual');
  assert.equal(approvalKind(3), 'bulk');
});

test('an edit previews as the apply would place it, or not at all', () => {
  assert.equal(previewEdit('a milk b\n', { kind: 'replace', anchor: 'milk', replacement: 'bread' }), 'a bread b\n');
  assert.equal(previewEdit('aa a\n', { kind: 'replace', anchor: 'a', replacement: 'b' }), null);
  assert.equal(previewEdit('x\n', { kind: 'replace', anchor: '', replacement: 'b' }), null);
  assert.equal(previewEdit('x', { kind: 'append', anchor: '', replacement: 'y' }), 'x\ny\n');
  assert.equal(previewEdit('x\n', { kind: 'move', anchor: '', replacement: 'Work' }), null);
  assert.match(endSentence({ kind: 'awaitingScope', reason: 'plans' }), /plans/);
});
