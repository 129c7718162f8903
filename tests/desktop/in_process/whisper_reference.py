# numpy's transcription of 16 kHz samples with the small generated Whisper
# model (the mel, the windows, the language and the greedy ids), or a wide
# model of the same shape that takes a while a window.
#
#   whisper_reference.py model <folder>          the small model
#   whisper_reference.py wide <folder>           a model 512 wide
#   whisper_reference.py ids <samples.f32> <out.json>
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ml", "whisper"))
import make_whisper as mw  # noqa: E402

SEED = 61108


def suppress():
    return [b for b in range(256) if b < 0x20 or b >= 0x7f]


def write_model(folder):
    os.makedirs(folder, exist_ok=True)
    tensors, _ = mw.build(np.random.default_rng(SEED))
    mw.ggufgen.write_gguf(os.path.join(folder, "model.gguf"), {"general.architecture": "whisper"}, tensors)
    config = {"num_mel_bins": mw.MELS, "max_source_positions": mw.SRC, "d_model": mw.D,
              "encoder_attention_heads": mw.HEADS, "encoder_layers": 1, "vocab_size": mw.VOCAB,
              "max_target_positions": mw.TGT, "decoder_attention_heads": mw.HEADS, "decoder_layers": 1,
              "suppress_tokens": suppress()}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(mw.tokenizer(), f)


def main():
    mode = sys.argv[1]
    if mode == "model":
        write_model(sys.argv[2])
    elif mode == "wide":
        mw.D, mw.FF, mw.HEADS = 512, 2048, 8
        write_model(sys.argv[2])
    else:
        _, W = mw.build(np.random.default_rng(SEED))
        samples = np.fromfile(sys.argv[2], dtype=np.float32)
        _, lang, windows = mw.transcribe(W, mw.mel_filters(mw.MELS), samples, suppress())
        with open(sys.argv[3], "w") as f:
            json.dump({"language": lang, "windows": windows}, f)


if __name__ == "__main__":
    main()
