import assert from 'node:assert/strict';
import { test } from 'node:test';

import { frontmatterProperties, indexEntry } from '../src/core/indexer.js';
import { newNoteText, setFrontmatterField } from '../src/core/text.js';

test('an index entry carries what the note says', () => {
  const text = '---\ntitle: Harbour Log\nfolder: Ships/\ntags: [cargo]\nkind: event\n---\n# Arrival\nSée [[Mooring Plan#Berths|plan]] and ![[att:0a1b]] #Port\n- [ ] call pilot due:2026-01-02\n- [x] moor\n```\n#notatag [[nolink]]\n- [ ] not a task\n```\nKey point ^p1';
  const e = indexEntry('n1', text);
  assert.equal(e.title, 'Harbour Log');
  assert.equal(e.titleKey, 'harbour log');
  assert.equal(e.folder, 'Ships');
  assert.deepEqual(e.tags, [{ folded: 'port', display: 'Port' }, { folded: 'cargo', display: 'cargo' }]);
  assert.deepEqual(e.wikilinks.map((l) => [l.target, l.targetKind, l.titleKey, l.anchor, l.alias, l.embed]), [
    ['Mooring Plan', 'note', 'mooring plan', 'Berths', 'plan', false],
    ['att:0a1b', 'attachment', 'att:0a1b', null, null, true],
  ]);
  // Offsets are UTF-8 bytes into the whole text (the é counts two).
  const link = e.wikilinks[0];
  assert.equal(Buffer.from(text).subarray(link.byteStart, link.byteEnd).toString(), '[[Mooring Plan#Berths|plan]]');
  assert.deepEqual(e.tasks.map((t) => [t.lineIndex, t.completed, t.due]), [[8, false, '2026-01-02'], [9, true, null]]);
  assert.equal(text.split('\n')[8], '- [ ] call pilot due:2026-01-02');
  assert.deepEqual(e.headings, [{ text: 'Arrival', level: 1 }]);
  assert.deepEqual(e.blockAnchors, [{ blockId: 'p1', preview: 'Key point' }]);
  assert.equal(e.flags.kind, 'event');
  assert.equal(e.template, false);
});

test('frontmatter properties keep their kind', () => {
  const props = frontmatterProperties('status: open\ncount: 3\ndone: false\ndate: 2026-01-02\naliases:\n  - A\n  - "B"\nempty:');
  assert.deepEqual(props.map((p) => [p.key, p.type, p.value, p.elements?.map((x) => x.value) ?? null]), [
    ['status', 'text', 'open', null], ['count', 'number', '3', null], ['done', 'boolean', 'false', null],
    ['date', 'date', '2026-01-02', null], ['aliases', 'list', null, ['A', 'B']], ['empty', 'empty', null, null],
  ]);
});

test('a quoted property and the title show their text with the escapes read', () => {
  const stored = frontmatterProperties('note: "a\\nb"\nsaid: "say \\"hi\\""\nslash: "a\\\\b"\nsingle: \'it\\n\'\nplain: a\\nb');
  assert.deepEqual(stored.map((p) => [p.key, p.type, p.value]), [
    ['note', 'text', 'a\nb'], ['said', 'text', 'say "hi"'], ['slash', 'text', 'a\\b'], ['single', 'text', 'it\\n'], ['plain', 'text', 'a\\nb'],
  ]);
  for (const value of ['tab\there', 'say "hi"', 'two\nlines', 'line\u2028sep', 'Plan']) {
    const e = indexEntry('n1', setFrontmatterField(newNoteText(value, '', 'body'), 'status', value));
    assert.equal(e.title, value, JSON.stringify(value));
    const status = e.properties.find((p) => p.key === 'status');
    assert.deepEqual([status.type, status.value], ['text', value], JSON.stringify(value));
  }
});

test('quoted list items show their text with the escapes read', () => {
  const stored = frontmatterProperties('aliases: ["say \\"hi\\"", \'plain\', b]\ntags:\n  - "two\\nlines"\n  - \'q\'\n  - p');
  assert.deepEqual(stored.map((p) => [p.key, p.elements.map((e) => e.value)]), [
    ['aliases', ['say "hi"', 'plain', 'b']], ['tags', ['two\nlines', 'q', 'p']],
  ]);
});
