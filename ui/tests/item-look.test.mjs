import assert from 'node:assert/strict';
import { test } from 'node:test';

import { colourOf, iconOf, inOwnOrder, movedNote, withEntry } from '../src/core/item-look.js';
import { DEFAULT_RIBBON, ribbonEntries } from '../src/core/ribbon.js';

const notes = [{ id: 'a', title: 'Cod' }, { id: 'b', title: 'Asp' }, { id: 'c', title: 'Bream' }];
const byTitle = (list) => [...list].sort((x, y) => x.title.localeCompare(y.title));

test('a folder’s own order goes first, the rest by title; moves swap neighbours', () => {
  const prefs = { item_order: { '': ['c', 'zz', 'a'] } };
  const shown = inOwnOrder(notes, prefs, '', byTitle);
  assert.deepEqual(shown.map((n) => n.id), ['c', 'a', 'b']);
  assert.deepEqual(inOwnOrder(notes, prefs, 'work', byTitle).map((n) => n.id), ['b', 'c', 'a']);
  assert.deepEqual(movedNote(shown, 'b', -1), ['c', 'b', 'a']);
  assert.equal(movedNote(shown, 'c', -1), null);
});

test('only colours the page can show are used; entries set and cleared', () => {
  assert.equal(colourOf({ item_colors: { 'note:a': '#3b7dd8' } }, 'note:a'), '#3b7dd8');
  assert.equal(colourOf({ item_colors: { 'note:a': 'url(x)' } }, 'note:a'), null);
  assert.equal(iconOf({ folder_icons: { work: ' ♦ ' } }, 'work'), '♦');
  assert.deepEqual(withEntry({ x: '1' }, 'y', '2'), { x: '1', y: '2' });
  assert.deepEqual(withEntry({ x: '1' }, 'x', null), {});
});

test('the ribbon shows its stored entries in order, the default set until some are chosen', () => {
  assert.deepEqual(ribbonEntries({}).map((e) => e.id), DEFAULT_RIBBON);
  assert.deepEqual(ribbonEntries({ ribbon_items: ['lock', 'nope', 'home', 'lock'] }).map((e) => e.id), ['lock', 'home']);
  assert.deepEqual(ribbonEntries({ ribbon_items: [] }), []);
});

test('the first group in force that takes a note in gives it its colour', async () => {
  const { groupColours } = await import('../src/core/color-groups.js');
  const notes = [{ id: 'a', folder: 'work' }, { id: 'b', folder: '' }];
  const source = { tagged: async () => ['b'], searched: async () => [], property: async () => [] };
  const groups = [
    { id: 'off', enabled: false, color: '#111111', filter: { kind: 'all' } },
    { id: 'work', enabled: true, color: '#3b7dd8', filter: { kind: 'inFolder', path: 'work' } },
    { id: 'bad', enabled: true, color: 'red', filter: { kind: 'all' } },
    { id: 'tag', enabled: true, color: '#d64545', filter: { kind: 'hasTag', tag: 'x' } },
    { id: 'all', enabled: true, color: '#3a9a48', filter: { kind: 'all' } },
  ];
  assert.deepEqual([...await groupColours(groups, notes, source)], [['a', '#3b7dd8'], ['b', '#d64545']]);
});
