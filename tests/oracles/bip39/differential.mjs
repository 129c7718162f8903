// Differential check of the BIP-39 English codec against @scure/bip39: random
// entropy of every size (16 to 32 bytes) to a phrase and back, and mutated
// phrases with the oracle's checksum verdict, run through
// LifecycleBip39.OracleCases of core_tests via ZUVO_BIP39_CASES.
// Usage: node differential.mjs <path to core_tests> [cases per size]
//        node differential.mjs --write <file> [cases per size]   (the fixture)
import { entropyToMnemonic, mnemonicToEntropy, validateMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { randomBytes, randomInt } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const args = process.argv.slice(2);
const writeTo = args[0] === '--write' ? args[1] : null;
const binary = writeTo ? null : args[0];
const count = Number((writeTo ? args[2] : args[1]) ?? 20);
if (!writeTo && !binary) {
  console.error('usage: node differential.mjs <core_tests> [cases] | --write <file> [cases]');
  process.exit(2);
}

const hex = (u) => Buffer.from(u).toString('hex');
const otherWord = (word) => {
  for (;;) {
    const w = wordlist[randomInt(wordlist.length)];
    if (w !== word) return w;
  }
};
// The oracle's verdict on a phrase: valid with its entropy, or not.
const verdict = (phrase) => {
  const valid = validateMnemonic(phrase, wordlist);
  return { phrase, valid, entropy: valid ? hex(mnemonicToEntropy(phrase, wordlist)) : null };
};

const mutations = (words) => {
  const out = [];
  const at = randomInt(words.length);
  const replaced = [...words];
  replaced[at] = otherWord(words[at]);
  out.push(verdict(replaced.join(' ')));
  // The last word holds the checksum bits: short phrases keep a valid
  // checksum by chance often enough to test agreement on both verdicts.
  for (let i = 0; i < 3; i++) {
    const last = [...words];
    last[last.length - 1] = otherWord(words[words.length - 1]);
    out.push(verdict(last.join(' ')));
  }
  const i = randomInt(words.length);
  const j = (i + 1 + randomInt(words.length - 1)) % words.length;
  if (words[i] !== words[j]) {
    const swapped = [...words];
    [swapped[i], swapped[j]] = [swapped[j], swapped[i]];
    out.push(verdict(swapped.join(' ')));
  }
  out.push(verdict(words.slice(0, -1).join(' ')));
  out.push(verdict([...words, words[0]].join(' ')));
  return out;
};

const cases = [];
for (const size of [16, 20, 24, 28, 32]) {
  for (let n = 0; n < count; n++) {
    const entropy = randomBytes(size);
    const phrase = entropyToMnemonic(entropy, wordlist);
    if (hex(mnemonicToEntropy(phrase, wordlist)) !== hex(entropy)) throw new Error('oracle round trip failed');
    cases.push({ entropy: hex(entropy), phrase, mutations: mutations(phrase.split(' ')) });
  }
}

const doc = JSON.stringify({ source: 'random cases from @scure/bip39 (English word list)', cases }, null, 1);
if (writeTo) {
  writeFileSync(writeTo, doc + '\n');
  process.exit(0);
}
const dir = mkdtempSync(join(tmpdir(), 'zuvo-bip39-'));
const file = join(dir, 'cases.json');
writeFileSync(file, doc);
const report = join(dir, 'report.json');
const run = spawnSync(binary, ['--gtest_filter=LifecycleBip39.OracleCases', `--gtest_output=json:${report}`], {
  env: { ...process.env, ZUVO_BIP39_CASES: file },
  stdio: 'inherit',
});
// A filter that selects nothing also exits 0: the test must have run.
let ran = false;
try {
  ran = JSON.parse(readFileSync(report, 'utf8')).tests === 1;
} catch {}
if (run.status === 0 && !ran) {
  console.error('LifecycleBip39.OracleCases did not run');
  process.exit(1);
}
if (run.status === 0) {
  rmSync(dir, { recursive: true, force: true });
} else {
  console.error(`differential check failed; cases kept in ${file}`);
}
process.exit(run.status ?? 1);
