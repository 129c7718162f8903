# Writes the small Whisper model of make_whisper.py with three decoder
# layers (and its config.json), so that a layer's self-attention keys and
# values depend on the audio features through the layers below it.
#   make_deep_whisper.py FOLDER
import json
import os
import sys

import numpy as np

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "whisper"))
sys.path.insert(0, os.path.join(here, "..", "gguf"))
import ggufgen  # noqa: E402
import make_whisper as mw  # noqa: E402

LAYERS = 3


def main(folder):
    rng = np.random.default_rng(2408)
    D, FF = mw.D, mw.FF
    tensors = []

    def put(name, shape, scale, around=0.0):
        w = (around + rng.standard_normal(shape) * scale).astype(np.float32)
        tensors.append((name, list(reversed(shape)), "F32", w.tobytes()))

    def norm(name):
        put(name + ".weight", (D,), 0.1, 1.0)
        put(name + ".bias", (D,), 0.1)

    def block(p, cross):
        norm(p + "self_attn_layer_norm")
        for a in ["self_attn."] + (["encoder_attn."] if cross else []):
            if a == "encoder_attn.":
                norm(p + "encoder_attn_layer_norm")
            for n in ("q", "k", "v", "out"):
                put(p + a + n + "_proj.weight", (D, D), 0.25)
                if n != "k":
                    put(p + a + n + "_proj.bias", (D,), 0.1)
        norm(p + "final_layer_norm")
        put(p + "fc1.weight", (FF, D), 0.2)
        put(p + "fc1.bias", (FF,), 0.1)
        put(p + "fc2.weight", (D, FF), 0.15)
        put(p + "fc2.bias", (D,), 0.1)

    put("model.encoder.conv1.weight", (D, mw.MELS, 3), 0.1)
    put("model.encoder.conv1.bias", (D,), 0.1)
    put("model.encoder.conv2.weight", (D, D, 3), 0.1)
    put("model.encoder.conv2.bias", (D,), 0.1)
    put("model.encoder.embed_positions.weight", (mw.SRC, D), 0.3)
    block("model.encoder.layers.0.", False)
    norm("model.encoder.layer_norm")
    put("model.decoder.embed_tokens.weight", (mw.VOCAB, D), 0.5)
    put("model.decoder.embed_positions.weight", (mw.TGT, D), 0.3)
    for i in range(LAYERS):
        block("model.decoder.layers.%d." % i, True)
    norm("model.decoder.layer_norm")
    os.makedirs(folder, exist_ok=True)
    ggufgen.write_gguf(os.path.join(folder, "model.gguf"), {"general.architecture": "whisper"}, tensors)
    config = {"num_mel_bins": mw.MELS, "max_source_positions": mw.SRC, "d_model": D, "encoder_attention_heads": mw.HEADS,
              "encoder_layers": 1, "vocab_size": mw.VOCAB, "max_target_positions": mw.TGT,
              "decoder_attention_heads": mw.HEADS, "decoder_layers": LAYERS}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


if __name__ == "__main__":
    main(sys.argv[1])
