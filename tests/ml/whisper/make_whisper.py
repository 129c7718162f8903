# Writes a small Whisper model (Transformers state-dict names, d_model 64,
# one encoder and one decoder layer, 80 mel bins, 16 target positions) with
# its config.json and tokenizer.json, a fixed test signal, and numpy's
# reference: the filterbank, the log-mel spectrogram, the detected language
# and the greedy ids of every window.
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gguf"))
import ggufgen  # noqa: E402

D, HEADS, FF, MELS, SRC, TGT = 64, 4, 128, 80, 1500, 16
N_FFT, HOP, WINDOW = 400, 160, 480000
SPECIALS = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|fr|>", "<|translate|>",
            "<|transcribe|>", "<|notimestamps|>"] + ["<|%.2f|>" % (i * 0.02) for i in range(16)]
VOCAB = 256 + len(SPECIALS)
LANGS = [258, 259, 260]


def byte_chars():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def tokenizer():
    bc = byte_chars()
    vocab = {bc[b]: b for b in range(256)}
    added = [{"id": 256 + i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, s in enumerate(SPECIALS)]
    bl = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True}
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": bl, "post_processor": bl, "decoder": bl,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                      "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                      "ignore_merges": False, "vocab": vocab, "merges": []}}


def mel_filters(n_mels):
    fft = np.arange(201) * 8000.0 / 200
    mel = np.arange(n_mels + 2) * 45.245640471924965 / (n_mels + 1)
    hz = np.where(mel >= 14.999999999999998, 1000.0 * np.exp((mel - 14.999999999999998) * 0.06875177742094912),
                  mel * 66.66666666666667)
    fd = np.diff(hz)
    w = np.zeros((n_mels, 201))
    for i in range(n_mels):
        w[i] = (2.0 / (hz[i + 2] - hz[i])) * np.maximum(0, np.minimum((fft - hz[i]) / fd[i], (hz[i + 2] - fft) / fd[i + 1]))
    return w.astype(np.float32)


def log_mel(samples, filters):
    x = np.pad(samples.astype(np.float64), N_FFT // 2, mode="reflect")
    frames = len(samples) // HOP
    win = 0.5 * (1 - np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT))
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2
    m = np.log10(np.maximum(filters.astype(np.float64) @ power.T, 1e-10))
    m = np.maximum(m, m.max() - 8.0)
    return m / 4.0 + 1.0


def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def ln(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def conv(x, w, b, stride):
    cout, cin, k = w.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    tout = (x.shape[1] + 2 - k) // stride + 1
    col = np.stack([xp[:, t * stride:t * stride + k].reshape(-1) for t in range(tout)], axis=1)
    return w.reshape(cout, -1) @ col + b[:, None]


def attn(W, p, x, kv, causal):
    q = (x @ W[p + "q_proj.weight"].T + W[p + "q_proj.bias"]) * (D // HEADS) ** -0.5
    k = kv @ W[p + "k_proj.weight"].T
    v = kv @ W[p + "v_proj.weight"].T + W[p + "v_proj.bias"]
    hd = D // HEADS
    out = np.zeros_like(q)
    for h in range(HEADS):
        s = q[:, h * hd:(h + 1) * hd] @ k[:, h * hd:(h + 1) * hd].T
        if causal:
            s = s + np.triu(np.full(s.shape, -np.inf), 1)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, h * hd:(h + 1) * hd] = s @ v[:, h * hd:(h + 1) * hd]
    return out @ W[p + "out_proj.weight"].T + W[p + "out_proj.bias"]


def ffn(W, p, x):
    return gelu(x @ W[p + "fc1.weight"].T + W[p + "fc1.bias"]) @ W[p + "fc2.weight"].T + W[p + "fc2.bias"]


def encode(W, mel):
    x = gelu(conv(mel, W["model.encoder.conv1.weight"], W["model.encoder.conv1.bias"], 1))
    x = gelu(conv(x, W["model.encoder.conv2.weight"], W["model.encoder.conv2.bias"], 2)).T
    x = x + W["model.encoder.embed_positions.weight"]
    p = "model.encoder.layers.0."
    h = ln(x, W[p + "self_attn_layer_norm.weight"], W[p + "self_attn_layer_norm.bias"])
    x = x + attn(W, p + "self_attn.", h, h, False)
    x = x + ffn(W, p, ln(x, W[p + "final_layer_norm.weight"], W[p + "final_layer_norm.bias"]))
    return ln(x, W["model.encoder.layer_norm.weight"], W["model.encoder.layer_norm.bias"])


def decode(W, ids, feats):
    x = W["model.decoder.embed_tokens.weight"][ids] + W["model.decoder.embed_positions.weight"][:len(ids)]
    p = "model.decoder.layers.0."
    h = ln(x, W[p + "self_attn_layer_norm.weight"], W[p + "self_attn_layer_norm.bias"])
    x = x + attn(W, p + "self_attn.", h, h, True)
    h = ln(x, W[p + "encoder_attn_layer_norm.weight"], W[p + "encoder_attn_layer_norm.bias"])
    x = x + attn(W, p + "encoder_attn.", h, feats, False)
    x = x + ffn(W, p, ln(x, W[p + "final_layer_norm.weight"], W[p + "final_layer_norm.bias"]))
    x = ln(x, W["model.decoder.layer_norm.weight"], W["model.decoder.layer_norm.bias"])
    return x[-1] @ W["model.decoder.embed_tokens.weight"].T


def build(rng):
    tensors, W = [], {}

    def put(name, shape, scale, around=0.0, f16=False):
        w = (around + rng.standard_normal(shape) * scale).astype(np.float32)
        if f16:
            w = w.astype(np.float16)
            tensors.append((name, list(reversed(shape)), "F16", w.tobytes()))
        else:
            tensors.append((name, list(reversed(shape)), "F32", w.tobytes()))
        W[name] = w.astype(np.float64)

    def layer_norm(name):
        put(name + ".weight", (D,), 0.1, 1.0)
        put(name + ".bias", (D,), 0.1)

    def attention(p):
        for n in ("q", "k", "v", "out"):
            put(p + n + "_proj.weight", (D, D), 0.25, f16=True)
            if n != "k":
                put(p + n + "_proj.bias", (D,), 0.1)

    def block(p, cross):
        layer_norm(p + "self_attn_layer_norm")
        attention(p + "self_attn.")
        if cross:
            layer_norm(p + "encoder_attn_layer_norm")
            attention(p + "encoder_attn.")
        layer_norm(p + "final_layer_norm")
        put(p + "fc1.weight", (FF, D), 0.2, f16=True)
        put(p + "fc1.bias", (FF,), 0.1)
        put(p + "fc2.weight", (D, FF), 0.15, f16=True)
        put(p + "fc2.bias", (D,), 0.1)

    put("model.encoder.conv1.weight", (D, MELS, 3), 0.1, f16=True)
    put("model.encoder.conv1.bias", (D,), 0.1)
    put("model.encoder.conv2.weight", (D, D, 3), 0.1, f16=True)
    put("model.encoder.conv2.bias", (D,), 0.1)
    put("model.encoder.embed_positions.weight", (SRC, D), 0.3)
    block("model.encoder.layers.0.", False)
    layer_norm("model.encoder.layer_norm")
    put("model.decoder.embed_tokens.weight", (VOCAB, D), 0.5, f16=True)
    put("model.decoder.embed_positions.weight", (TGT, D), 0.3)
    block("model.decoder.layers.0.", True)
    layer_norm("model.decoder.layer_norm")
    return tensors, W


def signal(rng, n):
    t = np.arange(n) / 16000.0
    s = 0.3 * np.sin(2 * np.pi * (220 + 180 * t) * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 0.7 * t))
    s += 0.2 * np.sin(2 * np.pi * 1250 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
    s += 0.02 * rng.standard_normal(n)
    return s.astype(np.float32)


def transcribe(W, filters, samples, suppress):
    count = -(-len(samples) // WINDOW)
    padded = np.zeros(count * WINDOW, dtype=np.float32)
    padded[:len(samples)] = samples
    mel = log_mel(padded, filters)
    bias = np.zeros(VOCAB)
    bias[suppress + [257, 262, 263] + LANGS + list(range(264, VOCAB))] = -np.inf
    lang, windows = None, []
    for w in range(count):
        feats = encode(W, mel[:, w * 3000:(w + 1) * 3000])
        if w == 0:
            logits = decode(W, [257], feats)
            lang = LANGS[0]
            for t in LANGS:
                if not logits[t] < logits[lang]:
                    lang = t
        ids = [257, lang, 262, 263]
        out = []
        for step in range(TGT // 2):
            logits = decode(W, ids + out, feats) + bias
            if step == 0:
                logits[256] = -np.inf
            t = int(np.argmax(logits))
            if t == 256:
                break
            out.append(t)
        windows.append(out)
    return mel, lang, windows


def main(folder):
    rng = np.random.default_rng(61108)
    tensors, W = build(rng)
    ggufgen.write_gguf(os.path.join(folder, "model.gguf"), {"general.architecture": "whisper"}, tensors)
    # Bytes outside printable ASCII stay out, so every window's text is ASCII.
    suppress = [b for b in range(256) if b < 0x20 or b >= 0x7f]
    config = {"num_mel_bins": MELS, "max_source_positions": SRC, "d_model": D, "encoder_attention_heads": HEADS,
              "encoder_layers": 1, "vocab_size": VOCAB, "max_target_positions": TGT,
              "decoder_attention_heads": HEADS, "decoder_layers": 1, "suppress_tokens": suppress}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer(), f)
    filters = mel_filters(MELS)
    filters.tofile(os.path.join(folder, "filters.f32"))
    samples = signal(rng, WINDOW + 1)
    samples.tofile(os.path.join(folder, "samples.f32"))
    mel, lang, windows = transcribe(W, filters, samples, suppress)
    mel.astype(np.float32).tofile(os.path.join(folder, "mel.f32"))
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"language": lang, "windows": windows}, f)


if __name__ == "__main__":
    main(sys.argv[1])
