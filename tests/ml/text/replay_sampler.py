# Replays the seeded sampler in numpy: writes random logits ("logits.f32",
# steps x vocab), the first raw generator outputs ("raw.u64") and the drawn
# indices ("picks.u32").
import os
import sys

import numpy as np

M = (1 << 64) - 1


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return x, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Xoshiro:
    def __init__(self, seed):
        self.s = []
        for _ in range(4):
            seed, v = splitmix64(seed)
            self.s.append(v)

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53


out = sys.argv[1]
steps, vocab = 400, 300
rng = np.random.default_rng(7)
logits = (rng.standard_normal((steps, vocab)) * rng.uniform(0.5, 6.0, (steps, 1))).astype(np.float32)
logits[3, :] = -np.inf
logits[3, 17] = 2.5  # one finite logit: always picked
logits.tofile(os.path.join(out, "logits.f32"))

g = Xoshiro(299792458)
np.array([g.next() for _ in range(8)], dtype=np.uint64).tofile(os.path.join(out, "raw.u64"))

g = Xoshiro(299792458)
picks = []
for row in logits:
    finite = np.isfinite(row)
    mx = row[finite].max().astype(np.float64)
    u = g.uniform()
    w = np.where(finite, np.exp((row.astype(np.float64) - mx) / 0.7), 0.0)
    cum = np.cumsum(w)
    picks.append(int(np.argmax(cum > u * cum[-1])))
np.array(picks, dtype=np.uint32).tofile(os.path.join(out, "picks.u32"))
