// Makes a note document with the npm implementation and writes what the
// snapshot listing and preview of it must show.
// Usage: node snapshot_history.mjs DOC_OUT EXPECTED_OUT
//   DOC_OUT: the saved document; EXPECTED_OUT: JSON, newest change first:
//   [{hash, actor, time, size, text}], text as of that change alone.
import * as A from '@automerge/automerge';
import fs from 'node:fs';

const [docOut, expectedOut] = process.argv.slice(2);
const person = '0123456789abcdef0123456789abcdef';
const tablet = 'fedcba9876543210fedcba9876543210';
const zero = '00000000000000000000000000000000';
const short = 'abcd';

let a = A.init({ actor: person });
a = A.change(a, { time: 1700000000000 }, d => { d.text = ''; });
a = A.change(a, { time: 1700000001000 }, d => { A.splice(d, ['text'], 0, 0, '# Draft\n\nFirst words, ünïcödé 👨‍👩‍👧.\n'); });
let b = A.clone(a, { actor: tablet });
b = A.change(b, { time: -5 }, d => { A.splice(d, ['text'], 2, 5, 'Plan'); });
a = A.change(a, { time: 1700000002000 }, d => { A.updateText(d, ['text'], d.text + 'A line from the laptop.\n'); });
let ab = A.merge(a, b);
let z = A.clone(ab, { actor: zero });
z = A.change(z, { time: 1700000003000 }, d => { A.splice(d, ['text'], 0, 0, '> '); });
let s = A.clone(z, { actor: short });
s = A.change(s, { time: 1700000004000 }, d => { A.updateText(d, ['text'], d.text.replace('First', 'Last')); });

const changes = A.getAllChanges(s);
const expected = changes.map(bytes => {
  const c = A.decodeChange(bytes);
  return { hash: c.hash, actor: c.actor, time: c.time, size: bytes.length, text: A.view(s, [c.hash]).text };
}).reverse();
fs.writeFileSync(docOut, A.save(s));
fs.writeFileSync(expectedOut, JSON.stringify(expected));
console.log(`wrote ${expected.length} changes`);
