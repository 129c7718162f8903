// A note updated 1,000 times through note_update (each update added to the
// loaded document) against the same edits done by loading and saving the
// record each time: both documents load in @automerge/automerge with the
// same text and heads, and those are the ones our library reports.
// Usage: node nc05_history.mjs PATH_TO_CORE_TESTS
import * as A from '@automerge/automerge';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nc05-history-'));
const run = spawnSync(binary, ['--gtest_filter=Nc05Documents.AThousandUpdatesLoadAsFullLoadAndSave'], {
  env: { ...process.env, ZUVO_NC05_HISTORY_OUT: dir },
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(run.stdout, run.stderr);
  process.exit(1);
}
let failures = 0;
const check = (name, got, want) => {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) { failures++; console.error(`FAIL ${name}\n  got:  ${g.slice(0, 300)}\n  want: ${w.slice(0, 300)}`); }
  else console.log(`ok   ${name}`);
};
const ours = JSON.parse(fs.readFileSync(path.join(dir, 'expect.json'), 'utf8'));
const expect = { text: ours.text, heads: ours.heads };
const there = (name) => {
  const d = A.load(new Uint8Array(fs.readFileSync(path.join(dir, name))));
  return { text: d.text, heads: [...A.getHeads(d)].sort() };
};
const incremental = there('incremental.bin'), full = there('full.bin');
check('incremental updates load there as they load here', incremental, expect);
check('incremental and full load-and-save agree there', incremental, full);
check('the history has every change', A.getAllChanges(A.load(new Uint8Array(fs.readFileSync(path.join(dir, 'incremental.bin'))))).length, 1001);
fs.rmSync(dir, { recursive: true, force: true });
process.exit(failures ? 1 : 0);
