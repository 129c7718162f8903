#!/usr/bin/env python3
"""Mobile-sized OCR graphs with random weights, for timing only: a detector
(a depthwise-separable backbone to stride 32, a feature pyramid and a
transposed-convolution head), an orientation classifier and a recogniser
(a convolution stem and two attention blocks over 18,385 classes). The
detector's answer adds the dark pixels of its input, so that a page of grey
bars gives one box a bar and the classifier and recogniser run on each.

usage: ocr_mobile_graphs.py FOLDER
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

rng = np.random.default_rng(7)
CLASSES = 18385
N = helper.make_node


class G:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, p):
        self.n += 1
        return "%s%d" % (p, self.n)

    def w(self, *shape, scale=None):
        fan = np.prod(shape[1:]) if len(shape) > 1 else shape[0]
        a = rng.normal(0, scale or (1.0 / np.sqrt(fan)), size=shape).astype(np.float32)
        n = self.name("w")
        self.inits.append(numpy_helper.from_array(a, n))
        return n

    def const(self, a):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(a), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(N(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k=3, s=1, group=1, act="HardSwish"):
        y = self.op("Conv", [x, self.w(cout, cin // group, k, k), self.w(cout, scale=0.01)], kernel_shape=[k, k],
                    strides=[s, s], pads=[k // 2] * 4, group=group)
        return self.op(act, [y]) if act else y

    def dw_block(self, x, cin, cout, s):
        y = self.conv(x, cin, cin, 3, s, group=cin)
        return self.conv(y, cin, cout, 1)

    def save(self, folder, name, out):
        graph = helper.make_graph(self.nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                                  [helper.make_tensor_value_info(out, TensorProto.FLOAT, None)], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        m.ir_version = 8
        save(m, os.path.join(folder, name + ".onnx"))


def detector(folder):
    g = G()
    x = g.conv("x", 3, 16, 3, 2)                       # /2
    c2 = g.dw_block(g.dw_block(x, 16, 24, 2), 24, 24, 1)   # /4
    c3 = g.dw_block(g.dw_block(c2, 24, 40, 2), 40, 40, 1)  # /8
    c4 = g.dw_block(g.dw_block(c3, 40, 80, 2), 80, 80, 1)  # /16
    c5 = g.dw_block(g.dw_block(c4, 80, 160, 2), 160, 160, 1)  # /32
    lat = [g.conv(c, ch, 96, 1, act=None) for c, ch in [(c2, 24), (c3, 40), (c4, 80), (c5, 160)]]
    two = g.const(np.array([1, 1, 2, 2], np.float32))
    p = lat[3]
    outs = [p]
    for l in reversed(lat[:3]):
        p = g.op("Add", [l, g.op("Resize", [p, "", two], mode="nearest")])
        outs.insert(0, p)
    ups = []
    for i, o in enumerate(outs):
        y = g.conv(o, 96, 24, 3, act="Relu")
        for _ in range(i):
            y = g.op("Resize", [y, "", two], mode="nearest")
        ups.append(y)
    f = g.op("Concat", ups, axis=1)                    # 96 channels at /4
    h = g.conv(f, 96, 24, 3, act="Relu")
    h = g.op("Relu", [g.op("ConvTranspose", [h, g.w(24, 24, 2, 2), g.w(24, scale=0.01)], strides=[2, 2])])
    h = g.op("ConvTranspose", [h, g.w(24, 1, 2, 2), g.w(1, scale=0.01)], strides=[2, 2])
    # The dark pixels of the red channel, (v / 255 - 0.485) / 0.229 on input.
    r = g.op("Slice", ["x", g.const(np.array([0])), g.const(np.array([1])), g.const(np.array([1]))])
    dark = g.op("Add", [g.op("Mul", [r, g.const(np.float32(-20 * 0.229))]), g.const(np.float32(20 * 0.015))])
    z = g.op("Add", [dark, g.op("Mul", [h, g.const(np.float32(1e-3))])])
    g.save(folder, "ppocrv5-mobile-det", g.op("Sigmoid", [z]))


def classifier(folder):
    g = G()
    x = g.conv("x", 3, 16, 3, 2)
    for cin, cout in [(16, 32), (32, 64), (64, 128), (128, 256)]:
        x = g.dw_block(x, cin, cout, 2)
    x = g.op("Flatten", [g.op("GlobalAveragePool", [x])])
    y = g.op("Gemm", [x, g.w(256, 2), g.w(2, scale=0.01)])
    g.save(folder, "ppocrv5-cls", g.op("Softmax", [y], axis=-1))


def recogniser(folder):
    g = G()
    x = g.conv("x", 3, 32, 3, 2)                 # 24 x W/2
    x = g.dw_block(x, 32, 64, 2)                 # 12 x W/4
    x = g.dw_block(x, 64, 128, 2)                # 6 x W/8
    x = g.dw_block(x, 128, 120, 1)
    x = g.op("AveragePool", [x], kernel_shape=[6, 1], strides=[6, 1])   # 1 x T
    x = g.op("Squeeze", [x, g.const(np.array([2]))])                    # 1 x 120 x T
    x = g.op("Transpose", [x], perm=[0, 2, 1])                          # 1 x T x 120
    d = 120
    for _ in range(2):
        n = g.op("LayerNormalization", [x, g.w(d, scale=1.0), g.w(d, scale=0.01)], axis=-1)
        q = g.op("MatMul", [n, g.w(d, d)])
        k = g.op("MatMul", [n, g.w(d, d)])
        v = g.op("MatMul", [n, g.w(d, d)])
        a = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]),
                                          g.const(np.float32(1 / np.sqrt(d)))])], axis=-1)
        x = g.op("Add", [x, g.op("MatMul", [g.op("MatMul", [a, v]), g.w(d, d)])])
        n = g.op("LayerNormalization", [x, g.w(d, scale=1.0), g.w(d, scale=0.01)], axis=-1)
        hdn = g.op("HardSwish", [g.op("Add", [g.op("MatMul", [n, g.w(d, 2 * d)]), g.w(2 * d, scale=0.01)])])
        x = g.op("Add", [x, g.op("MatMul", [hdn, g.w(2 * d, d)])])
    y = g.op("Add", [g.op("MatMul", [x, g.w(d, CLASSES)]), g.w(CLASSES, scale=0.01)])
    g.save(folder, "ppocrv5-mobile-rec", g.op("Softmax", [y], axis=-1))
    with open(os.path.join(folder, "ppocrv5_dict.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join("c%d" % i for i in range(CLASSES - 2)) + "\n")


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    detector(sys.argv[1])
    classifier(sys.argv[1])
    recogniser(sys.argv[1])
