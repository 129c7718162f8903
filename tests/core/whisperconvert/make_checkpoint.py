#!/usr/bin/env python3
"""The small random-weight Whisper of tests/ml/whisper/make_whisper.py as a
published Transformers checkpoint folder: model.safetensors (F32, F16 and
some BF16 tensors, the "model." names and the tied "proj_out.weight"),
config.json with the keys Transformers writes, tokenizer.json; beside it the
test signal and numpy's greedy ids of every window over the stored values.

  make_checkpoint.py FOLDER     writes FOLDER/checkpoint/ and FOLDER/reference.json, FOLDER/samples.f32
"""
import json
import os
import struct
import sys

import numpy as np

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "ml", "whisper"))
sys.path.insert(0, os.path.join(here, "..", "..", "ml", "gguf"))
import make_whisper as mw  # noqa: E402


def to_bf16(a):
    """Round-to-nearest-even bfloat16 bits of float32 values, and their values."""
    bits = np.asarray(a, np.float32).view(np.uint32)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    return rounded, (rounded.astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, arrays):
    header, blobs, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for name, (dtype, arr) in arrays.items():
        raw = arr.tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    h = json.dumps(header).encode()
    h += b" " * ((-len(h)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


def main(folder):
    rng = np.random.default_rng(61108)
    tensors, W = mw.build(rng)
    arrays = {}
    for name, _dims, kind, _raw in tensors:
        w = W[name]
        if kind == "F16":
            arrays[name] = ("F16", w.astype(np.float16))
        elif name.endswith("layer_norm.bias") or name.endswith("fc1.bias"):
            bits, values = to_bf16(w)
            arrays[name] = ("BF16", bits)
            W[name] = values.astype(np.float64)
        else:
            arrays[name] = ("F32", w.astype(np.float32))
    arrays["proj_out.weight"] = arrays["model.decoder.embed_tokens.weight"]
    ckpt = os.path.join(folder, "checkpoint")
    os.makedirs(ckpt, exist_ok=True)
    write_safetensors(os.path.join(ckpt, "model.safetensors"), arrays)
    suppress = [b for b in range(256) if b < 0x20 or b >= 0x7f]
    config = {"_name_or_path": "tiny-random-whisper", "architectures": ["WhisperForConditionalGeneration"],
              "model_type": "whisper", "activation_function": "gelu", "num_mel_bins": mw.MELS,
              "max_source_positions": mw.SRC, "d_model": mw.D, "encoder_attention_heads": mw.HEADS,
              "encoder_layers": 1, "encoder_ffn_dim": mw.FF, "vocab_size": mw.VOCAB,
              "max_target_positions": mw.TGT, "decoder_attention_heads": mw.HEADS, "decoder_layers": 1,
              "decoder_ffn_dim": mw.FF, "decoder_start_token_id": 257, "eos_token_id": 256, "pad_token_id": 256,
              "scale_embedding": False, "tie_word_embeddings": True, "torch_dtype": "float32",
              "suppress_tokens": suppress, "begin_suppress_tokens": [256], "transformers_version": "4.40.0"}
    with open(os.path.join(ckpt, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(ckpt, "tokenizer.json"), "w") as f:
        json.dump(mw.tokenizer(), f)
    samples = mw.signal(rng, mw.WINDOW + 1)
    samples.tofile(os.path.join(folder, "samples.f32"))
    _mel, lang, windows = mw.transcribe(W, mw.mel_filters(mw.MELS), samples, suppress)
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"language": lang, "windows": windows}, f)


if __name__ == "__main__":
    main(sys.argv[1])
