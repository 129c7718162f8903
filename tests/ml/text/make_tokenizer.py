# Writes a 300-token byte-level BPE tokenizer.json with the ChatML markers:
# the 256 byte symbols, merges learned from a small mixed corpus, and the
# three markers as special added tokens (ids 297..299).
import json
import sys
from collections import Counter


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


CORPUS = """The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs.
I'll say they're here, we've seen it, you'd know, she's done and it's 2024 now.
Notes about the meeting: 12345 items, 67890 more, and 3.14159 of pie in the oven.
東京の天気は晴れです。今日は良い日です。我们明天见。안녕하세요 세계
Emoji 🙂🙂 and 👍🏽 here, café and naïve résumé, the end of the line\n\n  indented text
""" * 3

SIZE = 300
MARKERS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]


def main(path):
    bc = byte_chars()
    vocab = {}
    for b in range(256):
        vocab[bc[b]] = len(vocab)
    words = Counter()
    for w in CORPUS.replace("\n", " \n ").split(" "):
        if w:
            words[tuple(bc[b] for b in (" " + w).encode())] += 1
    merges = []
    while len(vocab) < SIZE - len(MARKERS):
        pairs = Counter()
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append(a + " " + b)
        vocab[a + b] = len(vocab)
        nw = Counter()
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            nw[tuple(out)] += c
        words = nw
    added = [{"id": len(vocab) + i, "content": m, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, m in enumerate(MARKERS)]
    pattern = ("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*"
               "|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+")
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    assert len(vocab) + len(added) == SIZE
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
