#!/usr/bin/python3
"""An independent reader and writer of a vault's sealed AI stores.

Written from the record formats alone, with Debian's python3-nacl for
XChaCha20-Poly1305 and hmac/hashlib for HKDF and the commitment:

  ai_records.py read <vault root> <base key hex> <vault id hex>
      prints {"chats": {id: text}, "chats_catalog": ..., "memory": {id: text},
      "memory_catalog": ..., "personality": text, "canonical": {...}}
  ai_records.py seal <vault root> <base key hex> <vault id hex> <chat id> <chat text>
                     <memory id> <memory text> <personality text>
      writes the records and catalogs anew.
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from nacl import bindings

AAD_PREFIX = {1: b"zuvo:aad:1", 2: b"zuvo:aad:2"}
KDF_PREFIX = {1: b"zuvo:kdf:1", 2: b"zuvo:kdf:2"}

CHATS_CATALOG_KEY = b"chats-catalog-key"
CHATS_KEY = b"chats-key"
MEMORY_CATALOG_KEY = b"agent-memory-catalog-key"
MEMORY_KEY = b"agent-memory-key"
PERSONALITY_KEY = b"agent-personality-key"

# (form-1 magic, form-2 magic, kind label, plaintext cap, bound to a record id)
CHATS_CATALOG = (b"ZUM1", b"ZUM5", b"chats-catalog", 4194304, False)
CONVERSATION = (b"ZUJ1", b"ZUJ5", b"chats-blob", 16777216, True)
MEMORY_CATALOG = (b"ZUN1", b"ZUN5", b"agent-memory-catalog", 1048576, False)
MEMORY_ENTRY = (b"ZUX1", b"ZUX5", b"zuvo-memory-entry", 262144, True)
PERSONALITY = (b"ZUZ1", b"ZUZ5", b"zuvo-personality", 262144, False)

CHAT_MEMBERS = ["created_at", "deleted_at", "folder", "note_id", "title", "updated_at", "version"]
MEMORY_MEMBERS = ["created_at", "deleted_at", "updated_at", "version", "quarantined", "origin"]


def hkdf(base, label, form):
    prk = hmac.new(b"\0" * 32, base, hashlib.sha256).digest()
    return hmac.new(prk, KDF_PREFIX[form] + label + b"\x01", hashlib.sha256).digest()


def aad(kind, form, vault_id, record_id=None):
    label = kind[2]
    out = AAD_PREFIX[form] + bytes([form]) + struct.pack(">H", len(label)) + label
    if record_id is not None:
        out += record_id
    return out + vault_id


def commitment(key, nonce, ad, tag):
    return hashlib.sha256(key + nonce + struct.pack(">I", len(ad)) + ad + tag).digest()


def open_sealed(kind, form, key, vault_id, blob, record_id=None):
    assert len(blob) >= 34, "too short"
    assert blob[0:4] == kind[form - 1], "magic"
    version = form if kind[4] else 1
    assert blob[4] == version, "version byte"
    assert blob[5] == 1, "kind byte"
    nonce = blob[6:30]
    (n,) = struct.unpack(">I", blob[30:34])
    assert n <= kind[3] + 32, "length over cap"
    assert len(blob) == 34 + n, "exact length"
    body, stored = blob[34:34 + n - 32], blob[34 + n - 32:34 + n]
    ad = aad(kind, form, vault_id, record_id)
    # Decrypting without the tag: rebuild it by sealing the plaintext again,
    # which only a right key, nonce and associated data reproduce.
    keystream = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(b"\0" * len(body), b"", nonce, key)[:len(body)]
    plain = bytes(a ^ b for a, b in zip(body, keystream))
    resealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)
    assert resealed[:len(body)] == body
    tag = resealed[len(body):]
    assert hmac.compare_digest(commitment(key, nonce, ad, tag), stored), "commitment"
    # And the library's own opener agrees once the tag is back.
    assert bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(body + tag, ad, nonce, key) == plain
    return plain


def seal(kind, form, key, vault_id, plain, record_id=None):
    nonce = os.urandom(24)
    ad = aad(kind, form, vault_id, record_id)
    sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)
    body, tag = sealed[:-16], sealed[-16:]
    out = body + commitment(key, nonce, ad, tag)
    version = form if kind[4] else 1
    return kind[form - 1] + bytes([version, 1]) + nonce + struct.pack(">I", len(out)) + out


def canonical(catalog_text, members):
    """The catalog as json.dumps writes it: rows sorted, members in order."""
    rows = json.loads(catalog_text)
    out = {}
    for key in sorted(rows):
        row = rows[key]
        ordered = {}
        for m in members:
            if m not in row or row[m] is None:
                continue
            if m == "version" and row[m] == 0:
                continue
            if m == "quarantined" and row[m] is False:
                continue
            ordered[m] = row[m]
        out[key] = ordered
    return json.dumps(out, separators=(",", ":"), ensure_ascii=False)


def vault(root):
    meta = open(os.path.join(root, "vault.meta"), "rb").read()
    form = 1 if meta[0:4] == b"ZUV1" else 2
    return form


def read(root, base, vault_id):
    form = vault(root)
    out = {"chats": {}, "memory": {}, "canonical": {}}
    catalog_key = hkdf(base, CHATS_CATALOG_KEY, form)
    text = open_sealed(CHATS_CATALOG, form, catalog_key, vault_id,
                       open(os.path.join(root, "vault.chats"), "rb").read()).decode("utf-8")
    out["chats_catalog"] = text
    out["canonical"]["chats"] = canonical(text, CHAT_MEMBERS) == text
    chats_key = hkdf(base, CHATS_KEY, form)
    for cid, row in json.loads(text).items():
        if row.get("deleted_at") is None:
            blob = open(os.path.join(root, "chats", cid), "rb").read()
            out["chats"][cid] = open_sealed(CONVERSATION, form, chats_key, vault_id, blob,
                                            bytes.fromhex(cid)).decode("utf-8")
    text = open_sealed(MEMORY_CATALOG, form, hkdf(base, MEMORY_CATALOG_KEY, form), vault_id,
                       open(os.path.join(root, "vault.agent-memory"), "rb").read()).decode("utf-8")
    out["memory_catalog"] = text
    out["canonical"]["memory"] = canonical(text, MEMORY_MEMBERS) == text
    memory_key = hkdf(base, MEMORY_KEY, form)
    for mid, row in json.loads(text).items():
        if row.get("deleted_at") is None:
            blob = open(os.path.join(root, "memories", mid), "rb").read()
            out["memory"][mid] = open_sealed(MEMORY_ENTRY, form, memory_key, vault_id, blob,
                                             bytes.fromhex(mid)).decode("utf-8")
    blob = open(os.path.join(root, "vault.personality"), "rb").read()
    out["personality"] = open_sealed(PERSONALITY, form, hkdf(base, PERSONALITY_KEY, form), vault_id,
                                     blob).decode("utf-8")
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def seal_all(root, base, vault_id, chat_id, chat_text, memory_id, memory_text, personality_text):
    form = vault(root)
    turns = json.dumps({"turns": [{"role": "user", "text": chat_text}]}, ensure_ascii=False)
    write(os.path.join(root, "chats", chat_id),
          seal(CONVERSATION, form, hkdf(base, CHATS_KEY, form), vault_id, turns.encode(), bytes.fromhex(chat_id)))
    chats = {chat_id: {"created_at": 5, "title": chat_text[:48], "updated_at": 6, "version": 1}}
    write(os.path.join(root, "vault.chats"),
          seal(CHATS_CATALOG, form, hkdf(base, CHATS_CATALOG_KEY, form), vault_id,
               json.dumps(chats, separators=(",", ":"), ensure_ascii=False).encode()))
    entry = json.dumps({"source_conversation": None, "text": memory_text}, ensure_ascii=False)
    write(os.path.join(root, "memories", memory_id),
          seal(MEMORY_ENTRY, form, hkdf(base, MEMORY_KEY, form), vault_id, entry.encode(), bytes.fromhex(memory_id)))
    rows = {memory_id: {"created_at": 7, "updated_at": 8, "version": 1}}
    write(os.path.join(root, "vault.agent-memory"),
          seal(MEMORY_CATALOG, form, hkdf(base, MEMORY_CATALOG_KEY, form), vault_id,
               json.dumps(rows, separators=(",", ":"), ensure_ascii=False).encode()))
    doc = json.dumps({"directives": [{"text": personality_text, "updated_at": 9}]}, ensure_ascii=False)
    write(os.path.join(root, "vault.personality"),
          seal(PERSONALITY, form, hkdf(base, PERSONALITY_KEY, form), vault_id, doc.encode()))


def main(argv):
    root, base, vault_id = argv[2], bytes.fromhex(argv[3]), bytes.fromhex(argv[4])
    if argv[1] == "read":
        print(json.dumps(read(root, base, vault_id), ensure_ascii=False))
    elif argv[1] == "seal":
        seal_all(root, base, vault_id, *argv[5:10])
    else:
        raise SystemExit("unknown verb")


if __name__ == "__main__":
    main(sys.argv)
