// What the note list and the folder tree show by the vault's preferences:
// the archive (archived folders and notes, unless the archive is turned
// off), folder notes, a note's times, the notes holding open tasks, and
// the folder a new note goes to.
import { idTime, normalizeFolder } from './text.js';
import { fold } from './indexer.js';
import { showDate, showDateTime } from './dates.js';

// The folder value that lists the archive.
export const ARCHIVE = '\u0000archive';

// Folders compare as the host's folder keys do: by segment, NFC, lower case.
const key = (folder) => normalizeFolder(folder).normalize('NFC').toLowerCase();
export const sameFolder = (a, b) => key(a) === key(b);
export const underFolder = (folder, top) => {
  const f = key(folder);
  const t = key(top);
  return t !== '' && (f === t || f.startsWith(`${t}/`));
};

// An absent switch leaves the archive on.
export const archiveOn = (prefs) => prefs?.archive_disabled !== true;

// A note in the archive: marked archived itself, or in an archived folder.
export function inArchive(prefs, note) {
  if (!archiveOn(prefs)) return false;
  if (note.archived) return true;
  const folders = Array.isArray(prefs?.archived_folders) ? prefs.archived_folders : [];
  return folders.some((f) => underFolder(note.folder ?? '', f));
}

// A folder's own note, with folder notes on: the note in that folder whose
// title is the folder's name.
export function folderNoteOf(prefs, notes, path) {
  if (prefs?.folder_notes_enabled !== true || !path) return null;
  const name = fold(path.split('/').pop());
  return notes.find((n) => !n.trashed && !inArchive(prefs, n) && sameFolder(n.folder, path) && fold(n.title ?? '') === name) ?? null;
}

const TIMESTAMP = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
// A note's times in milliseconds: made (from its id), last edited (its
// "updated" field, when it has one).
export function noteTimes(note, frontmatterUpdated = note?.updated) {
  const updated = TIMESTAMP.test(String(frontmatterUpdated ?? '').trim()) ? Date.parse(frontmatterUpdated) : null;
  return { created: idTime(note?.id), updated: Number.isFinite(updated) ? updated : null };
}
// In the date and time formats the settings give.
const day = (ms) => showDate(ms);
const moment = (ms) => showDateTime(ms);
// The list row's date: when the note was last edited, else made.
export function listTime(note) {
  const { created, updated } = noteTimes(note);
  const t = updated ?? created;
  return t === null ? null : day(t);
}
// The note view's line of times.
export function timesLine(note) {
  const { created, updated } = noteTimes(note);
  return [created !== null ? `Created ${moment(created)}` : null, updated !== null ? `Edited ${moment(updated)}` : null].filter(Boolean).join(' · ');
}

// The ids of the notes with at least one open task (vault_indices_tasks rows).
export function openTaskNotes(rows) {
  return new Set((rows ?? []).filter((r) => !r.completed).map((r) => r.noteId));
}

// Where a new note goes: "root" the top level; "specific" its chosen
// folder (until one is chosen, and by default, the current folder). An
// earlier build stored "folder" for the chosen folder; it reads the same.
export function newNoteFolder(prefs, current) {
  const location = prefs?.new_note_location;
  if (location === 'root') return '';
  if ((location === 'specific' || location === 'folder') && normalizeFolder(prefs?.new_note_location_folder)) return normalizeFolder(prefs.new_note_location_folder);
  return current ?? '';
}
