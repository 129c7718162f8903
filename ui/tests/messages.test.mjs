import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ERROR_SENTENCES, count, errorKind, errorSentence, wordsOf } from '../src/core/messages.js';
import { indexEntry } from '../src/core/indexer.js';
import { linkCompletionChange } from '../src/core/links.js';

test('the kinds the status line used to show raw read as sentences, the kind kept apart', () => {
  for (const [error, sentence] of [
    [{ kind: 'SlotNotUnlocked' }, 'The vault is locked. Unlock it to go on.'],
    [{ kind: 'unsupported' }, 'That is not available on this system.'],
    [{ kind: 'BaseMismatch' }, 'The note changed elsewhere; your edit is still in the editor.'],
    [{ kind: 'SharedVaultFull' }, 'This shared vault is full: it holds its owner and at most six other people. Remove someone before inviting another person.'],
    ['Command plugin:vault-unlock|vault_list not allowed by ACL', 'This window cannot do that. Use the main window.'],
    // A setter's refused argument, in the command layer's words; the vault
    // creation's I/O record with its own detail.
    ['invalid args `enabled` for command `set_ai_enabled`: command set_ai_enabled missing required key enabled',
      'Zuvo did not understand that request.'],
    [{ kind: 'Io', detail: { kind: 'NoSpace' } }, 'The disk could not be read or written. Try again; if it keeps failing, check the disk.'],
  ]) {
    assert.equal(errorSentence(error), sentence);
  }
  assert.equal(errorKind({ kind: 'SlotNotUnlocked', detail: 'x' }), 'SlotNotUnlocked');
  // Every sentence is a sentence: capital first, full stop last, no identifier in it.
  for (const [kind, sentence] of Object.entries(ERROR_SENTENCES)) {
    assert.match(sentence, /^[A-Z].*[.?]$/, kind);
    assert.ok(!sentence.includes(kind) || kind.length < 4, kind);
  }
});

test('a kind the table does not know still reads as words', () => {
  assert.equal(errorSentence({ kind: 'SidecarStartFailed' }), 'Sidecar start failed.');
  assert.equal(wordsOf('io_error'), 'Io error.');
  assert.equal(errorSentence({ kind: 'NotASharedVault' }), 'Not a shared vault.');
  assert.equal(wordsOf('NotEnrolled'), 'Not enrolled.');
  assert.equal(wordsOf(''), 'Something went wrong.');
});

test('counts are worded for one and for many', () => {
  assert.deepEqual([0, 1, 2].map((n) => count(n, 'note')), ['0 notes', '1 note', '2 notes']);
  assert.equal(count(1, 'other note'), '1 other note');
  assert.equal(count(3, 'entry', 'entries'), '3 entries');
});

test('only notes in the trash or archive and conflict copies are left out of the live notes', () => {
  const at = '2026-01-02T03:04:05Z';
  for (const [front, live] of [
    ['title: Plain', true],
    [`trashed: ${at}`, false],
    [`deleted: ${at}`, false],
    [`archived: "${at}"`, false],
    ['conflict: true', false],
    ['conflict: false', true],
    ['template: true', true],
    ['kind: event\nstart: 2026-03-02', true],
    // Not a timestamp: the host does not read it as a marker either.
    ['trashed: soon', true],
  ]) {
    const e = indexEntry('n', `---\n${front}\n---\n# Note\n`);
    assert.equal(e.live, live, front);
    // Archived notes and conflict copies may still be granted to the agent.
    assert.equal(e.grantable, !/^(trashed|deleted): 2/.test(front), front);
  }
  assert.equal(indexEntry('n', 'no front matter').live, true);
  assert.equal(indexEntry('n', '---\nconflict: true\n---\n').flags.conflict, true);
});

test('a chosen link name closes the link once', () => {
  // "[[Pro" with the editor's own "]]" after the cursor.
  const doc = '[[Pro]]';
  const c = linkCompletionChange(2, 5, 'Project Alpha', doc.slice(5));
  const out = doc.slice(0, c.from) + c.insert + doc.slice(c.to);
  assert.equal(out, '[[Project Alpha]]');
  assert.equal(c.cursor, out.length);
  for (const [after, result] of [['', '[[Project Alpha]]'], [']', '[[Project Alpha]]'], [']] more', '[[Project Alpha]] more'], [' x', '[[Project Alpha]] x']]) {
    const d = `[[Pro${after}`;
    const k = linkCompletionChange(2, 5, 'Project Alpha', d.slice(5, 7));
    assert.equal(d.slice(0, k.from) + k.insert + d.slice(k.to), result, JSON.stringify(after));
  }
});
