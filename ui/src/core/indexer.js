// The index entry of a note, as the interface computes it from the text and
// sends it with vault_indices_apply: title, folder, links, tags, frontmatter
// properties, tasks, headings and block anchors.
import { folderOf, frontmatterFields, scalarText, splitFrontmatter, titleOfText } from './text.js';
import { parseTags, parseWikilinks } from './links.js';

// Titles, link targets and tags are compared folded: NFC, trimmed, lower case.
export const fold = (s) => String(s ?? '').normalize('NFC').trim().toLowerCase();

const encoder = new TextEncoder();
// The UTF-8 offsets of ever later places in `text`: each stretch between
// two is encoded once, so a note of many links is read once, not once a link.
function byteOffsets(text) {
  let at = 0, bytes = 0;
  return (index) => {
    if (index < at) { at = 0; bytes = 0; }
    bytes += encoder.encode(text.slice(at, index)).length;
    at = index;
    return bytes;
  };
}

function propertyOf(key, raw, listItems) {
  if (listItems) return { key, type: 'list', value: null, elements: listItems.map((v) => ({ type: 'text', value: v })) };
  const v = raw.trim();
  if (v === '') return { key, type: 'empty', value: null, elements: null };
  if (/^(true|false)$/i.test(v)) return { key, type: 'boolean', value: v.toLowerCase(), elements: null };
  if (/^-?\d+(\.\d+)?$/.test(v)) return { key, type: 'number', value: v, elements: null };
  if (/^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2})?)?$/.test(v)) return { key, type: v.length > 10 ? 'datetime' : 'date', value: v, elements: null };
  const inline = /^\[(.*)\]$/.exec(v);
  if (inline) return { key, type: 'list', value: null, elements: inline[1].split(',').map((s) => s.trim()).filter(Boolean).map((s) => ({ type: 'text', value: scalarText(s) })) };
  return { key, type: 'text', value: scalarText(v), elements: null };
}

// The markers that take a note out of the live notes, read as the host
// reads them: trashed, deleted and archived hold a timestamp, a conflict
// copy says "conflict: true".
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
const stamped = (value) => TIMESTAMP.test(String(value ?? '').trim());

// A live note is neither in the trash nor in the archive nor a conflict
// copy; only live notes may be granted to an assistant.
export function isLiveNote(fields) {
  return !stamped(fields.trashed) && !stamped(fields.deleted) && !stamped(fields.archived) && fields.conflict !== 'true';
}

export function frontmatterProperties(frontmatter) {
  const out = [];
  const lines = (frontmatter ?? '').split('\n').map((l) => l.replace(/\r$/, ''));
  for (let i = 0; i < lines.length; i++) {
    const m = /^([A-Za-z0-9_-]+)\s*:(.*)$/s.exec(lines[i]);
    if (!m) continue;
    const items = [];
    while (i + 1 < lines.length && /^\s+-\s*/.test(lines[i + 1])) items.push(scalarText(lines[++i].replace(/^\s+-\s*/, '')));
    out.push(propertyOf(m[1], m[2], items.length ? items : null));
  }
  return out;
}

// The attachment ids a note's entry embeds ("![[att:<id>]]"), each once.
export function embeddedAttachments(entry) {
  return [...new Set(entry.wikilinks.filter((l) => l.embed && l.targetKind === 'attachment').map((l) => l.target.slice(4).trim().toLowerCase()))];
}

// What indexing a saved note needs of its entry: the entry as JSON (the
// table's arguments, and what tells whether it changed) and the
// attachments it embeds.
export function entryForSave(noteId, text) {
  const entry = indexEntry(noteId, text);
  return { shape: JSON.stringify(entry), attachments: embeddedAttachments(entry) };
}

export function indexEntry(noteId, text) {
  const { frontmatter, body } = splitFrontmatter(text);
  const fields = frontmatterFields(frontmatter);
  const offset = text.length - body.length;
  const lineOffset = frontmatter === null ? 0 : frontmatter.split('\n').length + 2;
  const title = titleOfText(text) || null;
  const folder = folderOf(frontmatter) || null;
  // Code blocks hold no links, tags, tasks or headings.
  const lines = body.split('\n');
  let fence = false;
  const live = lines.map((l) => {
    if (/^\s*(```|~~~)/.test(l)) { fence = !fence; return ''; }
    return fence ? '' : l;
  });
  const plain = live.join('\n');
  const bytesBefore = byteOffsets(text);
  const wikilinks = parseWikilinks(plain).map((l) => {
    const attachment = l.target.startsWith('att:');
    const block = l.heading?.startsWith('^') ? l.heading.slice(1) : null;
    return {
      target: l.target, targetKind: attachment ? 'attachment' : 'note', titleKey: attachment ? fold(l.target) : fold(l.target.replace(/\.md$/i, '')),
      anchor: block ? null : l.heading, blockId: block, alias: l.alias, embed: l.embed,
      byteStart: bytesBefore(offset + l.index), byteEnd: bytesBefore(offset + l.index + l.length),
    };
  });
  const tagNames = [...parseTags(plain)];
  const fmTags = frontmatterProperties(frontmatter).find((p) => p.key === 'tags');
  if (fmTags?.elements) for (const e of fmTags.elements) tagNames.push(e.value.replace(/^#/, ''));
  else if (fmTags?.value) for (const t of fmTags.value.split(/[,\s]+/)) if (t) tagNames.push(t.replace(/^#/, ''));
  const seen = new Set();
  const tags = [];
  for (const t of tagNames) {
    const folded = fold(t);
    if (!folded || seen.has(folded)) continue;
    seen.add(folded);
    tags.push({ folded, display: t });
  }
  const tasks = [];
  const headings = [];
  const blockAnchors = [];
  live.forEach((line, i) => {
    const task = /^\s*(?:[-*+]|\d+[.)])\s+\[([ xX])\]\s?(.*)$/.exec(line);
    if (task) {
      const due = /📅\s*(\d{4}-\d{2}-\d{2})|\bdue:(\d{4}-\d{2}-\d{2})/.exec(task[2]);
      tasks.push({ lineIndex: i + lineOffset, rawLine: lines[i], completed: task[1] !== ' ', oversized: lines[i].length > 4096,
        due: due ? due[1] ?? due[2] : null, repeat: null, done: null, priority: null, remind: null });
    }
    const h = /^(#{1,6})\s+(.+?)\s*#*\s*$/.exec(line);
    if (h) headings.push({ text: h[2], level: h[1].length });
    const anchor = /\s\^([A-Za-z0-9-]+)\s*$/.exec(line);
    if (anchor) blockAnchors.push({ blockId: anchor[1], preview: line.slice(0, anchor.index).trim().slice(0, 120) });
  });
  const noteLive = isLiveNote(fields);
  return {
    noteId, title, folder, titleKey: title ? fold(title) : null, wikilinks, tags,
    properties: frontmatterProperties(frontmatter), blockAnchors, tasks, headings, live: noteLive,
    flags: { kind: fields.kind ?? null, done: fields.done ?? null, archived: fields.archived ?? null, trashed: fields.trashed ?? null, deleted: fields.deleted ?? null,
      conflict: fields.conflict === 'true' },
    grantable: !stamped(fields.trashed) && !stamped(fields.deleted), template: /^true$/i.test(fields.template ?? ''),
  };
}
