import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fetchNotes, reconcileIndex } from '../src/core/notes.js';

// A host of notes: answers the commands the note list and the index use.
function host(texts, indexed = [], stale = []) {
  const calls = [];
  const retitled = {};
  const call = async (plugin, command, args) => {
    calls.push([command, args]);
    if (command === 'note_list') return Object.keys(texts);
    if (command === 'note_titles_batch') {
      if (args.ids.length > 100) throw { kind: 'BatchTooLarge' };
      return args.ids.map((id) => (texts[id] === null ? { Err: { kind: 'CannotDecrypt' } } : { Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: `# ${retitled.title ?? id}` } }));
    }
    if (command === 'note_read') { if (texts[args.noteId] === null) throw { kind: 'CannotDecrypt' }; return texts[args.noteId]; }
    if (command === 'vault_indices_notes') return indexed.map((noteId) => ({ noteId }));
    if (command === 'vault_indices_hydrate') return stale;
    return null;
  };
  return { call, calls, count: (c) => calls.filter(([n]) => n === c).length, set retitle(t) { retitled.title = t; } };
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

// A page of the notes machinery over `host`: what the list and index views
// would see after saves.
async function page(h, notes) {
  const { installNotes } = await import('../src/core/notes.js');
  const { createStore } = await import('../src/core/store.js');
  const listeners = new Map();
  const ctx = {
    state: createStore({ notes, unlocked: false }),
    call: h.call,
    listen: (name, fn) => listeners.set(name, fn),
    say: () => {},
    fail: (e) => { throw e; },
  };
  installNotes(ctx);
  const seen = { versions: 0, lists: 0, changed: [] };
  ctx.state.watch('indexVersion', () => { seen.versions++; });
  ctx.state.watch('notes', () => { seen.lists++; });
  ctx.state.on('note-changed', (id) => seen.changed.push(id));
  return { ctx, seen, event: (name, payload) => listeners.get(name)({ payload }) };
}

test('a save that changes only prose is indexed, but the index views and the list are not redrawn', async () => {
  const h = host({ a: '# a' });
  const { ctx, seen, event } = await page(h, [{ id: 'a', title: 'a', folder: '', trashed: null, deleted: null, archived: null, updated: null }]);
  const steps = [
    // [text, whether the index views are told]
    ['# a\n- [ ] call [[Quay]] #boat\nThe tide', true],   // first indexing here
    ['# a\n- [ ] call [[Quay]] #boat\nThe tide came in', false],
    ['# a\n- [x] call [[Quay]] #boat\nThe tide came in', true],   // a task done
    ['# a\n- [x] call [[Bay]] #boat\nThe tide came in', true],    // a link
    ['# a\n- [x] call [[Bay]] #boat\nThe tide came in early', false],
  ];
  for (const [i, [text, told]] of steps.entries()) {
    const before = seen.versions;
    await ctx.indexNote('a', text);
    assert.equal(seen.versions - before, told ? 1 : 0, `step ${i}`);
  }
  assert.equal(h.count('vault_indices_apply'), steps.length);
  // Another window may have indexed the note meanwhile: told again.
  event('detached://closed', 'a');
  const before = seen.versions;
  await ctx.indexNote('a', steps.at(-1)[0]);
  assert.equal(seen.versions - before, 1);
  // Two indexings under way together: each tells; the later one stands.
  const both = seen.versions;
  await Promise.all([ctx.indexNote('a', '# a\n#x'), ctx.indexNote('a', '# a\n#y')]);
  await ctx.indexNote('a', '# a\n#x');
  assert.equal(seen.versions - both, 3);

  // The list: left alone while the note's title and marks stay, replaced
  // when they change; every refresh tells the note changed.
  await ctx.noteChanged('a');
  assert.equal(seen.lists, 0);
  h.retitle = 'b';
  await ctx.noteChanged('a');
  assert.equal(seen.lists, 1);
  assert.deepEqual(ctx.state.get('notes').map((n) => n.title), ['b']);
  assert.deepEqual(seen.changed, ['a', 'a']);
});

test('the first index pass of a page loaded again after its process ended catches up without a word', async () => {
  // The old page saved "b" and ended before the index was persisted: the
  // saved index names it stale.
  const h = host({ a: '# a', b: '# b' }, ['a', 'b'], ['b']);
  const { ctx } = await page(h, []);
  const said = [];
  ctx.say = (text) => said.push(text);
  const indexed = () => new Promise((ok) => { const stop = ctx.state.watch('indexVersion', () => { stop(); ok(); }); });
  ctx.state.set('pageRestarted', true);
  const first = indexed();
  ctx.state.set('unlocked', true);
  await first;
  assert.equal(h.count('vault_indices_apply'), 1, 'b indexed again');
  assert.deepEqual(said, [], 'the first pass said nothing');
  assert.equal(ctx.state.get('pageRestarted'), false);
  // Any later pass says what it indexed, as on a page that never ended.
  await ctx.reloadNotes();
  assert.equal(h.count('vault_indices_apply'), 2);
  assert.deepEqual(said, ['Indexed 1 note']);
});

test('a failed indexing leaves the next save telling the views', async () => {
  const h = host({ a: '# a' });
  const { ctx, seen } = await page(h, []);
  await ctx.indexNote('a', '# a\ntext');
  const call = h.call;
  ctx.call = async (plugin, command, args) => { if (command === 'vault_indices_apply') throw { kind: 'Io' }; return call(plugin, command, args); };
  ctx.fail = () => {};
  await ctx.indexNote('a', '# a\ntext');
  ctx.call = call;
  const before = seen.versions;
  await ctx.indexNote('a', '# a\ntext');
  assert.equal(seen.versions - before, 1);
});

// A worker that answers each ask on a later turn, in the order asked, as
// the index worker answers.
async function laterWorker() {
  const { entryForSave } = await import('../src/core/indexer.js');
  return class {
    postMessage({ ask, noteId, text }) {
      setImmediate(() => this.onmessage({ data: { ask, ...entryForSave(noteId, text) } }));
    }
  };
}

test('a short save of a note follows the long one still in the index worker', async () => {
  globalThis.Worker = await laterWorker();
  try {
    const h = host({ a: '# a' });
    const { ctx } = await page(h, []);
    const long = `# a\n#long\n${'The tide came in. '.repeat(1200)}`;
    await Promise.all([ctx.indexNote('a', long), ctx.indexNote('a', '# a\n#short')]);
    const applied = h.calls.filter(([c]) => c === 'vault_indices_apply').map(([, entry]) => JSON.stringify(entry));
    assert.equal(applied.length, 2);
    assert.match(applied[0], /"long"/);
    assert.match(applied[1], /"short"/);
  } finally {
    delete globalThis.Worker;
  }
});

test('a saved note is sent to the index as its entry, built here or in the worker, and its embeds recorded', async () => {
  const { indexEntry } = await import('../src/core/indexer.js');
  const { call } = await import('../src/core/ipc.js');
  globalThis.Worker = await laterWorker();
  const sent = [];
  const fetched = globalThis.fetch;
  // The host as the page reaches it: each command's body as posted.
  globalThis.fetch = async (url, { body }) => {
    sent.push([decodeURIComponent(url.split('/').pop()).split('|').pop(), body]);
    return { ok: true, text: async () => 'null' };
  };
  try {
    const { ctx } = await page({ call }, []);
    // The index is persisted later, once the host here is gone.
    const failed = [];
    ctx.fail = (e) => failed.push(e);
    const long = `# a\n- [ ] call [[Quay]] #boat ![[att:ABCDEF01]]\n${'The tide came in. "Early", they said.\n'.repeat(900)}`;
    const short = '# a\n- [x] call [[Bay]] ![[att:12345678]] ![[att:12345678]]';
    assert.ok(long.length > 16384);
    for (const text of [long, short]) {
      sent.length = 0;
      await ctx.indexNote('a', text);
      const body = (command) => sent.find(([c]) => c === command)?.[1];
      // The same bytes the entry itself gives as JSON.
      assert.equal(body('vault_indices_apply'), JSON.stringify(indexEntry('a', text)));
      assert.deepEqual(JSON.parse(body('attachment_refs_apply')), { noteId: 'a', attachmentIds: [text === long ? 'abcdef01' : '12345678'] });
    }
    assert.deepEqual(failed, []);
  } finally {
    globalThis.fetch = fetched;
    delete globalThis.Worker;
  }
});
