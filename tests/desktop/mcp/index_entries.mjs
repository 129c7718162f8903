// The index entries the interface's indexer makes of notes:
//   node index_entries.mjs <notes.json>   ({"<id>": "<text>", ...})
// prints a JSON array of vault_indices_apply arguments.
import { readFileSync } from 'node:fs';

const { indexEntry } = await import(new URL('../../../ui/src/core/indexer.js', import.meta.url));
const notes = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(Object.entries(notes).map(([id, text]) => indexEntry(id, text))));
