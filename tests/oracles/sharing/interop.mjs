// Interop oracle for shared vaults, rebuilt from the format alone with
// @noble: hybrid signatures (Ed25519 and ML-DSA-65, empty context), person
// fingerprints, and person wraps (ML-KEM-768 plus an ephemeral X25519 on the
// recipient's Ed25519 key, HKDF-SHA256, XChaCha20-Poly1305 whose tag is
// replaced by a SHA-256 commitment). Nothing here shares code with the
// program.
//
// Usage: node interop.mjs <request.json>   (the answer goes to stdout)
// The request holds the program's records to judge ("verify"), its wraps to
// open ("open"), what this side should make for the program to judge:
// signatures over the given messages and wraps for the given recipient, and
// a vault moved into shared form to take apart ("migrated": its "ZUV6"
// vault.meta, the owner key and person keys, the members' seeds).
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { xchacha20, xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';

const LABELS = {
  fingerprint: 'zuvo-person-fingerprint-v1|',
  wrapKey: 'zuvo-person-wrap-key-v1',
  aadPrefix: 'zuvo:aad:2',
  wrapItemsKey: 'person-wrap-items-key',
  rosterV1: 'zuvo-group-roster-v1|',
  rosterV2: 'zuvo-group-roster-v2|',
  packageV1: 'zuvo-group-package-v1|',
  retirementV1: 'zuvo-group-retirement-v1|',
};

const enc = new TextEncoder();
const hex = (u) => Buffer.from(u).toString('hex');
const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const u32be = (n) => Uint8Array.of(n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
const u16be = (n) => Uint8Array.of(n >>> 8, n & 255);
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function fingerprint(ek, edPk, dsaVk) {
  return sha256(cat(enc.encode(LABELS.fingerprint), ek, edPk, dsaVk));
}

// A person from its three seeds, as the program keeps them.
function person(kemSeed, edSeed, dsaSeed) {
  const kem = ml_kem768.keygen(kemSeed);
  const dsa = ml_dsa65.keygen(dsaSeed);
  const edPk = ed25519.getPublicKey(edSeed);
  return { kemSeed, edSeed, dsaSeed, ek: kem.publicKey, dk: kem.secretKey, edPk, dsaVk: dsa.publicKey,
           dsaSk: dsa.secretKey, fp: fingerprint(kem.publicKey, edPk, dsa.publicKey) };
}

function labelled(label, payload) { return cat(enc.encode(LABELS[label]), payload); }

function verifyHybrid(edPk, dsaVk, message, edSig, dsaSig) {
  let ok = false;
  try { ok = ed25519.verify(edSig, message, edPk, { zip215: false }); } catch { ok = false; }
  return ok && ml_dsa65.verify(dsaSig, message, dsaVk);
}

function signHybrid(p, message) {
  return { ed: ed25519.sign(message, p.edSeed), dsa: ml_dsa65.sign(message, p.dsaSk, { extraEntropy: randomBytes(32) }) };
}

// The committing seal: XChaCha20-Poly1305 with its 16-byte tag T replaced by
// SHA-256(key | nonce | u32be(|aad|) | aad | T).
function commitment(key, nonce, aad, tag) { return sha256(cat(key, nonce, u32be(aad.length), aad, tag)); }
function seal(key, nonce, plaintext, aad) {
  const out = xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
  const c = out.subarray(0, out.length - 16);
  return cat(c, commitment(key, nonce, aad, out.subarray(out.length - 16)));
}
function open(key, nonce, sealed, aad) {
  if (sealed.length < 32) return null;
  const c = sealed.subarray(0, sealed.length - 32);
  const given = sealed.subarray(sealed.length - 32);
  const plaintext = xchacha20(key, nonce, c, new Uint8Array(c.length), 1);
  const again = xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
  const tag = again.subarray(again.length - 16);
  if (!equal(again.subarray(0, c.length), c)) return null;
  return equal(commitment(key, nonce, aad, tag), given) ? plaintext : null;
}

// HKDF-SHA256 with a zero salt and the version-2 info prefix: the store and
// wrap subkeys.
const subkey = (key, label) => hkdf(sha256, key, new Uint8Array(32), enc.encode('zuvo:kdf:2' + label), 32);
const u64be = (n) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(n)); return b; };
const wrapKey = (x, k) => hkdf(sha256, cat(x, k), new Uint8Array(32), enc.encode(LABELS.wrapKey), 32);
// 82 bytes: prefix | 2 | u16be 21 | label | recipient fingerprint | account hash.
function itemsKeyAad(fp, account) {
  return cat(enc.encode(LABELS.aadPrefix), Uint8Array.of(2), u16be(LABELS.wrapItemsKey.length),
             enc.encode(LABELS.wrapItemsKey), fp, account);
}

// Wrap layout: ephemeral Ed25519 key (32) | KEM ciphertext (1,088) | nonce (24) | sealed key.
function sealToPerson(ek, edPk, plaintext, aad) {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek, randomBytes(32));
  const e = randomBytes(32);
  const ephemeral = ed25519.getPublicKey(e);
  const x = x25519.getSharedSecret(ed25519.utils.toMontgomerySecret(e), ed25519.utils.toMontgomery(edPk));
  const nonce = randomBytes(24);
  return cat(ephemeral, cipherText, nonce, seal(wrapKey(x, sharedSecret), nonce, plaintext, aad));
}
function openFromPerson(p, wrap, aad) {
  if (wrap.length < 32 + 1088 + 24 + 32) return null;
  const ephemeral = wrap.subarray(0, 32);
  const ct = wrap.subarray(32, 1120);
  const nonce = wrap.subarray(1120, 1144);
  const k = ml_kem768.decapsulate(ct, p.dk);
  let x;
  try {
    x = x25519.getSharedSecret(ed25519.utils.toMontgomerySecret(p.edSeed), ed25519.utils.toMontgomery(ephemeral));
  } catch { return null; }
  return open(wrapKey(x, k), nonce, wrap.subarray(1144), aad);
}

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answer = { fingerprints: [], verified: [], opened: [], made: {} };

// Fingerprints of the program's persons, recomputed here.
for (const keys of request.fingerprints ?? [])
  answer.fingerprints.push(hex(fingerprint(unhex(keys.ek), unhex(keys.ed_pk), unhex(keys.dsa_vk))));

// The program's signed records: label | payload under the given keys.
for (const r of request.verify ?? [])
  answer.verified.push(verifyHybrid(unhex(r.ed_pk), unhex(r.dsa_vk), labelled(r.label, unhex(r.payload)),
                                    unhex(r.ed_sig), unhex(r.dsa_sig)));

// The program's wraps, opened with the recipient's seeds.
for (const w of request.open ?? []) {
  const p = person(unhex(w.kem_seed), unhex(w.ed_seed), unhex(w.dsa_seed));
  const plain = openFromPerson(p, unhex(w.wrap), itemsKeyAad(p.fp, unhex(w.account)));
  answer.opened.push(plain ? hex(plain) : null);
}

// What this side makes: a person of its own, its signatures, and a group
// package for the program's person (the group key wrapped under the
// account, signed over the package label).
if (request.make) {
  const m = request.make;
  const owner = person(randomBytes(64), randomBytes(32), randomBytes(32));
  const recipientFp = fingerprint(unhex(m.recipient.ek), unhex(m.recipient.ed_pk), unhex(m.recipient.dsa_vk));
  const account = unhex(m.account);
  const groupKey = randomBytes(32);
  const wrap = sealToPerson(unhex(m.recipient.ek), unhex(m.recipient.ed_pk), groupKey, itemsKeyAad(recipientFp, account));
  const payload = enc.encode(JSON.stringify({
    account_number_hash_hex: m.account, group_key_epoch: m.epoch,
    recipient_fingerprint_hex: hex(recipientFp), wrapped_group_key_hex: hex(wrap),
  }));
  const packageSig = signHybrid(owner, labelled('packageV1', payload));
  const signatures = (m.messages ?? []).map((msg) => {
    const s = signHybrid(owner, labelled(msg.label, unhex(msg.payload)));
    return { ed_sig: hex(s.ed), dsa_sig: hex(s.dsa) };
  });
  answer.made = {
    owner: { ek: hex(owner.ek), ed_pk: hex(owner.edPk), dsa_vk: hex(owner.dsaVk), fingerprint: hex(owner.fp) },
    signatures, group_key: hex(groupKey), wrap: hex(wrap),
    package: { payload: hex(payload), ed_sig: hex(packageSig.ed), dsa_sig: hex(packageSig.dsa) },
  };
}

// A "ZUV6" vault.meta: base (345) | group-key wrap nonce (24) | wrap (64) |
// epoch u64be | roster length u32be | sealed roster. The group key opens
// under the owner's wrap subkey, the items key under the group key, the
// roster under the group key's roster subkey; the roster's signature is
// checked under the owner's person keys, and each member's wrapped group
// key is opened with that member's seeds.
if (request.migrated) {
  const m = request.migrated;
  const meta = unhex(m.meta);
  const dv = new DataView(meta.buffer, meta.byteOffset, meta.byteLength);
  const out = { magic: Buffer.from(meta.subarray(0, 4)).toString('latin1'), layout: [meta[4], meta[5]] };
  const vaultId = meta.subarray(6, 22);
  const itemsKeyId = meta.subarray(241, 257);
  out.epoch = Number(dv.getBigUint64(433));
  const n = dv.getUint32(441);
  out.length_ok = meta.length === 445 + n;
  const groupAad = cat(enc.encode(LABELS.aadPrefix), Uint8Array.of(2), u16be(14), enc.encode('group-key-wrap'),
                       u64be(out.epoch), vaultId);
  const group = open(subkey(unhex(m.owner_key), 'group-wrap-key'), meta.subarray(345, 369), meta.subarray(369, 433),
                     groupAad);
  out.group_key = group ? hex(group) : null;
  if (group) {
    const items = open(subkey(group, 'items-key-kek'), meta.subarray(257, 281), meta.subarray(281, 345),
                       cat(enc.encode(LABELS.aadPrefix), Uint8Array.of(2), itemsKeyId));
    out.items_key = items ? hex(items) : null;
    const sealed = meta.subarray(445, 445 + n);
    const rosterAad = cat(enc.encode(LABELS.aadPrefix), Uint8Array.of(2), u16be(17), enc.encode('group-roster-blob'),
                          vaultId, u64be(out.epoch));
    const record = open(subkey(group, 'group-roster-key'), sealed.subarray(0, 24), sealed.subarray(24), rosterAad);
    if (record) {
      const len = new DataView(record.buffer, record.byteOffset).getUint32(0);
      const payload = record.subarray(4, 4 + len);
      const edSig = record.subarray(4 + len, 68 + len);
      const dsaSig = record.subarray(68 + len);
      out.roster_length_ok = dsaSig.length === 3309;
      out.roster_verified = verifyHybrid(unhex(m.owner.ed_pk), unhex(m.owner.dsa_vk), labelled('rosterV1', payload),
                                         edSig, dsaSig);
      out.roster = new TextDecoder().decode(payload);
      const roster = JSON.parse(out.roster);
      out.members_opened = {};
      for (const s of m.members ?? []) {
        const p = person(unhex(s.kem_seed), unhex(s.ed_seed), unhex(s.dsa_seed));
        const row = roster.members.find((r) => r.fingerprint_hex === hex(p.fp));
        const key = row && row.wrapped_group_key_hex
          ? openFromPerson(p, unhex(row.wrapped_group_key_hex), itemsKeyAad(p.fp, vaultId)) : null;
        out.members_opened[hex(p.fp)] = key ? hex(key) : null;
      }
    }
  }
  answer.migrated = out;
}

process.stdout.write(JSON.stringify(answer));
