import assert from 'node:assert/strict';
import { test } from 'node:test';

import { approvalOf, compareProperty, describeFilter, movedOrder, notesMatching, orderedViews } from '../src/core/saved-views.js';

const notes = [
  { id: 'a', folder: 'work' }, { id: 'b', folder: 'work/trips' }, { id: 'c', folder: '' }, { id: 'd', folder: 'workshop' },
];
const source = {
  tagged: async (t) => ({ boat: ['a', 'c', 'gone'] })[t] ?? [],
  searched: async (q) => (q === 'tide' ? ['b', 'c'] : []),
  property: async (k) => (k === 'size' ? [['a', '9'], ['b', '10'], ['c', 'large']] : []),
};

test('a filter tree takes in the notes its leaves and combinators say', async () => {
  const cases = [
    [{ kind: 'all' }, ['a', 'b', 'c', 'd']],
    [{ kind: 'hasTag', tag: 'boat' }, ['a', 'c']],
    [{ kind: 'inFolder', path: 'work' }, ['a', 'b']],
    [{ kind: 'inFolder', path: '' }, ['c']],
    [{ kind: 'search', query: 'tide' }, ['b', 'c']],
    [{ kind: 'property', key: 'size', op: '>', value: '9' }, ['b']],
    [{ kind: 'and', children: [{ kind: 'hasTag', tag: 'boat' }, { kind: 'search', query: 'tide' }] }, ['c']],
    [{ kind: 'or', children: [{ kind: 'inFolder', path: 'workshop' }, { kind: 'search', query: 'tide' }] }, ['b', 'c', 'd']],
    [{ kind: 'not', child: { kind: 'inFolder', path: 'work' } }, ['c', 'd']],
    [{ kind: 'and', children: [] }, ['a', 'b', 'c', 'd']],
    [{ kind: 'or', children: [] }, []],
  ];
  for (const [tree, want] of cases) assert.deepEqual(await notesMatching(tree, notes, source), want, JSON.stringify(tree));
});

test('properties compare as numbers when both sides are numbers, else as text', () => {
  assert.equal(compareProperty('10', '>', '9'), true);
  assert.equal(compareProperty('b', '>', 'a'), true);
  assert.equal(compareProperty('Done soon', 'contains', 'done'), true);
  assert.equal(compareProperty('x', '!=', 'x'), false);
});

test('views come in their stored order, the unordered after them', () => {
  const prefs = { saved_views: [{ id: 'x' }, { id: 'y' }, { id: 'z' }], view_order: ['z', 'x'] };
  const views = orderedViews(prefs);
  assert.deepEqual(views.map((v) => v.id), ['z', 'x', 'y']);
  assert.deepEqual(movedOrder(views, 2, -1), ['z', 'y', 'x']);
  assert.deepEqual(movedOrder(views, 0, -1), ['z', 'x', 'y']);
});

test('a versioned view needs this device’s approval of that version', () => {
  assert.equal(approvalOf({}, { id: 'v' }), 'none-needed');
  assert.equal(approvalOf({ view_approvals: { v: 1 } }, { id: 'v', version: 2 }), 'not-approved');
  assert.equal(approvalOf({ view_approvals: { v: 2 } }, { id: 'v', version: 2 }), 'approved');
  assert.equal(describeFilter({ kind: 'not', child: { kind: 'hasTag', tag: 'x' } }), 'not tagged #x');
});
