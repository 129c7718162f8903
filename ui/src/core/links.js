// Wikilinks: [[target]], [[target|alias]], [[target#heading]] and embeds
// ![[target]]. Resolution follows the titles of the vault's notes.

const WIKILINK = /(!?)\[\[([^\[\]\n|#]+)(#[^\[\]\n|]*)?(?:\|([^\[\]\n]*))?\]\]/g;

export function parseWikilinks(text) {
  const out = [];
  for (const m of String(text ?? '').matchAll(WIKILINK)) {
    out.push({ embed: m[1] === '!', target: m[2].trim(), heading: m[3] ? m[3].slice(1).trim() : null,
      alias: m[4]?.trim() || null, index: m.index, length: m[0].length });
  }
  return out;
}

const fold = (s) => String(s ?? '').normalize('NFC').trim().toLowerCase();

// Finds the note a link target names: an exact note id, else the note whose
// title matches without regard to case, else one whose folder/title path
// matches. Several notes of one title: the oldest (smallest id) wins, so a
// link keeps pointing where it pointed.
export function resolveLink(target, notes) {
  const t = fold(target).replace(/\.md$/, '');
  if (!t) return null;
  const byId = notes.find((n) => n.id === t);
  if (byId) return byId;
  const matches = notes.filter((n) => fold(n.title) === t || (n.folder && fold(`${n.folder}/${n.title}`) === t));
  if (!matches.length) return null;
  return matches.reduce((a, b) => (a.id < b.id ? a : b));
}

const IMAGE_NAME = /\.(?:png|jpe?g|gif|webp|avif|bmp|tiff?|heic)$/i;
const stem = (name) => name.replace(/\.[^./]*$/, '');

// The attachment whose name (alone or after its folder), passed through
// `key`, is the target's; several: the smallest id.
function attachmentNamed(target, attachments, key) {
  const want = key(fold(target));
  const named = attachments.filter((a) => want === key(fold(a.filename)) || (a.folder && want === key(fold(`${a.folder}/${a.filename}`))));
  return named.length ? { kind: 'attachment', id: named.reduce((a, b) => (a.id < b.id ? a : b)).id } : null;
}

// What an embed ![[target]] names: an attachment written "att:<id>" or by
// its file name, else the note the target names as a link would. Null when
// nothing matches. An image kept under another format (imports recompress
// pictures, so "chart.png" is stored as "chart.webp") is found by the rest
// of its name when no file has the exact one.
export function resolveEmbed(target, notes = [], attachments = []) {
  const t = String(target ?? '').trim();
  const byId = /^att:\s*([0-9a-fA-F]{8,64})$/.exec(t);
  if (byId) return { kind: 'attachment', id: byId[1].toLowerCase() };
  if (/^att:/i.test(t)) return null;
  if (/\.[A-Za-z0-9]{1,10}$/.test(t) && !/\.md$/i.test(t)) {
    const found = attachmentNamed(t, attachments, (n) => n)
      ?? (IMAGE_NAME.test(t) ? attachmentNamed(t, attachments.filter((a) => IMAGE_NAME.test(a.filename ?? '')), stem) : null);
    if (found) return found;
  }
  const note = resolveLink(t, notes);
  return note ? { kind: 'note', id: note.id, title: note.title } : null;
}

// Completion of a wikilink being typed: titles starting with the prefix
// first, then those containing it.
export function completeTitles(prefix, notes, limit = 20) {
  const p = fold(prefix);
  const starts = [], contains = [];
  for (const n of notes) {
    const t = fold(n.title);
    if (!t) continue;
    if (t.startsWith(p)) starts.push(n);
    else if (p && t.includes(p)) contains.push(n);
  }
  const cmp = (a, b) => a.title.localeCompare(b.title);
  return [...starts.sort(cmp), ...contains.sort(cmp)].slice(0, limit);
}

// Tags written in a note body: #tag and #nested/tag, not inside words,
// headings ("# x") or code spans.
export function parseTags(text) {
  const body = String(text ?? '').replace(/`[^`\n]*`/g, '');
  const out = new Set();
  for (const m of body.matchAll(/(^|[\s(])#([\p{L}\p{N}_\-/]*[\p{L}_\-/][\p{L}\p{N}_\-/]*)/gu)) out.add(m[2].replace(/\/+$/, ''));
  return [...out];
}

// The text with every wikilink and embed to `oldTitle` (without regard to
// case) pointing at `newTitle`; headings and aliases stay.
export function relinkText(text, oldTitle, newTitle) {
  const old = fold(oldTitle);
  return String(text ?? '').replace(/(!?\[\[)([^\[\]\n|#]+)((?:#[^\[\]\n|]*)?(?:\|[^\[\]\n]*)?\]\])/g,
    (whole, open, target, rest) => (fold(target.replace(/\.md$/, '')) === old ? `${open}${newTitle}${rest}` : whole));
}

// The change a chosen link completion makes: the name and the closing "]]"
// from `from` on, over the "]]" (or "]") the editor already closed after the
// cursor, so a link is closed once. `after` is the text after the cursor.
export function linkCompletionChange(from, to, label, after) {
  const closed = after.startsWith(']]') ? 2 : after.startsWith(']') ? 1 : 0;
  const insert = `${label}]]`;
  return { from, to: to + closed, insert, cursor: from + insert.length };
}
