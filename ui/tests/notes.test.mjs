import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fetchNotes, reconcileIndex } from '../src/core/notes.js';

// A host of notes: answers the commands the note list and the index use.
function host(texts, indexed = [], stale = []) {
  const calls = [];
  const call = async (plugin, command, args) => {
    calls.push([command, args]);
    if (command === 'note_list') return Object.keys(texts);
    if (command === 'note_titles_batch') {
      if (args.ids.length > 100) throw { kind: 'BatchTooLarge' };
      return args.ids.map((id) => (texts[id] === null ? { Err: { kind: 'CannotDecrypt' } } : { Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: `# ${id}` } }));
    }
    if (command === 'note_read') { if (texts[args.noteId] === null) throw { kind: 'CannotDecrypt' }; return texts[args.noteId]; }
    if (command === 'vault_indices_notes') return indexed.map((noteId) => ({ noteId }));
    if (command === 'vault_indices_hydrate') return stale;
    return null;
  };
  return { call, calls, count: (c) => calls.filter(([n]) => n === c).length };
}

test('the list fetches titles a hundred at a time and keeps every note', async () => {
  const texts = Object.fromEntries(Array.from({ length: 250 }, (_, i) => [`n${String(i).padStart(3, '0')}`, `# n${i}`]));
  texts.n007 = null;  // one note does not open: it is listed untitled, not dropped
  const h = host(texts);
  const notes = await fetchNotes(h.call);
  assert.equal(notes.length, 250);
  assert.equal(h.count('note_titles_batch'), 3);
  assert.equal(notes.find((n) => n.id === 'n007').title, '');
  assert.equal(notes.find((n) => n.id === 'n008').title, 'n008');
});

test('notes marked deleted are left out of the list; a malformed mark or a trashed note is not', async () => {
  const fm = {
    quoted: 'deleted: "2026-12-01T10:00:00Z"',
    bare: 'title: Gone\ndeleted: 2026-12-01T10:00:00.5+01:00',
    malformed: 'deleted: yesterday',
    trashed: 'trashed: 2026-12-01T10:00:00Z',
    plain: null,
  };
  const call = async (plugin, command, args) => {
    if (command === 'note_list') return Object.keys(fm);
    if (command === 'note_titles_batch') return args.ids.map((id) => ({ Ok: { note_uuid: id, frontmatter_bytes: fm[id], first_h1_line: `# ${id}` } }));
    return null;
  };
  const notes = await fetchNotes(call);
  assert.deepEqual(notes.map((n) => n.id).sort(), ['malformed', 'plain', 'trashed']);
  assert.equal(notes.find((n) => n.id === 'trashed').trashed, '2026-12-01T10:00:00Z');
});

test('notes missing from the saved index are read and applied, then persisted once', async () => {
  const h = host({ a: '# A\n#tag', b: '# B', c: null, d: '# D' }, ['a']);
  const done = await reconcileIndex(h.call, ['a', 'b', 'c', 'd'], { parallel: 2 });
  assert.equal(done, 3);
  assert.deepEqual(h.calls.filter(([n]) => n === 'vault_indices_apply').map(([, a]) => a.noteId).sort(), ['b', 'd']);
  assert.equal(h.count('vault_indices_persist'), 1);
  assert.equal(h.calls[0][0], 'vault_indices_hydrate');
});

test('notes the saved index holds but names stale are read and applied again', async () => {
  const h = host({ a: '# A\n#tag', b: '# B', c: '# C' }, ['a', 'b', 'c'], ['b']);
  const done = await reconcileIndex(h.call, ['a', 'b', 'c']);
  assert.equal(done, 1);
  assert.deepEqual(h.calls.filter(([n]) => n === 'vault_indices_apply').map(([, a]) => a.noteId), ['b']);
  assert.equal(h.count('vault_indices_persist'), 1);
});

test('a pass that is no longer wanted stops and persists nothing', async () => {
  const h = host({ a: '# A', b: '# B', c: '# C' });
  let left = 1;
  await reconcileIndex(h.call, ['a', 'b', 'c'], { parallel: 1, stillWanted: () => left-- > 0 });
  assert.equal(h.count('vault_indices_apply'), 1);
  assert.equal(h.count('vault_indices_persist'), 0);
});

test('of two refreshes of one note under way together, the later answer stands', async () => {
  const { installNotes } = await import('../src/core/notes.js');
  const { createStore } = await import('../src/core/store.js');
  // Each titles call waits until the test answers it, so the first can be
  // answered last, with the folder it read before the move.
  const pending = [];
  const ctx = {
    state: createStore({ notes: [{ id: 'n', title: 'N', folder: '', trashed: false }], unlocked: false }),
    call: (plugin, command) => (command === 'note_titles_batch'
      ? new Promise((resolve) => pending.push(resolve))
      : Promise.resolve(null)),
    listen: () => {},
    say: () => {},
    fail: (e) => { throw e; },
  };
  installNotes(ctx);
  const titled = (folder) => [{ Ok: { note_uuid: 'n', frontmatter_bytes: `folder: ${folder}\n`, first_h1_line: '# N' } }];
  const first = ctx.noteChanged('n');
  const second = ctx.noteChanged('n');
  pending[1](titled('Harbour'));
  await second;
  pending[0](titled('Bay'));
  await first;
  assert.deepEqual(ctx.state.get('notes').map((n) => [n.id, n.folder]), [['n', 'Harbour']]);
  // A refresh alone still lands.
  const third = ctx.noteChanged('n');
  pending[2](titled('Quay'));
  await third;
  assert.deepEqual(ctx.state.get('notes').map((n) => [n.id, n.folder]), [['n', 'Quay']]);
});
