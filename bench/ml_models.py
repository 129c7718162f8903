# Writes the synthetic models the inference benchmarks run, with random
# weights (stored blocks of random bytes with small scales):
#   ml_models.py qwen2 <Q8_0|mix> <file>    Qwen2.5-0.5B's shape (width 896, tied
#                                           output); "mix" stores what a Q4_K_M file
#                                           of it carries: Q5_0 where rows of 896
#                                           cannot take Q4_K, Q8_0 for attn_v and
#                                           the embedding, Q4_K for ffn_down
#   ml_models.py qwen2 Q4_K <file>          the same at width 1024, so K-quant
#                                           blocks fill every row
#   ml_models.py whisper <folder>           a base-shaped Whisper in F16
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "ml", "gguf"))
import ggufgen  # noqa: E402

rng = np.random.default_rng(2026)


def blocks(qtype, rows, cols):
    per, size = ggufgen.BLOCK[qtype]
    n = rows * cols // per
    b = rng.integers(0, 256, size=(n, size), dtype=np.uint8)
    if qtype == "Q8_0":
        b[:, 0:2] = np.frombuffer(np.full(n, 0.002, np.float16).tobytes(), np.uint8).reshape(n, 2)
    elif qtype == "Q5_0":
        b[:, 0:2] = np.frombuffer(np.full(n, 0.008, np.float16).tobytes(), np.uint8).reshape(n, 2)
    elif qtype == "Q4_K":
        b[:, 0:4] = np.frombuffer(np.full(2 * n, 0.0005, np.float16).tobytes(), np.uint8).reshape(n, 4)
    return b.tobytes()


def f32(shape, scale, around=0.0):
    return (around + rng.standard_normal(shape) * scale).astype(np.float32).tobytes()


def qwen2(qtype, path):
    if qtype == "Q4_K":
        vocab, d, heads, kv_heads, ff, layers = 151936, 1024, 16, 2, 4864, 24
    else:
        vocab, d, heads, kv_heads, ff, layers = 151936, 896, 14, 2, 4864, 24
    mix = qtype == "mix"
    # The stored type of each weight by name.
    kind = {n: qtype for n in ("embd", "q", "k", "v", "o", "gate", "up", "down")}
    if mix:
        kind = {"embd": "Q8_0", "q": "Q5_0", "k": "Q5_0", "v": "Q8_0", "o": "Q5_0", "gate": "Q5_0", "up": "Q5_0",
                "down": "Q4_K"}
    kv = kv_heads * d // heads

    def mat(name, k, cols, rows):
        return (name, [cols, rows], kind[k], blocks(kind[k], rows, cols))

    t = [mat("token_embd.weight", "embd", d, vocab),
         ("output_norm.weight", [d], "F32", f32(d, 0.1, 1.0))]
    for i in range(layers):
        p = "blk.%d." % i
        t += [(p + "attn_norm.weight", [d], "F32", f32(d, 0.1, 1.0)),
              (p + "ffn_norm.weight", [d], "F32", f32(d, 0.1, 1.0)),
              mat(p + "attn_q.weight", "q", d, d),
              (p + "attn_q.bias", [d], "F32", f32(d, 0.1)),
              mat(p + "attn_k.weight", "k", d, kv),
              (p + "attn_k.bias", [kv], "F32", f32(kv, 0.1)),
              mat(p + "attn_v.weight", "v", d, kv),
              (p + "attn_v.bias", [kv], "F32", f32(kv, 0.1)),
              mat(p + "attn_output.weight", "o", d, d),
              mat(p + "ffn_gate.weight", "gate", d, ff),
              mat(p + "ffn_up.weight", "up", d, ff),
              mat(p + "ffn_down.weight", "down", ff, d)]
    tokens = ["<%d>" % i for i in range(vocab - 3)] + ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    meta = {
        "general.architecture": "qwen2", "qwen2.context_length": 4096, "qwen2.embedding_length": d,
        "qwen2.feed_forward_length": ff, "qwen2.block_count": layers, "qwen2.attention.head_count": heads,
        "qwen2.attention.head_count_kv": kv_heads, "qwen2.attention.layer_norm_rms_epsilon": 1e-6,
        "qwen2.rope.freq_base": 1000000.0, "tokenizer.ggml.model": "gpt2", "tokenizer.ggml.pre": "qwen2",
        "tokenizer.ggml.tokens": tokens, "tokenizer.ggml.token_type": [1] * (vocab - 3) + [3, 3, 3],
        "tokenizer.ggml.merges": [], "tokenizer.ggml.bos_token_id": vocab - 3,
        "tokenizer.ggml.eos_token_id": vocab - 3, "tokenizer.ggml.add_bos_token": False,
    }
    ggufgen.write_gguf(path, meta, t)


def whisper(folder):
    d, ff, mels, src, tgt, vocab, layers = 512, 2048, 80, 1500, 448, 51865, 6
    t = []

    def put(name, shape, scale, around=0.0, half=False):
        w = (around + rng.standard_normal(shape) * scale).astype(np.float16 if half else np.float32)
        t.append((name, list(reversed(shape)), "F16" if half else "F32", w.tobytes()))

    def norm(name):
        put(name + ".weight", (d,), 0.1, 1.0)
        put(name + ".bias", (d,), 0.1)

    def attention(p):
        for n in ("q", "k", "v", "out"):
            put(p + n + "_proj.weight", (d, d), 0.04, half=True)
            if n != "k":
                put(p + n + "_proj.bias", (d,), 0.1)

    def block(p, cross):
        norm(p + "self_attn_layer_norm")
        attention(p + "self_attn.")
        if cross:
            norm(p + "encoder_attn_layer_norm")
            attention(p + "encoder_attn.")
        norm(p + "final_layer_norm")
        put(p + "fc1.weight", (ff, d), 0.04, half=True)
        put(p + "fc1.bias", (ff,), 0.1)
        put(p + "fc2.weight", (d, ff), 0.02, half=True)
        put(p + "fc2.bias", (d,), 0.1)

    put("model.encoder.conv1.weight", (d, mels, 3), 0.05, half=True)
    put("model.encoder.conv1.bias", (d,), 0.1)
    put("model.encoder.conv2.weight", (d, d, 3), 0.03, half=True)
    put("model.encoder.conv2.bias", (d,), 0.1)
    put("model.encoder.embed_positions.weight", (src, d), 0.3)
    for i in range(layers):
        block("model.encoder.layers.%d." % i, False)
    norm("model.encoder.layer_norm")
    put("model.decoder.embed_tokens.weight", (vocab, d), 0.1, half=True)
    put("model.decoder.embed_positions.weight", (tgt, d), 0.3)
    for i in range(layers):
        block("model.decoder.layers.%d." % i, True)
    norm("model.decoder.layer_norm")
    ggufgen.write_gguf(os.path.join(folder, "model.gguf"), {"general.architecture": "whisper"}, t)
    config = {"num_mel_bins": mels, "max_source_positions": src, "d_model": d, "encoder_attention_heads": 8,
              "encoder_layers": layers, "vocab_size": vocab, "max_target_positions": tgt,
              "decoder_attention_heads": 8, "decoder_layers": layers}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


if __name__ == "__main__":
    if sys.argv[1] == "qwen2":
        qwen2(sys.argv[2], sys.argv[3])
    else:
        whisper(sys.argv[2])
