import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EDITOR_ACTIONS, arrangedItems, bindingsOf, chordFromText, chordLabel, movedIds } from '../src/core/editor-items.js';

const items = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }];
const ids = (list) => list.map((i) => i.id);

test('the stored order goes first, unknown and repeated ids are skipped, hidden items left out', () => {
  assert.deepEqual(ids(arrangedItems(items, [], [])), ['a', 'b', 'c', 'd']);
  assert.deepEqual(ids(arrangedItems(items, ['c', 'x', 'c', 'a'], [])), ['c', 'a', 'b', 'd']);
  assert.deepEqual(ids(arrangedItems(items, ['c'], ['a', 'c'])), ['b', 'd']);
  assert.deepEqual(movedIds(items, ['c'], 'b', -1), ['c', 'b', 'a', 'd']);
  assert.deepEqual(movedIds(items, [], 'a', -1), ['a', 'b', 'c', 'd']);
});

test('every action has a key by default; a stored entry replaces them, an empty one unbinds', () => {
  assert.equal(EDITOR_ACTIONS.every((a) => a.keys.length > 0), true);
  const all = EDITOR_ACTIONS.flatMap((a) => a.keys);
  assert.equal(new Set(all).size, all.length, 'no two actions share a key');
  const b = bindingsOf({ bold: ['Mod-Shift-b'], italic: [] });
  assert.deepEqual(b.find((x) => x.id === 'bold').keys, ['Mod-Shift-b']);
  assert.deepEqual(b.find((x) => x.id === 'italic').keys, []);
  assert.deepEqual(b.find((x) => x.id === 'quote').keys, ['Mod-Shift-.']);
});

test('chords read and written as a person types them', () => {
  for (const [typed, chord, shown] of [['Ctrl+Shift+B', 'Mod-Shift-b', 'Ctrl+Shift+B'], ['ctrl+-', 'Mod--', 'Ctrl+-'], ['Alt+F2', 'Alt-F2', 'Alt+F2']]) {
    assert.equal(chordFromText(typed), chord);
    assert.equal(chordLabel(chord), shown);
  }
  assert.equal(chordFromText('Hyper+x'), null);
  assert.equal(chordFromText(''), null);
});
