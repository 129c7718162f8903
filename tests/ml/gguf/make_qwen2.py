# Writes small Qwen2 GGUF models (one a stored type, tied and untied) and
# numpy's float64 logits at every position of a fixed prompt, computed from
# the dequantised weights: "<name>.gguf", "<name>.logits" (positions x vocab),
# and "prompt.u32". Type names after the folder restrict it to those types.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import ggufgen  # noqa: E402

VOCAB, LAYERS, HEADS, KV_HEADS, CTX = 300, 2, 4, 2, 64
EPS, BASE = 1e-6, 10000.0
PROMPT = [3, 297, 41, 150, 7, 299, 88, 256]


def shapes(width):
    ff = width * 2
    hd = width // HEADS
    kv = KV_HEADS * hd
    return ff, hd, kv


def build(rng, qtype, width, tied):
    ff, hd, kv = shapes(width)
    tensors = []  # (name, dims, type, bytes)
    weights = {}

    def mat(name, rows, cols, scale):
        w = (rng.standard_normal((rows, cols)) * scale).astype(np.float32)
        data = ggufgen.quantize(qtype, w)
        tensors.append((name, [cols, rows], qtype, data))
        weights[name] = ggufgen.dequantize(qtype, data, rows * cols).reshape(rows, cols).astype(np.float64)

    def vec(name, n, around, scale):
        v = (around + rng.standard_normal(n) * scale).astype(np.float32)
        tensors.append((name, [n], "F32", v.tobytes()))
        weights[name] = v.astype(np.float64)

    mat("token_embd.weight", VOCAB, width, 4.0 / np.sqrt(width))
    vec("output_norm.weight", width, 1.0, 0.1)
    if not tied:
        mat("output.weight", VOCAB, width, 0.2)
    for i in range(LAYERS):
        p = "blk.%d." % i
        vec(p + "attn_norm.weight", width, 1.0, 0.1)
        vec(p + "ffn_norm.weight", width, 1.0, 0.1)
        mat(p + "attn_q.weight", width, width, 0.3)
        vec(p + "attn_q.bias", width, 0.0, 0.2)
        mat(p + "attn_k.weight", kv, width, 0.3)
        vec(p + "attn_k.bias", kv, 0.0, 0.2)
        mat(p + "attn_v.weight", kv, width, 0.3)
        vec(p + "attn_v.bias", kv, 0.0, 0.2)
        mat(p + "attn_output.weight", width, width, 0.3)
        mat(p + "ffn_gate.weight", ff, width, 0.3)
        mat(p + "ffn_up.weight", ff, width, 0.3)
        mat(p + "ffn_down.weight", width, ff, 0.3)
    meta = {
        "general.architecture": "qwen2",
        "qwen2.context_length": CTX,
        "qwen2.embedding_length": width,
        "qwen2.feed_forward_length": ff,
        "qwen2.block_count": LAYERS,
        "qwen2.attention.head_count": HEADS,
        "qwen2.attention.head_count_kv": KV_HEADS,
        "qwen2.attention.layer_norm_rms_epsilon": EPS,
        "qwen2.rope.freq_base": BASE,
    }
    return meta, tensors, weights


def rms(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float64(np.float32(EPS))) * w


def rope(x, hd):
    # x: positions x heads x hd; the two halves of each head rotate together.
    t = x.shape[0]
    half = hd // 2
    inv = np.float64(np.float32(BASE)) ** (-2.0 * np.arange(half) / hd)
    ang = np.arange(t)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def forward(w, width, tied, tokens):
    ff, hd, kv = shapes(width)
    x = w["token_embd.weight"][tokens]
    t = len(tokens)
    mask = np.triu(np.full((t, t), -np.inf), 1)
    for i in range(LAYERS):
        p = "blk.%d." % i
        h = rms(x, w[p + "attn_norm.weight"])
        q = (h @ w[p + "attn_q.weight"].T + w[p + "attn_q.bias"]).reshape(t, HEADS, hd)
        k = (h @ w[p + "attn_k.weight"].T + w[p + "attn_k.bias"]).reshape(t, KV_HEADS, hd)
        v = (h @ w[p + "attn_v.weight"].T + w[p + "attn_v.bias"]).reshape(t, KV_HEADS, hd)
        q, k = rope(q, hd), rope(k, hd)
        out = np.zeros((t, HEADS, hd))
        for head in range(HEADS):
            kh = head // (HEADS // KV_HEADS)
            sc = q[:, head, :] @ k[:, kh, :].T / np.sqrt(hd) + mask
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            sc /= sc.sum(axis=1, keepdims=True)
            out[:, head, :] = sc @ v[:, kh, :]
        x = x + out.reshape(t, width) @ w[p + "attn_output.weight"].T
        h = rms(x, w[p + "ffn_norm.weight"])
        g = h @ w[p + "ffn_gate.weight"].T
        u = h @ w[p + "ffn_up.weight"].T
        x = x + ((g / (1 + np.exp(-g))) * u) @ w[p + "ffn_down.weight"].T
    x = rms(x, w["output_norm.weight"])
    out_w = w["token_embd.weight"] if tied else w["output.weight"]
    return x @ out_w.T


def main(out, only=()):
    rng = np.random.default_rng(424242)
    np.array(PROMPT, dtype=np.uint32).tofile(os.path.join(out, "prompt.u32"))
    names = []
    for qtype in ggufgen.TYPES:
        width = 256 if qtype.endswith("_K") else 64
        for tied in (False, True):
            if only and qtype not in only:
                continue
            if tied and qtype not in ("F32", "F16", "Q8_0", "Q4_0", "Q4_K", "Q6_K"):
                continue
            name = qtype + ("-tied" if tied else "")
            meta, tensors, weights = build(rng, qtype, width, tied)
            ggufgen.write_gguf(os.path.join(out, name + ".gguf"), meta, tensors)
            forward(weights, width, tied, PROMPT).astype(np.float64).tofile(os.path.join(out, name + ".logits"))
            names.append(name)
    with open(os.path.join(out, "models.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
