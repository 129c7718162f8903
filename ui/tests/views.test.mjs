import assert from 'node:assert/strict';
import { test } from 'node:test';

import { monthGrid } from '../src/views/calendar.js';
import { outlineOf } from '../src/views/outline.js';
import { payloadOf, promptOf, turnsOf } from '../src/views/chats.js';
import { directivesFrom } from '../src/views/memory.js';
import { PREFERENCES, setterArgs } from '../src/views/preferences.js';
import { LISTS, SETS, entries, mutationFrom } from '../src/views/layout-settings.js';
import { proseWords } from '../src/views/spelling.js';
import { sharedResultText } from '../src/views/vault-settings.js';
import { embeddedAttachments } from '../src/core/notes.js';
import { indexEntry } from '../src/core/indexer.js';
import { holdsText, readAs } from '../src/views/editor.js';
import { versionSizes } from '../src/views/history.js';
import { captureLine, checkAnswer, progressLine } from '../src/views/diagnostics.js';

test('a month grid starts on Monday and fills whole weeks', () => {
  const cells = monthGrid(2026, 1);  // February 2026 begins on a Sunday
  assert.equal(cells.length % 7, 0);
  assert.equal(cells.slice(0, 6).every((c) => c === null), true);
  assert.equal(cells[6].getDate(), 1);
  assert.equal(cells.filter(Boolean).length, 28);
});

test('the outline skips code blocks and keeps line numbers', () => {
  assert.deepEqual(outlineOf('---\ntitle: x\n---\n# One\n```\n# not\n```\n## Two ##\n#nope'), [
    { level: 1, text: 'One', line: 3 }, { level: 2, text: 'Two', line: 7 },
  ]);
});

test('spelling looks at prose only', () => {
  const words = proseWords('---\ntitle: Frontmatterword\n---\nHello wrld, it’s [[Linkword]] and `codeword` at https://x.example/urlword #tagword ok\n```\nfencedword\n```');
  assert.deepEqual(words.sort(), ['Hello', 'and', 'at', 'it’s', 'ok', 'wrld']);
});

test('a setter gets its value, null for an empty nullable one, and its partner argument', () => {
  const byKey = Object.fromEntries(PREFERENCES.map((p) => [p.key, p]));
  assert.deepEqual(setterArgs(byKey.date_format, ''), { value: null });
  assert.deepEqual(setterArgs(byKey.daily_folder, 'Journal'), { folder: 'Journal' });
  assert.deepEqual(setterArgs(byKey.new_note_location, 'folder', { new_note_location_folder: 'Inbox' }), { location: 'folder', folder: 'Inbox' });
  assert.deepEqual(setterArgs(byKey.new_note_location_folder, 'Work', { new_note_location: 'folder' }), { folder: 'Work', location: 'folder' });
  assert.deepEqual(setterArgs(byKey.show_task_marker, false), { enabled: false });
  // A periodic-note setting names its period and setting; an empty one clears it.
  assert.deepEqual(setterArgs(byKey.periodic_weekly_folder, 'Weeks'), { value: 'Weeks', period: 'weekly', setting: 'folder' });
  assert.deepEqual(setterArgs(byKey.periodic_monthly_template, ''), { value: null, period: 'monthly', setting: 'template' });
  assert.equal(byKey.periodic_weekly_format.read({ periodic_notes: { 'weekly.format': 'YYYY-[W]WW' } }), 'YYYY-[W]WW');
});

test('numbers go as numbers, an empty optional one as null; lists and set changes from comma text', () => {
  const byKey = Object.fromEntries(PREFERENCES.map((p) => [p.key, p]));
  assert.deepEqual(setterArgs(byKey.auto_lock_seconds, '300'), { seconds: 300 });
  assert.deepEqual(setterArgs(byKey.reminder_horizon_days, ''), { days: null });
  assert.deepEqual(setterArgs(byKey.startup_open, 'note', { startup_open_note: 'n1' }), { mode: 'note', note: 'n1' });
  assert.deepEqual(entries(' a, b/c ,, d '), ['a', 'b/c', 'd']);
  assert.deepEqual(mutationFrom('Work, Private', ''), { add: ['Work', 'Private'], remove: [] });
  // Every setter of a row is named once among the views' tables.
  const setters = [...PREFERENCES, ...LISTS, ...SETS].map((r) => r.setter);
  assert.ok(setters.includes('set_spell_languages') && setters.includes('set_favorites'));
});

test('embedded attachments are listed once, in lower case', () => {
  const entry = indexEntry('n', 'a ![[att:ABCDEF01]] b ![[att:abcdef01]] [[att:other]] ![[Note]]');
  // A plain link to an attachment is no embed.
  assert.deepEqual(embeddedAttachments(entry), ['abcdef01']);
});

test('a version line names its author as the listing resolves it', async () => {
  const { authorLabel, sizeLabel } = await import('../src/views/history.js');
  assert.equal(authorLabel({ kind: 'Person', name: 'Ada' }), 'Ada');
  assert.equal(authorLabel({ kind: 'Device', name: 'Laptop', code: 'fedcba' }), 'Laptop');
  assert.equal(authorLabel({ kind: 'Device', name: null, code: 'fedcba' }), 'Device fedcba');
  assert.equal(authorLabel({ kind: 'Unknown' }), '');
  assert.deepEqual([0, 1023, 1024, 5 * 1024 * 1024].map(sizeLabel), ['0 B', '1023 B', '1.0 KB', '5.0 MB']);
});

test('fields are set only through views this device may use', async () => {
  const { writableViews } = await import('../src/views/properties.js');
  const prefs = {
    saved_views: [
      { id: 'plain', name: 'Plain', write_fields: ['status'] },
      { id: 'approved', name: 'A', version: 3, write_fields: ['owner'] },
      { id: 'stale', name: 'S', version: 4, write_fields: ['owner'] },
      { id: 'readonly', name: 'R' },
      ['unknown-view', '{"id":"unknown-view"}'],
    ],
    view_approvals: { approved: 3, stale: 2 },
  };
  assert.deepEqual(writableViews(prefs).map((v) => v.id), ['plain', 'approved']);
  assert.deepEqual(writableViews({}), []);
  assert.deepEqual(writableViews(null), []);
});

test('the shared-vault line tells a migration from a vault that was already shared', () => {
  assert.match(sharedResultText({ group_key_epoch: 1, singletons_migrated: 3 }), /now shared \(group key epoch 1\); 3 stores were/);
  assert.match(sharedResultText({ group_key_epoch: 1, singletons_migrated: 1 }), /; 1 store was/);
  assert.equal(sharedResultText({ group_key_epoch: 4, singletons_migrated: 0 }), 'This vault is already shared (group key epoch 4).');
  for (const bad of [null, undefined, {}, { group_key_epoch: '1' }])
    assert.equal(sharedResultText(bad), 'The vault could not be made shared.');
});

test('a stored chat shows its turns, and a payload of another shape as its own text', () => {
  assert.deepEqual(turnsOf('{"turns":[{"role":"user","text":"Hi"},{"role":"assistant","text":"Hello"}]}'),
    [{ role: 'user', text: 'Hi' }, { role: 'assistant', text: 'Hello' }]);
  assert.deepEqual(turnsOf('{"turns":[{"text":5}]}'), [{ role: '', text: '{"text":5}' }]);
  assert.deepEqual(turnsOf('{"turns":null}'), [{ role: '', text: '{"turns":null}' }]);
  assert.deepEqual(turnsOf('not json'), [{ role: '', text: 'not json' }]);
});

test('a thread is stored as it is read back, and the model is asked for the next turn', () => {
  const turns = [{ role: 'user', text: 'Hi "there"\nfriend' }, { role: 'assistant', text: 'Hello' }, { role: 'user', text: 'When?' }];
  assert.deepEqual(turnsOf(payloadOf(turns)), turns);
  assert.equal(promptOf(turns), 'User: Hi "there"\nfriend\n\nAssistant: Hello\n\nUser: When?\n\nAssistant:');
});

test('directives come one a line, and an unchanged line keeps its time', () => {
  const before = [{ text: 'Be brief', updated_at: 5 }];
  assert.deepEqual(directivesFrom(' Be brief \n\nUse metric units\n', before, 9),
    [{ text: 'Be brief', updated_at: 5 }, { text: 'Use metric units', updated_at: 9 }]);
  assert.deepEqual(directivesFrom('', before, 9), []);
});

test('attachments open as contents by type or name, and a read file says what it got', async () => {
  const { structuredKind, kindText, ephemeralStatus } = await import('../src/views/attachments.js');
  assert.equal(structuredKind({ content_type: 'application/octet-stream', filename: 'Plan.DOCX' }), 'docx');
  assert.equal(kindText({ content_type: 'application/octet-stream', filename: 'Plan.DOCX' }), 'Word document');
  assert.equal(kindText({ content_type: 'application/octet-stream', filename: 'counts.xlsx' }), 'Spreadsheet');
  assert.equal(kindText({ content_type: 'application/octet-stream', filename: 'bundle.zip' }), 'application/octet-stream');
  assert.equal(structuredKind({ content_type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', filename: 'x' }), 'xlsx');
  assert.equal(structuredKind({ content_type: 'application/pdf', filename: 'a.pdf' }), null);
  assert.equal(ephemeralStatus({ status: 'ok', char_count: 12, truncated: true }), '12 characters, shortened');
  assert.equal(ephemeralStatus({ status: 'unsupported' }), 'No text can be read from this kind of file yet');
});

test('the backlog line counts what is left, then what was read', async () => {
  const { backlogText } = await import('../src/views/attachments.js');
  assert.equal(backlogText({ remaining: 3, done: 1 }), 'Reading text from attachments: 1 of 4');
  assert.equal(backlogText({ remaining: 0, done: 1 }), 'Read the text of 1 attachment');
  assert.equal(backlogText({ remaining: 0, done: 0 }), '');
});

test('the editor holds the saved text only while it shows the document that text was read from, or the same text', () => {
  // A document as the editor has one: its length and its joined lines.
  const doc = (text) => ({ length: text.length, joined: 0, toString() { this.joined++; return text; } });
  const saved = 'The tide came in early.';
  const read = { doc: doc(saved), text: saved };
  // The document read: known without joining it.
  assert.equal(readAs(read.doc, saved, read), true);
  assert.equal(holdsText(read.doc, saved, read), true);
  assert.equal(read.doc.joined, 0);
  // [document, text asked about, holds it]
  const cases = [
    [doc('The tide came in early!'), saved, false],   // typed over: same length, other text
    [doc(saved), saved, true],                        // another document of the same text
    [doc('The tide came in.'), saved, false],         // shorter: told by the length alone
    [read.doc, 'The tide came in late.', false],      // the document read, asked about another text
  ];
  for (const [i, [d, text, holds]] of cases.entries()) {
    assert.equal(holdsText(d, text, read), holds, `case ${i}`);
    assert.equal(readAs(d, text, read), d === read.doc && text === saved, `case ${i}`);
  }
  assert.equal(cases[2][0].joined, 0);
  // Nothing read yet: every document is compared.
  assert.equal(holdsText(doc(saved), saved, { doc: null, text: null }), true);
  assert.equal(readAs(doc(saved), saved, { doc: null, text: null }), false);
});

test('the size of a version is read from its text once, however often the list is drawn; a failed read is tried again', async () => {
  const texts = { v1: 'Tide', v2: 'Tidé — ebb' };
  const asked = [];
  let failing = true;
  const call = async (plugin, command, { noteId, snapshotUuid }) => {
    asked.push(`${noteId}/${snapshotUuid}`);
    if (snapshotUuid === 'v3' && failing) throw { kind: 'Io' };
    return texts[snapshotUuid] ?? 'later';
  };
  const sizes = versionSizes(call);
  // Three saves of note a draw its list three times.
  for (let i = 0; i < 3; i++) {
    assert.deepEqual(await Promise.all([sizes.size('a', 'v1'), sizes.size('a', 'v2')]), [4, 13]);
  }
  assert.deepEqual(asked, ['a/v1', 'a/v2']);
  // Another note's version of the same id is its own.
  await sizes.size('b', 'v1');
  assert.equal(asked.at(-1), 'b/v1');
  await assert.rejects(sizes.size('a', 'v3'));
  await new Promise(setImmediate);
  failing = false;
  assert.equal(await sizes.size('a', 'v3'), 5);
  assert.equal(asked.filter((k) => k === 'a/v3').length, 2);
  sizes.clear();
  await sizes.size('a', 'v1');
  assert.equal(asked.filter((k) => k === 'a/v1').length, 2);
});

test('the update line reads the kind of a check answer and the phase of a progress event', () => {
  assert.deepEqual(checkAnswer({ kind: 'up_to_date' }), { line: 'This is the latest version.', offer: false });
  assert.deepEqual(checkAnswer({ kind: 'available', version: '2026.12.10', notes: null }), { line: 'Version 2026.12.10 is available.', offer: true });
  assert.equal(checkAnswer(null).offer, false);
  assert.equal(progressLine({ phase: 'downloading', downloaded: 65536, total: 1000000 }), 'Downloading: 65536 of 1000000 bytes');
  assert.equal(progressLine({ phase: 'downloading', downloaded: 262144, total: null }), 'Downloading: 262144 of ? bytes');
  assert.equal(progressLine({ phase: 'verifying' }), 'Update: verifying');
});

test('the screen-capture line says protection is off while the override is in force', () => {
  assert.equal(captureLine({ disabled: true, via_flag: false, effective: true, supported: true }), 'Protection is off.');
  assert.equal(captureLine({ disabled: false, via_flag: true, effective: true, supported: true }), 'Protection is off.');
  assert.equal(captureLine({ disabled: false, via_flag: false, effective: false, supported: true }), 'Protection is on.');
  assert.equal(captureLine({ disabled: true, effective: true, supported: false }), 'This system cannot keep the window out of screen captures.');
  assert.equal(captureLine(null), 'This system cannot keep the window out of screen captures.');
});
