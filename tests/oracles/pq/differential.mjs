// Differential check of ML-KEM-768 and ML-DSA-65 against @noble/post-quantum:
// fresh random cases in the shape of the known-answer file, run through the
// known-answer tests of protocol_tests via ZUVO_PQ_VECTORS.
// Usage: node differential.mjs <path to protocol_tests> [cases]
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { randomBytes, randomInt } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [binary, countArg] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node differential.mjs <protocol_tests> [cases]');
  process.exit(2);
}
const count = Number(countArg ?? 10);
const hex = (u) => Buffer.from(u).toString('hex');
const flip = (u) => {
  const out = Uint8Array.from(u);
  out[randomInt(out.length)] ^= 1 << randomInt(8);
  return out;
};

const kem = [];
for (let i = 0; i < count; i++) {
  const seed = randomBytes(64);
  const m = randomBytes(32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const bad = flip(cipherText);
  kem.push({
    seed_d_z: hex(seed), ek: hex(publicKey), dk: hex(secretKey), m: hex(m), c: hex(cipherText),
    k: hex(sharedSecret), c_tampered: hex(bad), k_tampered: hex(ml_kem768.decapsulate(bad, secretKey)),
  });
}

const dsa = [];
for (let i = 0; i < count; i++) {
  const seed = randomBytes(32);
  const msg = randomBytes(randomInt(i % 3 === 0 ? 5000 : 200));
  // Every third case carries a non-empty context.
  const context = i % 3 === 1 ? randomBytes(1 + randomInt(255)) : new Uint8Array(0);
  const rnd = randomBytes(32);
  const { publicKey, secretKey } = ml_dsa65.keygen(seed);
  const sigDet = ml_dsa65.sign(msg, secretKey, { extraEntropy: false, context });
  const sigHedged = ml_dsa65.sign(msg, secretKey, { extraEntropy: rnd, context });
  const badSig = flip(sigDet);
  dsa.push({
    seed: hex(seed), pk: hex(publicKey), sk: hex(secretKey), msg: hex(msg), context: hex(context),
    sig_deterministic: hex(sigDet), rnd: hex(rnd), sig_hedged: hex(sigHedged), sig_tampered: hex(badSig),
    tampered_valid: ml_dsa65.verify(badSig, msg, publicKey, { context }),
  });
}

const dir = mkdtempSync(join(tmpdir(), 'zuvo-pq-'));
const file = join(dir, 'vectors.json');
writeFileSync(file, JSON.stringify({ source: 'random cases from @noble/post-quantum', ml_kem_768: kem, ml_dsa_65: dsa }));
const run = spawnSync(binary, ['--gtest_filter=PqMlKem.KnownAnswers:PqMlDsa.KnownAnswers'], {
  env: { ...process.env, ZUVO_PQ_VECTORS: file },
  stdio: 'inherit',
});
if (run.status === 0) {
  rmSync(dir, { recursive: true, force: true });
} else {
  console.error(`differential check failed; cases kept in ${file}`);
}
process.exit(run.status ?? 1);
