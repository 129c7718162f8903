// The interface's frontmatter writer and readers, for tests that pass their
// bytes to the core and back:
//   node window_frontmatter.mjs write <values.json>  for each value, the text of
//     a new note titled with it, whose "status" holds it too
//   node window_frontmatter.mjs read <texts.json>    for each text, its title, its
//     "status" field and the text of its "status" property in the index entry
import { readFileSync } from 'node:fs';

const ui = (file) => import(new URL(`../../../ui/src/core/${file}`, import.meta.url));
const { frontmatterFields, newNoteText, setFrontmatterField, splitFrontmatter } = await ui('text.js');
const { indexEntry } = await ui('indexer.js');

const [mode, file] = process.argv.slice(2);
const input = JSON.parse(readFileSync(file, 'utf8'));
const out = mode === 'write'
  ? input.map((value) => setFrontmatterField(newNoteText(value, '', 'body\n'), 'status', value))
  : input.map((text) => {
    const entry = indexEntry('n1', text);
    return {
      title: entry.title,
      status: frontmatterFields(splitFrontmatter(text).frontmatter).status ?? null,
      property: entry.properties.find((p) => p.key === 'status')?.value ?? null,
    };
  });
process.stdout.write(JSON.stringify(out));
