#!/usr/bin/env python3
"""A second, independent reader and writer of "ZUB1" backup containers.

  zub1.py write OUT NAME=SOURCE...   entries sorted by name, digests computed
  zub1.py read FILE [OUTDIR]         checks header, index and every digest;
                                     prints {"entries": [[name, size, hex]...]}
                                     and writes each entry below OUTDIR

Exit status 0 on success; 2 with {"error": reason} for a refused file.
"""
import hashlib
import json
import os
import re
import struct
import sys

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
M17 = 17 * 1024 * 1024
M4 = 4 * 1024 * 1024 + 66
KINDS = [
    (r"vault\.meta", 0x101BD),
    (r"vault\.prefs", 0x10042),
    (r"vault\.dictionary", M4),
    (r"vault\.themes", M4),
    (r"notes/" + UUID + r"\.zuv", M17),
    (r"snapshots/" + UUID + "__" + UUID + r"\.zuv", M17),
    (r"vault\.attachments", M17),
    (r"attachments/[0-9a-f]{64}", 65 * 1024 * 1024),
    (r"vault\.chats", M4),
    (r"chats/[0-9a-f]{32}", M17),
    (r"vault\.agent-memory", 0x100042),
    (r"memories/[0-9a-f]{32}", 0x40042),
    (r"vault\.personality", 0x40042),
    (r"vault\.member-names", M4),
    (r"vault\.device-bindings", M4),
]


class Refused(Exception):
    pass


def cap_of(name):
    for pattern, cap in KINDS:
        if re.fullmatch(pattern, name):
            return cap
    return None


def name_ok(name):
    if not 1 <= len(name.encode()) <= 1024 or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    return all(part not in ("", ".", "..") for part in name.split("/"))


def digest(name_bytes, data):
    h = hashlib.sha256()
    h.update(struct.pack(">H", len(name_bytes)))
    h.update(name_bytes)
    h.update(data)
    return h.digest()


def write(out, pairs):
    members = []
    for pair in pairs:
        name, source = pair.split("=", 1)
        if not name_ok(name) or cap_of(name) is None:
            raise Refused("bad name " + name)
        with open(source, "rb") as f:
            members.append((name.encode(), f.read()))
    members.sort(key=lambda m: m[0])
    index = b"".join(struct.pack(">H", len(n)) + n + struct.pack(">Q", len(d)) + digest(n, d) for n, d in members)
    data = b"".join(d for _, d in members)
    header = b"ZUB1" + bytes([1, 0]) + struct.pack(">IQI", len(members), len(data), len(index))
    with open(out, "wb") as f:
        f.write(header + index + data)


def read(path, outdir):
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 22:
        raise Refused("TooShort")
    if blob[:4] != b"ZUB1":
        raise Refused("BadMagic")
    if blob[4] != 1:
        raise Refused("UnsupportedVersion")
    if blob[5] != 0:
        raise Refused("NonZeroReserved")
    count, data_len, index_len = struct.unpack(">IQI", blob[6:22])
    if count > 0x100000:
        raise Refused("TooManyEntries")
    if index_len > 0x1000000:
        raise Refused("IndexTooLarge")
    if 22 + index_len + data_len != len(blob):
        raise Refused("LengthMismatch")
    pos, offset, prev, entries = 22, 22 + index_len, None, []
    for _ in range(count):
        (nlen,) = struct.unpack(">H", blob[pos:pos + 2])
        raw = blob[pos + 2:pos + 2 + nlen]
        size, want = struct.unpack(">Q", blob[pos + 2 + nlen:pos + 10 + nlen])[0], blob[pos + 10 + nlen:pos + 42 + nlen]
        name = raw.decode()
        if not name_ok(name):
            raise Refused("InvalidEntryName")
        cap = cap_of(name)
        if cap is None:
            raise Refused("UnknownEntryKind")
        if prev is not None and raw <= prev:
            raise Refused("DuplicateEntry" if raw == prev else "EntriesOutOfOrder")
        if size > cap:
            raise Refused("EntryTooLarge")
        data = blob[offset:offset + size]
        if digest(raw, data) != want:
            raise Refused("DigestMismatch " + name)
        entries.append((name, data, want))
        prev, pos, offset = raw, pos + 42 + nlen, offset + size
    if pos != 22 + index_len or offset != len(blob):
        raise Refused("LengthMismatch")
    if outdir:
        for name, data, _ in entries:
            target = os.path.join(outdir, *name.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
    print(json.dumps({"entries": [[n, len(d), w.hex()] for n, d, w in entries]}))


def main():
    try:
        if sys.argv[1] == "write":
            write(sys.argv[2], sys.argv[3:])
        else:
            read(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    except Refused as e:
        print(json.dumps({"error": str(e)}))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
