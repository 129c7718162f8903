import assert from 'node:assert/strict';
import { test } from 'node:test';

import { composeNoteText, formatDate } from '../src/core/text.js';
import { ARCHIVE, folderNoteOf, inArchive, newNoteFolder, noteTimes, openTaskNotes } from '../src/core/note-display.js';

test('periodic note titles: ISO weeks at the turn of the year, literal text in brackets', () => {
  const cases = [
    [new Date(2024, 11, 30), 'GGGG-[W]WW', '2025-W01'],  // a Monday in the first week of 2025
    [new Date(2021, 0, 3), 'GGGG-[W]WW', '2020-W53'],    // a Sunday in the last week of 2020
    [new Date(2026, 0, 1), 'GGGG-[W]WW', '2026-W01'],
    [new Date(2026, 5, 15), 'YYYY-MM', '2026-06'],
    [new Date(2026, 5, 15), '[Day] DD.MM.YYYY', 'Day 15.06.2026'],
  ];
  for (const [date, format, want] of cases) assert.equal(formatDate(date, format), want, format);
});

test('a note made from a template takes its own title and folder and keeps the rest', () => {
  const template = '---\ntitle: Day template\ntemplate: true\nfolder: Templates\n  more\ntags: [day]\narchived: 2026-01-01T00:00:00Z\n---\n## Plan\n- [ ] walk\n';
  assert.equal(composeNoteText('2026-01-05', 'Journal', template), '---\ntitle: 2026-01-05\nfolder: Journal\ntags: [day]\n---\n\n## Plan\n- [ ] walk\n');
  assert.equal(composeNoteText('T', '', 'plain body'), '---\ntitle: T\n---\n\nplain body');
  // A title that reads as another YAML value is quoted, as for every new note.
  assert.equal(composeNoteText('a: b', null, ''), '---\ntitle: "a: b"\n---\n\n');
});

test('the archive: archived folders and marks, unless it is turned off', () => {
  const prefs = { archived_folders: ['Old/'], archive_disabled: null };
  const cases = [
    [{ folder: 'Old' }, true], [{ folder: 'old/2024' }, true], [{ folder: 'Older' }, false],
    [{ folder: '', archived: '2026-01-01T00:00:00Z' }, true], [{ folder: 'New' }, false],
  ];
  for (const [note, want] of cases) assert.equal(inArchive(prefs, note), want, JSON.stringify(note));
  assert.equal(inArchive({ ...prefs, archive_disabled: true }, { folder: 'Old' }), false);
  assert.equal(inArchive({ ...prefs, archive_disabled: false }, { folder: 'Old' }), true);
  assert.equal(typeof ARCHIVE, 'string');
});

test('a folder note is the note named as its folder, with folder notes on', () => {
  const notes = [{ id: 'a', title: 'Birds', folder: 'Bay/Birds' }, { id: 'b', title: 'Gulls', folder: 'Bay/Birds' }, { id: 'c', title: 'Bay', folder: 'Bay', trashed: 'x' }];
  assert.equal(folderNoteOf({ folder_notes_enabled: true }, notes, 'Bay/Birds')?.id, 'a');
  assert.equal(folderNoteOf({ folder_notes_enabled: true }, notes, 'bay/birds')?.id, 'a');
  assert.equal(folderNoteOf({ folder_notes_enabled: true }, notes, 'Bay'), null);
  assert.equal(folderNoteOf({ folder_notes_enabled: false }, notes, 'Bay/Birds'), null);
});

test('where a new note goes', () => {
  const cases = [
    [{}, 'Here', 'Here'], [{ new_note_location: 'current' }, 'Here', 'Here'], [{ new_note_location: 'root' }, 'Here', ''],
    [{ new_note_location: 'specific', new_note_location_folder: '/Inbox/' }, 'Here', 'Inbox'],
    [{ new_note_location: 'specific', new_note_location_folder: null }, 'Here', 'Here'],
    [{ new_note_location: 'folder', new_note_location_folder: 'Inbox' }, null, 'Inbox'],
    [{ new_note_location: 'current' }, null, ''],
  ];
  for (const [prefs, current, want] of cases) assert.equal(newNoteFolder(prefs, current), want, JSON.stringify(prefs));
});

test('note times and open tasks', () => {
  const id = '019a0000-0000-7000-8000-000000000000';
  assert.equal(noteTimes({ id }).created, 0x019a00000000);
  assert.equal(noteTimes({ id, updated: '2026-01-05T10:00:00Z' }).updated, Date.UTC(2026, 0, 5, 10));
  assert.equal(noteTimes({ id, updated: 'yesterday' }).updated, null);
  assert.deepEqual([...openTaskNotes([{ noteId: 'a', completed: true }, { noteId: 'b', completed: false }, { noteId: 'b', completed: false }])], ['b']);
});
