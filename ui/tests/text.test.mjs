import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  describe, filterNotes, folderOf, folderTree, formatDate, frontmatterFields, newNoteText, renameText, setFrontmatterField, sha256Hex,
  sortNotes, splitFrontmatter, titleOf, titleOfText, toggleTaskLine, vaultDisplayName,
} from '../src/core/text.js';

test('titles come from the frontmatter, then the first heading', () => {
  const cases = [
    [{ frontmatter_bytes: 'status: open\ntitle: Plan\n', first_h1_line: '# Other' }, 'Plan'],
    [{ frontmatter_bytes: 'title: "a: b"\r\n', first_h1_line: null }, 'a: b'],
    [{ frontmatter_bytes: 'title:\n', first_h1_line: '# Heading\r' }, 'Heading'],
    [{ frontmatter_bytes: null, first_h1_line: '#Tight' }, 'Tight'],
    [{ frontmatter_bytes: null, first_h1_line: null }, ''],
    [null, ''],
  ];
  for (const [source, want] of cases) assert.equal(titleOf(source), want, JSON.stringify(source));
  assert.equal(titleOfText('---\nfolder: x\n---\nintro\n# Real title\n'), 'Real title');
  assert.equal(titleOfText('no title at all'), '');
});

test('error records read as sentences, never as their kind', () => {
  assert.equal(describe({ kind: 'NotAvailable' }), 'That is not available right now.');
  assert.equal(describe({ kind: 'Io', detail: { io_error_kind: 'NoSpace' } }), 'The disk could not be read or written. Try again; if it keeps failing, check the disk.');
  assert.equal(describe('Command plugin:x|y not allowed by ACL'), 'This window cannot do that. Use the main window.');
  assert.equal(describe(new Error('boom')), 'boom');
});

test('base hashes are lower-case SHA-256 of the UTF-8 text', async () => {
  assert.equal(await sha256Hex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(await sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.notEqual(await sha256Hex('Grüße'), await sha256Hex('Grusse'));
});

test('frontmatter edits keep the rest of the note', () => {
  const note = '---\ntitle: Plan\ntags:\n  - a\n  - b\nfolder: old\n---\n# Body\ntext';
  assert.equal(setFrontmatterField(note, 'folder', 'Work/2024'), '---\ntitle: Plan\ntags:\n  - a\n  - b\nfolder: Work/2024\n---\n# Body\ntext');
  assert.equal(setFrontmatterField(note, 'tags', null), '---\ntitle: Plan\nfolder: old\n---\n# Body\ntext');
  assert.equal(setFrontmatterField('just text', 'folder', 'A'), '---\nfolder: A\n---\njust text');
  assert.equal(setFrontmatterField('---\nfolder: A\n---\nx', 'folder', ''), 'x');
  // A value YAML would misread is quoted, and reads back the same.
  const odd = setFrontmatterField('x', 'title', 'a: b # c');
  assert.equal(titleOfText(odd), 'a: b # c');
  assert.equal(splitFrontmatter(odd).body, 'x');
});

test('renaming rewrites the title where the note keeps it', () => {
  assert.equal(renameText('---\ntitle: Old\n---\n# Old\n', 'New'), '---\ntitle: New\n---\n# Old\n');
  assert.equal(renameText('intro\n# Old\nbody', 'New'), 'intro\n# New\nbody');
  assert.equal(renameText('---\nfolder: f\n---\n# Old\n', 'New'), '---\nfolder: f\n---\n# New\n');
  assert.equal(titleOfText(renameText('plain', 'New')), 'New');
  assert.equal(titleOfText(newNoteText('Harbour: log', ' a//b/ ', 'body')), 'Harbour: log');
  assert.equal(folderOf(splitFrontmatter(newNoteText('T', ' a//b/ ')).frontmatter), 'a/b');
});

test('task boxes toggle on their line only', () => {
  const text = '# T\n- [ ] one\n  * [x] two\n1. [ ] three\n- not a task [ ]';
  assert.equal(toggleTaskLine(text, 1), '# T\n- [x] one\n  * [x] two\n1. [ ] three\n- not a task [ ]');
  assert.equal(toggleTaskLine(text, 2), '# T\n- [ ] one\n  * [ ] two\n1. [ ] three\n- not a task [ ]');
  assert.equal(toggleTaskLine(text, 3).split('\n')[3], '1. [x] three');
  for (const line of [0, 4, 99]) assert.equal(toggleTaskLine(text, line), text);
});

test('the note list sorts, filters and builds its folder tree', () => {
  const notes = [
    { id: '0190a000-0000-7000-8000-000000000002', title: 'beta', folder: 'Work' },
    { id: '0190a000-0000-7000-8000-000000000001', title: 'Alpha', folder: 'Work/2024' },
    { id: '0190a000-0000-7000-8000-000000000003', title: '', folder: '' },
    { id: '0190a000-0000-7000-8000-000000000004', title: 'Workbook', folder: 'Workshop' },
  ];
  assert.deepEqual(sortNotes(notes).map((n) => n.title), ['Alpha', 'beta', 'Workbook', '']);
  assert.deepEqual(sortNotes(notes, 'created').map((n) => n.id.at(-1)), ['4', '3', '2', '1']);
  // A folder holds its sub-folders' notes, not those of a folder that only
  // shares its prefix.
  assert.deepEqual(filterNotes(notes, '', 'Work').map((n) => n.title).sort(), ['Alpha', 'beta']);
  assert.deepEqual(filterNotes(notes, 'WORK', null).map((n) => n.title), ['Workbook']);
  const tree = folderTree(notes);
  assert.deepEqual([...tree.children.keys()].sort(), ['Work', 'Workshop']);
  assert.equal(tree.children.get('Work').children.get('2024').notes[0].title, 'Alpha');
  assert.equal(tree.notes.length, 1);
});

test('hidden vault names never show the label', () => {
  const v = { id: '01a28eb8-145f-75ee-b4aa-406bcbec7efd', label: 'Private diary' };
  assert.equal(vaultDisplayName(v, false), 'Private diary');
  assert.equal(vaultDisplayName(v, true), 'Vault 01a28eb8');
  assert.equal(vaultDisplayName({ id: v.id, label: null }, false), 'Vault 01a28eb8');
});

test('daily note titles follow the format', () => {
  const d = new Date(2026, 0, 5);
  assert.equal(formatDate(d), '2026-01-05');
  assert.equal(formatDate(d, 'DD.MM.YYYY'), '05.01.2026');
});

test('an embedded note shows its body, one section, or one block', async () => {
  const { noteSection } = await import('../src/core/text.js');
  const note = ['---', 'title: Plan', '---', '# Plan', 'intro', '## Berths', 'berth one', '### Small', 'dinghies',
    '```', '## Not a heading', 'text ^fake', '```', '## Tides', 'high at noon', 'first line', 'second line ^tide-1', '', 'after'].join('\n');
  const cases = [
    [null, note.slice(note.indexOf('# Plan'))],
    // A section runs to the next heading of its level or above, sub-sections and code included.
    ['berths', '## Berths\nberth one\n### Small\ndinghies\n```\n## Not a heading\ntext ^fake\n```'],
    ['Small', '### Small\ndinghies\n```\n## Not a heading\ntext ^fake\n```'],
    ['Tides', '## Tides\nhigh at noon\nfirst line\nsecond line ^tide-1\n\nafter'],
    // A block is its paragraph, without the anchor.
    ['^tide-1', 'high at noon\nfirst line\nsecond line'],
    ['Not a heading', null],
    ['^fake', null],
    ['^no such', null],
    ['Missing', null],
  ];
  for (const [anchor, want] of cases) assert.equal(noteSection(note, anchor), want, String(anchor));
});

test('a double-quoted field reads its escapes as the core reads them, so a compare-and-set sends the value the core holds', () => {
  const fields = frontmatterFields('quote: "say \\"hi\\""\nbreak: "line one\\nline two"\nslash: "a\\\\b"\nsingle: \'it\\n\'\nplain: a\\nb');
  assert.deepEqual(fields, { quote: 'say "hi"', break: 'line one\nline two', slash: 'a\\b', single: 'it\\n', plain: 'a\\nb' });
});

test('a title or folder holding a tab, a quote, a line break or a line separator is written on one line and reads back as written', () => {
  const cases = [
    ['tab\there', '"tab\there"'],
    ['say "hi"', '"say \\"hi\\""'],
    ['back\\slash', '"back\\\\slash"'],
    ['two\nlines', '"two\\nlines"'],
    ['dos\r\nline', '"dos\\r\\nline"'],
    ['line\u2028sep', '"line\\Lsep"'],
    ['para\u2029sep', '"para\\Psep"'],
    ['next\u0085line', '"next\\Nline"'],
    ['bell\bfeed\f', '"bell\bfeed\f"'],
    ['\u0001', '"\u0001"'],
    ['Plan', 'Plan'],
  ];
  for (const [title, written] of cases) {
    const name = JSON.stringify(title);
    const text = newNoteText(title, '', 'body\n');
    assert.equal(text, `---\ntitle: ${written}\n---\nbody\n`, name);
    assert.equal(titleOfText(text), title, name);
    const moved = setFrontmatterField(text, 'folder', `Work ${title}`);
    assert.equal(splitFrontmatter(moved).frontmatter.split('\n').length, 2, name);
    assert.deepEqual(frontmatterFields(splitFrontmatter(moved).frontmatter), { title, folder: `Work ${title}` }, name);
    const renamed = renameText('---\ntitle: Old\n---\nbody', title);
    assert.equal(titleOfText(renamed), title, name);
    assert.equal(titleOfText(renameText(renamed, 'Next')), 'Next', name);
  }
});

test('a raw line separator, as older windows wrote it, stays inside its value', () => {
  const frontmatter = 'title: "line\u2028sep"\nstatus: a\u2029b';
  assert.equal(titleOf({ frontmatter_bytes: frontmatter, first_h1_line: '# Heading' }), 'line\u2028sep');
  assert.deepEqual(frontmatterFields(frontmatter), { title: 'line\u2028sep', status: 'a\u2029b' });
});
