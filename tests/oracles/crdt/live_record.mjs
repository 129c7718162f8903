// A live session's flushed document loads in @automerge/automerge with the
// text and heads our library reports, its last change by this device's id.
// Usage: node live_record.mjs PATH_TO_CORE_TESTS
import * as A from '@automerge/automerge';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'live-record-'));
const run = spawnSync(binary, ['--gtest_filter=LiveActor.ChangesOfASessionCarryTheDeviceId'], {
  env: { ...process.env, ZUVO_LIVE_RECORD_OUT: dir },
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(run.stdout, run.stderr);
  process.exit(1);
}
const expect = JSON.parse(fs.readFileSync(path.join(dir, 'expect.json'), 'utf8'));
const doc = A.load(new Uint8Array(fs.readFileSync(path.join(dir, 'doc.bin'))));
const changes = A.getAllChanges(doc).map((c) => A.decodeChange(c));
const got = { text: doc.text, heads: [...A.getHeads(doc)].sort(), actor: changes[changes.length - 1].actor };
fs.rmSync(dir, { recursive: true, force: true });
if (JSON.stringify(got) !== JSON.stringify(expect)) {
  console.error(`FAIL\n  got:  ${JSON.stringify(got)}\n  want: ${JSON.stringify(expect)}`);
  process.exit(1);
}
console.log('ok   the flushed document loads with our text, heads and actor');
