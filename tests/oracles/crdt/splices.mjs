// The line diff's splices applied with JavaScript string slicing (UTF-16
// units, as the editor does) turn each old text into its new text.
// Usage: node splices.mjs PATH_TO_CORE_TESTS
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'splices-')), 'cases.json');
const run = spawnSync(binary, ['--gtest_filter=LiveLineDiff.GeneratedPairsApplyBackToTheNewText'], {
  env: { ...process.env, ZUVO_SPLICES_OUT: out },
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(run.stdout, run.stderr);
  process.exit(1);
}
const cases = JSON.parse(fs.readFileSync(out, 'utf8'));
let failures = 0;
for (const c of cases) {
  let text = c.old;
  // Right to left, so earlier positions stay valid.
  for (const s of [...c.splices].reverse()) text = text.slice(0, s.from) + s.insert + text.slice(s.to);
  if (text !== c.new) {
    failures++;
    console.error(`FAIL ${JSON.stringify(c)}\n  got ${JSON.stringify(text)}`);
  }
}
// A cut between the halves of a surrogate pair: JavaScript keeps a lone
// surrogate, which UTF-8 encoding turns into U+FFFD, as apply_splices does.
const cut = 'a\u{1F600}b'.slice(0, 2) + 'x' + 'a\u{1F600}b'.slice(2);
if (Buffer.from(cut, 'utf8').toString('hex') !== '61efbfbd78efbfbd62') {
  failures++;
  console.error('FAIL surrogate cut', Buffer.from(cut, 'utf8').toString('hex'));
}
console.log(`${cases.length} cases, ${failures} failures`);
process.exit(failures ? 1 : 0);
