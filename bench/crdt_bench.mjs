// The npm reference on the documents that build/bin/crdt_bench writes:
//   build/bin/crdt_bench && node bench/crdt_bench.mjs
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../tests/oracles/crdt/package.json', import.meta.url));
const A = require('@automerge/automerge');
const dir = process.env.TMPDIR || os.tmpdir();
const read = (n) => new Uint8Array(fs.readFileSync(path.join(dir, `zuvo_crdt_bench_${n}.bin`)));
const big = read('big'), left = read('left'), right = read('right');

function time(name, fn, reps = 5) {
  fn();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < reps; i++) fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / reps;
  console.log(`${name.padEnd(12)} ${ms.toFixed(1)} ms`);
}

time('load', () => A.load(big));
const doc = A.load(big);
time('save', () => A.save(doc));
const r = A.load(right);
let l;
time('merge', () => { l = A.load(left); A.merge(l, r); });
time('load left', () => A.load(left));
console.log('(merge includes one load of the left copy; subtract "load left")');
