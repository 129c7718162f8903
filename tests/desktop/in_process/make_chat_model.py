# A small Qwen2 chat model for the in-process engine, and numpy's replay of
# what the engine generates from it.
#
#   make_chat_model.py model <folder> <context_length> [width]
#       writes model.gguf (Q8_0, width 64 unless given, fixed seed) and the 300-token
#       tokenizer.json with the ChatML markers and "<tool_call>" beside it
#   make_chat_model.py replay <prompt.u32> <budget> <out.u32>
#       runs the float64 forward pass over the prompt and samples as the
#       engine does (softmax at 0.7, xoshiro256** seeded 299792458), stopping
#       after the end-of-turn id or at the budget
import json
import os
import sys

# The model is tiny: BLAS threads only contend with the tests running beside
# this one (on a loaded machine most of the replay's time went to them).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ml", "gguf"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ml", "text"))
import ggufgen  # noqa: E402
import make_qwen2  # noqa: E402
import make_tokenizer  # noqa: E402

WIDTH, QTYPE, SEED = 64, "Q8_0", 6161
IM_END = 299
MASK = (1 << 64) - 1


def weights_and_file(ctx, width=WIDTH):
    make_qwen2.CTX = ctx
    return make_qwen2.build(np.random.default_rng(SEED), QTYPE, width, False)


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return x, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


class Xoshiro:
    def __init__(self, seed):
        self.s = []
        x = seed
        for _ in range(4):
            x, z = splitmix64(x)
            self.s.append(z)

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & MASK, 7) * 9) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53


def replay(prompt_path, budget, out_path):
    _, _, w = weights_and_file(1024)
    tokens = [int(t) for t in np.fromfile(prompt_path, dtype=np.uint32)]
    g = Xoshiro(299792458)
    out = []
    for _ in range(budget):
        row = make_qwen2.forward(w, WIDTH, False, tokens)[-1].astype(np.float32)
        mx = row.max().astype(np.float64)
        u = g.uniform()
        cum = np.cumsum(np.exp((row.astype(np.float64) - mx) / 0.7))
        t = int(np.argmax(cum > u * cum[-1]))
        out.append(t)
        if t == IM_END:
            break
        tokens.append(t)
    np.array(out, dtype=np.uint32).tofile(out_path)


def main():
    if sys.argv[1] == "model":
        folder, ctx = sys.argv[2], int(sys.argv[3])
        os.makedirs(folder, exist_ok=True)
        width = int(sys.argv[4]) if len(sys.argv) > 4 else WIDTH
        meta, tensors, _ = weights_and_file(ctx, width)
        ggufgen.write_gguf(os.path.join(folder, "model.gguf"), meta, tensors)
        path = os.path.join(folder, "tokenizer.json")
        make_tokenizer.main(path)
        # One more special token past the model's rows: it must never be
        # produced from a user's text.
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        doc["added_tokens"].append({"id": 300, "content": "<tool_call>", "single_word": False, "lstrip": False,
                                    "rstrip": False, "normalized": False, "special": True})
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    else:
        replay(sys.argv[2], int(sys.argv[3]), sys.argv[4])


if __name__ == "__main__":
    main()
