// Pure helpers of the interface: error records, note titles, base hashes.

import { errorSentence } from './messages.js';

// The sentence the person reads for an error record (its kind goes to the
// diagnostics page, not to them).
export function describe(error) {
  return errorSentence(error);
}

// The escapes of a double-quoted frontmatter value, the same the core writes
// and reads: quote, backslash and the line breaks, so a value stays on its
// line. Every other character, tab included, is written as it is, and a
// backslash before any other character stands for that character.
const ESCAPES = { '"': '"', '\\': '\\', n: '\n', r: '\r', N: '\u0085', L: '\u2028', P: '\u2029' };
const ESCAPE_OF = Object.fromEntries(Object.entries(ESCAPES).map(([letter, c]) => [c, `\\${letter}`]));

function quoted(value) {
  return `"${value.replace(/["\\\n\r\u0085\u2028\u2029]/g, (c) => ESCAPE_OF[c])}"`;
}

// The text of one frontmatter value: quotes removed, escapes read.
export function scalarText(value) {
  const v = value.trim();
  if (v.length >= 2 && v[0] === '"' && v[v.length - 1] === '"') {
    return v.slice(1, -1).replace(/\\(.)/gs, (_, c) => ESCAPES[c] ?? c);
  }
  if (v.length >= 2 && v[0] === "'" && v[v.length - 1] === "'") return v.slice(1, -1);
  return v;
}

// The title of one note_titles_batch item: the frontmatter title, else the
// first level-one heading, else nothing.
export function titleOf(source) {
  if (!source) return '';
  for (const line of (source.frontmatter_bytes ?? '').split('\n')) {
    // A raw line separator stays inside its line, as the core reads it.
    const m = /^title\s*:(.*)$/s.exec(line.replace(/\r$/, ''));
    if (m && scalarText(m[1])) return scalarText(m[1]);
  }
  const h1 = (source.first_h1_line ?? '').replace(/\r$/, '');
  return h1.startsWith('# ') ? h1.slice(2).trim() : h1.replace(/^#/, '').trim();
}

// Lower-case hex SHA-256 of the UTF-8 text; null where the page has no
// digest facility (the save then goes without the lost-update guard).
export async function sha256Hex(text) {
  if (!globalThis.crypto?.subtle) return null;
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The frontmatter lines of a note as key → value (top-level scalar keys only).
export function frontmatterFields(frontmatter) {
  const out = {};
  for (const raw of (frontmatter ?? '').split('\n')) {
    const line = raw.replace(/\r$/, '');
    const m = /^([A-Za-z0-9_-]+)\s*:(.*)$/s.exec(line);
    if (m) out[m[1]] = scalarText(m[2]);
  }
  return out;
}

// The frontmatter text of a whole note (between the opening and closing
// "---" lines), or null.
export function splitFrontmatter(text) {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text ?? '');
  return m ? { frontmatter: m[1], body: text.slice(m[0].length) } : { frontmatter: null, body: text ?? '' };
}

const foldText = (s) => String(s ?? '').normalize('NFC').trim().toLowerCase();

// What an embed of a note shows: its body without the frontmatter; for a
// heading, the section under it up to the next heading of its level or
// above; for "^id", the paragraph that ends with that block anchor (the
// anchor itself left out). Null when the heading or block is not there.
// Lines inside code blocks are never taken as headings or anchors.
export function noteSection(text, anchor) {
  const { body } = splitFrontmatter(text);
  if (!anchor) return body;
  const lines = body.split('\n');
  let fence = false;
  const code = lines.map((l) => {
    if (/^\s*(```|~~~)/.test(l)) { fence = !fence; return true; }
    return fence;
  });
  if (anchor.startsWith('^')) {
    const id = anchor.slice(1);
    if (!/^[A-Za-z0-9-]+$/.test(id)) return null;
    const mark = new RegExp(`\\s\\^${id}\\s*$`);
    const end = lines.findIndex((l, i) => !code[i] && mark.test(l));
    if (end < 0) return null;
    // The paragraph starts after a blank line, a heading or a code block.
    let start = end;
    while (start > 0 && !code[start - 1] && lines[start - 1].trim() !== '' && !/^#{1,6}\s/.test(lines[start - 1])) start--;
    return [...lines.slice(start, end), lines[end].replace(mark, '')].join('\n');
  }
  const heading = (i) => (code[i] ? null : /^(#{1,6})\s+(.+?)\s*#*\s*$/.exec(lines[i]));
  const want = foldText(anchor);
  const start = lines.findIndex((_, i) => foldText(heading(i)?.[2]) === want && heading(i));
  if (start < 0) return null;
  const level = heading(start)[1].length;
  let end = start + 1;
  while (end < lines.length && !(heading(end) && heading(end)[1].length <= level)) end++;
  return lines.slice(start, end).join('\n');
}

// The folder of a note: its frontmatter "folder" value with empty segments
// and surrounding slashes dropped ("" for the top level).
export function folderOf(frontmatter) {
  return normalizeFolder(frontmatterFields(frontmatter).folder ?? '');
}

// The time a note was deleted for good (its "deleted" field, a timestamp as
// the host reads it), or null. A deletion pulled from another device keeps
// the note's file with this mark.
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
export function deletedOf(frontmatter) {
  const v = String(frontmatterFields(frontmatter).deleted ?? '').trim();
  return TIMESTAMP.test(v) ? v : null;
}

// The time a note went to the trash (its "trashed" field), or null.
export function trashedOf(frontmatter) {
  const v = String(frontmatterFields(frontmatter).trashed ?? '').trim();
  return /^\d{4}-\d{2}-\d{2}T/.test(v) ? v : null;
}

export function normalizeFolder(folder) {
  return String(folder ?? '').split('/').map((s) => s.trim()).filter(Boolean).join('/');
}

// The title of a whole note text, as the host derives it.
export function titleOfText(text) {
  const { frontmatter, body } = splitFrontmatter(text);
  const h1 = body.split('\n').find((l) => l.startsWith('# ')) ?? null;
  return titleOf({ frontmatter_bytes: frontmatter, first_h1_line: h1 });
}

// A vault's name in the picker: its label unless names are hidden.
export function vaultDisplayName(vault, hidden) {
  if (hidden || !vault?.label) return `Vault ${String(vault?.id ?? '').slice(0, 8)}`;
  return vault.label;
}

// The folder tree of a note list: nested { name, path, children, notes }.
// `kept`: folders that stay even with no note in them.
export function folderTree(notes, kept = []) {
  const root = { name: '', path: '', children: new Map(), notes: [] };
  for (const note of [...notes, ...kept.map((folder) => ({ folder: normalizeFolder(folder), kept: true }))]) {
    let node = root;
    for (const part of (note.folder ? note.folder.split('/') : [])) {
      const path = node.path ? `${node.path}/${part}` : part;
      if (!node.children.has(part)) node.children.set(part, { name: part, path, children: new Map(), notes: [] });
      node = node.children.get(part);
    }
    if (!note.kept) node.notes.push(note);
  }
  return root;
}

// Sorting and filtering of the note list.
export function sortNotes(notes, by = 'title') {
  const copy = [...notes];
  const byTitle = (a, b) => (a.title || '\uffff').localeCompare(b.title || '\uffff', undefined, { sensitivity: 'base' }) || a.id.localeCompare(b.id);
  // Note ids are version-7 UUIDs: their text order is the order of creation.
  if (by === 'created') copy.sort((a, b) => b.id.localeCompare(a.id));
  else if (by === 'created-asc') copy.sort((a, b) => a.id.localeCompare(b.id));
  else copy.sort(byTitle);
  return copy;
}

// The folder value that lists the trash.
export const TRASH = '\u0000trash';
export function filterNotes(notes, query, folder = null) {
  const q = query.trim().toLowerCase();
  // The trash lists the trashed notes; every other list leaves them out.
  if (folder === TRASH) return notes.filter((n) => n.trashed && (!q || (n.title || '').toLowerCase().includes(q)));
  return notes.filter((n) => !n.trashed && (folder === null || n.folder === folder || n.folder.startsWith(`${folder}/`)) &&
    (!q || (n.title || '').toLowerCase().includes(q)));
}

// The creation time of a version-7 note id (its first 48 bits), or null.
export function idTime(id) {
  const hex = String(id ?? '').replace(/-/g, '').slice(0, 12);
  return /^[0-9a-f]{12}$/.test(hex) ? parseInt(hex, 16) : null;
}

function yamlValue(value) {
  return /^[\w][\w .,/()+&'-]*$/u.test(value) && value.trim() === value ? value : quoted(value);
}

// The note text with one frontmatter key set (or removed when value is
// null or ""); other lines stay as they were.
export function setFrontmatterField(text, key, value) {
  const { frontmatter, body } = splitFrontmatter(text);
  const lines = frontmatter === null ? [] : frontmatter.split('\n');
  const at = lines.findIndex((l) => new RegExp(`^${key}\\s*:`).test(l));
  const remove = value === null || value === '';
  if (at >= 0) {
    let end = at + 1;
    while (end < lines.length && /^[ \t]/.test(lines[end])) end++;
    lines.splice(at, end - at, ...(remove ? [] : [`${key}: ${yamlValue(value)}`]));
  } else if (!remove) {
    lines.push(`${key}: ${yamlValue(value)}`);
  }
  if (!lines.length) return body;
  return `---\n${lines.join('\n')}\n---\n${body}`;
}

// Renames a note: a frontmatter title is rewritten; otherwise the first
// "# " heading; a note with neither gains a frontmatter title.
export function renameText(text, title) {
  const { frontmatter, body } = splitFrontmatter(text);
  if (frontmatter !== null && /^title\s*:/m.test(frontmatter)) return setFrontmatterField(text, 'title', title);
  const lines = body.split('\n');
  const h = lines.findIndex((l) => l.startsWith('# '));
  if (h >= 0) {
    lines[h] = `# ${title}`;
    return (frontmatter === null ? '' : `---\n${frontmatter}\n---\n`) + lines.join('\n');
  }
  return setFrontmatterField(text, 'title', title);
}

// The text of a new note in the host's form: frontmatter title (and folder),
// then the body.
export function newNoteText(title, folder, body = '') {
  const f = normalizeFolder(folder);
  return `---\ntitle: ${yamlValue(title)}\n${f ? `folder: ${yamlValue(f)}\n` : ''}---\n${body}`;
}

// Toggles the task box on a 0-based line; the text as it was when that
// line is no task.
export function toggleTaskLine(text, line) {
  const lines = text.split('\n');
  const m = /^(\s*(?:[-*+]|\d+[.)])\s+\[)([ xX])(\].*)$/.exec(lines[line] ?? '');
  if (!m) return text;
  lines[line] = m[1] + (m[2] === ' ' ? 'x' : ' ') + m[3];
  return lines.join('\n');
}

// The ISO 8601 week of a date: { year, week }; the week's year is that of
// its Thursday, so 30 December 2024 is in week 1 of 2025.
export function isoWeek(date) {
  const d = new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()));
  d.setUTCDate(d.getUTCDate() + 4 - (d.getUTCDay() || 7));
  const first = Date.UTC(d.getUTCFullYear(), 0, 1);
  return { year: d.getUTCFullYear(), week: Math.floor((d.getTime() - first) / 86400000 / 7) + 1 };
}

// A date in a note title format: YYYY, MM and DD of the day, GGGG and WW
// its ISO week-year and week; text in [brackets] is kept as it stands and
// anything else is kept too.
export function formatDate(date, format = 'YYYY-MM-DD') {
  const pad = (n) => String(n).padStart(2, '0');
  const { year, week } = isoWeek(date);
  return format.replace(/\[([^\]]*)\]|GGGG|YYYY|MM|DD|WW/g, (t, literal) => {
    if (literal !== undefined) return literal;
    if (t === 'YYYY') return String(date.getFullYear());
    if (t === 'GGGG') return String(year);
    if (t === 'MM') return pad(date.getMonth() + 1);
    if (t === 'WW') return pad(week);
    return pad(date.getDate());
  });
}

// The text of a new note made from a source note (a template): the new
// title and folder in the frontmatter, the source's other frontmatter lines
// kept (its own title, folder, lifecycle marks and template flag dropped,
// each with its continuation lines), then a blank line and its body.
const COMPOSE_DROPPED = new Set(['title', 'folder', 'deleted', 'trashed', 'template', 'conflict', 'archived']);
export function composeNoteText(title, folder, source) {
  const text = String(source ?? '');
  const { frontmatter, body } = splitFrontmatter(text);
  const kept = [];
  if (frontmatter !== null) {
    let dropping = false;
    for (const raw of frontmatter.split('\n')) {
      const line = raw.replace(/\r$/, '');
      if (line[0] === ' ' || line[0] === '\t') {
        if (!dropping && kept.length) kept.push(line);
        continue;
      }
      const key = (line.includes(':') ? line.slice(0, line.indexOf(':')) : line).trim();
      if (COMPOSE_DROPPED.has(key.toLowerCase())) { dropping = true; continue; }
      if (key) { kept.push(line); dropping = false; continue; }
      const last = kept[kept.length - 1];
      if (!dropping && kept.length && (/^[ \t]/.test(last) || !last.trim())) kept.push(line);
    }
    while (kept.length && !kept[kept.length - 1].trim()) kept.pop();
  }
  const head = newNoteText(title, folder, '').slice(0, -'---\n'.length);
  return `${head}${kept.map((l) => `${l}\n`).join('')}---\n\n${(frontmatter === null ? text : body).replace(/^\n/, '')}`;
}
