# A GGUF writer and quantisers for every stored tensor type, written from the
# published block layouts, with numpy dequantisers as the reference.
import struct

import numpy as np

F32 = np.float32

TYPES = {"F32": 0, "F16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 6, "Q5_1": 7, "Q8_0": 8,
         "Q2_K": 10, "Q3_K": 11, "Q4_K": 12, "Q5_K": 13, "Q6_K": 14, "BF16": 30}
BLOCK = {"F32": (1, 4), "F16": (1, 2), "BF16": (1, 2), "Q4_0": (32, 18), "Q4_1": (32, 20),
         "Q5_0": (32, 22), "Q5_1": (32, 24), "Q8_0": (32, 34), "Q2_K": (256, 84),
         "Q3_K": (256, 110), "Q4_K": (256, 144), "Q5_K": (256, 176), "Q6_K": (256, 210)}


def h16(v):
    return np.asarray(v, dtype=np.float16).tobytes()


def f16f(v):
    return np.asarray(v, dtype=np.float16).astype(F32)


def safe(d):
    return np.where(d == 0, F32(1), d).astype(F32)


def signed_extreme(x):
    return x[np.argmax(np.abs(x))]


# ---- quantisers: one block of float32 values to its bytes ----

def q8_0(x):
    d = f16f(np.max(np.abs(x)) / 127)
    q = np.clip(np.round(x / safe(d)), -128, 127).astype(np.int8)
    return h16(d) + q.tobytes()


def q4_0(x):
    d = f16f(signed_extreme(x) / -8)
    q = np.clip(np.round(x / safe(d)) + 8, 0, 15).astype(np.uint8)
    return h16(d) + (q[:16] | (q[16:] << 4)).astype(np.uint8).tobytes()


def q4_1(x):
    lo, hi = x.min(), x.max()
    d, m = f16f((hi - lo) / 15), f16f(lo)
    q = np.clip(np.round((x - m) / safe(d)), 0, 15).astype(np.uint8)
    return h16(d) + h16(m) + (q[:16] | (q[16:] << 4)).astype(np.uint8).tobytes()


def pack5(q):
    qh = 0
    for j in range(32):
        qh |= int(q[j] >> 4) << j
    qs = ((q[:16] & 15) | ((q[16:] & 15) << 4)).astype(np.uint8)
    return struct.pack("<I", qh) + qs.tobytes()


def q5_0(x):
    d = f16f(signed_extreme(x) / -16)
    q = np.clip(np.round(x / safe(d)) + 16, 0, 31).astype(np.uint8)
    return h16(d) + pack5(q)


def q5_1(x):
    lo, hi = x.min(), x.max()
    d, m = f16f((hi - lo) / 31), f16f(lo)
    q = np.clip(np.round((x - m) / safe(d)), 0, 31).astype(np.uint8)
    return h16(d) + h16(m) + pack5(q)


def pack2(q):
    # 256 values of 2 bits: value n*128 + j*32 + l sits in byte n*32 + l at bits 2j.
    out = np.zeros(64, dtype=np.uint8)
    for n in range(2):
        for j in range(4):
            out[n * 32:(n + 1) * 32] |= (q[n * 128 + j * 32:n * 128 + j * 32 + 32] & 3) << (2 * j)
    return out


def q2_k(x):
    sub = x.reshape(16, 16)
    mins = np.minimum(sub.min(axis=1), 0)
    scales = (sub.max(axis=1) - mins) / 3
    d = f16f(scales.max() / 15)
    dmin = f16f(-mins.min() / 15)
    mins_pos = -mins
    sc = np.clip(np.round(scales / safe(d)), 0, 15).astype(np.uint8)
    mq = np.clip(np.round(mins_pos / safe(dmin)), 0, 15).astype(np.uint8)
    dl = (d * sc.astype(F32)).astype(F32)
    ml = (dmin * mq.astype(F32)).astype(F32)
    q = np.clip(np.round((sub + ml[:, None]) / safe(dl)[:, None]), 0, 3).astype(np.uint8).reshape(256)
    return (sc | (mq << 4)).astype(np.uint8).tobytes() + pack2(q).tobytes() + h16(d) + h16(dmin)


def pack_scales12(s6):
    # sixteen 6-bit values into 12 bytes (Q3_K)
    out = np.zeros(12, dtype=np.uint8)
    for i in range(16):
        lo, hi = int(s6[i]) & 15, int(s6[i]) >> 4
        if i < 8:
            out[i] |= lo
        else:
            out[i - 8] |= lo << 4
        out[8 + i % 4] |= hi << (2 * (i // 4))
    return out


def q3_k(x):
    sub = x.reshape(16, 16)
    scales = np.array([signed_extreme(s) for s in sub], dtype=F32) / -4
    d = f16f(np.max(np.abs(scales)) / 31)
    sc = np.clip(np.round(scales / safe(d)), -32, 31).astype(np.int32)
    dl = (d * sc.astype(F32)).astype(F32)
    q = np.clip(np.round(sub / safe(dl)[:, None]), -4, 3).astype(np.int32).reshape(256)
    low = ((q + 4) & 3).astype(np.uint8)
    # value n*128 + j*32 + k has its high bit in hmask[k], bit n*4 + j
    pos = (q >= 0).reshape(8, 32).astype(np.uint16) << np.arange(8, dtype=np.uint16)[:, None]
    hm = pos.sum(axis=0).astype(np.uint8)
    return hm.tobytes() + pack2(low).tobytes() + pack_scales12(sc + 32).tobytes() + h16(d)


def pack_k4(sc, m):
    q = np.zeros(12, dtype=np.uint8)
    for j in range(4):
        q[j] = sc[j] | ((sc[j + 4] >> 4) << 6)
        q[j + 4] = m[j] | ((m[j + 4] >> 4) << 6)
        q[j + 8] = (sc[j + 4] & 15) | ((m[j + 4] & 15) << 4)
    return q


def k4_scales(x, levels):
    sub = x.reshape(8, 32)
    mins = np.minimum(sub.min(axis=1), 0)
    scales = (sub.max(axis=1) - mins) / levels
    d = f16f(scales.max() / 63)
    dmin = f16f(-mins.min() / 63)
    sc = np.clip(np.round(scales / safe(d)), 0, 63).astype(np.uint8)
    m = np.clip(np.round(-mins / safe(dmin)), 0, 63).astype(np.uint8)
    dl = (d * sc.astype(F32)).astype(F32)
    ml = (dmin * m.astype(F32)).astype(F32)
    q = np.clip(np.round((sub + ml[:, None]) / safe(dl)[:, None]), 0, levels).astype(np.uint8)
    return d, dmin, sc, m, q


def q4_k(x):
    d, dmin, sc, m, q = k4_scales(x, 15)
    qs = np.concatenate([(q[2 * j] | (q[2 * j + 1] << 4)).astype(np.uint8) for j in range(4)])
    return h16(d) + h16(dmin) + pack_k4(sc, m).tobytes() + qs.tobytes()


def q5_k(x):
    d, dmin, sc, m, q = k4_scales(x, 31)
    qs = np.concatenate([((q[2 * j] & 15) | ((q[2 * j + 1] & 15) << 4)).astype(np.uint8) for j in range(4)])
    qh = np.zeros(32, dtype=np.uint8)
    for j in range(4):
        qh |= ((q[2 * j] >> 4) << (2 * j)).astype(np.uint8)
        qh |= ((q[2 * j + 1] >> 4) << (2 * j + 1)).astype(np.uint8)
    return h16(d) + h16(dmin) + pack_k4(sc, m).tobytes() + qh.tobytes() + qs.tobytes()


def q6_k(x):
    sub = x.reshape(16, 16)
    scales = np.array([signed_extreme(s) for s in sub], dtype=F32) / -32
    d = f16f(np.max(np.abs(scales)) / 127)
    sc = np.clip(np.round(scales / safe(d)), -128, 127).astype(np.int8)
    dl = (d * sc.astype(F32)).astype(F32)
    q = (np.clip(np.round(sub / safe(dl)[:, None]), -32, 31) + 32).astype(np.uint8).reshape(256)
    ql = np.zeros(128, dtype=np.uint8)
    qh = np.zeros(64, dtype=np.uint8)
    for n in range(2):
        v = q[n * 128:(n + 1) * 128]
        a, b, c, e = v[:32], v[32:64], v[64:96], v[96:]
        ql[n * 64:n * 64 + 32] = (a & 15) | ((c & 15) << 4)
        ql[n * 64 + 32:n * 64 + 64] = (b & 15) | ((e & 15) << 4)
        qh[n * 32:n * 32 + 32] = (a >> 4) | ((b >> 4) << 2) | ((c >> 4) << 4) | ((e >> 4) << 6)
    return ql.tobytes() + qh.tobytes() + sc.tobytes() + h16(d)


QUANT = {"Q8_0": q8_0, "Q4_0": q4_0, "Q4_1": q4_1, "Q5_0": q5_0, "Q5_1": q5_1, "Q2_K": q2_k,
         "Q3_K": q3_k, "Q4_K": q4_k, "Q5_K": q5_k, "Q6_K": q6_k}


def quantize(name, x):
    """Row-major float32 rows to the stored bytes."""
    if name == "F32":
        return x.astype(F32).tobytes()
    if name == "F16":
        return x.astype(np.float16).tobytes()
    if name == "BF16":
        bits = x.astype(F32).view(np.uint32)
        return (bits >> 16).astype(np.uint16).tobytes()  # truncation: any bf16 pattern is valid
    bv = BLOCK[name][0]
    flat = x.astype(F32).reshape(-1, bv)
    return b"".join(QUANT[name](b) for b in flat)


# ---- numpy dequantisers: float32 steps in the stored format's order ----

def _u8(b):
    return np.frombuffer(b, dtype=np.uint8)


def _h(b):
    return np.frombuffer(b, dtype=np.float16).astype(F32)[0]


def dq_block(name, b):
    u = _u8(b)
    if name == "Q8_0":
        return np.frombuffer(b[2:], dtype=np.int8).astype(F32) * _h(b[:2])
    if name in ("Q4_0", "Q4_1"):
        d = _h(b[:2])
        qs = u[4:] if name == "Q4_1" else u[2:]
        q = np.concatenate([qs & 15, qs >> 4]).astype(np.int32)
        if name == "Q4_0":
            return (q - 8).astype(F32) * d
        return q.astype(F32) * d + _h(b[2:4])
    if name in ("Q5_0", "Q5_1"):
        off = 4 if name == "Q5_1" else 2
        d = _h(b[:2])
        qh = struct.unpack("<I", b[off:off + 4])[0]
        qs = u[off + 4:]
        hb = np.array([(qh >> j) & 1 for j in range(32)], dtype=np.int32) << 4
        q = np.concatenate([qs & 15, qs >> 4]).astype(np.int32) | hb
        if name == "Q5_0":
            return (q - 16).astype(F32) * d
        return q.astype(F32) * d + _h(b[2:4])
    if name == "Q2_K":
        sc, qs, d, dmin = u[:16], u[16:80], _h(b[80:82]), _h(b[82:84])
        y = np.zeros(256, dtype=F32)
        for s in range(16):
            n, j, half = s // 8, (s % 8) // 2, s % 2
            dl, ml = d * F32(sc[s] & 15), dmin * F32(sc[s] >> 4)
            q = (qs[n * 32 + half * 16:n * 32 + half * 16 + 16] >> (2 * j)) & 3
            y[s * 16:s * 16 + 16] = dl * q.astype(F32) - ml
        return y
    if name == "Q3_K":
        hm, qs, s12, d = u[:32], u[32:96], u[96:108], _h(b[108:110])
        y = np.zeros(256, dtype=F32)
        for s in range(16):
            lo = (s12[s] & 15) if s < 8 else (s12[s - 8] >> 4)
            hi = (s12[8 + s % 4] >> (2 * (s // 4))) & 3
            dl = d * F32(int(lo | (hi << 4)) - 32)
            n, j, half = s // 8, (s % 8) // 2, s % 2
            k = np.arange(16) + half * 16
            q = ((qs[n * 32 + k] >> (2 * j)) & 3).astype(np.int32)
            q -= np.where(hm[k] & (1 << (n * 4 + j)), 0, 4)
            y[s * 16:s * 16 + 16] = dl * q.astype(F32)
        return y
    if name in ("Q4_K", "Q5_K"):
        d, dmin, s12 = _h(b[:2]), _h(b[2:4]), u[4:16]

        def sm(j):
            if j < 4:
                return s12[j] & 63, s12[j + 4] & 63
            return (s12[j + 4] & 15) | ((s12[j - 4] >> 6) << 4), (s12[j + 4] >> 4) | ((s12[j] >> 6) << 4)

        qh = u[16:48] if name == "Q5_K" else None
        qs = u[48:] if name == "Q5_K" else u[16:]
        y = np.zeros(256, dtype=F32)
        for s in range(8):
            sc, m = sm(s)
            dl, ml = d * F32(sc), dmin * F32(m)
            chunk = qs[(s // 2) * 32:(s // 2) * 32 + 32]
            q = (chunk & 15 if s % 2 == 0 else chunk >> 4).astype(np.int32)
            if qh is not None:
                q += np.where(qh & (1 << s), 16, 0)
            y[s * 32:s * 32 + 32] = dl * q.astype(F32) - ml
        return y
    if name == "Q6_K":
        ql, qh, sc, d = u[:128], u[128:192], np.frombuffer(b[192:208], dtype=np.int8), _h(b[208:210])
        y = np.zeros(256, dtype=F32)
        for n in range(2):
            L, H = ql[n * 64:n * 64 + 64], qh[n * 32:n * 32 + 32]
            quarters = [(L[:32] & 15) | ((H & 3) << 4), (L[32:] & 15) | (((H >> 2) & 3) << 4),
                     (L[:32] >> 4) | (((H >> 4) & 3) << 4), (L[32:] >> 4) | (((H >> 6) & 3) << 4)]
            for k, p in enumerate(quarters):
                for half in range(2):
                    dl = d * F32(sc[n * 8 + 2 * k + half])
                    q = p[half * 16:half * 16 + 16].astype(np.int32) - 32
                    y[n * 128 + k * 32 + half * 16:n * 128 + k * 32 + half * 16 + 16] = dl * q.astype(F32)
        return y
    raise ValueError(name)


def dequantize(name, data, n):
    if name == "F32":
        return np.frombuffer(data, dtype=F32).copy()
    if name == "F16":
        return np.frombuffer(data, dtype=np.float16).astype(F32)
    if name == "BF16":
        return (np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16).view(F32)
    bv, bb = BLOCK[name]
    if bv == 32:
        return dq_small(name, np.frombuffer(data, dtype=np.uint8).reshape(-1, bb)).reshape(-1)
    return np.concatenate([dq_block(name, data[i * bb:(i + 1) * bb]) for i in range(n // bv)])


def dq_small(name, u):
    """The 32-value types, all blocks at once (rows of u are blocks)."""
    d = u[:, 0:2].copy().view(np.float16).astype(F32)
    if name == "Q8_0":
        return u[:, 2:].view(np.int8).astype(F32) * d
    off = 4 if name in ("Q4_1", "Q5_1") else 2
    if name.startswith("Q5"):
        qh = u[:, off:off + 4].copy().view("<u4")
        hb = ((qh >> np.arange(32, dtype=np.uint32)) & 1).astype(np.int32) << 4
        qs = u[:, off + 4:]
    else:
        hb = 0
        qs = u[:, off:]
    q = np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.int32) | hb
    if name == "Q4_0":
        return (q - 8).astype(F32) * d
    if name == "Q5_0":
        return (q - 16).astype(F32) * d
    m = u[:, 2:4].copy().view(np.float16).astype(F32)
    return q.astype(F32) * d + m


# ---- GGUF writer ----

def _s(x):
    b = x.encode()
    return struct.pack("<Q", len(b)) + b


def _value(v):
    if isinstance(v, bool):
        return struct.pack("<I", 7) + struct.pack("<B", v)
    if isinstance(v, int):
        return struct.pack("<I", 4) + struct.pack("<I", v)
    if isinstance(v, float):
        return struct.pack("<I", 6) + struct.pack("<f", v)
    if isinstance(v, str):
        return struct.pack("<I", 8) + _s(v)
    if isinstance(v, list):
        if all(isinstance(e, str) for e in v):
            return struct.pack("<IIQ", 9, 8, len(v)) + b"".join(_s(e) for e in v)
        return struct.pack("<IIQ", 9, 5, len(v)) + b"".join(struct.pack("<i", e) for e in v)
    raise TypeError(v)


def write_gguf(path, metadata, tensors, version=3, alignment=32):
    """tensors: list of (name, dims (contiguous first), type name, bytes)."""
    out = bytearray(b"GGUF" + struct.pack("<IQQ", version, len(tensors), len(metadata)))
    for k, v in metadata.items():
        out += _s(k) + _value(v)
    offset = 0
    offsets = []
    for name, dims, tname, data in tensors:
        offsets.append(offset)
        out += _s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", TYPES[tname], offset)
        offset += (len(data) + alignment - 1) // alignment * alignment
    out += b"\0" * ((-len(out)) % alignment)
    for (_, _, _, data), off in zip(tensors, offsets):
        out += data + b"\0" * ((-len(data)) % alignment)
    with open(path, "wb") as f:
        f.write(out)
