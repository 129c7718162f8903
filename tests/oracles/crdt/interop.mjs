// Interop between crdt_tool (our document library) and @automerge/automerge.
// Usage: node interop.mjs PATH_TO_CRDT_TOOL
import * as A from '@automerge/automerge';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const tool = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crdt-interop-'));
let n = 0;
const file = (bytes) => { const p = path.join(dir, `f${n++}.bin`); fs.writeFileSync(p, bytes); return p; };
const fresh = () => path.join(dir, `o${n++}.bin`);
const run = (...args) => execFileSync(tool, args, { encoding: 'utf8' });
const ours = (p) => { const j = JSON.parse(run('load', p)); return { text: j.text, heads: j.heads }; };
const theirs = (d) => ({ text: d.text, heads: [...A.getHeads(d)].sort() });
const loadThere = (p) => {
  try { return A.load(new Uint8Array(fs.readFileSync(p))); }
  catch (e) { failures++; console.error(`FAIL loading ${p} there: ${e.message}`); return A.init(); }
};
let failures = 0;
function check(name, got, want) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  const cut = (t) => t.length > 400 ? t.slice(0, 400) + '...' : t;
  if (g !== w) { failures++; console.error(`FAIL ${name}\n  got:  ${cut(g)}\n  want: ${cut(w)}`); }
  else console.log(`ok   ${name}`);
}
function updateHere(p, text, actor, time, changeOut) {
  const t = path.join(dir, `t${n++}.txt`);
  fs.writeFileSync(t, text);
  const out = fresh();
  const args = ['update', p, t, out, '--actor', actor, '--time', String(time)];
  if (changeOut) args.push('--change-out', changeOut);
  run(...args);
  return out;
}
const actor1 = '0123456789abcdef0123456789abcdef';
const actor2 = 'fedcba9876543210fedcba9876543210';
const actor3 = '77777777777777777777777777777777';

// 1. A document edited there loads here.
let a = A.init({ actor: actor1 });
a = A.change(a, { time: 1700000000000 }, d => { d.text = ''; });
a = A.change(a, { time: 1700000000001 }, d => { A.splice(d, ['text'], 0, 0, '# Title\n\nSome text, ünïcödé, 👨‍👩‍👧 and e\u0301.\n'); });
a = A.change(a, { time: 1700000000002 }, d => { A.splice(d, ['text'], 2, 5, 'Heading'); });
a = A.change(a, { time: 1700000000003 }, d => { A.updateText(d, ['text'], d.text.replace('Some', 'More') + 'tail'); });
check('single-actor document loads with same text and heads', ours(file(A.save(a))), theirs(a));

// 2. Concurrent edits by two actors, merged there, load here.
let b = A.clone(a, { actor: actor2 });
a = A.change(a, { time: 10 }, d => { A.splice(d, ['text'], 0, 0, 'A-first '); A.splice(d, ['text'], 20, 3, ''); });
b = A.change(b, { time: 11 }, d => { A.splice(d, ['text'], 0, 0, 'B-first '); A.splice(d, ['text'], 25, 0, '🙂'); });
b = A.change(b, { time: -5 }, d => { A.splice(d, ['text'], 3, 2, 'x'); });
let ab = A.merge(A.clone(a), b);
check('concurrent edits merged there load here', ours(file(A.save(ab))), theirs(ab));

// 3. A document made here loads there.
const seeded = updateHere('-', 'Hello wörld 👍🏽\nsecond line\n', actor3, 42);
check('document saved here loads there', theirs(loadThere(seeded)), ours(seeded));
const edited = updateHere(seeded, 'Hello big wörld 👍\n2nd line\n', actor3, 43);
check('edited document saved here loads there', theirs(loadThere(edited)), ours(edited));

// 3b. A new note's document, encoded straight from its text here, loads there
// and is the change the reference makes for the same text.
{
  const text = 'Seeded wörld 👨‍👩‍👧\r\nline two e\u0301\n'.repeat(20);
  const t = path.join(dir, `t${n++}.txt`);
  fs.writeFileSync(t, text);
  const out = fresh();
  run('seed', t, out, '--actor', actor3, '--time', '4242');
  check('new note document made here loads there', theirs(loadThere(out)), ours(out));
  let ref = A.init({ actor: actor3 });
  ref = A.change(ref, { time: 4242 }, d => { d.text = ''; A.splice(d, ['text'], 0, 0, text); });
  check('new note document made here has the reference change', ours(out), theirs(ref));
}

// 4. A document made there, edited here, loads there.
const abFile = file(A.save(ab));
const abHere = updateHere(abFile, 'Edited here: ' + ab.text.slice(5), actor3, 77);
check('document from there edited here loads there', theirs(loadThere(abHere)), ours(abHere));

// 5. Merges on either side give the same heads.
let x = A.change(A.clone(ab), { time: 100 }, d => { A.splice(d, ['text'], 4, 0, 'THERE'); });
const xFile = file(A.save(x));
const y = updateHere(abFile, ab.text + '\nHERE', actor3, 101);
const mergedThere = A.merge(A.clone(x), loadThere(y));
const mergedHereFile = fresh();
run('merge', xFile, y, mergedHereFile);
check('merge here equals merge there', ours(mergedHereFile), theirs(mergedThere));
const mergedHereReverse = fresh();
run('merge', y, xFile, mergedHereReverse);
check('merge here in the other order', ours(mergedHereReverse), theirs(mergedThere));
check('merge done here loads there', theirs(loadThere(mergedHereFile)), theirs(mergedThere));

// 6. Change chunks: their last local change applies here, ours applies there.
const base = A.clone(ab);
const withChange = A.change(A.clone(base), { time: 5 }, d => { A.splice(d, ['text'], 1, 1, 'Ω'); });
const chunk = A.getLastLocalChange(withChange);
const concat = new Uint8Array([...A.save(base), ...chunk]);
check('document plus their change chunk loads here', ours(file(concat)), theirs(withChange));
const incr = new Uint8Array([...A.save(base), ...A.saveIncremental(withChange)]);
check('document plus incremental save loads here', ours(file(incr)), theirs(withChange));
const changeOut = fresh();
const baseFile = file(A.save(base));
const afterOurs = updateHere(baseFile, base.text + '!', actor3, 6, changeOut);
const [applied] = A.applyChanges(A.clone(base), [new Uint8Array(fs.readFileSync(changeOut))]);
check('our change chunk applies there', theirs(applied), ours(afterOurs));
check('our change chunk hash matches there', A.decodeChange(new Uint8Array(fs.readFileSync(changeOut))).hash, ours(afterOurs).heads[0]);

// 7. Change list and text at heads.
const listHere = run('changes', abFile).trim().split('\n').map(l => JSON.parse(l))
  .map(c => [c.hash, c.actor, c.seq, c.time]).sort();
const listThere = A.getAllChanges(ab).map(c => A.decodeChange(c)).map(c => [c.hash, c.actor, c.seq, c.time]).sort();
check('change list matches', listHere, listThere);
const past = A.getHeads(a);
check('text at heads matches', JSON.parse(run('text-at', abFile, ...past)).text, A.view(ab, past).text);

// 8. A long note with many changes (DEFLATE columns) both ways.
let big = A.init({ actor: actor1 });
big = A.change(big, { time: 1 }, d => { d.text = 'lorem ipsum dolor sit amet '.repeat(400); });
for (let i = 0; i < 200; i++)
  big = A.change(big, { time: 2 + i }, d => { A.splice(d, ['text'], (i * 37) % d.text.length, i % 3, `e${i}`); });
const bigFile = file(A.save(big));
check('long document loads here', ours(bigFile), theirs(big));
const bigHere = updateHere(bigFile, big.text.slice(100) + 'end', actor2, 999);
check('long document edited here loads there', theirs(loadThere(bigHere)), ours(bigHere));

// 9. Random concurrent editing rounds converge on both sides.
let seed = 12345;
const rnd = (k) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % k; };
const fragments = ['a', 'bc', ' ', '\n', 'ü', '👍', '👍🏽', 'e\u0301', '🇩🇪', 'xyz'];
let there = A.clone(ab, { actor: actor1 });
let hereFile = abFile;
for (let round = 0; round < 25; round++) {
  there = A.change(there, { time: 1000 + round }, d => {
    const len = d.text.length;
    let pos = rnd(len + 1);
    // Keep surrogate pairs intact on their side.
    const code = d.text.charCodeAt(pos);
    if (pos > 0 && code >= 0xdc00 && code <= 0xdfff) pos--;
    A.splice(d, ['text'], pos, 0, fragments[rnd(fragments.length)]);
  });
  const cur = ours(hereFile).text;
  const cps = [...cur];
  const at = rnd(cps.length + 1);
  const del = Math.min(rnd(3), cps.length - at);
  const next = cps.slice(0, at).join('') + fragments[rnd(fragments.length)] + cps.slice(at + del).join('');
  hereFile = updateHere(hereFile, next, actor2, 2000 + round);
  if (round % 5 === 4) {
    const merged = fresh();
    run('merge', hereFile, file(A.save(there)), merged);
    there = A.merge(there, loadThere(hereFile));
    hereFile = merged;
    check(`random round ${round} converges`, ours(hereFile), theirs(there));
  }
}

// 10. Bad files are refused with a message.
const good = A.save(ab);
for (const [name, bytes] of [
  ['empty', new Uint8Array()],
  ['garbage', new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])],
  ['truncated', good.slice(0, good.length - 7)],
  ['flipped byte', (() => { const c = good.slice(); c[c.length >> 1] ^= 0x40; return c; })()],
]) {
  const r = spawnSync(tool, ['load', file(bytes)], { encoding: 'utf8' });
  check(`bad file (${name}) is refused`, [r.status !== 0 && r.signal === null, r.stderr.length > 0], [true, true]);
}

// 11. A change whose actor table names an actor no op uses is refused on both
// sides (a saved document could not reproduce its hash), while the same change
// without it loads on both.
{
  const uleb = (v) => { const o = []; do { let b = v & 0x7f; v >>>= 7; if (v) b |= 0x80; o.push(b); } while (v); return o; };
  const changeChunk = (contents) => {
    const body = [1, ...uleb(contents.length), ...contents];
    const h = crypto.createHash('sha256').update(Uint8Array.from(body)).digest();
    return Uint8Array.from([0x85, 0x6f, 0x4a, 0x83, ...h.subarray(0, 4), ...body]);
  };
  const actorA = Array(16).fill(0xaa), actorB = Array(16).fill(0xbb);
  const head = [0, 16, ...actorA, 1, 1, 0, 0];
  const plain = changeChunk([...head, 0, 0]);
  const unused = changeChunk([...head, 1, 16, ...actorB, 0]);
  const thereLoads = (bytes) => { try { A.load(bytes); return true; } catch { return false; } };
  const here = (bytes) => spawnSync(tool, ['load', file(bytes)], { encoding: 'utf8' }).status === 0;
  check('a canonical empty change loads on both sides', [here(plain), thereLoads(plain)], [true, true]);
  check('an unused actor in a change is refused on both sides', [here(unused), thereLoads(unused)], [false, false]);
}

if (!failures) fs.rmSync(dir, { recursive: true, force: true }); else console.error("kept " + dir);
if (failures) { console.error(`${failures} interop check(s) failed`); process.exit(1); }
console.log('all interop checks passed');
