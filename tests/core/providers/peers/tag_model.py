#!/usr/bin/env python3
"""The generated tag model that test builds download: the sizes of its two
files ("model.gguf", "tokenizer.json", together 353,370,112 bytes) and their
SHA-256 digests, streamed so nothing of that size is kept anywhere. The
scripted peer serves each file as body_size bytes of "a".

Usage: tag_model.py   prints "<model sha256>;<tokenizer sha256>;<model size>;<tokenizer size>"
"""
import hashlib

TOTAL = 353370112
TOKENIZER_BYTES = 2048
MODEL_BYTES = TOTAL - TOKENIZER_BYTES


def digest(size):
    h = hashlib.sha256()
    block = b"a" * 65536
    while size >= len(block):
        h.update(block)
        size -= len(block)
    h.update(b"a" * size)
    return h.hexdigest()


if __name__ == "__main__":
    print("%s;%s;%d;%d" % (digest(MODEL_BYTES), digest(TOKENIZER_BYTES), MODEL_BYTES, TOKENIZER_BYTES), end="")
