# Writes one GGUF file a stored type (a 4 x 512 weight "w"), the f32 vector
# "x", numpy's dequantisation ("<type>.deq") and the float64 dots ("<type>.dot").
#   make_quant.py <folder> [<rows> <cols> [<type> ...]]
# other sizes write the named types only (all whose blocks divide cols).
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import ggufgen  # noqa: E402

out = sys.argv[1]
rng = np.random.default_rng(20240611)
rows, cols = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (4, 512)
types = sys.argv[4:] or [t for t in ggufgen.TYPES if cols % ggufgen.BLOCK[t][0] == 0]
x = rng.standard_normal(cols).astype(np.float32)
x.tofile(os.path.join(out, "x.f32"))
# Values of each kind the reader knows, for the parser comparison.
META = {"general.architecture": "test", "test.strings": ["a", "東京", ""], "test.ints": [1, -2, 3],
        "test.flag": True, "test.half": 0.5, "test.count": 7}
for name in types:
    w = (rng.standard_normal((rows, cols)) * rng.uniform(0.01, 2.0)).astype(np.float32)
    w[1, :40] = 0  # an all-zero block
    data = ggufgen.quantize(name, w)
    ggufgen.write_gguf(os.path.join(out, name + ".gguf"), META,
                       [("w", [cols, rows], name, data)])
    deq = ggufgen.dequantize(name, data, rows * cols).reshape(rows, cols)
    err = np.abs(deq - w).max() / np.abs(w).max()
    assert err < 0.3, (name, err)  # the quantiser and dequantiser agree on the layout
    deq.astype(np.float32).tofile(os.path.join(out, name + ".deq"))
    (deq.astype(np.float64) @ x.astype(np.float64)).tofile(os.path.join(out, name + ".dot"))
